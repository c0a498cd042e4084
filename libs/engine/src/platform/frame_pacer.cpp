#include "platform/frame_pacer.hpp"

namespace engine::detail {

FramePacer::Clock::duration FramePacer::refresh_interval(int refresh_hz) {
    // Displays run from about 24 Hz to a few hundred; anything else is a missing or broken mode.
    const int hz = refresh_hz >= 20 && refresh_hz <= 1000 ? refresh_hz : 60;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000 / hz));
}

FramePacer::Clock::time_point FramePacer::next_start(Clock::time_point now) {
    if (!started_) {
        started_ = true;
        start_ = now;
    }
    start_ += interval_;
    if (start_ < now) start_ = now;
    return start_;
}

}  // namespace engine::detail
