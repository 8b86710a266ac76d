#pragma once
// The bodies of the shell's commands. The typed ones do the work once the dispatcher
// has taken their arguments; the others take their own from the call.

#include "app/app.h"
#include "signin/signin.h"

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

// Window commands, run as tasks.
CommandAnswer ovrel_window_ctl(const fw::Invoke& call);
CommandAnswer ovrel_open_window(const fw::Invoke& call);

// Sign-in commands (the sign-in layer's bodies, with the own-page test handed in).
// The state runs inline. The others run as tasks that start a job on the blocking
// pool and return at once; `answer` is called once, when the job has ended, so no
// worker waits on the pool.
CommandAnswer signin_state(const fw::Invoke& call);
void signin_mint(const fw::Invoke& call, signin::AnswerSink answer);
void signin_share(const fw::Invoke& call, signin::AnswerSink answer);
void signin_forget(const fw::Invoke& call, signin::AnswerSink answer);
void signin_forget_here(const fw::Invoke& call, signin::AnswerSink answer);

} // namespace ovrel::app
