/*
 * Opens, creates and fills files beneath a directory that is tested through its own descriptor.
 * make_download_dir ends in open_checked_dir and open_entry starts with it, so both depend on the
 * same owner and mode test. A failed system call travels back as its errno, a refusal as errnum 0
 * with a text.
 */
#include "app/download_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrel::app {

tl::expected<UniqueFd, OpenFailure> open_checked_dir(const std::string& dir)
{
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return tl::unexpected(OpenFailure { errno, {} });
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return tl::unexpected(OpenFailure { errno, {} });
    // Ownership is tested before the mode is changed: root could otherwise tighten another user's
    // directory and then accept it.
    if (st.st_uid != ::geteuid())
        return tl::unexpected(OpenFailure { 0, "unsafe download directory: " + dir + " belongs to another user" });
    // The mask includes the setuid, setgid and sticky bits, so 01700 is reset just as 0755 is.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return tl::unexpected(OpenFailure { errno, {} });
    return fd;
}

tl::expected<UniqueFd, OpenFailure> open_entry(const std::string& path, int flags)
{
    size_t slash = path.rfind('/');
    // "/tmp/x/f" splits into "/tmp/x" and "f", "/f" into "/" and "f", and a bare "f" is looked up
    // in ".".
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
    // A link count of 0, a file already unlinked, is refused as well as a second hard link.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        return tl::unexpected(OpenFailure { 0, "unsafe download file: " + path + " was replaced" });
    return fd;
}

tl::expected<UniqueFd, OpenFailure> make_download_dir(const std::string& dir)
{
    // Starting at 1 skips a leading slash: "/a/b/c" creates "/a" and "/a/b" here and leaves
    // "/a/b/c" to the 0700 call below.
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
        // A write may take only part: 4 of 10 bytes leaves 6 for the next round.
        data += n;
        size -= size_t(n);
    }
    return true;
}

FileMapping::FileMapping(int fd, size_t size)
    : m_size(size)
{
    // A size of 0 makes mmap fail, so an empty file gives a false mapping. The mapping outlives
    // the closing of fd.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    m_data = p == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(p);
}

FileMapping::~FileMapping()
{
    if (m_data)
        ::munmap(const_cast<unsigned char*>(m_data), m_size);
}

} // namespace ovrel::app
