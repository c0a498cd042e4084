// The local player's step over plain inputs, its obstacles, and the system that feeds it from the
// engine and moves the camera.

#include "app_state.hpp"
#include "net/state.hpp"
#include "world/player.hpp"
#include "world/plugin.hpp"
#include "world/scene.hpp"

#include <engine/core/app.hpp>
#include <engine/render/render_plugin.hpp>
#include <engine/time.hpp>
#include <engine/window.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

using client_core::collision::Collider;
using engine::KeyCode;
using world::LocalPlayer;

namespace {

// One step at 60 Hz, about 16.7 ms. That is below the 50 ms at which `step` stops counting time,
// so n calls with this length simulate the full n/60 seconds.
constexpr float frame = 1.0f / 60.0f;

// A box collider as the world's box objects make them: standing on its pivot.
Collider box(float x, float y, float z, float size = 1.0f) {
    // The pivot is the middle of the bottom face, so the box's middle is lifted by half its size.
    // With size 1 and y = 2.2 the box fills heights 2.2 to 3.2, which is why tests can pass an
    // underside height directly as y.
    const float h = size / 2.0f;
    return Collider{{x, y, z}, 0.0f, 0.0f, {0.0f, h, 0.0f}, {h, h, h}};
}

// Drives `world::player::step` frame by frame.
struct Sim {
    LocalPlayer p;
    engine::ButtonInput<KeyCode> keys;
    std::vector<Collider> boxes;
    bool menu = false;
    bool grabbed = true;

    // Runs one step and then clears the per-frame key edges. Held keys stay down, but a press
    // counts as new for a single step. Without the clearing, a held Space would look freshly
    // pressed in the air and use up the air jump.
    void frame_of(float dt, std::vector<engine::MouseMotion> motion = {}) {
        world::player::step(p, {keys, motion, dt, grabbed, menu}, boxes);
        keys.clear_frame();
    }
    void frames(int n, float dt = frame) {
        for (int i = 0; i < n; ++i) frame_of(dt);
    }
    void hold(std::initializer_list<KeyCode> codes) {
        for (KeyCode k : codes) keys.press(k);
    }
    void release(std::initializer_list<KeyCode> codes) {
        for (KeyCode k : codes) keys.release(k);
    }
    // A press that is released before the next frame.
    void tap(KeyCode k) {
        // The release has to follow the step, so that the step sees the key down. It also has to
        // happen before any later frames, or Space would still be held on landing and start
        // another jump.
        keys.press(k);
        frame_of(frame);
        keys.release(k);
    }
};

// Height is left out, so a jump in the same frame does not change the measured walking distance.
float horizontal_distance(const LocalPlayer& a, const LocalPlayer& b) {
    return std::hypot(a.position[0] - b.position[0], a.position[2] - b.position[2]);
}

}  // namespace

TEST(PlayerStep, AFrameCountsForAtMostFiftyMilliseconds) {
    // One step from a standing start with walking, crouching, leaning and jumping all requested,
    // so that each time-dependent quantity changes. The jump still happens because the crouch is
    // zero before the step.
    auto after = [](float dt) {
        Sim s;
        s.hold({KeyCode::W, KeyCode::C, KeyCode::E, KeyCode::Space});
        s.frame_of(dt);
        return s.p;
    };
    // 0.2 and 0.06 both lie above the 0.05 limit and must match it exactly. 0.04 lies below it and
    // must differ, which shows that the limit is not set lower.
    const LocalPlayer long_frame = after(0.2f), capped = after(0.05f), longer = after(0.06f), shorter = after(0.04f);
    for (const auto* other : {&long_frame, &longer}) {
        EXPECT_EQ(other->position, capped.position);
        EXPECT_EQ(other->vertical_speed, capped.vertical_speed);
        EXPECT_EQ(other->crouch, capped.crouch);
        EXPECT_EQ(other->lean, capped.lean);
    }
    EXPECT_LT(shorter.crouch, capped.crouch);
    // Forward is -Z, so the shorter step leaves the player at the larger z.
    EXPECT_GT(shorter.position[2], capped.position[2]);
}

