// The command dispatcher: the shell's command table. Each row names a command, says
// where it runs and gives its body; the body takes its own arguments from the call.

#include <algorithm>
#include <iterator>

#include "app/commands.h"
#include "app/internal.h"

namespace ovrel::app {

namespace {

    // Inline commands answer on the main thread before the handler returns; a task
    // command's call moves whole to the async runtime and answers when it ends. A
    // job command is a task whose body hands its work to the blocking pool and
    // answers through `later` once that work is done.
    enum class Runs { inline_call, task, job };

    using Later = void (*)(const fw::Invoke& call, signin::AnswerSink answer);

    struct Command {
        std::string_view name;
        Runs runs;
        CommandAnswer (*body)(const fw::Invoke& call) = nullptr;
        Later later = nullptr;
    };

    // An argument that could not be taken is the answer; the body does not run.
    template <class T> CommandAnswer refused(const tl::expected<T, std::string>& taken)
    {
        return tl::unexpected(taken.error());
    }

    // ---- bodies that take their arguments here and hand them to the command's work

    CommandAnswer speak(const fw::Invoke& call)
    {
        auto text = arg_required_string(call, "text");
        if (!text)
            return refused(text);
        auto lang = arg_optional_string(call, "lang");
        if (!lang)
            return refused(lang);
        auto rate = arg_rate(call, "rate");
        if (!rate)
            return refused(rate);
        return tts_speak(*text, *lang, *rate);
    }

    CommandAnswer gate_open(const fw::Invoke& call)
    {
        auto window = arg_window(call);
        if (!window)
            return refused(window);
        return ovrel_gate_open(*window);
    }

    CommandAnswer app_ready(const fw::Invoke& call)
    {
        auto window = arg_window(call);
        if (!window)
            return refused(window);
        return ovrel_app_ready(*window);
    }

    CommandAnswer update_begin(const fw::Invoke& call)
    {
        auto slot = arg_update_slot(call);
        if (!slot)
            return refused(slot);
        auto filename = arg_required_string(call, "filename");
        if (!filename)
            return refused(filename);
        auto total = arg_optional_u64(call, "total");
        if (!total)
            return refused(total);
        return ovrel_update_begin(**slot, *filename, *total);
    }

    CommandAnswer update_chunk(const fw::Invoke& call)
    {
        auto slot = arg_update_slot(call);
        if (!slot)
            return refused(slot);
        auto data = arg_required_string(call, "data");
        if (!data)
            return refused(data);
        return ovrel_update_chunk(*call.app, **slot, *data);
    }

    CommandAnswer update_install(const fw::Invoke& call)
    {
        auto slot = arg_update_slot(call);
        if (!slot)
            return refused(slot);
        return ovrel_update_install(*call.app, **slot);
    }

    CommandAnswer open_app_window(const fw::Invoke& call)
    {
        auto url = arg_required_string(call, "url");
        if (!url)
            return refused(url);
        return ovrel_open_app_window(*url);
    }

    // ---- the table

    constexpr Command commands[] = {
        { "tts_stop", Runs::inline_call, [](const fw::Invoke&) { return tts_stop(); } },
        { "tts_speak", Runs::inline_call, speak },
        { "tts_available", Runs::inline_call, [](const fw::Invoke&) { return tts_available(); } },
        { "ovrel_gate_open", Runs::inline_call, gate_open },
        { "ovrel_gate_show", Runs::inline_call, gate_open },
        { "ovrel_app_ready", Runs::inline_call, app_ready },
        { "ovrel_update_begin", Runs::inline_call, update_begin },
        { "ovrel_update_chunk", Runs::inline_call, update_chunk },
        { "ovrel_update_install", Runs::inline_call, update_install },
        { "ovrel_open_app_window", Runs::inline_call, open_app_window },
        { "ovrel_signin_state", Runs::inline_call, signin_state },
        { "ovrel_window_ctl", Runs::task, ovrel_window_ctl },
        { "ovrel_open_window", Runs::task, ovrel_open_window },
        { "ovrel_signin_mint", Runs::job, nullptr, signin_mint },
        { "ovrel_signin_share", Runs::job, nullptr, signin_share },
        { "ovrel_signin_forget", Runs::job, nullptr, signin_forget },
        { "ovrel_signin_forget_here", Runs::job, nullptr, signin_forget_here },
    };

} // namespace

bool invoke_handler(fw::Invoke& call)
{
    // The whole name, byte for byte: no folding, no trimming, no allocation.
    auto row = std::find_if(
        std::begin(commands), std::end(commands), [&](const Command& c) { return c.name == call.command; });
    if (row == std::end(commands))
        return false;
    if (row->runs == Runs::task) {
        fw::spawn([call = std::move(call), body = row->body] { call.responder.respond(body(call)); });
        return true;
    }
    if (row->runs == Runs::job) {
        fw::spawn([call = std::move(call), later = row->later] {
            later(call, [responder = call.responder](fw::Answer answer) { responder.respond(std::move(answer)); });
        });
        return true;
    }
    call.responder.respond(row->body(call));
    return true;
}

} // namespace ovrel::app
