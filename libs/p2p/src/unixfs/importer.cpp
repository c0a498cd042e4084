#include "p2p/unixfs/importer.hpp"

#include "p2p/unixfs/dag_pb.hpp"
#include "p2p/unixfs/data.hpp"

#include "multiformats/protobuf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <system_error>

namespace p2p::unixfs {

using multiformats::Cid;
using multiformats::Codec;
using multiformats::Multihash;

namespace {

struct Entry {
    Cid cid;
    std::uint64_t tsize;     // the block and everything below it
    std::uint64_t filesize;  // content bytes below it
};

struct Level {
    std::vector<Entry> pending;
    std::uint64_t reduced = 0;  // entries of this level already folded into parents
};

Cid v0(ByteView block) { return *Cid::create(0, Codec::dag_pb, Multihash::sha2_256(block)); }

// A leaf is PBNode{Data: UnixFS{Type: file, Data: chunk, filesize: n}}. Its bytes around the
// chunk depend only on n, so chunks are read straight into a buffer with room for them on both
// sides; the result equals encode_dag_pb(encode_unixfs_data(...)).
Bytes leaf_head(std::size_t n) {
    std::size_t inner = 2 + 1 + detail::pb_varint_size(n);     // type, filesize
    if (n) inner += 1 + detail::pb_varint_size(n) + n;         // data
    Bytes head;
    detail::pb_tag(head, 1, detail::Wire::bytes);
    detail::pb_varint(head, inner);
    detail::pb_uint(head, 1, std::uint8_t(DataType::file));
    if (n) {
        detail::pb_tag(head, 2, detail::Wire::bytes);
        detail::pb_varint(head, n);
    }
    return head;
}

constexpr std::size_t leaf_tail_max = 1 + 10;

// buf holds the chunk at [room, room + n), room at least leaf_head(n).size(); returns the whole
// leaf, framed in place.
ByteView frame_leaf(Bytes& buf, std::size_t room, std::size_t n) {
    const Bytes head = leaf_head(n);
    Bytes tail;
    detail::pb_uint(tail, 3, n);
    const std::size_t start = room - head.size();
    std::copy(head.begin(), head.end(), buf.begin() + static_cast<std::ptrdiff_t>(start));
    std::copy(tail.begin(), tail.end(), buf.begin() + static_cast<std::ptrdiff_t>(room + n));
    return ByteView(buf).subspan(start, head.size() + n + tail.size());
}

}  // namespace

struct Importer::State {
    blockstore::BlockSink* sink;
    ImportOptions options;
    Bytes buf;              // prefix room, the current chunk, suffix room
    std::size_t room = 0;   // where the chunk starts in buf
    std::size_t filled = 0; // bytes of the current chunk
    std::vector<Level> levels;
    std::uint64_t bytes = 0;
    std::size_t leaves = 0;
    std::optional<Error> error;

    Result<void> store(const Cid& cid, ByteView b) {
        auto ok = sink->store_block(cid, b);
        if (!ok) error = ok.error();
        return ok;
    }

    Result<void> add_leaf() {
        const ByteView block = frame_leaf(buf, room, filled);
        const Cid cid = v0(block);
        if (auto ok = store(cid, block); !ok) return ok;
        bytes += filled;
        ++leaves;
        auto e = push(0, Entry{cid, block.size(), filled});
        filled = 0;
        return e;
    }

    // Folds entries into one file node: links carry "" names and the subtree sizes, blocksizes
    // the content sizes; empty children are left out.
    Result<Entry> reduce(std::vector<Entry>& entries) {
        UnixfsData data;
        data.type = DataType::file;
        PbNode node;
        std::uint64_t filesize = 0, tsize = 0;
        for (auto& e : entries) {
            if (e.filesize == 0) continue;
            data.blocksizes.push_back(e.filesize);
            filesize += e.filesize;
            tsize += e.tsize;
            node.links.push_back(PbLink{e.cid, std::string(), e.tsize});
        }
        data.filesize = filesize;
        node.data = encode_unixfs_data(data);
        const Bytes b = encode_dag_pb(node);
        const Cid cid = v0(b);
        if (auto ok = store(cid, b); !ok) return std::unexpected(ok.error());
        entries.clear();
        return Entry{cid, b.size() + tsize, filesize};
    }

    Result<void> push(std::size_t level, Entry e) {
        if (levels.size() <= level) levels.resize(level + 1);
        levels[level].pending.push_back(std::move(e));
        if (levels[level].pending.size() < options.max_links) return {};
        levels[level].reduced += levels[level].pending.size();
        auto parent = reduce(levels[level].pending);
        if (!parent) return std::unexpected(parent.error());
        return push(level + 1, std::move(*parent));
    }

