#!/bin/sh
# Configures a copy of the sources without src/framework/acl.cmake: the framework's
# own folder must stop the configure, rather than build itself without the access check.
#   missing_acl_cmake.sh <source dir> <cmake>
set -eu
src=$1
cmake=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ovrel-build-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
cp -R "$src/CMakeLists.txt" "$src/cmake" "$src/sanitizers" "$src/src" "$work/src/"
rm "$work/src/src/framework/acl.cmake"
if "$cmake" -S "$work/src" -B "$work/build" -G Ninja -DOVREL_BUILD_TESTS=OFF -DOVREL_BUILD_BENCH=OFF \
    >"$work/out" 2>&1; then
    echo "configured without src/framework/acl.cmake" >&2
    exit 1
fi
if ! grep -q "CMake Error at src/framework/CMakeLists.txt" "$work/out"; then
    echo "the configure failed, but not in src/framework for the missing acl.cmake:" >&2
    cat "$work/out" >&2
    exit 1
fi
echo "a missing acl.cmake stops the framework's configure"
