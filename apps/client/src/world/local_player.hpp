#pragma once
// The user's own body, view and interaction state: one resource, moved by the player system and
// kept by the interaction systems.

#include <client_core/carry.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace world {

// The object the user is carrying and how it sits relative to the player.
struct Carry {
    std::string entity_id;
    client_core::carry::CarryOffset offset{};
    float grab_pitch = 0.0f;       // view pitch at the claim
    float grab_eye_height = 0.0f;  // eye height at the claim
    float scale = 1.0f;
    bool rotate_mode = false;
};

struct LocalPlayer {
    std::optional<std::string> hovered;
    std::optional<std::string> held;
    std::optional<Carry> carry_state;
    std::optional<std::string> pending_claim;
    std::array<float, 3> position{0.0f, 0.0f, 4.0f};  // feet, metres
    float yaw = 0.0f;    // 0 looks along -Z, counter-clockwise from above
    float pitch = 0.0f;  // positive looks up
    float lean = 0.0f;   // -1 left .. 1 right, smoothed
    float crouch = 0.0f; // 0 standing .. 1 crouched, smoothed
    float jump_height = 0.0f;
    float vertical_speed = 0.0f;
    std::uint8_t air_jumps = 1;
    bool grounded = true;
    bool jump_requested = false;
    std::array<float, 3> eye{0.0f, 1.6f, 4.0f};
};

// The open ring menu's object; empty while the menu is closed.
struct RingMenu {
    std::optional<std::string> target;
};

}  // namespace world
