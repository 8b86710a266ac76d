// The shared record's rules and text form.

#include "support.h"

namespace test {
namespace {

    // Exactly 16 bytes, the shortest token the rules accept, so tests that use it also sit on the
    // lower limit.
    const std::string token16 = "abcdefghijklmnop";

    TEST(SharedRecord, MakeChecksTheRules)
    {
        struct Row {
            const char* name;
            std::string user_id;
            std::string refresh_token;
            bool valid;
        };
        // Limits are tested from both sides: a user id may have 1 to 64 bytes and a token 16 to
        // 4096. Rows about characters keep the length within the limits, so that only the
        // character can be the reason for a refusal.
        const std::vector<Row> rows = {
            { "plain", "user_1-X", token16, true },
            { "user id of 64 bytes", std::string(64, 'u'), token16, true },
            { "user id of 65 bytes", std::string(65, 'u'), token16, false },
            { "empty user id", "", token16, false },
            { "user id with a dot", "user.name", token16, false },
            { "user id with a blank", "user name", token16, false },
            { "user id not ASCII", "us\xC3\xA9r", token16, false },
            { "token of 15 bytes", "u", token_of(15), false },
            { "token of 4096 bytes", "u", token_of(4096), true },
            { "token of 4097 bytes", "u", token_of(4097), false },
            { "token with every extra character", "u", "AZaz09+-./=_~+-./=_~", true },
            { "token with a blank", "u", "abcdefgh ijklmnop", false },
            { "token with a percent", "u", "abcdefgh%ijklmnop", false },
            { "token with a non-ASCII byte", "u", "abcdefgh\xC3\xA9ijklmnop", false },
            { "token with a line feed", "u", "abcdefghijklmnop\n", false },
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            // Read before the record is made and again after it, so the time stamp must fall
            // between the two readings. Both bounds are inclusive, because the three can share one
            // millisecond.
            int64_t before = ss::now_ms();
            auto record = ss::make_shared_record(row.user_id, row.refresh_token);
            // Fatal on a mismatch. An invalid row then has no record, and the field checks are
            // skipped for it.
            ASSERT_EQ(record.has_value(), row.valid);
            if (record) {
                EXPECT_EQ(record->v, 1);
                EXPECT_EQ(record->user_id, row.user_id);
                EXPECT_EQ(record->refresh_token, row.refresh_token);
                EXPECT_GE(record->updated_at, before);
                EXPECT_LE(record->updated_at, ss::now_ms());
            }
        }
        // The character check looks at characters alone, so the empty text passes it; the minimum
        // length is a separate rule of make_shared_record.
        EXPECT_TRUE(ss::is_token_charset(""));
        EXPECT_FALSE(ss::is_token_charset("a*b"));
    }

    TEST(SharedRecord, EncodesInRecordOrderAndDecodesBack)
    {
        // The token mixes in punctuation to show that the writer leaves it alone, the slash
        // included, and the negative time shows that the sign survives.
        ss::SharedRecord record { 1, "user-1", "tok/en+with=chars~.", -42 };
        std::string text = ss::encode_shared_record(record);
        EXPECT_EQ(text, R"({"v":1,"user_id":"user-1","refresh_token":"tok/en+with=chars~.","updated_at":-42})");
        // The decoder returns an optional, so a refused text would compare unequal here and not
        // pass unnoticed.
        EXPECT_EQ(ss::decode_shared_record(text), record);

        // The longest token allowed must survive the round trip, so the decoder may not have a
        // tighter limit than the maker.
        auto made = ss::make_shared_record("u", token_of(4096, 'z'));
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(ss::decode_shared_record(ss::encode_shared_record(*made)), made);

        // The writer's one failure (text that is not UTF-8) gives the empty text.
        EXPECT_EQ(ss::encode_shared_record({ 1, "u", "\xff\xfe", 0 }), "");
    }

    TEST(SharedRecord, DecodesOnlyWhatTheRulesAllow)
    {
        const std::string t = token16;
        // The accepted rows describe the same record and differ only in updated_at, which is 0
        // when the text leaves it out.
        auto rec = [&](int64_t updated_at) { return ss::SharedRecord { 1, "u1", t, updated_at }; };
        struct Row {
            const char* name;
            std::string text;
            // Empty means that the text is refused as a whole; there is no partly filled record.
            std::optional<ss::SharedRecord> expected;
        };
        // The accepted rows come first. Member order is free, unknown members are skipped, and a
        // "v" nested inside one does not count as a second "v". The array form takes the fields in
        // record order, with updated_at optional, so three or four elements fit but two or five do
        // not. The version must be the integer 1: 1.0 and 1e0 are refused despite being equal to
        // it, and so is 257, which would become 1 if cut down to one byte. 9223372036854775807 is
        // the largest signed 64-bit value, and one more is refused.
        const std::vector<Row> rows = {
            { "canonical", R"({"v":1,"user_id":"u1","refresh_token":")" + t + R"(","updated_at":7})", rec(7) },
            { "other order, extra members of any type",
                R"({"note":{"a":[1,{"v":2}]},"updated_at":7,"refresh_token":")" + t
                    + R"(","x":null,"user_id":"u1","v":1})",
                rec(7) },
            { "without updated_at", R"({"v":1,"user_id":"u1","refresh_token":")" + t + R"("})", rec(0) },
            { "white space around and trailing line feeds",
                " \t\r\n{\"v\":1,\"user_id\":\"u1\",\"refresh_token\":\"" + t + "\"}\n\n", rec(0) },
            { "escapes are decoded first", R"({"v":1,"user_id":"\u0075\u0031","refresh_token":")" + t + R"("})",
                rec(0) },
            { "negative updated_at", R"({"v":1,"user_id":"u1","refresh_token":")" + t + R"(","updated_at":-9})",
                rec(-9) },
            { "largest updated_at",
                R"({"v":1,"user_id":"u1","refresh_token":")" + t + R"(","updated_at":9223372036854775807})",
                rec(INT64_MAX) },
            { "array of three", R"([1,"u1",")" + t + R"("])", rec(0) },
            { "array of four", R"([1,"u1",")" + t + R"(",5])", rec(5) },