TEST(PlayerStep, AJumpStartsAtSixAndPeaksJustUnderNinetyCentimetres) {
    // Integrated per frame, the peak falls short of the ideal 0.9 m by 3 m/s · dt.
    for (float dt : {frame, 1.0f / 144.0f, 0.001f}) {
        Sim s;
        s.keys.press(KeyCode::Space);
        s.frame_of(dt);
        s.release({KeyCode::Space});
        // Gravity already acts in the takeoff frame. At 60 Hz the speed after it is 6 - 20/60,
        // about 5.67 m/s.
        EXPECT_FLOAT_EQ(s.p.vertical_speed, 6.0f - 20.0f * dt);
        EXPECT_FALSE(s.p.grounded);
        float peak = 0.0f;
        // Starts at one because the takeoff frame has already run. The bound of 2000 leaves room
        // for the shortest step, where a 0.6 s jump takes about 600 frames.
        int frames = 1;
        for (; !s.p.grounded && frames < 2000; ++frames) {
            s.frame_of(dt);
            peak = std::max(peak, s.p.position[1]);
        }
        EXPECT_LT(peak, 0.9f) << dt;
        // Speed is lowered before the position moves, so each frame rises a little less than the
        // exact curve. At 60 Hz the rise lasts 18 frames and sums to 1.8 - 0.95 = 0.85 m, which is
        // 0.9 - 3/60.
        EXPECT_NEAR(peak, 0.9f - 3.0f * dt, 1e-3f) << dt;
        EXPECT_NEAR(frames * dt, 0.6f, 2 * dt) << dt;  // up and down at 20 m/s²
        EXPECT_EQ(s.p.position[1], 0.0f);
        EXPECT_EQ(s.p.vertical_speed, 0.0f);
        // The jump from the ground must not use up the air jump, which is counted separately.
        EXPECT_EQ(s.p.air_jumps, 1);
    }
}

TEST(PlayerStep, TheAirJumpRestartsAtSixFromWhereverItIsUsedOnce) {
    // Rising, near the top and falling: the vertical speed it had does not matter.
    for (int wait : {5, 17, 28}) {
        Sim s;
        s.tap(KeyCode::Space);
        s.frames(wait);
        ASSERT_FALSE(s.p.grounded) << wait;
        // Saved before the second press. The check below then shows that the new speed, already
        // reduced by gravity, is what moves the player in that same frame.
        const float height = s.p.position[1];
        s.tap(KeyCode::Space);
        EXPECT_FLOAT_EQ(s.p.vertical_speed, 6.0f - 20.0f * frame) << wait;
        EXPECT_FLOAT_EQ(s.p.position[1], height + s.p.vertical_speed * frame) << wait;
        EXPECT_EQ(s.p.air_jumps, 0) << wait;
        // A third press in the air does nothing.
        s.frames(3);
        // Four frames after the air jump the speed is 6 - 80/60, about 4.67 m/s. The next press
        // may change it by one frame of gravity and nothing more.
        const float falling = s.p.vertical_speed;
        s.tap(KeyCode::Space);
        EXPECT_FLOAT_EQ(s.p.vertical_speed, falling - 20.0f * frame) << wait;
        // Landing gives the air jump back.
        for (int i = 0; i < 200 && !s.p.grounded; ++i) s.frame_of(frame);
        ASSERT_TRUE(s.p.grounded);
        // One grounded step runs before the count is read, so the check holds whether the air jump
        // comes back on touching down or in the step after it.
        s.frame_of(frame);
        EXPECT_EQ(s.p.air_jumps, 1) << wait;
    }
}

TEST(PlayerStep, HeldSpaceJumpsAgainOnLandingButNotInTheAir) {
    Sim s;
    s.hold({KeyCode::Space});
    int takeoffs = 0, landings = 0;
    float peak = 0.0f;
    bool was_grounded = true;
    for (int i = 0; i < 150; ++i) {  // 2.5 s
        s.frame_of(frame);
        // A grounded frame must be followed by an airborne one while Space is held, so the player
        // touches the floor for a single frame between jumps.
        if (was_grounded) {
            EXPECT_FALSE(s.p.grounded) << "no rest after landing, frame " << i;
        }
        // A takeoff is a change from grounded to airborne between two frames, and a landing is the
        // reverse. This must be computed before `was_grounded` is overwritten.
        takeoffs += was_grounded && !s.p.grounded;
        landings += !was_grounded && s.p.grounded;
        was_grounded = s.p.grounded;
        peak = std::max(peak, s.p.position[1]);
        if (!s.p.grounded) {
            // The count staying at one shows that holding the key does not spend the air jump.
            EXPECT_EQ(s.p.air_jumps, 1) << i;
        }
    }
    EXPECT_GE(landings, 3);  // one jump lasts about 0.6 s
    // The run begins on the ground, so takeoffs are ahead of landings by one or equal to them.
    EXPECT_GE(takeoffs, landings);
    EXPECT_LT(peak, 0.9f);  // never an air jump on top
}

