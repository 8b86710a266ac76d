#pragma once
// The readers of the IPC channel's framing, apart from the channel so that fuzz
// targets can reach them: no GTK or WebKit here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ovrel::fw {

// Reads the JSON string that starts at `text[0]` and gives its value and length.
std::optional<std::pair<std::string, size_t>> read_command_name(std::string_view text);

// The command name of an ovrel-ipc:// request from its path ("/" + the percent-encoded
// name), or nothing when it does not decode to a name without NUL bytes.
std::optional<std::string> read_path_command(std::string_view path);

// True when `candidate` is exactly `expected`, in a time that does not depend on where
// they differ. An empty `expected` matches nothing.
bool same_secret(std::string_view expected, std::string_view candidate);

// True when `candidate` begins with `key` (compared as same_secret does).
bool has_key_prefix(std::string_view key, std::string_view candidate);

} // namespace ovrel::fw
