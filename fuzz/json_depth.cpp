// The JSON reader on deep nesting, both of its parsers: byte 0 chooses how the input is
// used. 0: as it is. 1: behind "[18446744073709551616," (a number that only the second
// parser reads), nested in N arrays (N from bytes 1 to 3, below 2^21: texts up to 4 MiB) and closed.
// 2: the same without the number.
//
// Properties: no crash and no stack overflow (the sanitizers and libFuzzer's limits
// report those); a value read is nested no deeper than the reader's limit, its
// compact text reads back to the same value, and the same text behind the number is
// read or refused as it is without it.

#include "base/json.h"
#include "check.h"

using ovrel::Json;
using ovrel::fuzz::shown;

namespace {

// The depth of a value as the reader counts it (the document is at depth 1, a value
// inside N arrays or objects at N + 1), without recursion.
size_t depth_of(const Json& root)
{
    size_t deepest = 0;
    std::vector<std::pair<const Json*, size_t>> stack { { &root, 1 } };
    while (!stack.empty()) {
        auto [value, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        if (!value->is_array() && !value->is_object())
            continue;
        for (const auto& item : *value)
            stack.emplace_back(&item, depth + 1);
    }
    return deepest;
}

std::string nested(std::string_view inner, size_t depth, bool big_number)
{
    std::string text = big_number ? "[18446744073709551616," : "[0,";
    text.append(depth, '[');
    text += inner;
    text.append(depth, ']');
    return text + "]";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int mode = data[0] % 3;
    std::string text;
    size_t depth = 0;
    std::string_view rest;
    if (mode == 0) {
        text = std::string(ovrel::fuzz::as_text(data + 1, size - 1));
    } else {
        if (size < 4)
            return 0;
        depth = (size_t(data[1]) | size_t(data[2]) << 8 | size_t(data[3]) << 16) & 0x1fffff;
        rest = ovrel::fuzz::as_text(data + 4, size - 4);
        text = nested(rest, depth, mode == 1);
    }
    auto value = ovrel::json_parse(text);
    std::string context = "mode " + std::to_string(mode) + ", depth " + std::to_string(depth) + ", "
        + std::to_string(text.size()) + " bytes: " + shown(std::string_view(text).substr(0, 120));
    if (value) {
        FUZZ_CHECK(depth_of(*value) <= 1024, context);
        std::string compact = ovrel::json_compact(*value);
        auto again = ovrel::json_parse(compact);
        FUZZ_CHECK(
            again && ovrel::json_compact(*again) == compact, context + "\ncompact: " + shown(compact.substr(0, 120)));
    }
    if (mode != 0) {
        // The number sends the text to the second parser; the answer must not change.
        auto other = ovrel::json_parse(nested(rest, depth, mode != 1));
        FUZZ_CHECK(other.has_value() == value.has_value(),
            context + "\nthe two parsers disagree: " + (value ? other.error().message : value.error().message));
    }
    return 0;
}
