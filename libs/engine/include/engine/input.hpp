#pragma once

// Keyboard and mouse state, filled by the window layer before each frame's Update (or by tests).
//
// Resources: `ButtonInput<KeyCode>` (physical keys), `ButtonInput<MouseButton>`, `LogicalKeys` (what
// the keys pressed this frame mean under the user's layout). Events (World::read_events; each reader
// sees each one once): `MouseMotion`, `MouseWheel`, `FileDragAndDrop`.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace engine {

// Physical keys by their position on a US layout.
enum class KeyCode : std::uint16_t {
    Unknown,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    Escape, Enter, Tab, Space, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
    ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
    ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, SuperLeft, SuperRight,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Minus, Equal, BracketLeft, BracketRight, Backslash, Semicolon, Quote, Backquote, Comma, Period, Slash,
};

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };

// Held, pressed this frame, released this frame. A press and a release in the same frame show as
// both pressed and released, and the button is not held afterwards.
template <class T>
class ButtonInput {
public:
    void press(T button) {
        if (!contains(held_, button)) {
            held_.push_back(button);
            add(pressed_, button);
        }
    }
    void release(T button) {
        if (erase(held_, button)) add(released_, button);
    }
    // Called by the window layer at the start of a frame's input.
    void clear_frame() {
        pressed_.clear();
        released_.clear();
    }
    void release_all() {
        for (T b : held_) add(released_, b);
        held_.clear();
    }

    bool held(T button) const { return contains(held_, button); }
    bool just_pressed(T button) const { return contains(pressed_, button); }
    bool just_released(T button) const { return contains(released_, button); }
    bool any_held() const { return !held_.empty(); }
    const std::vector<T>& get_just_pressed() const { return pressed_; }
    const std::vector<T>& get_just_released() const { return released_; }

private:
    static bool contains(const std::vector<T>& v, T b) { return std::find(v.begin(), v.end(), b) != v.end(); }
    static void add(std::vector<T>& v, T b) {
        if (!contains(v, b)) v.push_back(b);
    }
    static bool erase(std::vector<T>& v, T b) {
        auto it = std::find(v.begin(), v.end(), b);
        if (it == v.end()) return false;
        v.erase(it);
        return true;
    }

    std::vector<T> held_;
    std::vector<T> pressed_;
    std::vector<T> released_;
};

// A key as the layout names it: a named key, or the text a character key types ("m", "M", "ü").
struct LogicalKey {
    enum class Named : std::uint8_t {
        Character, Escape, Enter, Tab, Space, Backspace, Delete, ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
        Shift, Control, Alt, Super, Function, Other,
    };
    Named named = Named::Other;
    std::string text;  // for Character

    static LogicalKey character(std::string text) { return {Named::Character, std::move(text)}; }
    friend bool operator==(const LogicalKey&, const LogicalKey&) = default;
};

// The logical keys pressed this frame, in order (key repeats excluded).
struct LogicalKeys {
    std::vector<LogicalKey> pressed;

    bool contains(const LogicalKey& key) const { return std::find(pressed.begin(), pressed.end(), key) != pressed.end(); }
};

// Relative motion of the mouse in window pixels (also while the cursor is locked).
struct MouseMotion {
    float dx = 0;
    float dy = 0;
};

enum class MouseScrollUnit : std::uint8_t { Line, Pixel };

// Positive y scrolls away from the user.
struct MouseWheel {
    MouseScrollUnit unit = MouseScrollUnit::Line;
    float x = 0;
    float y = 0;
};

struct FileDragAndDrop {
    enum class Kind : std::uint8_t { DroppedFile, HoveredFile, HoveredFileCanceled };
    Kind kind = Kind::DroppedFile;
    std::filesystem::path path;  // empty for HoveredFileCanceled
};

}  // namespace engine
