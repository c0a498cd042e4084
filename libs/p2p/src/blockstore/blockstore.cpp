/*
 * Keeps each block in a file named by its hash, with a text list of pinned CIDs beside the block
 * tree. open locks the directory, sweeps temporary files and loads the pins before it hands out a
 * store; State then holds what the methods share. Blocks and pins both reach their final names
 * through write_atomically, so a reader never meets a file that is still being written. get hashes
 * what it reads, and identity CIDs carry their own data, so storing or reading them touches no
 * file.
 */
#include "p2p/blockstore/blockstore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <system_error>

namespace p2p::blockstore {

namespace fs = std::filesystem;
using multiformats::Base;
using multiformats::Cid;

namespace {

// open deletes files whose names start this way, so nothing meant to last may use it; base32 keys
// contain no dot.
constexpr std::string_view tmp_prefix = ".tmp-";

Error os_error(int err) { return error_code(err, boost::system::system_category()); }
Error os_error(const std::error_code& ec) { return error_code(ec.value(), boost::system::system_category()); }

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    // The swap leaves the old descriptor in o, whose destructor closes it.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Result<void> write_all(int fd, ByteView data) {
    while (!data.empty()) {
        // write may take only part of the data: of 10 bytes with 4 taken, the next round sends the
        // remaining 6.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

// pins is guarded by pins_mutex; dir, blocks, lock and tmp_tag are set by open and then stay
// fixed. Destroying State closes lock, which releases the directory.
struct Blockstore::State {
    fs::path dir;
    fs::path blocks;
    Fd lock;
    std::string tmp_tag;  // unique per open store, so concurrent writers never share a temporary name
    std::atomic<std::uint64_t> tmp_counter{0};
    mutable std::shared_mutex pins_mutex;
    std::set<Cid> pins;

    // Only the multihash forms the key, so CIDs that differ just in version or codec share one
    // file. The folder is the two characters before the last: a key ending in "wxyz" goes into
    // "xy". Leading characters would spread blocks badly, as they encode the hash code and length.
    fs::path block_path(const Cid& cid) const {
        const std::string key = multiformats::base_encode(Base::base32, cid.hash().bytes());
        return blocks / key.substr(key.size() - 3, 2) / key;
    }

    fs::path temp_path(const fs::path& in) {
        return in / (std::string(tmp_prefix) + tmp_tag + "-" + std::to_string(tmp_counter++));
    }

    // Writes data to a temporary file beside target and renames it into place.
    Result<void> write_atomically(const fs::path& target, ByteView data, bool sync) {
        // Same directory as the target, because rename cannot cross file systems.
        const fs::path tmp = temp_path(target.parent_path());
        Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (f.fd < 0) return std::unexpected(os_error(errno));
        auto ok = write_all(f.fd, data);
        // Must precede the rename, or a crash could leave the final name on data that never
        // reached the disk.
        if (ok && sync && ::fsync(f.fd) != 0) ok = std::unexpected(os_error(errno));
        // close can report a late write error, so its result counts; the exchange keeps f's
        // destructor from closing the descriptor again.
        if (ok && ::close(std::exchange(f.fd, -1)) != 0) ok = std::unexpected(os_error(errno));
        if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) ok = std::unexpected(os_error(errno));
        if (!ok) ::unlink(tmp.c_str());
        return ok;
    }

    Result<void> write_block(const Cid& cid, ByteView data) {
        if (cid.hash().code() == multiformats::HashCode::identity) return {};  // the CID holds the data
        const fs::path p = block_path(cid);
        std::error_code ec;
        if (fs::exists(p, ec)) return {};
        fs::create_directories(p.parent_path(), ec);
        if (ec) return std::unexpected(os_error(ec));
        // Blocks are not synced one by one: a torn block fails its check when read and is dropped.
        return write_atomically(p, data, false);
    }

    // Rewrites the whole list, one CID per line as open parses it. The caller must hold pins_mutex
    // exclusively.
    Result<void> save_pins() {
        std::string text;
        for (const auto& c : pins) text += c.to_string() + "\n";
        auto ok = write_atomically(dir / "pins", as_bytes(text), true);
        // The rename itself reaches the disk only with the directory.
        if (ok) {
            Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (d.fd >= 0) ::fsync(d.fd);
        }
        return ok;
    }
};

Blockstore::Blockstore(std::unique_ptr<State> s) : state_(std::move(s)) {}
Blockstore::~Blockstore() = default;

const fs::path& Blockstore::directory() const { return state_->dir; }

Result<std::unique_ptr<Blockstore>> Blockstore::open(const fs::path& dir) {
    auto s = std::make_unique<State>();
    s->dir = dir;
    s->blocks = dir / "blocks";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error(ec));

