/*
 * Translates SDL events into input resources and events in the world. init_input has to come
 * first, since the other functions fetch the resources it creates. After that, begin_input_frame
 * clears the per-frame state and apply_sdl_event is then called for each event of the frame. A key
 * press is recorded twice, by its physical position through the scancode and by its meaning in the
 * current layout through the keycode.
 */
#include "platform/sdl_input.hpp"

#include "engine/core/world.hpp"
#include "engine/window.hpp"
#include "render/text_raster.hpp"

namespace engine::detail {

// Maps by position on the keyboard, whatever the layout. The range checks use offsets, so KeyCode
// must keep A to Z, Digit1 to Digit9 and F1 to F12 contiguous and in order: SDL_SCANCODE_C is two
// past A and gives KeyCode::C.
KeyCode key_code_from_scancode(SDL_Scancode s) {
    if (s >= SDL_SCANCODE_A && s <= SDL_SCANCODE_Z) return KeyCode(int(KeyCode::A) + (s - SDL_SCANCODE_A));
    // SDL orders the digit row 1..9, 0.
    if (s >= SDL_SCANCODE_1 && s <= SDL_SCANCODE_9) return KeyCode(int(KeyCode::Digit1) + (s - SDL_SCANCODE_1));
    if (s >= SDL_SCANCODE_F1 && s <= SDL_SCANCODE_F12) return KeyCode(int(KeyCode::F1) + (s - SDL_SCANCODE_F1));
    switch (s) {
        case SDL_SCANCODE_0: return KeyCode::Digit0;
        case SDL_SCANCODE_ESCAPE: return KeyCode::Escape;
        // Both Enter keys share one code, so systems can't tell them apart.
        case SDL_SCANCODE_RETURN: case SDL_SCANCODE_KP_ENTER: return KeyCode::Enter;
        case SDL_SCANCODE_TAB: return KeyCode::Tab;
        case SDL_SCANCODE_SPACE: return KeyCode::Space;
        case SDL_SCANCODE_BACKSPACE: return KeyCode::Backspace;
        case SDL_SCANCODE_DELETE: return KeyCode::Delete;
        case SDL_SCANCODE_INSERT: return KeyCode::Insert;
        case SDL_SCANCODE_HOME: return KeyCode::Home;
        case SDL_SCANCODE_END: return KeyCode::End;
        case SDL_SCANCODE_PAGEUP: return KeyCode::PageUp;
        case SDL_SCANCODE_PAGEDOWN: return KeyCode::PageDown;
        case SDL_SCANCODE_UP: return KeyCode::ArrowUp;
        case SDL_SCANCODE_DOWN: return KeyCode::ArrowDown;
        case SDL_SCANCODE_LEFT: return KeyCode::ArrowLeft;
        case SDL_SCANCODE_RIGHT: return KeyCode::ArrowRight;
        case SDL_SCANCODE_LSHIFT: return KeyCode::ShiftLeft;
        case SDL_SCANCODE_RSHIFT: return KeyCode::ShiftRight;
        case SDL_SCANCODE_LCTRL: return KeyCode::ControlLeft;
        case SDL_SCANCODE_RCTRL: return KeyCode::ControlRight;
        case SDL_SCANCODE_LALT: return KeyCode::AltLeft;
        case SDL_SCANCODE_RALT: return KeyCode::AltRight;
        case SDL_SCANCODE_LGUI: return KeyCode::SuperLeft;
        case SDL_SCANCODE_RGUI: return KeyCode::SuperRight;
        case SDL_SCANCODE_MINUS: return KeyCode::Minus;
        case SDL_SCANCODE_EQUALS: return KeyCode::Equal;
        case SDL_SCANCODE_LEFTBRACKET: return KeyCode::BracketLeft;
        case SDL_SCANCODE_RIGHTBRACKET: return KeyCode::BracketRight;
        case SDL_SCANCODE_BACKSLASH: return KeyCode::Backslash;
        case SDL_SCANCODE_SEMICOLON: return KeyCode::Semicolon;
        case SDL_SCANCODE_APOSTROPHE: return KeyCode::Quote;
        case SDL_SCANCODE_GRAVE: return KeyCode::Backquote;
        case SDL_SCANCODE_COMMA: return KeyCode::Comma;
        case SDL_SCANCODE_PERIOD: return KeyCode::Period;
        case SDL_SCANCODE_SLASH: return KeyCode::Slash;
        // Keys without a mapping, such as F13, all share Unknown.
        default: return KeyCode::Unknown;
    }
}

namespace {

// SDL_BUTTON_LEFT has no case of its own and is handled by the default.
MouseButton mouse_button(Uint8 b) {
    switch (b) {
        case SDL_BUTTON_RIGHT: return MouseButton::Right;
        case SDL_BUTTON_MIDDLE: return MouseButton::Middle;
        case SDL_BUTTON_X1: return MouseButton::Back;
        case SDL_BUTTON_X2: return MouseButton::Forward;
        default: return MouseButton::Left;
    }
}

}  // namespace

LogicalKey logical_key_from_keycode(SDL_Keycode k) {
    using N = LogicalKey::Named;
    // Named keys are matched before the text branch because Escape, Return, Tab, Space, Backspace
    // and Delete have Unicode values too and would otherwise come out as characters. Left and
    // right modifiers merge here, while key_code_from_scancode keeps them apart.
    switch (k) {
        case SDLK_ESCAPE: return {N::Escape, {}};
        case SDLK_RETURN: case SDLK_KP_ENTER: return {N::Enter, {}};
        case SDLK_TAB: return {N::Tab, {}};
        case SDLK_SPACE: return {N::Space, {}};
        case SDLK_BACKSPACE: return {N::Backspace, {}};
        case SDLK_DELETE: return {N::Delete, {}};
        case SDLK_UP: return {N::ArrowUp, {}};
        case SDLK_DOWN: return {N::ArrowDown, {}};
        case SDLK_LEFT: return {N::ArrowLeft, {}};
        case SDLK_RIGHT: return {N::ArrowRight, {}};
        case SDLK_LSHIFT: case SDLK_RSHIFT: return {N::Shift, {}};
        case SDLK_LCTRL: case SDLK_RCTRL: return {N::Control, {}};
        case SDLK_LALT: case SDLK_RALT: return {N::Alt, {}};
        case SDLK_LGUI: case SDLK_RGUI: return {N::Super, {}};
        default: break;
    }
    // The key's number is not kept: F1 and F12 both give Function. Systems that need to know which
    // one must use the KeyCode.
    if (k >= SDLK_F1 && k <= SDLK_F12) return {N::Function, {}};
    // Printable keys carry their Unicode value; scancode-derived ones have bit 30 set.
    if (k > 0 && !(k & SDLK_SCANCODE_MASK) && k <= 0x10FFFF && !(k >= 0xD800 && k <= 0xDFFF)) {
        // Only valid code points get here: the check above excludes surrogates and values past
        // 0x10FFFF, which UTF-8 cannot encode. SDLK_a is 0x61 and becomes the character "a".
        std::string text;
        append_utf8(text, char32_t(k));
        return LogicalKey::character(std::move(text));
    }
    // Reached by keys such as Home, whose keycode carries the scancode bit and has no case above,
    // and by SDLK_UNKNOWN, which is 0.
    return {N::Other, {}};
}

void init_input(World& world) {
    world.init_resource<ButtonInput<KeyCode>>();
    world.init_resource<ButtonInput<MouseButton>>();
    world.init_resource<LogicalKeys>();
    world.init_resource<Window>();
}

// Call before applying a frame's events, not after, or the presses just recorded are lost before
// any system sees them. The logical key list is emptied nowhere else here, so without this call it
// would keep growing.
void begin_input_frame(World& world) {
    world.resource_mut<ButtonInput<KeyCode>>().clear_frame();
    world.resource_mut<ButtonInput<MouseButton>>().clear_frame();
    world.resource_mut<LogicalKeys>().pressed.clear();
}

// Returns false when the user asks to quit or close the window, and true for everything else,
// including events it ignores. The caller should stop its loop on false.
bool apply_sdl_event(World& world, const SDL_Event& ev) {
    switch (ev.type) {
        case SDL_QUIT: return false;
        case SDL_WINDOWEVENT:
            if (ev.window.event == SDL_WINDOWEVENT_CLOSE) return false;
            if (ev.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
                // Keys released while unfocused never reach us; do not leave them held forever.
                world.resource_mut<Window>().focused = false;
                world.resource_mut<ButtonInput<KeyCode>>().release_all();
                world.resource_mut<ButtonInput<MouseButton>>().release_all();
            } else if (ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
                world.resource_mut<Window>().focused = true;
            }
            return true;
        case SDL_KEYDOWN: {
            // The system's auto-repeat sends further key-down events while a key is held. Dropping
            // them means one entry in the logical key list per physical press.
            if (ev.key.repeat) return true;
            world.resource_mut<ButtonInput<KeyCode>>().press(key_code_from_scancode(ev.key.keysym.scancode));
            // SDL's keycode does not reflect Shift, so Shift+A on a US layout is listed as "a",
            // next to a separate Shift entry.
            world.resource_mut<LogicalKeys>().pressed.push_back(logical_key_from_keycode(ev.key.keysym.sym));
            return true;
        }
        // Only the physical key is released; the logical list records presses and has no held
        // state to undo.
        case SDL_KEYUP:
            world.resource_mut<ButtonInput<KeyCode>>().release(key_code_from_scancode(ev.key.keysym.scancode));
            return true;
        case SDL_MOUSEBUTTONDOWN:
            world.resource_mut<ButtonInput<MouseButton>>().press(mouse_button(ev.button.button));
            return true;
        case SDL_MOUSEBUTTONUP:
            world.resource_mut<ButtonInput<MouseButton>>().release(mouse_button(ev.button.button));
            return true;
        case SDL_MOUSEMOTION:
            // Sends the relative movement, not the cursor position, and sends nothing when both
            // deltas are zero.
            if (ev.motion.xrel || ev.motion.yrel) world.send_event(MouseMotion{float(ev.motion.xrel), float(ev.motion.yrel)});
            return true;
        case SDL_MOUSEWHEEL: {
            // The precise values keep the fractions that smooth wheels and touchpads report, which
            // the integer fields would lose.
            float x = ev.wheel.preciseX, y = ev.wheel.preciseY;
            // SDL marks the wheel as flipped under natural scrolling. Negating both axes restores
            // the usual sign, so y = -1.5 becomes 1.5 and systems need not know the setting.
            if (ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) x = -x, y = -y;
            world.send_event(MouseWheel{MouseScrollUnit::Line, x, y});
            return true;
        }
        // The path makes its own copy of the characters, so the event stays valid after the caller
        // frees the string.
        case SDL_DROPFILE:
            // The caller frees ev.drop.file (SDL allocates it).
            if (ev.drop.file)
                world.send_event(FileDragAndDrop{FileDragAndDrop::Kind::DroppedFile, std::filesystem::path(ev.drop.file)});
            return true;
        default: return true;
    }
}

}  // namespace engine::detail
