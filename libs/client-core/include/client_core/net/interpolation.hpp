#pragma once
// Timed poses of one peer and the pose at any moment between them: the head by spherical
// interpolation along the shorter arc, position, crouch and lean linearly.
//
//   PoseBuffer buffer;
//   buffer.samples.push_back({server_ms, pose_from_entity(entity)});   // strictly increasing t
//   std::optional<EntityPose> now = buffer.sample(server_now_ms - 100.0);
//
// The filling side keeps the times strictly increasing and the buffer short (it drops the oldest
// sample beyond 20); the buffer itself has no bound.

#include <space_protocol/projection.hpp>

#include <deque>
#include <optional>

namespace client_core::net::interpolation {

using space_protocol::projection::EntityPose;

struct PoseSample {
    double t = 0.0;  // server-clock milliseconds since the Unix epoch
    EntityPose pose;
};

struct PoseBuffer {
    std::deque<PoseSample> samples;  // oldest first

    // The pose at time t; absent only when there are no samples. Before the oldest or after the
    // newest sample, that sample's pose unchanged.
    std::optional<EntityPose> sample(double t) const;
};

}  // namespace client_core::net::interpolation
