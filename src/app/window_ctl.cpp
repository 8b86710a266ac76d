// The window-control command: a page sizes, closes, raises, frames or maximizes the
// window it is shown in. It runs as a task; every window step is carried out on the
// main thread by the framework and awaited here, strictly in order.

#include <algorithm>

#include "app/commands.h"
#include "app/internal.h"

namespace ovrel::app {

namespace {

    constexpr std::string_view command_name = "ovrel_window_ctl";

    constexpr double default_width = 1280, default_height = 800;
    constexpr double min_width = 320, min_height = 240;
    constexpr double max_width = 7680, max_height = 4320;

    CommandAnswer answer_of(const Result<>& result)
    {
        if (!result)
            return tl::unexpected(result.error().message);
        return Json(nullptr);
    }

} // namespace

CommandAnswer ovrel_window_ctl(const fw::Invoke& call)
{
    // The window acted on is always the caller's own: no argument can name another.
    auto caller = arg_window(call);
    if (!caller)
        return tl::unexpected(caller.error());
    fw::Window window = *caller;

    // Every argument is taken, and checked, before any window is touched.
    auto op = arg_required_string(call, "op");
    if (!op)
        return tl::unexpected(op.error());
    auto width = arg_optional_number(call, "width");
    if (!width)
        return tl::unexpected(width.error());
    auto height = arg_optional_number(call, "height");
    if (!height)
        return tl::unexpected(height.error());

    if (*op == "size") {
        double w = std::clamp(width->value_or(default_width), min_width, max_width);
        double h = std::clamp(height->value_or(default_height), min_height, max_height);
        // A fullscreen or maximized window would ignore the size: leave both states first.
        (void)window.set_fullscreen(false);
        (void)window.unmaximize();
        if (auto sized = window.set_inner_size({ w, h }); !sized)
            return answer_of(sized);
        (void)window.center();
        return Json(nullptr);
    }
    if (*op == "close")
        return answer_of(window.close());
    if (*op == "front") {
        (void)window.show();
        return answer_of(window.set_focus());
    }
    if (*op == "framed")
        return answer_of(window.set_decorations(true));
    if (*op == "frameless")
        return answer_of(window.set_decorations(false));
    if (*op == "maximize")
        return answer_of(window.maximize());
    if (*op == "fullscreen")
        return answer_of(window.set_fullscreen(true));
    return tl::unexpected(std::string(command_name) + ": unknown op");
}

} // namespace ovrel::app
