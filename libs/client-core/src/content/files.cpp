#include "content/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace client_core::content::detail {

namespace fs = std::filesystem;

namespace {
std::string os_error(int code) { return std::strerror(code); }
}  // namespace

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<PartFile, std::string> PartFile::create(const fs::path& part) {
    const fs::path parent = part.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(ec.message());
    }
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error(errno));
    return PartFile(fd);
}

std::expected<void, std::string> PartFile::write(const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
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
    fd_ = -1;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(os_error(error));
    }
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::expected<void, std::string> move_into_place(const fs::path& part, const fs::path& dest) {
    std::error_code ec;
    fs::rename(part, dest, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace client_core::content::detail
