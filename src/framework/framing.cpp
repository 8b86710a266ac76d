/*
 * Cuts IPC text into command names, batched calls and secrets, working on its arguments alone with
 * no shared state. The batch reader walks forward through the message and uses the name reader for
 * each quoted name. The ids and arguments it returns are views into the caller's text, which must
 * outlive them. The exact secret comparison is the prefix comparison with the lengths required to
 * be equal.
 */
#include "framework/framing.h"

#include <algorithm>

#include <glib.h>

#include "base/json.h"

namespace ovrel::fw {

std::optional<std::pair<std::string, size_t>> read_command_name(std::string_view text)
{
    if (text.empty() || text[0] != '"')
        return std::nullopt;
    size_t end = 1;
    while (end < text.size() && text[end] != '"') {
        // Steps over the escaped character, so that \" does not end the name. A backslash at the
        // very end pushes `end` past the size, hence the >= below.
        if (text[end] == '\\')
            ++end;
        ++end;
    }
    if (end >= text.size())
        return std::nullopt;
    // A name of printable ASCII without escapes (every name the shell answers) is the
    // text between the quotes; anything else is read by the JSON reader.
    std::string_view inner = text.substr(1, end - 1);
    bool plain = std::all_of(inner.begin(), inner.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; });
    // The length counts both quotes: for "ping" in quotes `end` is 5 and the result 6, the index
    // of the byte after the name.
    if (plain)
        return std::make_pair(std::string(inner), end + 1);
    auto parsed = json_parse(text.substr(0, end + 1));
    if (!parsed || !parsed->is_string())
        return std::nullopt;
    return std::make_pair(parsed->get<std::string>(), end + 1);
}

std::optional<std::vector<BatchCall>> read_call_batch(std::string_view text)
{
    std::vector<BatchCall> calls;
    while (!text.empty()) {
        auto id_end = text.find('\n');
        if (id_end == 0 || id_end > 16 || id_end == std::string_view::npos
            || text.substr(0, id_end).find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        std::string_view id = text.substr(0, id_end);
        text.remove_prefix(id_end + 1);
        auto name = read_command_name(text);
        if (!name || name->second >= text.size() || text[name->second] != '\n')
            return std::nullopt;
        text.remove_prefix(name->second + 1);
        auto args_end = text.find('\n');
        if (args_end == std::string_view::npos)
            return std::nullopt;
        // The arguments are cut out but not parsed; the caller has to check that they are JSON.
        calls.push_back({ id, std::move(name->first), text.substr(0, args_end) });
        text.remove_prefix(args_end + 1);
    }
    if (calls.empty())
        return std::nullopt;
    return calls;
}

std::optional<std::string> read_path_command(std::string_view path)
{
    if (!path.starts_with('/'))
        return std::nullopt;
    // GLib refuses an escaped NUL; a raw one would cut its C string short.
    std::string segment(path.substr(1));
    if (segment.find('\0') != std::string::npos)
        return std::nullopt;
    // "/a%7Cb" gives "a|b"; "/" alone gives an empty name, not nothing.
    g_autofree char* command = g_uri_unescape_string(segment.c_str(), nullptr);
    if (!command)
        return std::nullopt;
    return std::string(command);
}

bool same_secret(std::string_view expected, std::string_view candidate)
{
    // An empty key is a prefix of everything, so without this check two empty strings would match.
    if (expected.empty() || candidate.size() != expected.size())
        return false;
    return has_key_prefix(expected, candidate);
}

bool has_key_prefix(std::string_view key, std::string_view candidate)
{
    if (candidate.size() < key.size())
        return false;
    // Gathers the differences of all bytes instead of stopping at the first; the size check above
    // keeps candidate[i] in range.
    unsigned char diff = 0;
    for (size_t i = 0; i < key.size(); ++i)
        diff |= static_cast<unsigned char>(key[i] ^ candidate[i]);
    return diff == 0;
}

} // namespace ovrel::fw
