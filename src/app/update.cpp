// Self-update: the page hands the installer over in base64 chunks, the shell checks
// its size and its publisher's signature, starts it and ends itself 0.9 s later.
//
// The download directory lies in the shared temporary directory, so it is made safe
// before anything is written into it or read from it: a real directory (not a link),
// owned by this user, mode 0700. Files in it are opened relative to that checked
// directory and never through a link, so no other local user can put another file
// in place of the one that was verified.

#include "app/update.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "app/commands.h"
#include "base/process.h"

namespace ovrel::app {

namespace {

CommandAnswer refuse(std::string text) { return tl::unexpected(std::move(text)); }

// ---------------------------------------------------------------------------
// File descriptors and the checked directory

// Why a file of the download could not be opened: an errno, or a safety refusal
// with its own text.
struct OpenFailure {
    int errnum = 0;
    std::string unsafe;
    std::string text() const { return unsafe.empty() ? os_error_text(errnum) : unsafe; }
};

// Opens the download directory without following a link in its last component and
// makes sure no other user can list, read or change its entries. A directory of this
// user with any other mode (left by an older build, or changed since) is set to 0700
// first, and not used when that fails; whatever others may have put in it is never
// opened (see open_entry).
tl::expected<UniqueFd, OpenFailure> open_checked_dir(const std::string& dir)
{
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return tl::unexpected(OpenFailure { errno, {} });
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return tl::unexpected(OpenFailure { errno, {} });
    if (st.st_uid != ::geteuid())
        return tl::unexpected(OpenFailure { 0, "unsafe download directory: " + dir + " belongs to another user" });
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return tl::unexpected(OpenFailure { errno, {} });
    return fd;
}

// Opens `path` (a file in the download directory) through the checked directory,
// never through a link. Only a regular file of this user with no other name counts.
tl::expected<UniqueFd, OpenFailure> open_entry(const std::string& path, int flags)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dirfd = open_checked_dir(dir);
    if (!dirfd)
        return tl::unexpected(dirfd.error());
    // O_NONBLOCK: a FIFO in place of the file must not hang the main thread.
    UniqueFd fd(::openat(dirfd->get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return tl::unexpected(OpenFailure { errno, {} });
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return tl::unexpected(OpenFailure { errno, {} });
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        return tl::unexpected(OpenFailure { 0, "unsafe download file: " + path + " was replaced" });
    return fd;
}

// Creates the directory's missing parents as ordinary directories (0777 less the
// mask: they are the user's temporary directory, not ours), then the directory
// itself, 0700.
tl::expected<UniqueFd, OpenFailure> make_download_dir(const std::string& dir)
{
    for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
        std::string parent = dir.substr(0, pos);
        if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST)
            return tl::unexpected(OpenFailure { errno, {} });
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return tl::unexpected(OpenFailure { errno, {} });
    return open_checked_dir(dir);
}

bool write_all(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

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
// Base64 table: the value of each alphabet byte, or one of three markers.

constexpr uint8_t b64_skip = 0x40;
constexpr uint8_t b64_stop = 0x41;
constexpr uint8_t b64_bad = 0x80;

constexpr std::array<uint8_t, 256> make_b64_table()
{
    std::array<uint8_t, 256> table {};
    for (auto& v : table)
        v = b64_bad;
    for (int i = 0; i < 26; ++i) {
        table['A' + i] = uint8_t(i);
        table['a' + i] = uint8_t(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        table['0' + i] = uint8_t(52 + i);
    table['+'] = 62;
    table['/'] = 63;
    for (unsigned char c : { '\t', '\n', '\r', ' ' })
        table[c] = b64_skip;
    table['='] = b64_stop;
    return table;
}

constexpr std::array<uint8_t, 256> b64_table = make_b64_table();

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

// The whole received file, read-only, for the signature check.
class Mapping {
public:
    Mapping(int fd, size_t size)
        : m_size(size)
    {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        m_data = p == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(p);
    }
    ~Mapping()
    {
        if (m_data)
            ::munmap(const_cast<unsigned char*>(m_data), m_size);
    }
    std::span<const unsigned char> bytes() const { return { m_data, m_data ? m_size : 0 }; }
    explicit operator bool() const { return m_data; }

private:
    const unsigned char* m_data = nullptr;
    size_t m_size;
};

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

std::optional<size_t> decode_chunk_base64_into(std::string_view data, unsigned char* out)
{
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const unsigned char* end = in + data.size();
    unsigned char* o = out;
    uint32_t acc = 0;
    int pending = 0; // 6-bit values in `acc`, 0 to 3
    while (in < end) {
        if (pending == 0) {
            // The common case: four alphabet bytes give three bytes. A marker in any
            // of the four sends that step through the byte-wise path below.
            while (end - in >= 4) {
                uint32_t a = b64_table[in[0]], b = b64_table[in[1]], c = b64_table[in[2]], d = b64_table[in[3]];
                if ((a | b | c | d) & 0xC0)
                    break;
                uint32_t v = a << 18 | b << 12 | c << 6 | d;
                o[0] = uint8_t(v >> 16);
                o[1] = uint8_t(v >> 8);
                o[2] = uint8_t(v);
                o += 3;
                in += 4;
            }
            if (in == end)
                break;
        }
        uint8_t v = b64_table[*in++];
        if (v < 64) {
            acc = acc << 6 | v;
            if (++pending == 4) {
                o[0] = uint8_t(acc >> 16);
                o[1] = uint8_t(acc >> 8);
                o[2] = uint8_t(acc);
                o += 3;
                acc = 0;
                pending = 0;
            }
        } else if (v == b64_skip) {
            continue;
        } else if (v == b64_stop) {
            break;
        } else {
            return std::nullopt;
        }
    }
    // Whole bytes of what is left; fewer than 8 bits are dropped.
    if (pending == 2) {
        *o++ = uint8_t(acc >> 4);
    } else if (pending == 3) {
        *o++ = uint8_t(acc >> 10);
        *o++ = uint8_t(acc >> 2);
    }
    return size_t(o - out);
}

std::optional<std::string> decode_chunk_base64(std::string_view data)
{
    std::string out(decoded_capacity(data.size()), '\0');
    auto size = decode_chunk_base64_into(data, reinterpret_cast<unsigned char*>(out.data()));
    if (!size)
        return std::nullopt;
    out.resize(*size);
    return out;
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

tl::expected<size_t, std::string> verify_signed_installer(
    std::span<const unsigned char> file, std::string_view public_key_base64)
{
    unsigned char key[decoded_capacity(64)];
    auto key_size = public_key_base64.size() <= 64 ? decode_chunk_base64_into(public_key_base64, key) : std::nullopt;
    if (!key_size || *key_size != 32)
        return tl::unexpected(std::string(verification_no_key));

    // At least one installer byte before the trailer.
    if (file.size() <= installer_trailer_size)
        return tl::unexpected(std::string(verification_failed));
    size_t body = file.size() - installer_trailer_size;
    if (std::memcmp(file.data() + body + installer_signature_size, installer_signature_magic.data(),
            installer_signature_magic.size())
        != 0)
        return tl::unexpected(std::string(verification_failed));

    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
    if (!pkey)
        return tl::unexpected(std::string(verification_no_key));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool valid = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1
        && EVP_DigestVerify(ctx, file.data() + body, installer_signature_size, file.data(), body) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!valid)
        return tl::unexpected(std::string(verification_failed));
    return body;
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
        Mapping mapping(file->get(), size);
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
