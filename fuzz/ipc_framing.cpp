// The IPC channel's framing readers: the command name at the front of a message
// (read_command_name), the calls of a batch message (read_call_batch) and the command
// name in an ovrel-ipc:// request's path (read_path_command). Byte 0 chooses the reader.
//
// Properties: a name read from a message is the JSON string that the message starts
// with, that many bytes long, and the rest of the text is untouched; a batch's calls have
// ids of digits, names as the name reader gives them and arguments without a newline,
// and written out again they are the batch; a name read from a path has no NUL byte and,
// escaped again, reads back to itself.

#include <glib.h>

#include "base/json.h"
#include "check.h"
#include "framework/framing.h"

using ovrel::Json;
using ovrel::fuzz::shown;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::string_view text = ovrel::fuzz::as_text(data + 1, size - 1);
    if (data[0] & 1) {
        std::string path = "/" + std::string(text);
        auto command = ovrel::fw::read_path_command(path);
        if (!command)
            return 0;
        FUZZ_CHECK(command->find('\0') == std::string::npos, shown(path));
        g_autofree char* escaped = g_uri_escape_string(command->c_str(), nullptr, FALSE);
        auto again = ovrel::fw::read_path_command("/" + std::string(escaped));
        FUZZ_CHECK(again == command, shown(path) + " -> " + shown(*command) + " -> " + shown(escaped));
        return 0;
    }
    if (data[0] & 2) {
        auto calls = ovrel::fw::read_call_batch(text);
        if (!calls)
            return 0;
        FUZZ_CHECK(!calls->empty(), shown(text));
        std::string again;
        for (const auto& call : *calls) {
            FUZZ_CHECK(!call.id.empty() && call.id.size() <= 16
                    && call.id.find_first_not_of("0123456789") == std::string_view::npos,
                shown(text));
            FUZZ_CHECK(call.args.find('\n') == std::string_view::npos, shown(text));
            size_t at = again.size() + call.id.size() + 1;
            auto name = ovrel::fw::read_command_name(text.substr(at));
            FUZZ_CHECK(name && name->first == call.name, shown(text));
            again += std::string(call.id) + "\n" + std::string(text.substr(at, name->second)) + "\n"
                + std::string(call.args) + "\n";
        }
        FUZZ_CHECK(again == text, shown(text) + " -> " + shown(again));
        return 0;
    }
    auto name = ovrel::fw::read_command_name(text);
    if (!name)
        return 0;
    const auto& [value, length] = *name;
    FUZZ_CHECK(length >= 2 && length <= text.size() && text[0] == '"' && text[length - 1] == '"', shown(text));
    auto parsed = ovrel::json_parse(text.substr(0, length));
    FUZZ_CHECK(parsed && parsed->is_string() && parsed->get<std::string>() == value, shown(text.substr(0, length)));
    // A name as the page API writes it reads back the same, and ends where it should.
    if (g_utf8_validate(value.data(), gssize(value.size()), nullptr)) {
        std::string written = ovrel::json_compact(Json(value)) + "\n{}";
        auto back = ovrel::fw::read_command_name(written);
        FUZZ_CHECK(back && back->first == value && back->second + 3 == written.size(), shown(value));
    }
    return 0;
}
