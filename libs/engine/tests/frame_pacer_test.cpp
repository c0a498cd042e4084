#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/frame_pacer.hpp"

namespace {

using engine::detail::FramePacer;
using namespace std::chrono_literals;

TEST(FramePacer, IntervalFollowsTheDisplayAndFallsBackTo60Hz) {
    struct Case {
        int hz;
        std::chrono::nanoseconds interval;
    };
    for (Case c : {Case{60, 16'666'666ns}, Case{144, 6'944'444ns}, Case{30, 33'333'333ns}, Case{0, 16'666'666ns},
                   Case{-1, 16'666'666ns}, Case{1, 16'666'666ns}, Case{100000, 16'666'666ns}})
        EXPECT_EQ(FramePacer::refresh_interval(c.hz), c.interval) << c.hz << " Hz";
}

TEST(FramePacer, FramesStartOneIntervalApartWithoutCatchingUp) {
    const FramePacer::Clock::time_point t0{1s};
    FramePacer pacer(100);  // 10 ms
    // Each row: when a frame ended, and when the pacer lets the next one start.
    struct Step {
        std::chrono::milliseconds ended, next;
    };
    const std::vector<Step> steps = {
        {0ms, 10ms},   // the first frame ended at once
        {13ms, 20ms},  // a 3 ms frame: wait out the rest of the interval
        {21ms, 30ms},
        {55ms, 55ms},  // a 25 ms frame: start at once...
        {58ms, 65ms},  // ...and keep the new phase rather than rush two frames to make up
        {65ms, 75ms},  // ended exactly on time
    };
    for (const Step& s : steps)
        EXPECT_EQ(pacer.next_start(t0 + s.ended), t0 + s.next) << "frame ended at " << s.ended.count() << " ms";
}

}  // namespace