TEST(PlayerStep, FromHalfACrouchSpaceNeverJumpsAndShiftNeverRuns) {
    struct Case {
        float crouch;
        bool crouch_key;
        bool jumps;  // decided by the crouch before this frame's smoothing
        bool runs;   // decided by the smoothed crouch
    };
    // The two rows around 0.5 separate the two decisions. Starting at 0.49 with the crouch key
    // down, the jump is allowed but the run is refused, because smoothing crosses the half within
    // the step. Starting at 0.5 with no key, it is the other way round.
    const Case cases[] = {
        {0.0f, false, true, true},
        {0.49f, true, true, false},   // smoothed past 0.5 within the frame
        {0.5f, false, false, true},   // smoothed below 0.5 within the frame
        {0.8f, true, false, false},
        {1.0f, true, false, false},
    };
    for (const Case& c : cases) {
        // Builds a fresh player for each call, so the walk with Shift and the one without start
        // from the same crouch and differ in that key alone.
        auto walk = [&](bool shift) {
            Sim s;
            s.p.crouch = c.crouch;
            s.hold({KeyCode::W, KeyCode::Space});
            if (c.crouch_key) s.hold({KeyCode::ControlLeft});
            if (shift) s.hold({KeyCode::ShiftRight});
            const LocalPlayer before = s.p;
            s.frame_of(frame);
            return std::pair{horizontal_distance(before, s.p), s.p.vertical_speed > 0.0f};
        };
        auto [walked, jumped] = walk(false);
        auto [ran, jumped_too] = walk(true);
        EXPECT_EQ(jumped, c.jumps) << c.crouch;
        EXPECT_EQ(jumped_too, c.jumps) << c.crouch;
        // Comparing the two distances removes the walking speed, which itself depends on the
        // crouch. Running doubles whatever that speed is, so no row needs its own expected
        // distance.
        EXPECT_NEAR(ran / walked, c.runs ? 2.0f : 1.0f, 1e-4f) << c.crouch;
    }
}

TEST(PlayerStep, WalkingDiagonallyIsAsFastAsStraightInTheViewsFrame) {
    struct Case {
        float yaw;
        std::vector<KeyCode> keys;
        float dx, dz;  // direction of the move
    };
    // Each component of a unit vector at 45 degrees, about 0.707. Expected directions have length
    // one because the measured move is divided by its own length below.
    const float r = std::numbers::sqrt2_v<float> / 2.0f;
    const float quarter = std::numbers::pi_v<float> / 2.0f;
    const std::vector<Case> cases = {
        {0.0f, {KeyCode::W}, 0.0f, -1.0f},
        {0.0f, {KeyCode::ArrowDown}, 0.0f, 1.0f},
        {0.0f, {KeyCode::D}, 1.0f, 0.0f},
        {0.0f, {KeyCode::ArrowLeft}, -1.0f, 0.0f},
        {0.0f, {KeyCode::W, KeyCode::D}, r, -r},
        {0.0f, {KeyCode::S, KeyCode::A}, -r, r},
        {0.0f, {KeyCode::ArrowUp, KeyCode::ArrowRight}, r, -r},
        {quarter, {KeyCode::W}, -1.0f, 0.0f},  // a quarter turn to the left looks along -X
        {quarter, {KeyCode::D}, 0.0f, -1.0f},
        {quarter, {KeyCode::W, KeyCode::A}, -r, r},
    };
    for (const Case& c : cases) {
        Sim s;
        s.p.yaw = c.yaw;
        for (KeyCode k : c.keys) s.keys.press(k);
        const LocalPlayer before = s.p;
        s.frame_of(frame);
        const float moved = horizontal_distance(before, s.p);
        // Every row must cover 3/60 = 0.05 m. If two keys were added without normalising, the
        // diagonal rows would give about 0.071 m.
        EXPECT_NEAR(moved, 3.0f * frame, 1e-6f) << c.keys.size() << " keys at yaw " << c.yaw;
        EXPECT_NEAR((s.p.position[0] - before.position[0]) / moved, c.dx, 1e-5f) << c.yaw;
        EXPECT_NEAR((s.p.position[2] - before.position[2]) / moved, c.dz, 1e-5f) << c.yaw;
    }
    // Opposite keys cancel.
    Sim s;
    s.hold({KeyCode::W, KeyCode::S, KeyCode::A, KeyCode::ArrowRight});
    s.frames(10);
    // Exact equality also catches a division by a zero-length direction, because a NaN never
    // compares equal.
    EXPECT_EQ(s.p.position, (std::array{0.0f, 0.0f, 4.0f}));
}