    s->lock = Fd(::open((dir / "repo.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (s->lock.fd < 0) return std::unexpected(os_error(errno));
    // Comes before the sweep, which would otherwise delete temporary files another running store
    // is still writing. With LOCK_NB a second open fails at once instead of waiting, even within
    // one process.
    if (::flock(s->lock.fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(os_error(errno));

    fs::create_directories(s->blocks, ec);
    if (ec) return std::unexpected(os_error(ec));
    std::random_device rd;
    s->tmp_tag = std::to_string(::getpid()) + "-" + std::to_string(rd());

    // Left-overs of a crash: temporary files that were never renamed into place.
    for (auto it = fs::recursive_directory_iterator(s->blocks, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename().string().starts_with(tmp_prefix)) fs::remove(it->path(), ec);
    }
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().starts_with(tmp_prefix)) fs::remove(it->path(), ec);

    // A pin list that exists but cannot be read must not be replaced by an empty one later.
    std::ifstream pins(dir / "pins");
    if (!pins && fs::exists(dir / "pins", ec)) return std::unexpected(Error(blockstore_error::pins_unreadable, {}, os_error(errno)));
    for (std::string line; std::getline(pins, line);) {
        if (line.empty()) continue;
        auto cid = Cid::parse(line);
        // One bad line fails the whole open; skipping it would let the next save_pins drop that
        // pin for good.
        if (!cid) return std::unexpected(Error(blockstore_error::pins_damaged, {}, cid.error()));
        s->pins.insert(std::move(*cid));
    }
    return std::unique_ptr<Blockstore>(new Blockstore(std::move(s)));
}

Result<void> Blockstore::put(const Cid& cid, ByteView data) {
    if (!cid.hash().matches(data)) return std::unexpected(Error(blockstore_error::block_mismatch, {cid.to_string()}));
    return state_->write_block(cid, data);
}

// Skips the hash check that put makes, so the caller must already know that block matches cid; get
// deletes a file that does not.
Result<void> Blockstore::store_block(const Cid& cid, ByteView block) { return state_->write_block(cid, block); }

Result<std::optional<Bytes>> Blockstore::get(const Cid& cid) const {
    if (cid.hash().code() == multiformats::HashCode::identity) {
        auto d = cid.hash().digest();
        return std::optional<Bytes>(Bytes(d.begin(), d.end()));
    }
    const fs::path p = state_->block_path(cid);
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        // An absent block is an empty optional, not an error; get_block turns it into
        // block_missing.
        if (errno == ENOENT) return std::optional<Bytes>();
        return std::unexpected(os_error(errno));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(os_error(errno));
    Bytes data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(f.fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        // The file ended before its recorded size; the shortened data then goes through the hash
        // check below.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    if (!cid.hash().matches(data)) {
        // Damaged on disk: drop it so that the block can be fetched again.
        ::unlink(p.c_str());
        return std::unexpected(Error(blockstore_error::block_damaged, {cid.to_string()}));
    }
    return std::optional<Bytes>(std::move(data));
}

// Looks only for the file, so get can still fail on damaged content; a failed lookup counts as
// false.
bool Blockstore::has(const Cid& cid) const {
    if (cid.hash().code() == multiformats::HashCode::identity) return true;
    std::error_code ec;
    return fs::exists(state_->block_path(cid), ec);
}

// Removing an absent block succeeds. Pins are not consulted, and every CID with the same hash
// loses the block.
Result<void> Blockstore::remove(const Cid& cid) {
    if (::unlink(state_->block_path(cid).c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    return {};
}

Result<void> Blockstore::pin(const Cid& cid) {
    std::unique_lock lock(state_->pins_mutex);
    if (!state_->pins.insert(cid).second) return {};
    auto ok = state_->save_pins();
    // A failed save leaves the old list on disk, so the set is put back to match it; unpin does
    // the same in reverse.
    if (!ok) state_->pins.erase(cid);
    return ok;
}

Result<void> Blockstore::unpin(const Cid& cid) {
    std::unique_lock lock(state_->pins_mutex);
    if (!state_->pins.erase(cid)) return {};
    auto ok = state_->save_pins();
    if (!ok) state_->pins.insert(cid);
    return ok;
}

bool Blockstore::is_pinned(const Cid& cid) const {
    std::shared_lock lock(state_->pins_mutex);
    return state_->pins.contains(cid);
}

std::vector<Cid> Blockstore::pins() const {
    std::shared_lock lock(state_->pins_mutex);
    return {state_->pins.begin(), state_->pins.end()};
}

// The file is read synchronously, so the calling thread blocks for the duration.
boost::asio::awaitable<Result<Bytes>> LocalBlocks::get_block(Cid cid) {
    auto b = store_->get(cid);
    if (!b) co_return std::unexpected(b.error());
    if (!*b) co_return std::unexpected(Error(blockstore_error::block_missing, {cid.to_string()}));
    co_return std::move(**b);
}

}  // namespace p2p::blockstore
