#pragma once

// Dear ImGui over the scene: filagui's helper turns the UI context's draw data into renderables
// of its own view, drawn last with post-processing off and blended over the window. The helper
// takes over the ImGui context (and destroys it).

#include <filagui/ImGuiHelper.h>
#include <filament/View.h>

#include <cstdint>
#include <memory>

#include "render/filament_handle.hpp"

namespace engine {

class UiContext;

class UiLayer {
public:
    UiLayer(filament::Engine& engine, UiContext& ui, std::uint32_t width, std::uint32_t height);

    void resize(std::uint32_t width, std::uint32_t height);
    // Hands the last ImGui frame's draw data to the helper, uploading the font atlas again when it
    // was rebuilt. Once per drawn frame: every call rebuilds the helper's renderables.
    void sync();
    filament::View* view() const { return view_.get(); }

private:
    filament::Engine& engine_;
    UiContext& ui_;
    Owned<filament::View> view_;
    std::unique_ptr<filagui::ImGuiHelper> helper_;  // goes before its view
    std::uint64_t atlas_generation_ = 0;
};

}  // namespace engine
