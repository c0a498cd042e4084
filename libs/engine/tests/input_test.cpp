/*
 * Feeds hand-made SDL events to the engine's input layer and checks what a world holds afterwards.
 * The first test drives ButtonInput directly, without SDL. The others start from a world prepared
 * by init_input, pass events through apply_sdl_event, and read back button state, logical keys,
 * window focus or queued events. begin_input_frame marks the frame boundary: it drops press edges
 * but leaves held buttons held, so its place between events decides what a check sees.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/world.hpp"
#include "engine/input.hpp"
#include "engine/window.hpp"
#include "platform/sdl_input.hpp"

namespace {

using namespace engine;

TEST(ButtonInput, HeldPressedReleasedPerFrame) {
    ButtonInput<KeyCode> keys;
    keys.press(KeyCode::W);
    keys.press(KeyCode::W);  // a second press while held is not a new press
    EXPECT_TRUE(keys.held(KeyCode::W));
    EXPECT_TRUE(keys.just_pressed(KeyCode::W));
    EXPECT_EQ(keys.get_just_pressed().size(), 1u);
    // Ends the frame: the press edge goes, but W stays held until something releases it.
    keys.clear_frame();
    EXPECT_TRUE(keys.held(KeyCode::W));
    EXPECT_FALSE(keys.just_pressed(KeyCode::W));
    // Press and release within one frame: both seen, not held afterwards.
    keys.press(KeyCode::B);
    keys.release(KeyCode::B);
    EXPECT_TRUE(keys.just_pressed(KeyCode::B));
    EXPECT_TRUE(keys.just_released(KeyCode::B));
    EXPECT_FALSE(keys.held(KeyCode::B));
    keys.release(KeyCode::Q);  // never pressed
    EXPECT_FALSE(keys.just_released(KeyCode::Q));
    // W is still held from the first frame, so this gives it a release edge; B and Q are already
    // up.
    keys.release_all();
    EXPECT_FALSE(keys.any_held());
    EXPECT_TRUE(keys.just_released(KeyCode::W));
}

// Builds a key event with the unset fields zeroed. A repeat of 0 marks a real press, anything else
// SDL's auto-repeat of a key that is already down.
SDL_Event key_event(Uint32 type, SDL_Scancode scancode, SDL_Keycode sym, Uint8 repeat = 0) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.scancode = scancode;
    e.key.keysym.sym = sym;
    e.key.repeat = repeat;
    return e;
}

class SdlInput : public ::testing::Test {
protected:
    // Runs after world is constructed, although world is declared below. The tests add no input
    // resources themselves, so their lookups rely on this call.
    SdlInput() { detail::init_input(world); }
    World world;
    const ButtonInput<KeyCode>& keys() { return world.resource<ButtonInput<KeyCode>>(); }
};

TEST_F(SdlInput, KeysMapToPhysicalAndLogical) {
    struct Row {
        SDL_Scancode scancode;
        SDL_Keycode sym;
        KeyCode code;
        LogicalKey logical;
    };
    // SDL gives a printable key as its Unicode code point, while LogicalKey holds UTF-8: 0xF6
    // becomes the bytes C3 B6. The keypad row shows that a key without a KeyCode of its own is
    // still tracked, as Unknown.
    const Row rows[] = {
        {SDL_SCANCODE_A, SDLK_a, KeyCode::A, LogicalKey::character("a")},
        // A French layout: the key at Q's place types "a".
        {SDL_SCANCODE_Q, SDLK_a, KeyCode::Q, LogicalKey::character("a")},
        {SDL_SCANCODE_0, SDLK_0, KeyCode::Digit0, LogicalKey::character("0")},
        {SDL_SCANCODE_9, SDLK_9, KeyCode::Digit9, LogicalKey::character("9")},
        {SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, KeyCode::Escape, {LogicalKey::Named::Escape, {}}},
        {SDL_SCANCODE_TAB, SDLK_TAB, KeyCode::Tab, {LogicalKey::Named::Tab, {}}},
        {SDL_SCANCODE_F12, SDLK_F12, KeyCode::F12, {LogicalKey::Named::Function, {}}},
        {SDL_SCANCODE_RSHIFT, SDLK_RSHIFT, KeyCode::ShiftRight, {LogicalKey::Named::Shift, {}}},
        {SDL_SCANCODE_SEMICOLON, 0xF6, KeyCode::Semicolon, LogicalKey::character("\xC3\xB6")},  // ö
        {SDL_SCANCODE_KP_5, SDLK_KP_5, KeyCode::Unknown, {LogicalKey::Named::Other, {}}},
    };
    for (const Row& r : rows) {
        // Clears the previous row's entry from LogicalKeys, so that the list holds exactly one key
        // below.
        detail::begin_input_frame(world);
        ASSERT_TRUE(detail::apply_sdl_event(world, key_event(SDL_KEYDOWN, r.scancode, r.sym)));
        EXPECT_TRUE(keys().just_pressed(r.code)) << SDL_GetScancodeName(r.scancode);
        ASSERT_EQ(world.resource<LogicalKeys>().pressed.size(), 1u);
        EXPECT_EQ(world.resource<LogicalKeys>().pressed[0], r.logical) << SDL_GetScancodeName(r.scancode);
        detail::apply_sdl_event(world, key_event(SDL_KEYUP, r.scancode, r.sym));
        EXPECT_FALSE(keys().held(r.code));
    }
}

TEST_F(SdlInput, RepeatsAreNotPresses) {
    detail::apply_sdl_event(world, key_event(SDL_KEYDOWN, SDL_SCANCODE_M, SDLK_m));
    // Drops the edge of the real press, which would otherwise satisfy just_pressed whatever the
    // repeat did.
    detail::begin_input_frame(world);
    detail::apply_sdl_event(world, key_event(SDL_KEYDOWN, SDL_SCANCODE_M, SDLK_m, 1));
    EXPECT_TRUE(keys().held(KeyCode::M));
    EXPECT_FALSE(keys().just_pressed(KeyCode::M));
    EXPECT_TRUE(world.resource<LogicalKeys>().pressed.empty());
}

TEST_F(SdlInput, FocusLossReleasesEverythingHeld) {
    detail::apply_sdl_event(world, key_event(SDL_KEYDOWN, SDL_SCANCODE_W, SDLK_w));
    SDL_Event down{};
    down.type = SDL_MOUSEBUTTONDOWN;
    down.button.button = SDL_BUTTON_RIGHT;
    detail::apply_sdl_event(world, down);
    SDL_Event lost{};
    lost.type = SDL_WINDOWEVENT;
    lost.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    // No key-up or button-up event is sent, so the releases checked below can come only from the
    // focus loss.
    detail::apply_sdl_event(world, lost);
    EXPECT_FALSE(keys().held(KeyCode::W));
    EXPECT_TRUE(keys().just_released(KeyCode::W));
    EXPECT_FALSE(world.resource<ButtonInput<MouseButton>>().held(MouseButton::Right));
    EXPECT_FALSE(world.resource<Window>().focused);
}

TEST_F(SdlInput, MotionWheelAndDropsBecomeEvents) {
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.xrel = 5;
    motion.motion.yrel = -3;
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    // The integer y stays 0, so the expected -1.5 shows that the precise value is read and then
    // negated for the flipped direction.
    wheel.wheel.preciseY = 1.5f;
    wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    char path[] = "/tmp/picture one.png";
    SDL_Event drop{};
    drop.type = SDL_DROPFILE;
    // The event points into a local array, so apply_sdl_event must not free the string.
    drop.drop.file = path;
    for (const SDL_Event& e : {motion, wheel, drop}) ASSERT_TRUE(detail::apply_sdl_event(world, e));

    auto motions = world.read_events<MouseMotion>();
    ASSERT_EQ(motions.size(), 1u);
    EXPECT_EQ(motions.begin()->dx, 5);
    EXPECT_EQ(motions.begin()->dy, -3);
    auto wheels = world.read_events<MouseWheel>();
    ASSERT_EQ(wheels.size(), 1u);
    EXPECT_EQ(wheels.begin()->y, -1.5f);  // flipped back to the usual sense
    auto drops = world.read_events<FileDragAndDrop>();
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops.begin()->kind, FileDragAndDrop::Kind::DroppedFile);
    EXPECT_EQ(drops.begin()->path, "/tmp/picture one.png");
}

TEST_F(SdlInput, CloseAndQuitEndTheLoop) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    // A false result tells the caller to end its loop; the ordinary events above return true.
    EXPECT_FALSE(detail::apply_sdl_event(world, quit));
    EXPECT_FALSE(detail::apply_sdl_event(world, close));
}

}  // namespace