TEST(PlayerStep, TheSquareOfFortyEightMetresHoldsEachAxisOnItsOwn) {
    struct Case {
        std::array<float, 3> start;
        KeyCode across;  // runs into the limit
        float limit_x;
    };
    // Each start is 0.1 m from the edge. The sideways share of the diagonal speed is 3/√2, about
    // 2.12 m/s, so the limit is reached within three frames and the rest of the second is spent
    // pressing against it.
    for (const Case& c : {Case{{23.9f, 0.0f, 0.0f}, KeyCode::D, 24.0f}, Case{{-23.9f, 0.0f, 0.0f}, KeyCode::A, -24.0f}}) {
        Sim s;
        s.p.position = c.start;
        s.hold({c.across, KeyCode::W});
        s.frames(60);
        EXPECT_EQ(s.p.position[0], c.limit_x);
        // The z speed stays at its diagonal share of 2.12 m/s. Being stopped on x neither slows
        // the other axis nor gives it the full 3 m/s.
        EXPECT_NEAR(s.p.position[2], -3.0f / std::numbers::sqrt2_v<float>, 1e-3f);  // still moving along z
    }
    Sim s;
    s.p.position = {0.0f, 0.0f, -23.0f};
    // Running covers 6 m/s, so the last metre is gone after about ten frames and the clamp holds
    // for the remaining ones.
    s.hold({KeyCode::W, KeyCode::ShiftLeft});
    s.frames(60);
    EXPECT_EQ(s.p.position[2], -24.0f);
}

TEST(PlayerStep, StandingOnABoxKeepsTheFeetOnItsTop) {
    Sim s;
    s.boxes = {box(0.0f, 0.0f, 4.0f, 1.0f)};
    s.p.position = {0.0f, 1.0f, 4.0f};
    // Set together with the position so that the player starts in a consistent state: while
    // standing, `jump_height` equals the height of the feet, as the loop checks.
    s.p.jump_height = 1.0f;
    for (int i = 0; i < 30; ++i) {
        s.frame_of(frame);
        EXPECT_TRUE(s.p.grounded) << i;
        EXPECT_NEAR(s.p.position[1], 1.0f, 1e-5f) << i;
        EXPECT_EQ(s.p.jump_height, s.p.position[1]) << i;
        EXPECT_EQ(s.p.vertical_speed, 0.0f) << i;
    }
    // A jump from the top lands on it again, and walking off drops to the floor.
    s.tap(KeyCode::Space);
    float peak = 0.0f;
    for (int i = 0; i < 60; ++i) {
        s.frame_of(frame);
        peak = std::max(peak, s.p.position[1]);
    }
    // The jump adds its usual 0.85 m to the box top at 1 m, so the peak is about 1.85 m.
    EXPECT_GT(peak, 1.84f);
    EXPECT_NEAR(s.p.position[1], 1.0f, 1e-5f);
    s.hold({KeyCode::D});
    // 1.5 s at 3 m/s is 4.5 m, well past the box edge, and leaves ample time for the 1 m fall.
    s.frames(90);
    EXPECT_EQ(s.p.position[1], 0.0f);
    EXPECT_TRUE(s.p.grounded);
}

TEST(PlayerStep, AnUndersideStopsTheRiseAtOnce) {
    Sim s;
    s.boxes = {box(0.0f, 2.2f, 4.0f, 1.0f)};  // 2.2 m above the floor: 0.4 m of room over the head
    s.tap(KeyCode::Space);
    float peak = 0.0f;
    bool stopped = false;
    for (int i = 0; i < 60 && !s.p.grounded; ++i) {
        const float rising = s.p.vertical_speed;
        s.frame_of(frame);
        peak = std::max(peak, s.p.position[1]);
        // Looks for the one frame in which the speed goes from upward to not upward. Gravity takes
        // about 0.33 m/s per frame, so losing more than 2 m/s at once can only come from the
        // ceiling.
        if (!stopped && rising > 0.0f && s.p.vertical_speed <= 0.0f) {
            stopped = true;
            EXPECT_EQ(s.p.vertical_speed, 0.0f) << "the rise ends at the ceiling, not by gravity";
            EXPECT_GT(rising, 2.0f);
        }
    }
    EXPECT_TRUE(stopped);
    EXPECT_LT(peak, 0.41f);
    EXPECT_TRUE(s.p.grounded);
}

