#pragma once
// The installer signature check: a downloaded installer is started only when it
// carries a valid Ed25519 signature of the update publisher.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ovrel::app {

// A signed installer file: the installer bytes, a 64-byte Ed25519 signature over
// them, then these 8 ASCII bytes.
inline constexpr std::string_view installer_signature_magic = "OVRELSIG";
inline constexpr size_t installer_signature_size = 64;
inline constexpr size_t installer_trailer_size = installer_signature_size + installer_signature_magic.size();

// The refusal texts of the check.
inline constexpr std::string_view verification_failed = "installer failed verification";
inline constexpr std::string_view verification_no_key = "installer failed verification: no update key in this build";

// Checks a signed installer file against the publisher's key (base64 of its 32 raw
// bytes). Gives the length of the installer bytes, or the refusal text.
tl::expected<size_t, std::string> verify_signed_installer(
    std::span<const unsigned char> file, std::string_view public_key_base64);

} // namespace ovrel::app
