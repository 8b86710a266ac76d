#pragma once
// Unicode helpers (UTF-8 in, UTF-8 out).

#include <cstddef>
#include <string>
#include <string_view>

namespace ovrel {

bool is_valid_utf8(std::string_view text);
// Decodes the next scalar value at `pos` and advances it; invalid bytes give U+FFFD and advance one byte.
char32_t next_code_point(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t c);
// Invalid sequences replaced with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
// Full Unicode lower-case mapping (root locale).
std::string to_lower_full(std::string_view text);
// ASCII-only lower-casing; other bytes unchanged.
std::string ascii_lower(std::string_view text);
// The Grapheme_Extend property.
bool is_grapheme_extend(char32_t c);
// Not printable: control, format, line/paragraph separators, spaces other than U+0020,
// private use, surrogates and unassigned code points.
bool is_printable(char32_t c);
// Number of Unicode scalar values.
size_t count_code_points(std::string_view text);
// The first `n` scalar values of `text` (the whole text when shorter).
std::string_view first_code_points(std::string_view text, size_t n);

} // namespace ovrel
