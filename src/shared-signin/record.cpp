// The shared record: its rules and its text form. The text comes from the secret
// store, where any shell of the ecosystem (or anyone with access to the keyring)
// may have written it, so decoding trusts nothing and never throws.

#include "base/json.h"
#include "shared-signin/shared_signin.h"

#include <array>

namespace ovrel::shared_signin {

namespace {

    bool is_ascii_alnum(unsigned char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    }

    bool is_valid_user_id(std::string_view id)
    {
        if (id.empty() || id.size() > 64)
            return false;
        for (unsigned char c : id) {
            if (!is_ascii_alnum(c) && c != '_' && c != '-')
                return false;
        }
        return true;
    }

    bool is_valid_refresh_token(std::string_view token)
    {
        return token.size() >= 16 && token.size() <= 4096 && is_token_charset(token);
    }

    bool is_valid_record(const SharedRecord& record)
    {
        return record.v == 1 && is_valid_user_id(record.user_id) && is_valid_refresh_token(record.refresh_token);
    }

    // JSON integers only: 1.0 and 1e0 parse as floating point and are refused.
    std::optional<uint8_t> as_version(const Json& value)
    {
        if (value.is_number_unsigned() && value.get<uint64_t>() <= 255)
            return static_cast<uint8_t>(value.get<uint64_t>());
        if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() == 0)
            return 0; // "-0"
        return std::nullopt;
    }

    std::optional<int64_t> as_stamp(const Json& value)
    {
        if (value.is_number_unsigned()) {
            uint64_t n = value.get<uint64_t>();
            if (n > static_cast<uint64_t>(INT64_MAX))
                return std::nullopt;
            return static_cast<int64_t>(n);
        }
        if (value.is_number_integer())
            return value.get<int64_t>();
        return std::nullopt;
    }

    std::optional<SharedRecord> record_from_members(
        const Json* v, const Json* user_id, const Json* refresh_token, const Json* updated_at)
    {
        if (!v || !user_id || !refresh_token)
            return std::nullopt;
        auto version = as_version(*v);
        if (!version || !user_id->is_string() || !refresh_token->is_string())
            return std::nullopt;
        SharedRecord record;
        record.v = *version;
        record.user_id = user_id->get<std::string>();
        record.refresh_token = refresh_token->get<std::string>();
        if (updated_at) {
            auto stamp = as_stamp(*updated_at);
            if (!stamp)
                return std::nullopt;
            record.updated_at = *stamp;
        }
        return record;
    }

    constexpr std::array<std::string_view, 4> member_names = { "v", "user_id", "refresh_token", "updated_at" };

} // namespace

StoreIdentity signin_store_identity() { return StoreIdentity { SIGNIN_SERVICE, SIGNIN_STORE_USER }; }

bool is_token_charset(std::string_view text)
{
    for (unsigned char c : text) {
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '/' && c != '=' && c != '_' && c != '~')
            return false;
    }
    return true;
}

std::optional<SharedRecord> make_shared_record(std::string_view user_id, std::string_view refresh_token)
{
    if (!is_valid_user_id(user_id) || !is_valid_refresh_token(refresh_token))
        return std::nullopt;
    return SharedRecord { 1, std::string(user_id), std::string(refresh_token), now_ms() };
}

std::string encode_shared_record(const SharedRecord& record)
{
    // The record's own member order, not the byte order of the names.
    nlohmann::ordered_json object;
    object["v"] = record.v;
    object["user_id"] = record.user_id;
    object["refresh_token"] = record.refresh_token;
    object["updated_at"] = record.updated_at;
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return {}; // only for texts that are not UTF-8, which no valid record has
    }
}

std::optional<SharedRecord> decode_shared_record(std::string_view text)
{
    // The JSON reader would skip a byte order mark, and it stops at a NUL byte as at
    // the end of its input; only JSON white space may surround the value.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    // nlohmann keeps the last of repeated members: count the known ones at the top
    // level while parsing, since a repeated one makes the text invalid.
    std::array<int, member_names.size()> seen {};
    bool repeated = false;
    auto count_members = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& name = parsed.get_ref<const std::string&>();
            for (size_t i = 0; i < member_names.size(); ++i) {
                if (name == member_names[i] && ++seen[i] > 1)
                    repeated = true;
            }
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), count_members, false);
    if (value.is_discarded() || repeated)
        return std::nullopt;

    std::optional<SharedRecord> record;
    if (value.is_object()) {
        auto member = [&](std::string_view name) -> const Json* {
            auto it = value.find(name);
            return it == value.end() ? nullptr : &*it;
        };
        record = record_from_members(member("v"), member("user_id"), member("refresh_token"), member("updated_at"));
    } else if (value.is_array() && (value.size() == 3 || value.size() == 4)) {
        record = record_from_members(&value[0], &value[1], &value[2], value.size() == 4 ? &value[3] : nullptr);
    }
    if (!record || !is_valid_record(*record))
        return std::nullopt;
    return record;
}

} // namespace ovrel::shared_signin
