#pragma once
// The readers of the IPC channel's framing, apart from the channel so that fuzz
// targets can reach them: no GTK or WebKit here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrel::fw {

// Reads the JSON string that starts at `text[0]` and gives its value and length.
std::optional<std::pair<std::string, size_t>> read_command_name(std::string_view text);

// One call of a batch message.
struct BatchCall {
    std::string_view id; // 1 to 16 decimal digits, the page's number for the call
    std::string name;
    std::string_view args; // the arguments' JSON text
};

// Reads the calls of a batch message: each "<id>\n<name as a JSON string>\n<arguments>\n"
// (JSON text as a writer without indentation makes it holds no raw newline). Nothing when
// the batch is empty or any call in it is malformed, so that no call of a malformed batch
// runs.
std::optional<std::vector<BatchCall>> read_call_batch(std::string_view text);

// The command name of an ovrel-ipc:// request from its path ("/" + the percent-encoded
// name), or nothing when it does not decode to a name without NUL bytes.
std::optional<std::string> read_path_command(std::string_view path);

// True when `candidate` is exactly `expected`, in a time that does not depend on where
// they differ. An empty `expected` matches nothing.
bool same_secret(std::string_view expected, std::string_view candidate);

// True when `candidate` begins with `key` (compared as same_secret does).
bool has_key_prefix(std::string_view key, std::string_view candidate);

} // namespace ovrel::fw
