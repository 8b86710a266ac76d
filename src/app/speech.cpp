// Speech commands: the page's text spoken through the desktop's speech dispatcher,
// by its command-line client. Programs are found through PATH and get argument
// vectors, never a shell line. The speech commands run on the main thread; only the
// speaking process is left to run on its own.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include <sys/wait.h>

#include "app/commands.h"
#include "app/internal.h"
#include "base/json.h"
#include "base/os.h"
#include "base/process.h"
#include "base/unicode.h"

namespace ovrel::app {

namespace {

    constexpr const char* engine_name = "spd-say";
    constexpr size_t max_text = 400;

    // Probe cache of tts_available: touched only on the main thread.
    bool probed = false;
    bool available = false;

    // Runs a program to its end; true when it could be started and exited with status 0.
    bool run_and_wait(std::vector<std::string> argv, bool quiet)
    {
        auto status = run_child(ChildSpec { std::move(argv), /*search_path=*/true, quiet });
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    // Looks for the speech engine afresh on every call.
    std::optional<std::string> speech_engine()
    {
        bool found = run_and_wait({ "which", engine_name }, /*quiet=*/true);
        if (!found)
            return std::nullopt;
        return std::string(engine_name);
    }

    // Cancels running speech; how it ends is of no interest.
    void cancel_speech(const std::string& engine) { (void)run_and_wait({ engine, "-C" }, /*quiet=*/false); }

    bool only_white_space(std::string_view text)
    {
        size_t pos = 0;
        while (pos < text.size()) {
            if (!is_white_space(next_code_point(text, pos)))
                return false;
        }
        return true;
    }

    // The engine's rate from -100 to 100, computed in 32-bit floating point.
    int32_t speech_rate_value(float rate)
    {
        if (std::isnan(rate))
            return 0;
        float clamped = std::min(std::max(rate, 0.1f), 2.0f);
        float scaled = std::round((clamped - 1.0f) * 100.0f);
        int32_t value;
        if (std::isnan(scaled))
            value = 0;
        else if (scaled >= float(std::numeric_limits<int32_t>::max()))
            value = std::numeric_limits<int32_t>::max();
        else if (scaled <= float(std::numeric_limits<int32_t>::min()))
            value = std::numeric_limits<int32_t>::min();
        else
            value = int32_t(scaled);
        return std::clamp(value, -100, 100);
    }

} // namespace

CommandAnswer tts_available()
{
    // One probe per process: the answer stands for as long as the process lives.
    if (!probed) {
        available = speech_engine().has_value();
        probed = true;
    }
    return Json(available);
}

CommandAnswer tts_stop()
{
    if (auto engine = speech_engine())
        cancel_speech(*engine);
    return Json(nullptr);
}

CommandAnswer tts_speak(const std::string& text, const std::optional<std::string>& lang, float rate)
{
    auto engine = speech_engine();
    if (!engine)
        return tl::unexpected(std::string("no tts backend"));

    std::string_view cut = first_code_points(text, max_text);
    // Blank text leaves speech that is already running alone.
    if (only_white_space(cut))
        return Json(nullptr);
    // An argument vector cannot carry a NUL: refuse before cancelling anything.
    if (cut.find('\0') != std::string_view::npos || (lang && lang->find('\0') != std::string::npos))
        return tl::unexpected(std::string("tts_speak: the text or language holds a NUL character"));

    cancel_speech(*engine);

    std::string rate_text = std::to_string(speech_rate_value(rate));
    std::string code;
    if (lang)
        code = lang->substr(0, lang->find_first_of("-_"));
    std::vector<std::string> argv { *engine, "-r", rate_text };
    if (lang) {
        argv.push_back("-l");
        argv.push_back(code);
    }
    // The end of options: a text that begins with "-" is spoken, not read as an option.
    argv.push_back("--");
    argv.emplace_back(cut);

    // Never waited for; it is reaped when it ends, so no zombie stays behind.
    auto started = start_child(ChildSpec { std::move(argv), /*search_path=*/true, /*quiet=*/true });
    if (!started)
        return tl::unexpected(os_error_text(started.error()));
    return Json(nullptr);
}

} // namespace ovrel::app
