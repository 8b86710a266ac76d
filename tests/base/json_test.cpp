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
            if (!value)
                EXPECT_TRUE(value.error().message.starts_with("invalid JSON")) << value.error().message;
        }
    }

} // namespace
} // namespace ovrel
