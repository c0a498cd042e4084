/*
 * Computes the pose at a given time from a buffer of timed samples. Times outside the buffer get
 * the oldest or newest pose unchanged; between them the neighbouring samples are blended, the head
 * by slerp and the rest linearly. The samples must be in ascending order of time.
 */
#include "client_core/net/interpolation.hpp"

#include <cmath>
#include <limits>

namespace client_core::net::interpolation {

namespace {

using space_protocol::projection::Quat;

Quat slerp(const Quat& a, Quat b, float alpha) {
    float d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    // A quaternion and its negative are the same rotation, so flipping b makes the blend take the
    // shorter way round.
    if (d < 0.0F) {
        for (float& component : b) component = -component;
    }
    const float c = std::fabs(d);
    float wa;
    float wb;
    // Close to parallel, here within about 1.8 degrees, the sine below nears zero and the division
    // loses precision. Linear weights are close enough, and the result is normalised anyway.
    if (c > 0.9995F) {
        wa = 1.0F - alpha;
        wb = alpha;
    } else {
        const float angle = std::acos(std::max(c, -1.0F));
        const float s = std::sin(angle);
        wa = std::sin((1.0F - alpha) * angle) / s;
        wb = std::sin(alpha * angle) / s;
    }
    Quat q;
    for (int i = 0; i < 4; ++i) q[i] = a[i] * wa + b[i] * wb;
    const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (len <= std::numeric_limits<float>::epsilon()) return {0.0F, 0.0F, 0.0F, 1.0F};
    for (float& component : q) component /= len;
    return q;
}

}  // namespace

std::optional<EntityPose> PoseBuffer::sample(double t) const {
    if (samples.empty()) return std::nullopt;
    const auto& oldest = samples.front();
    const auto& newest = samples.back();
    if (oldest.t >= t) return oldest.pose;
    if (t >= newest.t) return newest.pose;

    // From the newest pair toward the oldest: the first whose older sample is at or before t.
    const PoseSample* older = nullptr;
    const PoseSample* newer = nullptr;
    for (std::size_t i = samples.size() - 1; i > 0; --i) {
        if (samples[i - 1].t <= t) {
            older = &samples[i - 1];
            newer = &samples[i];
            break;
        }
    }
    if (!older) return newest.pose;  // only when t is not a number

    const double span = newer->t - older->t;
    // The search leaves newer->t above t, so the span is positive. Samples at 10 and 20 with t =
    // 12.5 give 0.25.
    const float alpha = span > 0.0 ? static_cast<float>((t - older->t) / span) : 1.0F;
    EntityPose pose;
    pose.head = slerp(older->pose.head, newer->pose.head, alpha);
    for (int i = 0; i < 3; ++i)
        pose.position[i] = older->pose.position[i] + (newer->pose.position[i] - older->pose.position[i]) * alpha;
    pose.crouch = older->pose.crouch + (newer->pose.crouch - older->pose.crouch) * alpha;
    pose.lean = older->pose.lean + (newer->pose.lean - older->pose.lean) * alpha;
    return pose;
}

}  // namespace client_core::net::interpolation
