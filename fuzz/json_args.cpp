// Command arguments as the page sends them: the JSON reader (ovrel::json_parse) and
// the argument taking of the dispatcher (arg_* of src/app/args.cpp), on JSON bodies
// and on raw byte bodies.
//
// Input: the first byte chooses the body kind (bit 0: raw bytes) and the command
// name (the other bits); the rest is the body.
//
// Properties:
// - json_parse accepts exactly what a strict RFC 8259 reader (nlohmann's) accepts,
//   with the same value, within simdjson's nesting limit and without repeated
//   member names;
// - its compact output parses back to the same value;
// - every arg_* function follows the argument rules of the dispatcher: the value
//   for a key of the right type, otherwise the "invalid args" text for that key and
//   command with the reason the rules name;
// - a call's responder sends exactly one answer.

#include <cmath>
#include <set>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "base/result.h"
#include "check.h"
#include "framework/internal.h"

using ovrel::Json;
using ovrel::fuzz::shown;
namespace fw = ovrel::fw;
namespace app = ovrel::app;

namespace {

// Nesting depth and repeated member names of a text that nlohmann accepts.
struct Shape : nlohmann::json_sax<Json> {
    std::vector<std::set<std::string>> open;
    size_t max_depth = 0;
    bool repeated_name = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t& name) override
    {
        if (!open.back().insert(name).second)
            repeated_name = true;
        return true;
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool enter()
    {
        open.emplace_back();
        max_depth = std::max(max_depth, open.size());
        return true;
    }
    bool leave()
    {
        open.pop_back();
        return true;
    }
};

bool has_non_finite(const Json& value)
{
    if (value.is_number_float())
        return !std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value)
            if (has_non_finite(item))
                return true;
    }
    return false;
}

void check_json_reader(std::string_view text, const ovrel::Result<Json>& ours)
{
    std::string context = "text: " + shown(text);
    if (!ours) {
        FUZZ_CHECK(ours.error().message.starts_with("invalid JSON"), context + "\nerror: " + ours.error().message);
    } else {
        // The compact text is JSON again and parses to the same value; a float that
        // overflowed to infinity is written as null, as nlohmann writes it.
        std::string compact = ovrel::json_compact(*ours);
        auto again = ovrel::json_parse(compact);
        FUZZ_CHECK(again.has_value(), context + "\ncompact: " + shown(compact));
        FUZZ_CHECK(ovrel::json_compact(*again) == compact, context + "\ncompact: " + shown(compact));
        if (!has_non_finite(*ours))
            FUZZ_CHECK(*again == *ours, context + "\ncompact: " + shown(compact));
    }

    // The same text through a strict RFC 8259 reader.
    // nlohmann stops at a NUL byte as at the end of the input; JSON has no NUL
    // outside strings and none raw inside them.
    Shape shape;
    bool strict_ok = Json::sax_parse(text, &shape) && text.find('\0') == std::string_view::npos;
    if (shape.max_depth > 1000)
        return; // simdjson refuses nesting deeper than 1024 levels, on purpose
    FUZZ_CHECK(ours.has_value() == strict_ok,
        context + "\njson_parse: " + (ours ? "accepted" : ours.error().message)
            + "; strict reader: " + (strict_ok ? "accepted" : "refused"));
    if (ours && !shape.repeated_name) {
        Json strict = Json::parse(text, nullptr, false);
        FUZZ_CHECK(*ours == strict,
            context + "\njson_parse: " + shown(ovrel::json_compact(*ours))
                + "\nstrict:     " + shown(ovrel::json_compact(strict)));
    }
}

const char* const commands[] = {
    "tts_speak",
    "ovrel_update_begin",
    "ovrel_update_chunk",
    "ovrel_open_app_window",
    "ovrel_window_ctl",
    "ovrel_open_window",
    "ovrel_signin_mint",
    "ovrel_signin_share",
};

const char* const known_keys[] = { "text", "lang", "rate", "filename", "total", "data", "url", "width", "height",
    "label", "title", "op", "access", "ticket" };

std::string prefix(std::string_view key, std::string_view command)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

// The argument error text with the given prefix, or a failed property.
std::string reason_of(const std::string& error, const std::string& expected_prefix, const std::string& context)
{
    FUZZ_CHECK(error.starts_with(expected_prefix), context + "\nerror: " + shown(error));
    return error.substr(expected_prefix.size());
}