TEST(PlayerStep, ReleasingCrouchUnderALowObjectKeepsThePlayerCrouched) {
    struct Case {
        float underside;
        bool stays;
    };
    // A standing player is 1.8 m tall. An underside at 1.5 m leaves no room to stand, while one at
    // 2.0 m does.
    for (const Case& c : {Case{1.5f, true}, Case{2.0f, false}}) {
        Sim s;
        s.boxes = {box(0.0f, c.underside, 4.0f, 1.0f)};
        // Starts fully crouched with no crouch key down, so the step would raise the player in
        // every frame unless the box prevents it.
        s.p.crouch = 1.0f;
        s.frames(60);  // C is not held
        if (c.stays) {
            EXPECT_GT(s.p.crouch, 0.99f) << c.underside;
            // The eye is 0.9 m above the feet when fully crouched, so this confirms that the view
            // stays low along with the crouch value.
            EXPECT_LT(s.p.eye[1], 0.92f);
            // Walking out from under it lets the player stand up.
            s.hold({KeyCode::W});
            s.frames(80);  // 2 m at the crouched 1.5 m/s
            s.release({KeyCode::W});
            s.frames(60);
            EXPECT_LT(s.p.crouch, 0.01f);
        } else {
            EXPECT_LT(s.p.crouch, 0.01f) << c.underside;
        }
    }
}

TEST(PlayerStep, WithTheRingMenuOpenOnlyTheMouseStillWorks) {
    Sim s;
    s.menu = true;
    s.p.crouch = 1.0f;
    s.p.lean = 1.0f;
    s.hold({KeyCode::W, KeyCode::D, KeyCode::Space, KeyCode::C, KeyCode::Q, KeyCode::ShiftLeft});
    // Motion is given in the first frame alone. The later frames pass none, so the angles below
    // come from a single movement: 100 × -0.0022 for yaw and -50 × -0.0022 for pitch.
    s.frame_of(frame, {{100.0f, -50.0f}});
    for (int i = 0; i < 60; ++i) s.frame_of(frame);
    EXPECT_EQ(s.p.position, (std::array{0.0f, 0.0f, 4.0f}));
    EXPECT_EQ(s.p.vertical_speed, 0.0f);
    EXPECT_LT(s.p.crouch, 0.01f);  // stands up: nothing blocks it
    EXPECT_LT(s.p.lean, 0.01f);
    EXPECT_FLOAT_EQ(s.p.yaw, -0.22f);
    EXPECT_FLOAT_EQ(s.p.pitch, 0.11f);
    // A Space pressed while the menu was open is not kept for later.
    EXPECT_FALSE(s.p.jump_requested);
    // Space goes up before the menu closes, so a jump in the next frame could only come from a
    // remembered press. W is still held and the player may walk, hence the check on vertical speed
    // alone.
    s.release({KeyCode::Space});
    s.menu = false;
    s.frame_of(frame);
    EXPECT_EQ(s.p.vertical_speed, 0.0f);
}

TEST(PlayerStep, MouseLookNeedsAGrabbedCursorAndNoHeldObject) {
    struct Case {
        bool grabbed;
        bool holding;
        float yaw, pitch;
    };
    // The yaw adds up across events: (10 - 30) × -0.0022 = 0.044. The last event would push the
    // pitch far beyond vertical, so it stops at its limit, 0.01 rad short of straight up.
    const std::vector<engine::MouseMotion> motion = {{10.0f, 0.0f}, {-30.0f, 20.0f}, {0.0f, -5000.0f}};
    for (const Case& c : {Case{true, false, 0.044f, 1.5607964f}, Case{false, false, 0.0f, 0.0f}, Case{true, true, 0.0f, 0.0f}}) {
        Sim s;
        s.grabbed = c.grabbed;
        if (c.holding) s.p.held = "box-1";
        s.frame_of(frame, motion);
        EXPECT_FLOAT_EQ(s.p.yaw, c.yaw) << c.grabbed << c.holding;
        EXPECT_FLOAT_EQ(s.p.pitch, c.pitch) << c.grabbed << c.holding;
    }
    Sim down;
    // The same limit applies when looking down, with the sign reversed.
    down.frame_of(frame, {{0.0f, 5000.0f}});
    EXPECT_FLOAT_EQ(down.p.pitch, -1.5607964f);
}

