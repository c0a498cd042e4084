#include "p2p/unixfs/importer.hpp"

#include "p2p/unixfs/dag_pb.hpp"
#include "p2p/unixfs/data.hpp"

#include "multiformats/protobuf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// PBNode{Data: UnixFS{Type: file, Data: chunk, filesize: n}}, written straight into out; the same
// bytes as encode_dag_pb(encode_unixfs_data(...)) without the copies.
void encode_leaf(ByteView chunk, Bytes& out) {
    const std::uint64_t n = chunk.size();
    std::size_t inner = 2 + 1 + detail::pb_varint_size(n);  // type, filesize
    if (n) inner += 1 + detail::pb_varint_size(n) + n;
    out.clear();
    out.reserve(inner + 8);
    detail::pb_tag(out, 1, detail::Wire::bytes);
    detail::pb_varint(out, inner);
    detail::pb_uint(out, 1, std::uint8_t(DataType::file));
    if (n) detail::pb_bytes(out, 2, chunk);
    detail::pb_uint(out, 3, n);
}

}  // namespace

struct Importer::State {
    blockstore::BlockSink* sink;
    ImportOptions options;
    Bytes chunk;
    Bytes block;
    std::vector<Level> levels;
    std::uint64_t bytes = 0;
    std::size_t leaves = 0;
    std::optional<std::string> error;

    TextResult<void> store(const Cid& cid, ByteView b) {
        auto ok = sink->store_block(cid, b);
        if (!ok) error = ok.error();
        return ok;
    }

    TextResult<void> add_leaf() {
        encode_leaf(chunk, block);
        const Cid cid = v0(block);
        if (auto ok = store(cid, block); !ok) return ok;
        bytes += chunk.size();
        ++leaves;
        auto e = push(0, Entry{cid, block.size(), chunk.size()});
        chunk.clear();
        return e;
    }

    // Folds entries into one file node: links carry "" names and the subtree sizes, blocksizes
    // the content sizes; empty children are left out.
    TextResult<Entry> reduce(std::vector<Entry>& entries) {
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

    TextResult<void> push(std::size_t level, Entry e) {
        if (levels.size() <= level) levels.resize(level + 1);
        levels[level].pending.push_back(std::move(e));
        if (levels[level].pending.size() < options.max_links) return {};
        levels[level].reduced += levels[level].pending.size();
        auto parent = reduce(levels[level].pending);
        if (!parent) return std::unexpected(parent.error());
        return push(level + 1, std::move(*parent));
    }

    TextResult<Entry> finish() {
        // The last chunk, or the one empty chunk of an empty file.
        if (!chunk.empty() || leaves == 0)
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
    state_->chunk.reserve(options.chunk_size);
}

Importer::Importer(Importer&&) noexcept = default;
Importer::~Importer() = default;

std::uint64_t Importer::bytes_stored() const { return state_->bytes; }

TextResult<void> Importer::write(ByteView data) {
    State& s = *state_;
    if (s.error) return std::unexpected(*s.error);
    while (!data.empty()) {
        const std::size_t take = std::min(data.size(), s.options.chunk_size - s.chunk.size());
        s.chunk.insert(s.chunk.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data = data.subspan(take);
        if (s.chunk.size() == s.options.chunk_size)
            if (auto ok = s.add_leaf(); !ok) return ok;
    }
    return {};
}

TextResult<ImportResult> Importer::finish() {
    State& s = *state_;
    if (s.error) return std::unexpected(*s.error);
    auto root = s.finish();
    if (!root) return std::unexpected(root.error());
    return ImportResult{root->cid, s.bytes};
}

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TextResult<ImportResult> import_file(const std::filesystem::path& path, blockstore::BlockSink& sink,
                                     const ImportOptions& options, const ProgressFn& progress) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(os_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(os_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_text(EISDIR));
    std::optional<std::uint64_t> total;
    if (S_ISREG(st.st_mode)) total = static_cast<std::uint64_t>(st.st_size);
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Importer importer(sink, options);
    const std::size_t piece = std::max<std::size_t>(options.chunk_size, 1);
    Bytes buf(piece);
    for (;;) {
        // Fill a whole chunk so that progress comes once per chunk stored.
        std::size_t got = 0;
        while (got < piece) {
            const ssize_t n = ::read(f.fd, buf.data() + got, piece - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_text(errno));
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == 0) break;
        if (auto ok = importer.write(ByteView(buf).first(got)); !ok) return std::unexpected(ok.error());
        if (got < piece) break;  // the last, short chunk is stored by finish
        if (progress) progress(ImportProgress{importer.bytes_stored(), total});
    }
    auto result = importer.finish();
    if (result && progress && result->bytes != 0 && result->bytes % piece != 0)
        progress(ImportProgress{result->bytes, total});
    return result;
}

}  // namespace p2p::unixfs
