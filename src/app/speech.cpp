// Speech commands: the page's text spoken through the desktop's speech dispatcher,
// by its command-line client. Programs are found through PATH and get argument
// vectors, never a shell line. All three commands run on the main thread; only the
// speaking process is left to run on its own.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include <glib.h>

#include "app/commands.h"
#include "app/internal.h"

namespace ovrel::app {

namespace {

    constexpr const char* engine_name = "spd-say";
    constexpr size_t max_text = 400;

    // Probe cache of tts_available: touched only on the main thread.
    bool probed = false;
    bool available = false;

    // The errno that a spawn error stands for; 0 when GLib gives none.
    int spawn_errno(const GError* error)
    {
        if (!error || error->domain != G_SPAWN_ERROR)
            return 0;
        switch (error->code) {
        case G_SPAWN_ERROR_FORK:
            return EAGAIN;
        case G_SPAWN_ERROR_ACCES:
            return EACCES;
        case G_SPAWN_ERROR_PERM:
            return EPERM;
        case G_SPAWN_ERROR_TOO_BIG:
            return E2BIG;
        case G_SPAWN_ERROR_NOEXEC:
            return ENOEXEC;
        case G_SPAWN_ERROR_NAMETOOLONG:
            return ENAMETOOLONG;
        case G_SPAWN_ERROR_NOENT:
            return ENOENT;
        case G_SPAWN_ERROR_NOMEM:
            return ENOMEM;
        case G_SPAWN_ERROR_NOTDIR:
            return ENOTDIR;
        case G_SPAWN_ERROR_LOOP:
            return ELOOP;
        case G_SPAWN_ERROR_TXTBUSY:
            return ETXTBSY;
        case G_SPAWN_ERROR_IO:
            return EIO;
        case G_SPAWN_ERROR_NFILE:
            return ENFILE;
        case G_SPAWN_ERROR_MFILE:
            return EMFILE;
        case G_SPAWN_ERROR_INVAL:
            return EINVAL;
        case G_SPAWN_ERROR_ISDIR:
            return EISDIR;
        case G_SPAWN_ERROR_LIBBAD:
            return ELIBBAD;
        default:
            return 0;
        }
    }

    std::string spawn_error_text(const GError* error)
    {
        if (int code = spawn_errno(error))
            return os_error_text(code);
        return error ? error->message : "the process could not be started";
    }

    // Runs a program to its end; true when it could be started and exited with status 0.
    bool run_and_wait(std::vector<const char*> argv, GSpawnFlags streams)
    {
        argv.push_back(nullptr);
        int status = 0;
        GSpawnFlags flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN | streams);
        if (!g_spawn_sync(nullptr, const_cast<char**>(argv.data()), nullptr, flags, nullptr, nullptr, nullptr, nullptr,
                &status, nullptr))
            return false;
        return g_spawn_check_wait_status(status, nullptr);
    }

    // Looks for the speech engine afresh on every call.
    std::optional<std::string> speech_engine()
    {
        bool found = run_and_wait(
            { "which", engine_name }, GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL));
        if (!found)
            return std::nullopt;
        return std::string(engine_name);
    }

    // Cancels running speech; how it ends is of no interest.
    void cancel_speech(const std::string& engine) { (void)run_and_wait({ engine.c_str(), "-C" }, GSpawnFlags(0)); }

    bool only_white_space(std::string_view text)
    {
        size_t pos = 0;
        while (pos < text.size()) {
            if (!is_white_space(next_code_point(text, pos)))
                return false;
        }
        return true;
    }

    void reap_speaker(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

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
    std::string spoken(cut);

    std::vector<const char*> argv { engine->c_str(), "-r", rate_text.c_str() };
    if (lang) {
        argv.push_back("-l");
        argv.push_back(code.c_str());
    }
    // The end of options: a text that begins with "-" is spoken, not read as an option.
    argv.push_back("--");
    argv.push_back(spoken.c_str());
    argv.push_back(nullptr);

    GPid pid = 0;
    GError* error = nullptr;
    GSpawnFlags flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN
        | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, const_cast<char**>(argv.data()), nullptr, flags, nullptr, nullptr, &pid, &error)) {
        std::string message = spawn_error_text(error);
        g_error_free(error);
        return tl::unexpected(message);
    }
    // Never waited for; the watch only reaps it when it ends, so no zombie stays behind.
    g_child_watch_add(pid, reap_speaker, nullptr);
    return Json(nullptr);
}

} // namespace ovrel::app
