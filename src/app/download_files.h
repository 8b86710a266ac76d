#pragma once
// The update's files in the shared temporary directory.
//
// The download directory is made safe before anything is written into it or read
// from it: a real directory (not a link), owned by this user, mode 0700. Files in
// it are opened relative to that checked directory and never through a link, so no
// other local user can put another file in place of the one that was verified.

#include <cstddef>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "base/os.h"

namespace ovrel::app {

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
tl::expected<UniqueFd, OpenFailure> open_checked_dir(const std::string& dir);

// Opens `path` (a file in the download directory) through the checked directory,
// never through a link. Only a regular file of this user with no other name counts.
tl::expected<UniqueFd, OpenFailure> open_entry(const std::string& path, int flags);

// Creates the directory's missing parents as ordinary directories (0777 less the
// mask: they are the user's temporary directory, not ours), then the directory
// itself, 0700, and opens it checked.
tl::expected<UniqueFd, OpenFailure> make_download_dir(const std::string& dir);

// Writes every byte, retrying after a signal; false with errno set on failure.
bool write_all(int fd, const unsigned char* data, size_t size);

// The whole received file, read-only, for the signature check.
class FileMapping {
public:
    FileMapping(int fd, size_t size);
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    std::span<const unsigned char> bytes() const { return { m_data, m_data ? m_size : 0 }; }
    explicit operator bool() const { return m_data; }

private:
    const unsigned char* m_data = nullptr;
    size_t m_size;
};

} // namespace ovrel::app