    Result<Entry> finish() {
        // The last chunk, or the one empty chunk of an empty file.
        if (filled != 0 || leaves == 0)
            if (auto ok = add_leaf(); !ok) return std::unexpected(ok.error());
        for (std::size_t level = 0;; ++level) {
            Level& l = levels[level];
            const bool higher = level + 1 < levels.size();
            if (!higher && l.reduced == 0 && l.pending.size() == 1) {
                // A file of one chunk is that leaf itself; otherwise the one node left is the root.
                return l.pending.front();
            }
            if (!l.pending.empty()) {
                l.reduced += l.pending.size();
                auto parent = reduce(l.pending);
                if (!parent) return std::unexpected(parent.error());
                if (auto ok = push(level + 1, std::move(*parent)); !ok) return std::unexpected(ok.error());
            }
        }
    }
};

Importer::Importer(blockstore::BlockSink& sink, ImportOptions options) : state_(std::make_unique<State>()) {
    state_->sink = &sink;
    if (options.chunk_size < 1) options.chunk_size = 1;
    if (options.max_links < 2) options.max_links = 2;
    state_->options = options;
    // The head only grows with the chunk's length, so room for a full chunk's fits every chunk.
    state_->room = leaf_head(options.chunk_size).size();
    state_->buf.resize(state_->room + options.chunk_size + leaf_tail_max);
}

Importer::Importer(Importer&&) noexcept = default;
Importer::~Importer() = default;

std::uint64_t Importer::bytes_stored() const { return state_->bytes; }

std::span<std::uint8_t> Importer::write_space() {
    State& s = *state_;
    return std::span<std::uint8_t>(s.buf).subspan(s.room + s.filled, s.options.chunk_size - s.filled);
}

Result<void> Importer::commit(std::size_t filled) {
    State& s = *state_;
    if (s.error) return std::unexpected(*s.error);
    s.filled += std::min(filled, s.options.chunk_size - s.filled);
    if (s.filled == s.options.chunk_size) return s.add_leaf();
    return {};
}

Result<void> Importer::write(ByteView data) {
    if (state_->error) return std::unexpected(*state_->error);
    while (!data.empty()) {
        const auto space = write_space();
        const std::size_t take = std::min(data.size(), space.size());
        std::copy_n(data.begin(), take, space.begin());
        data = data.subspan(take);
        if (auto ok = commit(take); !ok) return ok;
    }
    return {};
}

Result<ImportResult> Importer::finish() {
    State& s = *state_;
    if (s.error) return std::unexpected(*s.error);
    auto root = s.finish();
    if (!root) return std::unexpected(root.error());
    return ImportResult{root->cid, s.bytes};
}

namespace {

Error os_error(int err) { return error_code(err, boost::system::system_category()); }

// Hands blocks to the sink on a thread of its own, so that writing block files overlaps reading
// and hashing the next chunks. At most `depth` blocks wait; the first failure stops the add.
class WriteBehind final : public blockstore::BlockSink {
public:
    explicit WriteBehind(blockstore::BlockSink& inner) : inner_(inner), worker_([this] { run(); }) {}
    ~WriteBehind() override { (void)flush(); }

    Result<void> store_block(const Cid& cid, ByteView block) override {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return queue_.size() < depth || error_; });
        if (error_) return std::unexpected(*error_);
        // Reused buffers: a fresh one per block would fault in every page of it again.
        Bytes copy;
        if (!spare_.empty()) {
            copy = std::move(spare_.back());
            spare_.pop_back();
        }
        copy.assign(block.begin(), block.end());
        queue_.push_back({cid, std::move(copy)});
        ready_.notify_one();
        return {};
    }

    // Waits until every queued block is stored; the first failure, if any.
    Result<void> flush() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            ready_.notify_one();
        }
        if (worker_.joinable()) worker_.join();
        if (error_) return std::unexpected(*error_);
        return {};
    }

private:
    static constexpr std::size_t depth = 4;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
            if (queue_.empty()) return;
            auto [cid, block] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            auto ok = inner_.store_block(cid, block);
            lock.lock();
            if (!ok && !error_) error_ = ok.error();
            if (error_) queue_.clear();
            if (spare_.size() < depth + 1) spare_.push_back(std::move(block));
            space_.notify_one();
        }
    }

    blockstore::BlockSink& inner_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<std::pair<Cid, Bytes>> queue_;
    std::vector<Bytes> spare_;
    std::optional<Error> error_;
    bool closing_ = false;
    std::thread worker_;
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<ImportResult> import_file(const std::filesystem::path& path, blockstore::BlockSink& sink,
                                     const ImportOptions& options, const ProgressFn& progress) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(os_error(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(os_error(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    std::optional<std::uint64_t> total;
    if (S_ISREG(st.st_mode)) total = static_cast<std::uint64_t>(st.st_size);
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    WriteBehind behind(sink);
    Importer importer(behind, options);
    for (bool end = false; !end;) {
        // Fill a whole chunk so that progress comes once per chunk stored.
        const auto space = importer.write_space();
        std::size_t got = 0;
        while (got < space.size()) {
            const ssize_t n = ::read(f.fd, space.data() + got, space.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_error(errno));
            if (n == 0) {
                end = true;  // the last, short chunk is stored by finish
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (auto ok = importer.commit(got); !ok) return std::unexpected(ok.error());
        if (!end && progress) progress(ImportProgress{importer.bytes_stored(), total});
    }
    auto result = importer.finish();
    if (auto flushed = behind.flush(); result && !flushed) result = std::unexpected(flushed.error());
    const std::size_t piece = std::max<std::size_t>(options.chunk_size, 1);
    if (result && progress && result->bytes % piece != 0)
        progress(ImportProgress{result->bytes, total});
    return result;
}

}  // namespace p2p::unixfs
