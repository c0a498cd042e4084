// Fuzz entry for dag-pb nodes and the UnixFS data inside them, and for the exporter reading a file
// whose root block is the input (its children can only be inline: identity CIDs). What decodes
// encodes to bytes that decode to the same encoding, and a read never gives more than the root
// declares.

#include "fuzz/fuzz_support.hpp"

#include "p2p/blockstore/error.hpp"

#include "p2p/unixfs/data.hpp"
#include "p2p/unixfs/exporter.hpp"

using namespace p2p;
using multiformats::Cid;
using multiformats::Codec;
using multiformats::Multihash;

namespace {

class OneBlock final : public blockstore::BlockSource {
public:
    OneBlock(Cid cid, ByteView block) : cid_(std::move(cid)), block_(block) {}
    Task<Result<Bytes>> get_block(Cid cid) override {
        if (cid != cid_) co_return std::unexpected(Error(blockstore::blockstore_error::block_missing, {cid.to_string()}));
        co_return Bytes(block_.begin(), block_.end());
    }

private:
    Cid cid_;
    ByteView block_;
};

void check_unixfs(ByteView in) {
    auto data = unixfs::decode_unixfs_data(in);
    if (!data) return;
    const Bytes once = unixfs::encode_unixfs_data(*data);
    auto again = unixfs::decode_unixfs_data(once);
    fuzz::require(again && unixfs::encode_unixfs_data(*again) == once);
}

Task<void> export_file(ByteView in) {
    for (Codec codec : {Codec::dag_pb, Codec::raw}) {
        const Cid root = Cid::v1(codec, Multihash::sha2_256(in));
        OneBlock source(root, in);
        auto reader = co_await unixfs::FileReader::open(source, multiformats::IpfsPath::from_cid(root));
        if (!reader) continue;
        std::uint64_t total = 0;
        for (;;) {
            auto piece = co_await reader->next();
            if (!piece || !*piece) break;
            fuzz::require(!(*piece)->empty());
            total += (*piece)->size();
        }
        if (reader->size()) fuzz::require(total <= *reader->size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    if (auto node = unixfs::decode_dag_pb(in)) {
        const Bytes once = unixfs::encode_dag_pb(*node);
        auto again = unixfs::decode_dag_pb(once);
        fuzz::require(again && unixfs::encode_dag_pb(*again) == once);
        if (node->data) check_unixfs(*node->data);
    } else {
        fuzz::require(!node.error().message().empty());
    }
    check_unixfs(in);
    fuzz::run([&](asio::any_io_executor) { return export_file(in); });
    return 0;
}
