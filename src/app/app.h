#pragma once
// The application shell: start-up, the main window, the command dispatcher and
// the commands of the shell that are not sign-in commands.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/framework.h"

namespace ovrel::app {

// The panel's built-in address. Its host is a build-time setting.
extern const std::string PANEL_URL;

// The page-script block: desktop bridge, two line feeds, scope guard.
extern const std::string_view page_scripts;

[[noreturn]] void app_main(int argc, char** argv);

// Start-up steps, exposed for the tests.
std::string choose_start_url(const std::vector<std::string>& args);
void set_engine_switches();
std::string window_title_for_locale();
bool is_persian_locale(std::string_view tag);
std::string boot_language();
std::string quote_script_text(std::string_view text);
std::string main_init_script(std::string_view start_url, std::string_view boot_language);

inline constexpr std::string_view persian_title = "\u0628\u0633\u062a\u0647\u200c\u0628\u0646\u062f\u06cc";
inline constexpr std::string_view default_title = "Packaging";

ovrel::Result<> setup_main_window(const fw::App& app, std::string title, const std::string& start_url);

// ---------------------------------------------------------------------------
// Commands

// A command's answer: a JSON value, or an error text that the page receives unchanged.
using CommandAnswer = fw::Answer;

// The one installer download in progress.
struct UpdateDownload {
    std::string file_path;
    uint64_t total = 0;
    uint64_t received = 0;
    // Its installer has been started: the file no longer carries its trailer, and the
    // shell is about to end.
    bool started = false;
};

// The update slot: a lock around the optional download. A holder that failed while
// holding it leaves it poisoned.
struct UpdateSlot {
    std::mutex mutex;
    bool poisoned = false;
    std::optional<UpdateDownload> download;
};

// The command handler installed with the framework.
bool invoke_handler(fw::Invoke& call);

// Argument taking. Each gives the value or the argument error text.
tl::expected<std::string, std::string> arg_required_string(const fw::Invoke& call, std::string_view key);
tl::expected<std::optional<std::string>, std::string> arg_optional_string(const fw::Invoke& call, std::string_view key);
tl::expected<std::optional<uint64_t>, std::string> arg_optional_u64(const fw::Invoke& call, std::string_view key);
tl::expected<std::optional<double>, std::string> arg_optional_number(const fw::Invoke& call, std::string_view key);
tl::expected<float, std::string> arg_rate(const fw::Invoke& call, std::string_view key);
// The other inputs: the calling window and the update slot, which the page never passes.
tl::expected<fw::Window, std::string> arg_window(const fw::Invoke& call);
tl::expected<std::shared_ptr<UpdateSlot>, std::string> arg_update_slot(const fw::Invoke& call);

// True when the calling window is the main window showing a page on the panel's https host.
bool is_own_page(const fw::Window& window);

} // namespace ovrel::app
