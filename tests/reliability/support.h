#pragma once
// What the reliability tests share: the folder where every test leaves what the shell
// printed, the tokens its stand-ins issued and its figures (the scan test reads them
// all at the end), child processes with their standard error kept in a file, calls to a
// stand-in's controls from processes that did not start it, and private mount
// namespaces.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/json.h"
#include "tests/support/child.h"

namespace reliability {

using ovrel::Json;
using namespace std::chrono_literals;

// The folder shared by the tests of one run (OVREL_RELIABILITY_OUT, set by CTest), made on first use.
std::string out_dir();
// Appends `text` to "<name>.out" there: the scan test looks for secrets in every such file.
void save_output(const std::string& name, const std::string& text);
// Writes one test's figures as "<name>.figures" (one JSON object) for the scan test's table.
void save_figures(const std::string& name, const Json& figures);
// Points the stand-ins this process starts at a token log of its own in the folder, and
// gives its path. Children started later inherit it.
std::string use_token_log(const std::string& name);
// Every line of every token log in the folder, or of the one file given.
std::vector<std::string> issued_tokens(const std::optional<std::string>& log = std::nullopt);
// The issued values that occur in `text` (each cut to its prefix, so that a failure shows no secret).
std::vector<std::string> leaked(const std::string& text, const std::vector<std::string>& tokens);

// A call to a stand-in's address with its CA: {status, body}; status 0 when nothing came back.
struct Reply {
    long status = 0;
    std::string body;
};
Reply http_call(const std::string& base, const std::string& ca, const std::string& method, const std::string& path,
    const std::string& body = {});
Json http_json(const std::string& base, const std::string& ca, const std::string& method, const std::string& path,
    const Json& body = nullptr);

// Child processes, shared with the other test folders: standard error goes to a file
// (or is shared with this process when the path is empty).
using Process = ovrel::test::Child;
using ovrel::test::environment_with;
using ovrel::test::self_exe;

// The command that runs a child in a private mount namespace, or nothing when this
// machine cannot make one (not root, or no unshare); `why` then says so.
std::optional<std::vector<std::string>> private_mount_namespace(std::string& why);

// The secrets of every item of `service` in the Secret Service, read straight through
// libsecret; nothing when the read failed or a secret could not be loaded (an item
// removed while it was being read).
std::optional<std::vector<std::string>> stored_secrets(const std::string& service);

// A file's whole content; nothing when it cannot be read.
std::optional<std::string> read_text(const std::string& path);

} // namespace reliability
