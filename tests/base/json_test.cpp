#include "base/json.h"

#include <gtest/gtest.h>

namespace ovrel {
namespace {

    // Texts that take the reader's fallback path (a number simdjson cannot hold) must
    // still be exactly one JSON value.
    TEST(JsonParse, FallbackPathKeepsTheWholeTextRule)
    {
        struct Case {
            std::string text;
            bool valid;
        };
        const Case cases[] = {
            { "[18446744073709551616]", true },
            { "-9223372036854775809", true },
            { std::string("5\0", 2), false },
            { std::string("18446744073709551616\0junk", 25), false },
            { std::string("{\"total\":18446744073709551616}\0{}", 33), false },
            { "18446744073709551616 x", false },
            { "1e400", false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.text));
            auto value = json_parse(c.text);
            EXPECT_EQ(value.has_value(), c.valid);
            if (!value) {
                EXPECT_TRUE(value.error().message.starts_with("invalid JSON")) << value.error().message;
            }
        }
    }

    // Both parsers have one depth limit: the same nesting is read, or refused with the
    // same error, whether or not a number sends the text to the fallback; brackets in
    // strings do not count.
    TEST(JsonParse, BothPathsHaveOneDepthLimit)
    {
        auto nested = [](size_t depth, const std::string& inner) {
            return std::string(depth, '[') + inner + std::string(depth, ']');
        };
        const std::string depth_error = json_parse(nested(5000, "")).error().message;
        EXPECT_TRUE(depth_error.starts_with("invalid JSON")) << depth_error;
        size_t limit = 0;
        while (limit < 5000 && json_parse(nested(limit + 1, "1")))
            ++limit;
        ASSERT_GT(limit, 100u);
        struct Case {
            std::string text;
            bool valid;
        } cases[] = {
            { nested(limit, "18446744073709551616"), true },
            { nested(limit + 1, "18446744073709551616"), false },
            { nested(limit - 1, "18446744073709551616,\"[[[[\\\"[[\""), true },
            // The number first: the second parser reads all of the nesting.
            { "[18446744073709551616," + nested(limit - 1, "0") + "]", true },
            { "[18446744073709551616," + nested(limit, "0") + "]", false },
            // Empty arrays innermost: the containers alone reach the limit, and both
            // parsers read that as deep as a value inside them.
            { "[18446744073709551616," + nested(limit, "") + "]", true },
            { "[0," + nested(limit, "") + "]", true },
            { "[18446744073709551616," + nested(limit + 1, "") + "]", false },
            { "[18446744073709551616," + nested(200000, "") + "]", false },
            { "{\"a\":18446744073709551616,\"b\":" +
                    [] {
                        std::string text;
                        for (int i = 0; i < 200000; ++i)
                            text += "{\"k\":";
                        return text + "1" + std::string(200000, '}');
                    }()
                    + "}",
                false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
            auto value = json_parse(c.text);
            EXPECT_EQ(value.has_value(), c.valid);
            if (!value && c.text.size() > 1000) {
                EXPECT_EQ(value.error().message, depth_error);
            }
        }
    }

    // The in-place parse reads the padding but takes nothing from it: what follows the text
    // neither completes it, nor spoils it, nor ends it early.
    TEST(JsonParse, InPlaceParseReadsOnlyTheText)
    {
        const std::string texts[] = { "[1]", "[1", "{\"a\":\"b", "\"abc", "12", "18446744073709551616", "[true,",
            std::string("5\0", 2), "{\"data\":\"" + std::string(100000, 'x') + "\"}", "  {}  " };
        const std::string paddings[] = { std::string(json_padding, ' '), std::string(json_padding, ']'),
            std::string(json_padding, '0'), std::string(json_padding, '"'), std::string(json_padding, '\0') };
        for (const auto& text : texts) {
            auto expected = json_parse(text);
            for (const auto& padding : paddings) {
                SCOPED_TRACE(testing::PrintToString(text.substr(0, 20)) + " + " + testing::PrintToString(padding[0]));
                std::string buffer = text + padding;
                auto value = json_parse_padded(std::string_view(buffer).substr(0, text.size()));
                ASSERT_EQ(value.has_value(), expected.has_value());
                if (value)
                    EXPECT_EQ(*value, *expected);
                else
                    EXPECT_EQ(value.error().message, expected.error().message);
            }
        }
    }

} // namespace
} // namespace ovrel
