#!/bin/sh
# Configures a copy of the sources with one page script taken away: the configure
# must fail and name the missing script, so no build ships an empty script block.
#   missing_page_script.sh <source dir> <cmake>
set -eu
src=$1
cmake=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ovrel-build-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
cp -R "$src/CMakeLists.txt" "$src/cmake" "$src/sanitizers" "$src/src" "$work/src/"
for script in desktop_bridge.js scope_guard.js; do
    rm -rf "$work/build"
    cp "$src/src/app/scripts/$script" "$work/$script"
    rm "$work/src/src/app/scripts/$script"
    if "$cmake" -S "$work/src" -B "$work/build" -G Ninja -DOVREL_BUILD_TESTS=OFF -DOVREL_BUILD_BENCH=OFF \
        >"$work/out" 2>&1; then
        echo "configured without src/app/scripts/$script" >&2
        exit 1
    fi
    # CMake wraps long messages: join the lines before looking for the path.
    if ! tr -s ' \n' '  ' <"$work/out" | grep -q "embedded file missing: [^ ]*/src/app/scripts/$script"; then
        echo "the configure failed, but not for the missing $script:" >&2
        cat "$work/out" >&2
        exit 1
    fi
    mv "$work/$script" "$work/src/src/app/scripts/$script"
done
echo "each missing page script stops the configure"
