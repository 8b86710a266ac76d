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
    // Nothing to prepare: the bytes are constants of the program.
    void setup() const { }
    // Decompresses on every call; nothing for an unknown path or bytes that do not decode.
    std::optional<std::string> fetch(std::string_view path) const;
    const std::map<std::string, std::span<const unsigned char>>& entries() const { return m_entries; }
    // Script and style hashes for a content-security policy, for the whole set and per page.
    const std::vector<std::string>& global_csp_hashes() const { return m_global_hashes; }
    std::vector<std::string> csp_hashes(std::string_view path) const;

private:
    std::map<std::string, std::span<const unsigned char>> m_entries;
    std::vector<std::string> m_global_hashes;
    std::map<std::string, std::vector<std::string>, std::less<>> m_page_hashes;
};

} // namespace ovrel::fw
