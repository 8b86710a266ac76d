#pragma once
// The application's embedded web content, stored Brotli-compressed.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovrel::fw {

// Embedded web content: path -> stored (Brotli-compressed) bytes.
class Assets {
public:
    Assets() = default;
    explicit Assets(std::map<std::string, std::span<const unsigned char>> compressed);
    // Decompresses on every call; nothing for an unknown path or bytes that do not decode.
    std::optional<std::string> fetch(std::string_view path) const;
    const std::map<std::string, std::span<const unsigned char>>& entries() const { return m_entries; }
    // Script and style hashes for a content-security policy, for the whole set and per
    // page: none, as the configuration has no policy (Config::content_security_policy).
    std::vector<std::string> global_csp_hashes() const { return {}; }
    std::vector<std::string> csp_hashes(std::string_view) const { return {}; }

private:
    std::map<std::string, std::span<const unsigned char>> m_entries;
};

} // namespace ovrel::fw
