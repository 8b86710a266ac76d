// Self-update: the page hands the installer over in base64 chunks, the shell checks
// its size and its publisher's signature, starts it and ends itself 0.9 s later.
// The download's files are opened as download_files.h says.

#include "app/update.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/commands.h"
#include "app/download_files.h"
#include "app/signature.h"
#include "base/base64.h"
#include "base/build_config.h"
#include "base/json.h"
#include "base/os.h"
#include "base/process.h"
#include "base/unicode.h"

namespace ovrel::app {

namespace {

    CommandAnswer refuse(std::string text) { return tl::unexpected(std::move(text)); }

    // ---------------------------------------------------------------------------
    // The slot's lock. A holder that leaves by an exception poisons the slot, so later
    // calls refuse rather than trust a half-made change.

    class SlotLock {
    public:
        explicit SlotLock(UpdateSlot& slot)
            : m_slot(slot)
            , m_lock(slot.mutex)
            , m_exceptions(std::uncaught_exceptions())
        {
        }
        ~SlotLock()
        {
            if (std::uncaught_exceptions() > m_exceptions)
                m_slot.poisoned = true;
        }
        bool poisoned() const { return m_slot.poisoned; }
        std::optional<UpdateDownload>& download() { return m_slot.download; }

    private:
        UpdateSlot& m_slot;
        std::lock_guard<std::mutex> m_lock;
        int m_exceptions;
    };

    // ---------------------------------------------------------------------------
    // Installer kinds and their start

    enum class InstallerKind { Program, AppImage, Package };

    std::optional<InstallerKind> installer_kind(std::string_view name)
    {
        std::string lower = ascii_lower(name);
        if (lower.ends_with(".exe") || lower.ends_with(".msi"))
            return InstallerKind::Program;
        if (lower.ends_with(".appimage"))
            return InstallerKind::AppImage;
        if (lower.ends_with(".deb"))
            return InstallerKind::Package;
        return std::nullopt;
    }