void check_arguments(const fw::Invoke& call, std::string_view key)
{
    const std::string& command = call.command;
    const std::string head = prefix(key, command);
    std::string context = "command " + command + ", key " + shown(key) + ", body "
        + (call.is_bytes() ? "bytes " + shown(std::get<std::string>(call.body))
                           : "JSON " + shown(ovrel::json_compact(*call.json())));

    auto required = app::arg_required_string(call, key);
    auto optional = app::arg_optional_string(call, key);
    auto u64 = app::arg_optional_u64(call, key);
    auto number = app::arg_optional_number(call, key);
    auto rate = app::arg_rate(call, key);

    if (call.is_bytes()) {
        const std::string bytes_reason = "command " + command + " expected a value for key " + std::string(key)
            + " but the IPC call used a bytes payload";
        FUZZ_CHECK(!required && reason_of(required.error(), head, context) == bytes_reason, context);
        FUZZ_CHECK(!optional && reason_of(optional.error(), head, context) == bytes_reason, context);
        FUZZ_CHECK(!u64 && reason_of(u64.error(), head, context) == bytes_reason, context);
        FUZZ_CHECK(!number && reason_of(number.error(), head, context) == bytes_reason, context);
        FUZZ_CHECK(!rate && reason_of(rate.error(), head, context) == bytes_reason, context);
        return;
    }

    // A body that is not an object has no keys.
    const Json& body = *call.json();
    const Json* value = nullptr;
    if (body.is_object()) {
        auto it = body.find(key);
        if (it != body.end())
            value = &*it;
    }
    const bool absent = !value || value->is_null();

    if (!value) {
        FUZZ_CHECK(!required, context);
        FUZZ_CHECK(reason_of(required.error(), head, context)
                == "command " + command + " missing required key " + std::string(key),
            context);
    } else if (value->is_string()) {
        FUZZ_CHECK(required && *required == value->get<std::string>(), context);
    } else {
        FUZZ_CHECK(!required && reason_of(required.error(), head, context).starts_with("invalid type: "), context);
    }

    if (absent)
        FUZZ_CHECK(optional && !*optional, context);
    else if (value->is_string())
        FUZZ_CHECK(optional && *optional == value->get<std::string>(), context);
    else
        FUZZ_CHECK(!optional && reason_of(optional.error(), head, context).starts_with("invalid type: "), context);

    if (absent)
        FUZZ_CHECK(u64 && !*u64, context);
    else if (value->is_number_unsigned())
        FUZZ_CHECK(u64 && *u64 == value->get<uint64_t>(), context);
    else
        FUZZ_CHECK(!u64 && reason_of(u64.error(), head, context).starts_with("invalid "), context);

    if (absent)
        FUZZ_CHECK(number && !*number, context);
    else if (value->is_number())
        FUZZ_CHECK(number && **number == value->get<double>(), context);
    else
        FUZZ_CHECK(!number && reason_of(number.error(), head, context).starts_with("invalid type: "), context);

    if (absent)
        FUZZ_CHECK(rate && *rate == 1.0f, context);
    else if (value->is_number())
        FUZZ_CHECK(rate && (*rate == static_cast<float>(value->get<double>())), context);
    else
        FUZZ_CHECK(!rate && reason_of(rate.error(), head, context).starts_with("invalid type: "), context);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Answers are delivered inline on the thread marked as the main thread.
    fw::mark_main_thread();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool bytes_body = data[0] & 1;
    const char* command = commands[(data[0] >> 1) % std::size(commands)];
    std::string_view text = ovrel::fuzz::as_text(data + 1, size - 1);

    fw::Payload body;
    if (bytes_body) {
        body = std::string(text);
    } else {
        auto parsed = ovrel::json_parse(text);
        check_json_reader(text, parsed);
        if (!parsed)
            return 0;
        body = std::move(*parsed);
    }

    int answers = 0;
    fw::Invoke call { command, std::move(body), std::nullopt, nullptr,
        fw::Responder(std::make_shared<fw::CallState>([&answers](const fw::Answer&) { ++answers; })) };

    for (const char* key : known_keys)
        check_arguments(call, key);
    // Keys the page chose, including ones that differ from a known key by a byte.
    if (const Json* json = call.json(); json && json->is_object()) {
        int taken = 0;
        for (const auto& item : json->items()) {
            if (taken++ == 4)
                break;
            check_arguments(call, item.key());
            if (!item.key().empty())
                check_arguments(call, std::string_view(item.key()).substr(1));
        }
    }

    call.responder.respond(Json(nullptr));
    call.responder.respond(fw::Answer(tl::unexpected(std::string("second"))));
    FUZZ_CHECK(answers == 1, "answers sent: " + std::to_string(answers));
    return 0;
}
