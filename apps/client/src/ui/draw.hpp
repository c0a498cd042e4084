#pragma once
// Draws the interface nodes with Dear ImGui: fixed layout, colours and texts here, the changing
// parts (visibility, field contents, status and panel texts, button states) from the nodes.

namespace engine {
class World;
}

namespace ui {

// Update system. Keeps whether the name field has had its initial keyboard focus.
struct DrawUi {
    bool name_focused = false;
    void operator()(engine::World& world);
};

// Every text that the interface shows unchanged, for the font atlas.
const char* fixed_texts();

}  // namespace ui
