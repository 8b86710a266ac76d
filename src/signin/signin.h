#pragma once
// The shell's side of the shared sign-in: the start-up hand-off, the sign-in
// commands and jobs, the signed-out-elsewhere watcher and the maintenance flags.

#include <string>
#include <vector>

#include "framework/framework.h"

namespace ovrel::signin {

// The main window's first page: the ticket hand-off address, or a copy of `start_url`.
std::string choose_start_page(const std::string& start_url);

// Handles "--ovrel-signin-state" and "--ovrel-signout": returns when neither is present,
// else prints one line and ends the process.
void run_signin_maintenance(const std::vector<std::string>& args);

} // namespace ovrel::signin