TEST(PlayerStep, LeaningTiltsTheEyeAndCameraAboutTheFeet) {
    struct Case {
        std::vector<KeyCode> keys;
        bool holding;
        float side;  // sign of the eye's offset to the right
    };
    const std::vector<Case> cases = {
        {{KeyCode::E}, false, 1.0f},
        {{KeyCode::Q}, false, -1.0f},
        {{KeyCode::E, KeyCode::Q}, false, 0.0f},
        {{KeyCode::E}, true, 0.0f},  // E turns the carried object instead
        {{KeyCode::Q}, true, -1.0f},
    };
    for (const Case& c : cases) {
        Sim s;
        if (c.holding) s.p.held = "box-1";
        for (KeyCode k : c.keys) s.keys.press(k);
        // Lean is smoothed over time, and two seconds are enough for it to settle within the
        // tolerance.
        s.frames(120);
        EXPECT_NEAR(s.p.lean, c.side, 1e-3f);
        // A full lean is 0.3 rad. The eye swings on a 1.6 m arm from the feet, so it moves about
        // 0.47 m sideways and drops to about 1.53 m.
        const float r = 0.3f * c.side;
        EXPECT_NEAR(s.p.eye[0], 1.6f * std::sin(r), 1e-3f);
        EXPECT_NEAR(s.p.eye[1], 1.6f * std::cos(r), 1e-3f);
        // The camera's up leans the same way.
        const auto up = world::player::camera_transform(s.p).rotation * engine::Vec3{0.0f, 1.0f, 0.0f};
        EXPECT_NEAR(up.x, std::sin(r), 1e-3f);
    }
    // Crouched the eye is 0.9 m above the feet; a quarter turn moves a right lean along -Z.
    Sim s;
    s.p.yaw = std::numbers::pi_v<float> / 2.0f;
    s.hold({KeyCode::C, KeyCode::E});
    s.frames(120);
    EXPECT_NEAR(s.p.eye[1], 0.9f * std::cos(0.3f), 1e-3f);
    EXPECT_NEAR(s.p.eye[0], 0.0f, 1e-3f);
    EXPECT_NEAR(s.p.eye[2], 4.0f - 0.9f * std::sin(0.3f), 1e-3f);
}

TEST(PlayerObstacles, EachKindStandsOnItsPivotAtItsScale) {
    using space_protocol::Json;
    struct Case {
        Json dims;
        Collider want;
    };
    // Adds the same pose to every case and then copies `extra` over it, so a row lists just the
    // values that matter to it.
    auto with = [](Json dims, Json extra) {
        dims["space.position"] = {1.0, 2.0, 3.0};
        dims["space.yaw"] = 0.5;
        dims["space.pitch"] = -0.25;
        for (auto& [k, v] : extra.items()) dims[k] = v;
        return dims;
    };
    // The vertical offset equals the half height, which puts the bottom of the collider on the
    // pivot.
    auto standing = [](float hx, float hy, float hz) {
        return Collider{{1.0f, 2.0f, 3.0f}, 0.5f, -0.25f, {0.0f, hy, 0.0f}, {hx, hy, hz}};
    };
    // Rows that leave out a size pin the defaults: a 1 m box, an image height of 1 m, and a 0.9 ×
    // 1.2 × 0.06 m panel for files and links. A scale of zero or less counts as 1, and a valid
    // scale also multiplies the thickness.
    const std::vector<Case> cases = {
        {with({{"entity.kind", "box"}}, {{"box.size", 2.0}}), standing(1.0f, 1.0f, 1.0f)},
        {with({{"entity.kind", "box"}}, {{"box.size", 2.0}, {"space.scale", 1.5}}), standing(1.5f, 1.5f, 1.5f)},
        {with({{"entity.kind", "box"}}, {{"space.scale", 0.0}}), standing(0.5f, 0.5f, 0.5f)},
        {with({{"entity.kind", "box"}}, {{"space.scale", -2.0}}), standing(0.5f, 0.5f, 0.5f)},
        {with({{"entity.kind", "image"}}, {{"content.width", 2.0}, {"content.height", 1.0}}), standing(1.0f, 0.5f, 0.03f)},
        {with({{"entity.kind", "image"}}, {{"content.width", 2.0}, {"space.scale", 2.0}}), standing(2.0f, 1.0f, 0.06f)},
        {with({{"entity.kind", "file"}}, {}), standing(0.45f, 0.6f, 0.03f)},
        {with({{"entity.kind", "link"}}, {{"space.scale", -1.0}}), standing(0.45f, 0.6f, 0.03f)},
    };
    for (const Case& c : cases) {
        // Objects go through the real projection rather than being built by hand, so the test also
        // covers how the dimension names are read.
        auto object = space_protocol::projection::project_entity({"o", 1, c.dims});
        ASSERT_TRUE(object);
        auto got = world::player::obstacles({{"o", *object}}, std::nullopt);
        ASSERT_EQ(got.size(), 1u);
        const Collider& g = got[0];
        const std::string what = c.dims.dump();
        EXPECT_FLOAT_EQ(g.centre.x, 1.0f) << what;
        // The centre stays at the pivot height of 2. The lift to the middle of the shape is kept
        // apart in `offset`.
        EXPECT_FLOAT_EQ(g.centre.y, 2.0f) << what;
        EXPECT_FLOAT_EQ(g.centre.z, 3.0f) << what;
        EXPECT_FLOAT_EQ(g.yaw, 0.5f) << what;
        EXPECT_FLOAT_EQ(g.pitch, -0.25f) << what;
        EXPECT_EQ(g.offset.x, 0.0f) << what;
        EXPECT_FLOAT_EQ(g.offset.y, c.want.offset.y) << what;
        EXPECT_EQ(g.offset.z, 0.0f) << what;
        EXPECT_FLOAT_EQ(g.half_extents.x, c.want.half_extents.x) << what;
        EXPECT_FLOAT_EQ(g.half_extents.y, c.want.half_extents.y) << what;
        EXPECT_FLOAT_EQ(g.half_extents.z, c.want.half_extents.z) << what;
    }
}

