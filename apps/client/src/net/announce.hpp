#pragma once

namespace engine {
class World;
}

namespace net {

// Once the local IPFS node runs: the own entity's "peer.ipfsPeerId" and a dial of the server's
// node. Repeated for every welcome, since a new session may bring a new entity or server.
void announce_ipfs(engine::World& world);

}  // namespace net
