/*
 * Writes a download to a temporary file and gives it its final name without replacing an existing
 * file. The calls go in order: create, write as often as needed, finish, then move; the destructor
 * cleans up wherever that sequence stops. Creating and moving share one search for a free name, in
 * which the system call that takes the name is also the test of whether it is free.
 */
#include "content/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace client_core::content::detail {

namespace fs = std::filesystem;

namespace {
std::string os_error(int code) { return std::strerror(code); }

// Tries `name`, then its numbered names (" (1)", " (2)", ... up to 1000), with `take`, which gives
// 0 once it has the name, or the errno that stopped it. EEXIST moves on to the next name, unless
// `numbering` is false; any other error ends the search.
template <class Take>
std::expected<fs::path, std::string> first_free_name(const fs::path& name, bool numbering, Take take) {
    constexpr unsigned max_number = 1000;
    for (unsigned n = 0; n <= max_number; ++n) {
        fs::path candidate = n == 0 ? name : numbered(name, n);
        const int error = take(candidate);
        if (error == 0) return candidate;
        if (error != EEXIST || !numbering) return std::unexpected(os_error(error));
    }
    return std::unexpected(os_error(EEXIST));
}
}  // namespace

// After `finish` the descriptor is -1 and after a successful move the path is empty, so each half
// of the cleanup runs only while there is something left to clean up.
PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) remove_quietly(path_);
}

std::expected<PartFile, std::string> PartFile::create(const fs::path& part) {
    const fs::path parent = part.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(ec.message());
    }
    int fd = -1;
    auto name = first_free_name(part, true, [&](const fs::path& candidate) {
        // O_EXCL makes the check and the creation one step, so a file that appears in between
        // gives EEXIST and the search goes on to the next number.
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        return fd >= 0 ? 0 : errno;
    });
    if (!name) return std::unexpected(name.error());
    return PartFile(fd, std::move(*name));
}

std::expected<void, std::string> PartFile::write(const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        // One call may take only part of the data, so the loop moves on by what was accepted.
        const ssize_t n = ::write(fd_, at, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> PartFile::finish() {
    const int fd = fd_;
    // Given up before the close, so that the destructor cannot close the same number again after
    // it has been reused.
    fd_ = -1;
    // EINVAL and EROFS mean that the descriptor does not support syncing, which is no sign of lost
    // data.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(os_error(error));
    }
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

std::expected<fs::path, std::string> PartFile::move_to(const fs::path& dest) {
    auto moved = move_into_place(path_, dest);
    // On failure the path stays, and the destructor deletes the file.
    if (moved) path_.clear();
    return moved;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

fs::path numbered(const fs::path& dest, unsigned n) {
    constexpr std::size_t name_max = 255;
    const std::string suffix = " (" + std::to_string(n) + ")";
    std::string stem = dest.stem().native();
    std::string ext = dest.extension().native();
    // An extension too long to keep whole is cut as part of the stem; otherwise the subtraction
    // below could wrap around.
    if (ext.size() + suffix.size() >= name_max) stem += ext, ext.clear();
    if (stem.size() + suffix.size() + ext.size() > name_max) {
        // A stem of 250 bytes with ".pdf" and " (2)" makes 258, so the stem is cut to 255 - 4 - 4
        // = 247.
        std::size_t end = name_max - suffix.size() - ext.size();
        while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
        stem.resize(end);
    }
    fs::path out = dest;
    out.replace_filename(stem + suffix + ext);
    return out;
}

std::expected<fs::path, std::string> move_into_place(const fs::path& part, const fs::path& dest) {
    // A destination without a file name of its own cannot be numbered.
    return first_free_name(dest, !dest.filename().empty(), [&](const fs::path& target) {
        if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without the flag: hold the name with an empty file of our own, then move
        // onto that one.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        ::close(fd);
        if (::rename(part.c_str(), target.c_str()) == 0) return 0;
        // Saved first, because the removal may change errno.
        const int error = errno;
        remove_quietly(target);
        return error;
    });
}

}  // namespace client_core::content::detail