TEST(PlayerObstacles, HeldObjectsAreNoObstacles) {
    std::unordered_map<std::string, space_protocol::projection::WorldObject> objects;
    struct Object {
        std::string id;
        std::string holder;
        double x;
    };
    // Each object has its own x, so the centres that come back tell which objects were kept.
    for (const Object& o : {Object{"free", "", 0.0}, Object{"mine", "", 5.0}, Object{"theirs", "peer-2", 10.0},
                            Object{"confirmed", "self-entity", 15.0}}) {
        space_protocol::Json dims = {{"entity.kind", "box"}, {"space.position", {o.x, 0.0, 0.0}}};
        // The key is left out entirely for unheld objects instead of being set to an empty holder.
        if (!o.holder.empty()) dims["interaction.heldBy"] = o.holder;
        objects.emplace(o.id, *space_protocol::projection::project_entity({o.id, 1, dims}));
    }
    auto xs = [&](const std::optional<std::string>& held) {
        std::vector<float> out;
        for (const Collider& c : world::player::obstacles(objects, held)) out.push_back(c.centre.x);
        // An unordered map gives no fixed iteration order, so the result is sorted before
        // comparing.
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(xs(std::nullopt), (std::vector{0.0f, 5.0f}));
    // "mine" is held by the user, but the server has not confirmed the claim yet.
    EXPECT_EQ(xs("mine"), (std::vector{0.0f}));
}

// The system: engine input in, `LocalPlayer` and the camera out, only in the world.
void world_app(engine::App& app, bool window) {
    app.add_plugin(engine::RenderPlugin{});
    app.init_state<AppState>();
    // The window is optional so that one test can run the system without it.
    if (window) app.insert_resource(engine::Window{});
    // Input, time and network state are supplied by hand. With `frame` as the time step, sixty
    // updates make one second, or 3 m of walking.
    app.insert_resource(engine::ButtonInput<KeyCode>{})
        .insert_resource(engine::ButtonInput<engine::MouseButton>{})
        .insert_resource(engine::Time{frame, 0.0, 0})
        .insert_resource(net::NetState{});
    app.add_plugin(world::WorldPlugin{});
}

class UpdatePlayer : public ::testing::Test {
protected:
    void SetUp() override { world_app(app, true); }
    void frame_in(AppState state) {
        // The state is requested before the update, so the player already moves in the first frame
        // of a switch. The key and button edges are cleared after the update, once the systems
        // have read them.
        app.world().resource_mut<engine::NextState<AppState>>().set(state);
        app.update();
        app.world().resource_mut<engine::ButtonInput<KeyCode>>().clear_frame();
        app.world().resource_mut<engine::ButtonInput<engine::MouseButton>>().clear_frame();
    }
    const LocalPlayer& player() { return app.world().resource<LocalPlayer>(); }
    engine::Transform camera() {
        for (auto [e, m, t] : app.world().query<const world::scene::MainCamera, const engine::Transform>()) return t;
        // Records a failure but still returns a default transform, so the calling test continues
        // to its own checks.
        ADD_FAILURE() << "no main camera";
        return {};
    }

    engine::App app;
};

TEST_F(UpdatePlayer, MovesThePlayerAndTheCameraOnlyInTheWorld) {
    app.world().resource_mut<engine::ButtonInput<KeyCode>>().press(KeyCode::W);
    for (AppState state : {AppState::Lobby, AppState::Connecting}) {
        for (int i = 0; i < 5; ++i) frame_in(state);
        EXPECT_EQ(player().position, (std::array{0.0f, 0.0f, 4.0f}));
        // The camera keeps the transform that the scene gave it.
        const auto t = camera();
        EXPECT_NEAR(t.translation.y, 1.6f, 1e-6f);
        // The scene's camera looks slightly down, 0.2 m over 4 m. Any write by the player system
        // would remove this tilt, so it shows that the camera was left alone.
        EXPECT_NEAR(t.forward().y, -0.2f / std::hypot(0.2f, 4.0f), 1e-5f);
    }
    for (int i = 0; i < 60; ++i) frame_in(AppState::InWorld);
    // One second of walking takes z from 4 to 1. A single missed frame would leave it 0.05 m
    // short, far outside the tolerance.
    EXPECT_NEAR(player().position[2], 1.0f, 1e-3f);
    const auto t = camera();
    EXPECT_EQ(t.translation, (engine::Vec3{player().eye[0], player().eye[1], player().eye[2]}));
    // With yaw and pitch at zero the view is level along -Z, so the scene's downward tilt has been
    // replaced by the player's.
    EXPECT_NEAR(t.forward().z, -1.0f, 1e-6f);
}

TEST_F(UpdatePlayer, ProjectedObjectsBlockAndTheRingMenuHoldsStill) {
    auto& objects = app.world().resource_mut<net::NetState>().projected_world.objects;
    objects.emplace("b", *space_protocol::projection::project_entity(
                             {"b", 1, {{"entity.kind", "box"}, {"space.position", {0.0, 0.0, 2.0}}}}));
    app.world().resource_mut<engine::ButtonInput<KeyCode>>().press(KeyCode::W);
    for (int i = 0; i < 60; ++i) frame_in(AppState::InWorld);
    EXPECT_NEAR(player().position[2], 2.8f, 0.02f);  // the body's 0.3 m before the box's face at 2.5

    app.world().resource_mut<world::RingMenu>().target = "b";
    // The box already blocks W, so a still player would prove little. A would slide along the face
    // if the menu did not stop it.
    app.world().resource_mut<engine::ButtonInput<KeyCode>>().press(KeyCode::A);
    const auto before = player().position;
    for (int i = 0; i < 10; ++i) frame_in(AppState::InWorld);
    EXPECT_EQ(player().position, before);
}

TEST_F(UpdatePlayer, MotionWhileTheCursorIsFreeIsDroppedNotSaved) {
    frame_in(AppState::InWorld);
    app.world().send_event(engine::MouseMotion{100.0f, 0.0f});
    frame_in(AppState::InWorld);
    EXPECT_EQ(player().yaw, 0.0f);
    // The cursor is locked only after the motion was sent and a frame has run, so turning now
    // would mean that the earlier event had been kept.
    app.world().resource_mut<engine::Window>().cursor_grab = engine::CursorGrabMode::Locked;
    frame_in(AppState::InWorld);  // the event is still readable in this frame, but was consumed
    EXPECT_EQ(player().yaw, 0.0f);
    app.world().send_event(engine::MouseMotion{100.0f, 0.0f});
    frame_in(AppState::InWorld);
    EXPECT_FLOAT_EQ(player().yaw, -0.22f);
    // Confined counts as grabbed too.
    app.world().resource_mut<engine::Window>().cursor_grab = engine::CursorGrabMode::Confined;
    // Equal motion the other way must undo the turn of -0.22 and bring the yaw back to zero.
    app.world().send_event(engine::MouseMotion{-100.0f, 0.0f});
    frame_in(AppState::InWorld);
    EXPECT_FLOAT_EQ(player().yaw, 0.0f);
}

TEST(UpdatePlayerWithoutWindow, NothingMoves) {
    engine::App app;
    world_app(app, false);
    app.world().resource_mut<engine::NextState<AppState>>().set(AppState::InWorld);
    app.world().resource_mut<engine::ButtonInput<KeyCode>>().press(KeyCode::W);
    // Without a window resource the updates must still run through, leaving the player at the
    // starting position although W is held in the world state.
    for (int i = 0; i < 10; ++i) app.update();
    EXPECT_EQ(app.world().resource<LocalPlayer>().position, (std::array{0.0f, 0.0f, 4.0f}));
}