            { "v 2", R"({"v":2,"user_id":"u1","refresh_token":")" + t + R"("})", std::nullopt },
            { "v 0", R"({"v":0,"user_id":"u1","refresh_token":")" + t + R"("})", std::nullopt },
            { "v 1.0", R"({"v":1.0,"user_id":"u1","refresh_token":")" + t + R"("})", std::nullopt },
            { "v 1e0", R"({"v":1e0,"user_id":"u1","refresh_token":")" + t + R"("})", std::nullopt },
            { "v 257", R"({"v":257,"user_id":"u1","refresh_token":")" + t + R"("})", std::nullopt },
            { "v as a string", R"({"v":"1","user_id":"u1","refresh_token":")" + t + R"("})", std::nullopt },
            { "v missing", R"({"user_id":"u1","refresh_token":")" + t + R"("})", std::nullopt },
            { "user_id missing", R"({"v":1,"refresh_token":")" + t + R"("})", std::nullopt },
            { "refresh_token missing", R"({"v":1,"user_id":"u1"})", std::nullopt },
            { "user_id a number", R"({"v":1,"user_id":5,"refresh_token":")" + t + R"("})", std::nullopt },
            { "updated_at as a string", R"({"v":1,"user_id":"u1","refresh_token":")" + t + R"(","updated_at":"7"})",
                std::nullopt },
            { "updated_at with a fraction", R"({"v":1,"user_id":"u1","refresh_token":")" + t + R"(","updated_at":7.5})",
                std::nullopt },
            { "updated_at past the signed range",
                R"({"v":1,"user_id":"u1","refresh_token":")" + t + R"(","updated_at":9223372036854775808})",
                std::nullopt },
            { "user_id given twice", R"({"v":1,"user_id":"u1","user_id":"u1","refresh_token":")" + t + R"("})",
                std::nullopt },
            { "v given twice", R"({"v":1,"v":1,"user_id":"u1","refresh_token":")" + t + R"("})", std::nullopt },
            { "a second JSON value", R"({"v":1,"user_id":"u1","refresh_token":")" + t + R"("} {})", std::nullopt },
            { "a trailing character", R"({"v":1,"user_id":"u1","refresh_token":")" + t + R"("}x)", std::nullopt },
            { "a byte order mark", "\xEF\xBB\xBF{\"v\":1,\"user_id\":\"u1\",\"refresh_token\":\"" + t + "\"}",
                std::nullopt },
            { "a NUL byte and more after the value",
                R"({"v":1,"user_id":"u1","refresh_token":")" + t + R"("})" + std::string("\0junk", 5), std::nullopt },
            { "array of two", R"([1,"u1"])", std::nullopt },
            { "array of five", R"([1,"u1",")" + t + R"(",5,6])", std::nullopt },
            { "user id breaks the rules", R"({"v":1,"user_id":"u.1","refresh_token":")" + t + R"("})", std::nullopt },
            { "escaped control in user id", R"({"v":1,"user_id":"u\u00001","refresh_token":")" + t + R"("})",
                std::nullopt },
            { "token too short", R"({"v":1,"user_id":"u1","refresh_token":"short"})", std::nullopt },
            { "a string", R"("text")", std::nullopt },
            { "a number", "1", std::nullopt },
            { "null", "null", std::nullopt },
            { "true", "true", std::nullopt },
            { "empty", "", std::nullopt },
            { "not JSON", "v=1;user_id=u1", std::nullopt },
            { "invalid UTF-8", "{\"v\":1,\"user_id\":\"u\xff\",\"refresh_token\":\"" + t + "\"}", std::nullopt },
            { "cut short", R"({"v":1,"user_id":"u1","refresh_token":")" + t, std::nullopt },
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(ss::decode_shared_record(row.text), row.expected);
        }
        // Deep nesting in a skipped member is no crash.
        std::string deep = R"({"v":1,"user_id":"u1","refresh_token":")" + t + R"(","n":)" + std::string(5000, '[')
            + std::string(5000, ']') + "}";
        // The member holds 5000 arrays inside one another, enough to strain a parser that recurses
        // for each level. It is unknown to the record and gets skipped, so the expected result is
        // the plain record with updated_at 0, not a refusal.
        EXPECT_EQ(ss::decode_shared_record(deep), rec(0));
    }

} // namespace
} // namespace test
