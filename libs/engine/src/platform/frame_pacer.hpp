#pragma once

// Paces the window loop to the display's refresh rate. Filament leaves GLX's swap interval at its
// default of 1, so a driver with vertical sync presents in step with the display by itself; a
// driver without (llvmpipe, Xvfb) would let the loop spin as fast as the CPU allows. Waiting out
// the refresh interval between frames bounds both to one frame per refresh.

#include <chrono>

namespace engine::detail {

class FramePacer {
public:
    using Clock = std::chrono::steady_clock;

    // `refresh_hz` as the display reports it; 0 or nonsense means 60 Hz.
    explicit FramePacer(int refresh_hz) : interval_(refresh_interval(refresh_hz)) {}

    static Clock::duration refresh_interval(int refresh_hz);
    Clock::duration interval() const { return interval_; }

    // When the frame after the one that ended at `now` should start. A loop that fell behind
    // starts at once and does not catch up with a burst of frames.
    Clock::time_point next_start(Clock::time_point now);

private:
    Clock::duration interval_;
    Clock::time_point start_{};
    bool started_ = false;
};

}  // namespace engine::detail
