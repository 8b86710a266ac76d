#pragma once
// The shell's side of the shared sign-in: the start-up hand-off, the sign-in
// commands and jobs, the signed-out-elsewhere watcher and the maintenance flags.
//
// Every line this layer writes goes to standard error after "[ovrel-signin] ",
// one line per operation, and carries codes only: never a token, a ticket, a
// server reply or a store error text.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "shared-signin/shared_signin.h"

namespace ovrel::signin {

namespace ss = ovrel::shared_signin;

// ---------------------------------------------------------------------------
// Switch, log and context

// OVREL_SHARED_SIGNIN: off only when it trims (Unicode White_Space) to exactly "0".
// Read afresh at every call.
bool shared_signin_enabled();

// Writes "[ovrel-signin] " + message + "\n" to standard error as one write.
void log_line(std::string_view message);

// Where this process's sign-in operations go: the store item and the sign-in server.
struct SigninTarget {
    ss::StoreIdentity store;
    ss::SigninServer server;
};

// The ecosystem's store item and SIGNIN_BASE with the system trust store.
SigninTarget production_signin_target();
// Replaces the target of every later operation of this process. The shell never calls
// it: tests point the operations at a private store item and the local stand-in.
void set_signin_target(SigninTarget target);
SigninTarget signin_target();

// A fresh context for one operation: the target's store and server, `directory`, the 3 s lock wait.
ss::SigninContext signin_context(std::string directory);

// ---------------------------------------------------------------------------
// Start-up hand-off

enum class StartReason {
    NoRecord,
    Refused,
    Offline,
    Busy,
    NoVault,
};

const char* start_reason_code(StartReason reason);

struct SigninStart {
    enum class Kind {
        Off,
        HandOff,
        OwnSignin,
    };
    Kind kind = Kind::Off;
    StartReason reason = StartReason::NoRecord; // with OwnSignin
    std::string address; // the main window's first page
};

// The log text of a decision: "start: off", the hand-off text, or "start: own sign-in (code)".
std::string start_log_text(const SigninStart& start);

// The decision itself, without the log line. Blocks: up to 3 s for the device lock,
// then the refresh and ticket requests. Sets LAST_SIGNED_OUT_AT unless shared sign-in is off.
SigninStart decide_start_page(const std::string& start_url);

// The main window's first page: the ticket hand-off address, or a copy of `start_url`.
// Writes the decision's log line.
std::string choose_start_page(const std::string& start_url);

// ---------------------------------------------------------------------------
// Jobs (on the blocking pool)

// A job's failure: its kind and the code text the page and the log see.
struct SigninFailure {
    enum class Kind {
        Busy,
        Refused,
        NoVault,
        Other,
    };
    Kind kind;
    std::string code;

    static SigninFailure busy() { return { Kind::Busy, "busy" }; }
    static SigninFailure refused() { return { Kind::Refused, "refused" }; }
    static SigninFailure no_vault() { return { Kind::NoVault, "no-vault" }; }
    static SigninFailure other(std::string code) { return { Kind::Other, std::move(code) }; }
    static SigninFailure from(ss::SigninNetError error);
};

// true / had_record, or a failure's code text ("worker" for a lost job).
using JobResult = tl::expected<bool, std::string>;

JobResult signin_mint_job(std::string directory, std::string access_token);
JobResult signin_adopt_job(std::string directory, std::string ticket);
JobResult signin_forget_job(std::string directory);

// Receives a job's result, or "worker" when the job ended without one. It runs on
// an async worker, after the job: no thread waits for a job.
using JobDone = std::function<void(JobResult)>;

// Starts `job` on the blocking pool and returns at once; `done` gets its result.
void start_job(std::function<JobResult()> job, JobDone done);

// `done` gets false at once when shared sign-in is off; otherwise the forget job's
// result, or "worker".
void run_signout_worker(JobDone done);

// ---------------------------------------------------------------------------
// Command bodies, after the app layer has taken the arguments and run the own-page test.

// {"signed_in":bool}, or "no" for a foreign caller. Reads the store on the calling thread.
fw::Answer signin_state_reply(bool own_page);

// Where a command's answer goes. The commands below return at once; `answer` is
// called once, on an async worker: at once, or after the command's job.
using AnswerSink = std::function<void(fw::Answer)>;

void signin_mint_reply(bool own_page, std::string access_token, AnswerSink answer);
void signin_share_reply(bool own_page, std::string ticket, AnswerSink answer);
void signin_forget_reply(AnswerSink answer);
// Signs out everywhere, then clears `window`'s browsing data and loads `panel_url`.
void signin_forget_here_reply(bool own_page, fw::Window window, std::string panel_url, AnswerSink answer);

// ---------------------------------------------------------------------------
// Signed-out-elsewhere watcher

// Asks the web view of `window` to clear every kind of website data. Does not wait.
void clear_browsing_data(fw::Window& window);

// One check: when the stamp is newer than LAST_SIGNED_OUT_AT, raise it, log, clear the
// browsing data and load `wall_url`. Gives whether watching should go on.
bool signed_out_check(fw::Window window, const std::string& wall_url);

// The thread's loop: a check every 1.5 s until a check gives false.
void signin_watch_thread(fw::Window window, std::string wall_url);
// Starts it on a thread of its own, never joined; false when no thread could be made.
bool start_signin_watch_thread(fw::Window window, std::string wall_url);

// The focus listener's body: a check when `event` is the window gaining the focus.
void focus_signin_recheck(const fw::Window& window, const std::string& wall_url, const fw::WindowEvent& event);
// Adds it as a listener of `window`'s events, with its own handle and copy of `wall_url`.
void install_focus_signin_recheck(fw::Window window, std::string wall_url);

// Both triggers for the main window, when shared sign-in is on; `wall_url` is the start address.
void start_signin_triggers(const fw::Window& main_window, const std::string& wall_url);

// ---------------------------------------------------------------------------
// Maintenance flags

struct MaintenanceOutcome {
    bool to_stderr = false;
    std::string line; // with its line feed
    int exit_code = 0;
};

// Nothing when neither flag is present; otherwise the line and status of the flag's task.
std::optional<MaintenanceOutcome> signin_maintenance(const std::vector<std::string>& args);

// Handles "--ovrel-signin-state" and "--ovrel-signout": returns when neither is present,
// else prints one line and ends the process. Needs no display.
void run_signin_maintenance(const std::vector<std::string>& args);

} // namespace ovrel::signin
