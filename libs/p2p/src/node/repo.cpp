/*
 * Keeps blocks in an in-memory map while holding an exclusive lock on a file in the repository
 * directory; nothing put here reaches the disk.
 */
#include "node/repo.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

namespace p2p::node {

struct Repo::State {
    int lock_fd = -1;
    std::map<multiformats::Cid, Bytes> blocks;
};

Repo::Repo(std::unique_ptr<State> s) : state_(std::move(s)) {}
Repo::Repo(Repo&&) noexcept = default;
Repo& Repo::operator=(Repo&&) noexcept = default;
Repo::~Repo() { close(); }

TextResult<Repo> Repo::open(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    const int fd = ::open((dir / "repo.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::strerror(errno));
    // With LOCK_NB a directory whose lock is already held fails at once instead of waiting for the
    // holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The close below may overwrite errno, so the reason is saved first.
        const int e = errno;
        ::close(fd);
        return std::unexpected(std::strerror(e));
    }
    auto s = std::make_unique<State>();
    s->lock_fd = fd;
    return Repo(std::move(s));
}

std::optional<Bytes> Repo::get(const multiformats::Cid& cid) {
    auto it = state_->blocks.find(cid);
    if (it == state_->blocks.end()) return std::nullopt;
    return it->second;
}

bool Repo::has(const multiformats::Cid& cid) { return state_->blocks.contains(cid); }

TextResult<void> Repo::put(const multiformats::Cid& cid, const Bytes& data) {
    state_->blocks[cid] = data;
    return {};
}

void Repo::close() {
    // state_ is null after a move, and lock_fd is -1 after the first close, so the destructor may
    // follow either.
    if (state_ && state_->lock_fd >= 0) {
        ::close(state_->lock_fd);
        state_->lock_fd = -1;
    }
}

}  // namespace p2p::node
