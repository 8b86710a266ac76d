#pragma once
// Pieces of the application shell shared between its source files.

#include <webkit2/webkit2.h>

#include "app/app.h"
#include "signin/signin.h"

namespace ovrel::app {

using signin::choose_start_page;
using signin::run_signin_maintenance;

// Starts the signed-out-elsewhere triggers for the main window when shared sign-in is on.
void start_signin_triggers(const fw::Window& main_window, const std::string& start_url);

// Web view functions of the main window.
void enable_media_capture(WebKitWebView* view);
void install_permission_policy(std::optional<std::string> allowed_host, WebKitWebView* view);

} // namespace ovrel::app
