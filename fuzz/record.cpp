// The shared record's decoder, on any text from the secret store (any shell of the
// ecosystem, or anyone with access to the keyring, may have written it).
//
// Properties: a decoded record keeps the record rules; its text form is the compact
// object in the record's member order and decodes to the same record; the text it
// came from is one JSON value with nothing else around it but JSON white space.

#include "base/json.h"
#include "check.h"
#include "shared-signin/shared_signin.h"

using ovrel::fuzz::shown;
namespace ss = ovrel::shared_signin;

namespace {

bool user_id_byte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool token_byte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-'
        || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text = ovrel::fuzz::as_text(data, size);
    auto record = ss::decode_shared_record(text);

    // The token alphabet check on the raw bytes, as both the decoder and the writers use it.
    bool charset = ss::is_token_charset(text);
    bool all_token_bytes = true;
    for (char c : text)
        all_token_bytes = all_token_bytes && token_byte(c);
    FUZZ_CHECK(charset == all_token_bytes, "text: " + shown(text));

    if (!record)
        return 0;
    std::string context = "text: " + shown(text) + "\nrecord: v=" + std::to_string(record->v)
        + " user_id=" + shown(record->user_id) + " refresh_token=" + shown(record->refresh_token)
        + " updated_at=" + std::to_string(record->updated_at);

    // One JSON value (an object or an array): a NUL byte, a byte order mark or any
    // other byte after it would make the text something else.
    FUZZ_CHECK(text.find('\0') == std::string_view::npos, context);
    FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF"), context);
    auto parsed = ovrel::json_parse(text);
    FUZZ_CHECK(parsed.has_value() && (parsed->is_object() || parsed->is_array()), context);

    FUZZ_CHECK(record->v == 1, context);
    FUZZ_CHECK(!record->user_id.empty() && record->user_id.size() <= 64, context);
    for (char c : record->user_id)
        FUZZ_CHECK(user_id_byte(c), context);
    FUZZ_CHECK(record->refresh_token.size() >= 16 && record->refresh_token.size() <= 4096, context);
    for (char c : record->refresh_token)
        FUZZ_CHECK(token_byte(c), context);

    std::string encoded = ss::encode_shared_record(*record);
    std::string expected = "{\"v\":1,\"user_id\":\"" + record->user_id + "\",\"refresh_token\":\""
        + record->refresh_token + "\",\"updated_at\":" + std::to_string(record->updated_at) + "}";
    FUZZ_CHECK(encoded == expected, context + "\nencoded: " + shown(encoded));
    auto again = ss::decode_shared_record(encoded);
    FUZZ_CHECK(again && *again == *record, context + "\nencoded: " + shown(encoded));

    // The writers' own constructor accepts exactly what the decoder kept.
    auto made = ss::make_shared_record(record->user_id, record->refresh_token);
    FUZZ_CHECK(made && made->user_id == record->user_id && made->refresh_token == record->refresh_token, context);
    return 0;
}