    std::string last_component(const std::string& path)
    {
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

} // namespace

// ---------------------------------------------------------------------------
// Helpers of the commands

std::string sanitize_installer_name(std::string_view filename)
{
    size_t separator = filename.find_last_of("/\\");
    std::string_view part = separator == std::string_view::npos ? filename : filename.substr(separator + 1);
    std::string kept;
    kept.reserve(part.size());
    for (unsigned char c : part) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_')
            kept += char(c);
    }
    size_t first = kept.find_first_not_of('.');
    if (first == std::string::npos)
        return {};
    size_t last = kept.find_last_not_of('.');
    return kept.substr(first, last - first + 1);
}

int32_t progress_percent(uint64_t received, uint64_t total)
{
    if (total == 0)
        return -1;
    double percent = std::round(double(received) / double(total) * 100.0);
    return percent > 100.0 ? 100 : int32_t(percent);
}

void emit_update_progress(const fw::App& app, uint64_t received, uint64_t total, int32_t percent)
{
    // The receiver reads the members in this order, which the sorted JSON writer would not keep.
    std::string text = "{\"received\":" + std::to_string(received) + ",\"total\":" + std::to_string(total)
        + ",\"percent\":" + std::to_string(percent) + "}";
    app.emit_text(update_progress_event, std::move(text));
}

void delayed_exit_thread(std::shared_ptr<const fw::App> app)
{
    // Long enough for the page to receive the install answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    if (app->request_exit(0))
        return;
    app->cleanup_before_exit();
    ::_exit(0);
}

std::string update_download_dir()
{
    auto tmp = env_get("TMPDIR");
    return join_path(tmp ? *tmp : std::string("/tmp"), "ovrel-update");
}

// ---------------------------------------------------------------------------
// Commands

CommandAnswer ovrel_update_begin(UpdateSlot& slot, const std::string& filename, std::optional<uint64_t> total)
{
    std::string name = sanitize_installer_name(filename);
    if (name.empty() || name.size() > 128)
        return refuse("bad installer name");
    if (!installer_kind(name))
        return refuse("unsupported installer kind");

    std::string dir = update_download_dir();
    auto dirfd = make_download_dir(dir);
    if (!dirfd)
        return refuse(dirfd.error().text());
    std::string file_path = join_path(dir, name);

    // A fresh file in place of any earlier one: whatever stood under the name (a
    // link, a file with other names) is taken away, not written through.
    if (::unlinkat(dirfd->get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return refuse(os_error_text(errno));
    UniqueFd file(::openat(dirfd->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return refuse(os_error_text(errno));
    file.reset();

    SlotLock lock(slot);
    if (lock.poisoned())
        return refuse("state poisoned");
    lock.download() = UpdateDownload { file_path, total.value_or(0), 0 };
    return Json(to_valid_utf8(file_path));
}

CommandAnswer ovrel_update_chunk(const fw::App& app, UpdateSlot& slot, const std::string& data)
{
    // Decoded straight into an uninitialised buffer: the chunk is the large path.
    auto bytes = std::make_unique_for_overwrite<unsigned char[]>(decoded_capacity(data.size()));
    auto size = decode_chunk_base64_into(data, bytes.get());
    if (!size)
        return refuse("bad base64");

    uint64_t received = 0;
    uint64_t total = 0;
    {
        SlotLock lock(slot);
        if (lock.poisoned())
            return refuse("state poisoned");
        auto& download = lock.download();
        if (!download)
            return refuse("no download in progress");
        // Appending never creates the file: a removed file stays removed.
        auto file = open_entry(download->file_path, O_WRONLY | O_APPEND);
        if (!file)
            return refuse(file.error().text());
        if (!write_all(file->get(), bytes.get(), *size))
            return refuse(os_error_text(errno));
        download->received += *size;
        received = download->received;
        total = download->total;
    }
    emit_update_progress(app, received, total, progress_percent(received, total));
    return Json(received);
}

CommandAnswer install_download(const fw::App& app, UpdateSlot& slot, std::string_view public_key_base64)
{
    UpdateDownload download;
    {
        SlotLock lock(slot);
        if (lock.poisoned())
            return refuse("state poisoned");
        if (!lock.download())
            return refuse("no download in progress");
        download = *lock.download();
    }
    // Asked again before the shell has ended (the page did not see the answer): the
    // same answer, and no second installer.
    if (download.started)
        return Json(to_valid_utf8(download.file_path));

    // The file is checked, cut and started by this one open file, never by a link.
    auto file = open_entry(download.file_path, O_RDWR);
    if (!file)
        return refuse(file.error().unsafe.empty() ? "incomplete download" : file.error().unsafe);
    struct stat st;
    if (::fstat(file->get(), &st) != 0 || st.st_size == 0 || uint64_t(st.st_size) != download.received)
        return refuse("incomplete download");
    if (download.total != 0 && download.total != download.received)
        return refuse("size mismatch");

    size_t size = size_t(st.st_size);
    unsigned char trailer[installer_trailer_size];
    size_t body = 0;
    {
        FileMapping mapping(file->get(), size);
        if (!mapping)
            return refuse(os_error_text(errno));
        auto verified = verify_signed_installer(mapping.bytes(), public_key_base64);
        if (!verified)
            return refuse(verified.error());
        body = *verified;
        std::memcpy(trailer, mapping.bytes().data() + body, sizeof trailer);
    }
    // The installer starts as the publisher signed it, without the trailer.
    if (::ftruncate(file->get(), off_t(body)) != 0)
        return refuse(os_error_text(errno));

    auto kind = installer_kind(last_component(download.file_path));
    std::vector<std::string> args;
    bool search_path = false;
    if (kind == InstallerKind::Program) {
        args = { download.file_path, "/S", "/UPDATE", "/R" };
    } else if (kind == InstallerKind::AppImage) {
        (void)::fchmod(file->get(), 0755); // a failure shows in the start
        args = { download.file_path };
    } else {
        args = { "xdg-open", download.file_path };
        search_path = true;
    }
    // A file still open for writing cannot be started.
    file->reset();

    // Not waited for: the shell ends shortly and the installer lives on.
    auto started = start_child(ChildSpec { std::move(args), search_path, /*quiet=*/true });
    if (!started) {
        // Nothing started: put the trailer back, so the download stays as it was received.
        if (auto again = open_entry(download.file_path, O_WRONLY | O_APPEND))
            (void)write_all(again->get(), trailer, sizeof trailer);
        return refuse("Failed to start installer: " + os_error_text(started.error()));
    }
    {
        SlotLock lock(slot);
        if (lock.download() && lock.download()->file_path == download.file_path)
            lock.download()->started = true;
    }

    try {
        std::thread(delayed_exit_thread, app.shared_from_this()).detach();
    } catch (const std::system_error&) {
        // The installer runs already; without the timer thread, end the shell now.
        if (!app.request_exit(0)) {
            app.cleanup_before_exit();
            ::_exit(0);
        }
    }
    return Json(to_valid_utf8(download.file_path));
}

CommandAnswer ovrel_update_install(const fw::App& app, UpdateSlot& slot)
{
    return install_download(app, slot, build::update_public_key);
}

} // namespace ovrel::app
