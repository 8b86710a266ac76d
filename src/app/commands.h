#pragma once
// The bodies of the shell's commands, as the dispatcher calls them.

#include "app/app.h"

namespace ovrel::app {

// Speech
CommandAnswer tts_stop();
CommandAnswer tts_speak(const std::string& text, const std::optional<std::string>& lang, float rate);
CommandAnswer tts_available();

// Gate and ready
CommandAnswer ovrel_gate_open(const fw::Window& window);
CommandAnswer ovrel_app_ready(const fw::Window& window);

// Self-update
CommandAnswer ovrel_update_begin(UpdateSlot& slot, const std::string& filename, std::optional<uint64_t> total);
CommandAnswer ovrel_update_chunk(const fw::App& app, UpdateSlot& slot, const std::string& data);
CommandAnswer ovrel_update_install(const fw::App& app, UpdateSlot& slot);

// New application process
CommandAnswer ovrel_open_app_window(const std::string& url);

// Task commands: each takes the whole call and answers it itself.
void ovrel_window_ctl(fw::Invoke& call);
void ovrel_open_window(fw::Invoke& call);

// Sign-in commands (the sign-in layer's bodies, with the own-page test handed in).
CommandAnswer signin_state(const fw::Invoke& call);
void signin_task_mint(fw::Invoke& call);
void signin_task_share(fw::Invoke& call);
void signin_task_forget(fw::Invoke& call);
void signin_task_forget_here(fw::Invoke& call);

} // namespace ovrel::app
