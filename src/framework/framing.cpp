#include "framework/framing.h"

#include <glib.h>

#include "base/json.h"

namespace ovrel::fw {

std::optional<std::pair<std::string, size_t>> read_command_name(std::string_view text)
{
    if (text.empty() || text[0] != '"')
        return std::nullopt;
    size_t end = 1;
    while (end < text.size() && text[end] != '"') {
        if (text[end] == '\\')
            ++end;
        ++end;
    }
    if (end >= text.size())
        return std::nullopt;
    auto parsed = json_parse(text.substr(0, end + 1));
    if (!parsed || !parsed->is_string())
        return std::nullopt;
    return std::make_pair(parsed->get<std::string>(), end + 1);
}

std::optional<std::string> read_path_command(std::string_view path)
{
    if (!path.starts_with('/'))
        return std::nullopt;
    // GLib refuses an escaped NUL; a raw one would cut its C string short.
    std::string segment(path.substr(1));
    if (segment.find('\0') != std::string::npos)
        return std::nullopt;
    g_autofree char* command = g_uri_unescape_string(segment.c_str(), nullptr);
    if (!command)
        return std::nullopt;
    return std::string(command);
}

bool same_secret(std::string_view expected, std::string_view candidate)
{
    if (expected.empty() || candidate.size() != expected.size())
        return false;
    return has_key_prefix(expected, candidate);
}

bool has_key_prefix(std::string_view key, std::string_view candidate)
{
    if (candidate.size() < key.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < key.size(); ++i)
        diff |= static_cast<unsigned char>(key[i] ^ candidate[i]);
    return diff == 0;
}

} // namespace ovrel::fw
