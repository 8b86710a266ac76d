// Taking a command's arguments from its call, with the texts the page receives.

#include <cmath>

#include "app/internal.h"
#include "base/url.h"

namespace ovrel::app {

namespace {

    // Gives only the reason half of an error; the takers pass it through invalid(), which puts the
    // key and the command in front.
    std::string mismatch(const Json& found, std::string_view expected)
    {
        return "invalid type: " + json_type_name(found) + ", expected " + std::string(expected);
    }

    // The value under `key`, nothing when missing, or the bytes-payload reason.
    tl::expected<const Json*, std::string> lookup(const fw::Invoke& call, std::string_view key)
    {
        // There are three outcomes: an error for a bytes payload, a null pointer for a missing
        // key, and otherwise a pointer into the call's own JSON, which the takers copy from before
        // they return. A key holding JSON null counts as found, so each taker decides what null
        // means.
        if (call.is_bytes()) {
            return tl::unexpected("command " + call.command + " expected a value for key " + std::string(key)
                + " but the IPC call used a bytes payload");
        }
        const Json* body = call.json();
        // A body that is absent or not an object counts as one without keys: optional arguments
        // come out empty and required ones are reported as missing.
        if (!body || !body->is_object())
            return nullptr;
        auto it = body->find(key);
        return it == body->end() ? nullptr : &*it;
    }

    // The text a page receives for an argument that could not be taken.
    template <class T>
    tl::expected<T, std::string> invalid(const fw::Invoke& call, std::string_view key, const std::string& reason)
    {
        // T appears only in the return type, so callers have to spell it out. Without "text",
        // tts_speak answers: invalid args `text` for command `tts_speak`: command tts_speak
        // missing required key text.
        return tl::unexpected("invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + reason);
    }

} // namespace

tl::expected<std::string, std::string> arg_required_string(const fw::Invoke& call, std::string_view key)
{
    auto value = lookup(call, key);
    if (!value)
        return invalid<std::string>(call, key, value.error());
    // Two layers are tested in turn: `!value` is a failed lookup, `!*value` a key that is not
    // there.
    if (!*value)
        return invalid<std::string>(call, key, "command " + call.command + " missing required key " + std::string(key));
    // JSON null gets no special treatment here and fails as a type mismatch, unlike in the
    // optional takers.
    if (!(*value)->is_string())
        return invalid<std::string>(call, key, mismatch(**value, "a string"));
    return (*value)->get<std::string>();
}

tl::expected<std::optional<std::string>, std::string> arg_optional_string(const fw::Invoke& call, std::string_view key)
{
    auto value = lookup(call, key);
    if (!value)
        return invalid<std::optional<std::string>>(call, key, value.error());
    // Missing and null both succeed with an empty optional; only a present value of another type
    // is an error.
    if (!*value || (*value)->is_null())
        return std::optional<std::string>();
    if (!(*value)->is_string())
        return invalid<std::optional<std::string>>(call, key, mismatch(**value, "a string"));
    return std::optional<std::string>((*value)->get<std::string>());
}

tl::expected<std::optional<uint64_t>, std::string> arg_optional_u64(const fw::Invoke& call, std::string_view key)
{
    auto value = lookup(call, key);
    if (!value)
        return invalid<std::optional<uint64_t>>(call, key, value.error());
    if (!*value || (*value)->is_null())
        return std::optional<uint64_t>();
    const Json& v = **value;
    // This test has to come first, because is_number_integer() is also true for unsigned values. 5
    // is taken here, while -3 goes on to the "invalid value" text.
    if (v.is_number_unsigned())
        return std::optional<uint64_t>(v.get<uint64_t>());
    if (v.is_number_integer()) // signed storage: only negatives get here
        return invalid<std::optional<uint64_t>>(
            call, key, "invalid value: integer `" + std::to_string(v.get<int64_t>()) + "`, expected u64");
    // Fractional storage ends here too, so 5.0 is refused although it is whole.
    return invalid<std::optional<uint64_t>>(call, key, mismatch(v, "u64"));
}

tl::expected<std::optional<double>, std::string> arg_optional_number(const fw::Invoke& call, std::string_view key)
{
    auto value = lookup(call, key);
    if (!value)
        return invalid<std::optional<double>>(call, key, value.error());
    if (!*value || (*value)->is_null())
        return std::optional<double>();
    // Integers pass as well and are converted to double, exactly up to 2^53.
    if (!(*value)->is_number())
        return invalid<std::optional<double>>(call, key, mismatch(**value, "f64"));
    return std::optional<double>((*value)->get<double>());
}

tl::expected<float, std::string> arg_rate(const fw::Invoke& call, std::string_view key)
{
    auto value = lookup(call, key);
    if (!value)
        return invalid<float>(call, key, value.error());
    // The default is filled in here, so the result is a plain float and the caller never sees an
    // absent rate.
    if (!*value || (*value)->is_null())
        return 1.0f;
    if (!(*value)->is_number())
        return invalid<float>(call, key, mismatch(**value, "f32"));
    // Nearest 32-bit float.
    return static_cast<float>((*value)->get<double>());
}

tl::expected<fw::Window, std::string> arg_window(const fw::Invoke& call)
{
    // Every webview of this shell is the one webview of its window.
    if (!call.window)
        return tl::unexpected(std::string("current webview is not a WebviewWindow"));
    return *call.window;
}

// The shared pointer keeps the slot alive while the command's body works on a reference to it.
tl::expected<std::shared_ptr<UpdateSlot>, std::string> arg_update_slot(const fw::Invoke& call)
{
    // The setup step creates the slot before any page can call.
    if (auto slot = call.app->state<UpdateSlot>())
        return slot;
    return tl::unexpected("command `" + call.command + "` has no update slot for its parameter `slot`");
}

// ---------------------------------------------------------------------------

bool is_own_page(const fw::Window& window)
{
    // Every step that yields nothing answers false, so an unparsable address or a missing host
    // never counts as the own page.
    auto panel = parse_url(PANEL_URL);
    if (!panel || !panel->host)
        return false;
    if (window.label() != "main")
        return false;
    // The address is read anew on each call, so the answer follows the window when it navigates.
    auto address = window.url();
    if (!address)
        return false;
    auto url = parse_url(*address);
    // Both hosts come out of the same parser, so plain string equality compares like with like.
    return url && url->scheme == "https" && url->host && *url->host == *panel->host;
}

} // namespace ovrel::app
