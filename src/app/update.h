#pragma once
// The self-update download, beneath its commands: file name cleaning,
// progress, the delayed exit and the install step with the publisher's key handed
// in (the command hands in the build setting). The chunk decoder is base/base64.h,
// the signature check app/signature.h, the download's files app/download_files.h.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace ovrel::app {

inline constexpr std::string_view update_progress_event = "ovrel://update-progress";

// The last part after "/" or "\", with only ASCII letters, digits, "-", "." and "_"
// kept, and the dots at both ends removed.
std::string sanitize_installer_name(std::string_view filename);

// 0 to 100 (rounded, halves up), or -1 without a total.
int32_t progress_percent(uint64_t received, uint64_t total);

// Sends {"received":…,"total":…,"percent":…} to every listening page.
void emit_update_progress(const fw::App& app, uint64_t received, uint64_t total, int32_t percent);

// Sleeps 900 ms, then ends the application with code 0.
void delayed_exit_thread(std::shared_ptr<const fw::App> app);

// "ovrel-update" in the system temporary directory (TMPDIR when set, even empty, else /tmp).
std::string update_download_dir();

// `ovrel_update_install` with the publisher's key handed in.
CommandAnswer install_download(const fw::App& app, UpdateSlot& slot, std::string_view public_key_base64);

} // namespace ovrel::app
