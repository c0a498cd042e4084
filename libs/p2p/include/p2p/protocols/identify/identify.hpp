#pragma once
// identify: what a peer tells about itself (key, protocols, addresses) on "/ipfs/id/1.0.0", and
// pushes of changes on "/ipfs/id/push/1.0.0".

#include "p2p/transport/stream.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace p2p::identify {

enum class identify_error { invalid_message = 1, text_not_utf8 };

inline constexpr std::string_view protocol_id = "/ipfs/id/1.0.0";
inline constexpr std::string_view push_protocol_id = "/ipfs/id/push/1.0.0";
inline constexpr std::size_t max_message = 64 * 1024;

struct Info {
    std::string protocol_version;
    std::string agent_version;
    Bytes public_key;                 // protobuf PublicKey
    std::vector<Bytes> listen_addrs;  // binary multiaddresses
    std::vector<std::string> protocols;
    std::optional<Bytes> observed_addr;
};

Bytes encode(const Info& info);
Result<Info> decode(ByteView msg);

// Responder: writes our info and closes the stream.
Task<Result<void>> answer(Stream& s, const Info& ours);
// Requester (and push receiver): reads the peer's info.
Task<Result<Info>> receive(Stream& s);

}  // namespace p2p::identify

P2P_ERROR_ENUM(p2p::identify, identify_error)
