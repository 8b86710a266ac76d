#pragma once
// JSON helpers over nlohmann's values.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace ovrel {

using Json = nlohmann::json;

// Compact JSON text; object members come out in ascending byte order of their names.
std::string json_compact(const Json& value);
// The name of a JSON value's type as the argument error texts write it ("a string", "null", ...).
std::string json_type_name(const Json& value);
// Parses exactly one JSON value, white space allowed around it; any other trailing byte fails.
// Large texts are parsed with simdjson.
Result<Json> json_parse(std::string_view text);
// Bytes that must be readable after the text for the parse to read it where it is.
inline constexpr size_t json_padding = 64;
// The same for a text followed by at least json_padding readable bytes of the same buffer:
// parsed in place, without the padded copy that json_parse makes.
Result<Json> json_parse_padded(std::string_view text);

} // namespace ovrel
