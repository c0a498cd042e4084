#include "net/pose.hpp"

#include "net/plugin.hpp"
#include "world/player.hpp"

#include <engine/core/world.hpp>
#include <engine/time.hpp>

#include <algorithm>
#include <cmath>

namespace net {

using space_protocol::Json;

namespace {

Json number(float v) { return std::isfinite(v) ? Json(double(v)) : Json(nullptr); }

// Two decimals in 32-bit arithmetic, halves away from zero.
float two_decimals(float v) { return std::round(v * 100.0f) / 100.0f; }

}  // namespace

bool pose_due(PoseTimer& timer, bool online, float dt, std::uint32_t tick_rate, bool entity_known) {
    if (!online) return false;
    timer.accumulator += dt;
    const float period = 1.0f / float(std::max<std::uint32_t>(tick_rate, 1));
    if (period > timer.accumulator) return false;
    // Reset rather than reduced by one period: never two poses in one frame.
    timer.accumulator = 0.0f;
    return entity_known;
}

Json pose_json(const world::LocalPlayer& p) {
    // The camera's rotation, so that peers see the head look where the player looks.
    const engine::Quat head = world::player::head_rotation(p);
    return Json{{"space.crouch", number(two_decimals(p.crouch))},
                {"space.head", Json::array({number(head.x), number(head.y), number(head.z), number(head.w)})},
                {"space.lean", number(two_decimals(p.lean))},
                {"space.position", Json::array({number(p.position[0]), number(p.position[1]), number(p.position[2])})}};
}

void send_pose(engine::World& world, PoseTimer& timer) {
    const auto* handle = world.try_resource<NetHandle>();
    const auto* player = world.try_resource<world::LocalPlayer>();
    const auto* time = world.try_resource<engine::Time>();
    const auto* state = world.try_resource<NetState>();
    if (!state || !time) return;
    const bool online = handle && player && state->status == NetStatus::Online;
    if (!pose_due(timer, online, time->delta_seconds, state->tick_rate, state->entity_id.has_value())) return;
    send_patch(handle->value, *state->entity_id, pose_json(*player));
}

}  // namespace net
