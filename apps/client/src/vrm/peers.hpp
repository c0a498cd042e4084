#pragma once
// The other participants' VRM avatars: a peer that announces an avatar key wears that model over
// its capsule avatar. Each key is downloaded into the VRM cache at most once and loaded at most
// once per run, shared by every peer that wears it; a key whose model fails to load loses its
// cached file and is not tried again.

#include <string_view>

namespace engine {
class World;
}

namespace vrm {

// Shows the peer's capsule body and head again, if the peer has an avatar.
void restore_capsule(engine::World& world, std::string_view peer);

// Every frame in the world, after `sync_self_avatar`.
void sync_peer_vrms(engine::World& world);

}  // namespace vrm
