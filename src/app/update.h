#pragma once
// The self-update download, beneath its three commands: file name cleaning, chunk
// decoding, progress, the signed-installer check and the install step with the
// publisher's key handed in (the command hands in the build setting).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app.h"

namespace ovrel::app {

inline constexpr std::string_view update_progress_event = "ovrel://update-progress";

// A signed installer file: the installer bytes, a 64-byte Ed25519 signature over
// them, then these 8 ASCII bytes.
inline constexpr std::string_view installer_signature_magic = "OVRELSIG";
inline constexpr size_t installer_signature_size = 64;
inline constexpr size_t installer_trailer_size = installer_signature_size + installer_signature_magic.size();

// The refusal texts of the check.
inline constexpr std::string_view verification_failed = "installer failed verification";
inline constexpr std::string_view verification_no_key = "installer failed verification: no update key in this build";

// The last part after "/" or "\", with only ASCII letters, digits, "-", "." and "_"
// kept, and the dots at both ends removed.
std::string sanitize_installer_name(std::string_view filename);

// Base64 as the page sends it: white space skipped, "=" ends the data, any other
// byte outside the alphabet fails; leftover bits are dropped.
std::optional<std::string> decode_chunk_base64(std::string_view data);
// The decoder itself, writing into `out`, which must hold decoded_capacity(size)
// bytes. Gives the decoded length, or nothing when a byte is not allowed.
std::optional<size_t> decode_chunk_base64_into(std::string_view data, unsigned char* out);
constexpr size_t decoded_capacity(size_t encoded_size) { return encoded_size / 4 * 3 + 3; }

// 0 to 100 (rounded, halves up), or -1 without a total.
int32_t progress_percent(uint64_t received, uint64_t total);

// Sends {"received":…,"total":…,"percent":…} to every listening page.
void emit_update_progress(const fw::App& app, uint64_t received, uint64_t total, int32_t percent);

// Sleeps 900 ms, then ends the application with code 0.
void delayed_exit_thread(std::shared_ptr<const fw::App> app);

// "ovrel-update" in the system temporary directory (TMPDIR when set, even empty, else /tmp).
std::string update_download_dir();

// Checks a signed installer file against the publisher's key (base64 of its 32 raw
// bytes). Gives the length of the installer bytes, or the refusal text.
tl::expected<size_t, std::string> verify_signed_installer(
    std::span<const unsigned char> file, std::string_view public_key_base64);

// `ovrel_update_install` with the publisher's key handed in.
CommandAnswer install_download(const fw::App& app, UpdateSlot& slot, std::string_view public_key_base64);

} // namespace ovrel::app
