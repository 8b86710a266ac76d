#pragma once
// The lenient base64 decoder of page input: white space skipped, "=" ends the data,
// any other byte outside the alphabet fails; leftover bits are dropped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ovrel {

// The decoded bytes, or nothing when a byte is not allowed.
std::optional<std::string> decode_chunk_base64(std::string_view data);
// The decoder itself, writing into `out`, which must hold decoded_capacity(size)
// bytes. Gives the decoded length, or nothing when a byte is not allowed.
std::optional<size_t> decode_chunk_base64_into(std::string_view data, unsigned char* out);
constexpr size_t decoded_capacity(size_t encoded_size) { return encoded_size / 4 * 3 + 3; }

} // namespace ovrel
