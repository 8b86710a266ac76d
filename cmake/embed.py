#!/usr/bin/env python3
"""Turns files into C++ constants at build time.

embed.py text  SYMBOL OUT IN...   -> std::string_view SYMBOL: inputs joined by "\n\n"
embed.py bytes SYMBOL OUT IN      -> std::span<const unsigned char> SYMBOL
"""
import sys


def cxx_bytes(data: bytes) -> str:
    lines = []
    for i in range(0, len(data), 20):
        lines.append(",".join(str(b) for b in data[i:i + 20]))
    return ",\n".join(lines)


def main() -> None:
    kind, symbol, out, *inputs = sys.argv[1:]
    ns, _, name = symbol.rpartition("::")
    if kind == "text":
        parts = []
        for path in inputs:
            with open(path, "rb") as f:
                data = f.read()
            # A file's own final line feed is not part of the embedded text.
            if data.endswith(b"\n"):
                data = data[:-1]
            parts.append(data)
        data = b"\n\n".join(parts)
        data.decode("utf-8")  # the text must be UTF-8
        terminated = cxx_bytes(data + bytes(1))
        body = (f"static const char data[] = {{\n{terminated}\n}};\n"
                f"extern const std::string_view {name};\n"
                f"const std::string_view {name}(data, {len(data)});\n")
        header = "#include <string_view>\n"
    else:
        with open(inputs[0], "rb") as f:
            data = f.read()
        body = (f"static const unsigned char data[] = {{\n{cxx_bytes(data)}\n}};\n"
                f"extern const std::span<const unsigned char> {name};\n"
                f"const std::span<const unsigned char> {name}(data, {len(data)});\n")
        header = "#include <span>\n"
    text = "// Generated at build time; do not edit.\n" + header
    if ns:
        text += f"namespace {ns} {{\n{body}}}\n"
    else:
        text += body
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
