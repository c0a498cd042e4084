#pragma once

// Dear ImGui over the scene: filagui's helper turns the UI context's draw data into renderables
// of its own view, drawn last with post-processing off and blended over the window. The helper
// takes over the ImGui context (and destroys it).
//
// The font atlas is a texture of this layer's own, not the helper's: the helper gives each of its
// material instances the atlas it had when the instance was made, and only a command that names a
// texture sets it again. So every command is made to name the current atlas, and an atlas rebuilt
// at run time reaches every text already on screen, in the same frame as the draw data that was
// laid out on it.

#include <filagui/ImGuiHelper.h>
#include <filament/Texture.h>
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
    // Hands the last ImGui frame's draw data to the helper, with the atlas it was laid out on
    // (uploaded again when it was rebuilt). Once per drawn frame: every call rebuilds the helper's
    // renderables.
    void sync();
    filament::View* view() const { return view_.get(); }

private:
    // A copy of the atlas's pixels, which the next rebuild frees while the upload may be pending.
    Owned<filament::Texture> upload_atlas();

    filament::Engine& engine_;
    UiContext& ui_;
    Owned<filament::View> view_;
    std::unique_ptr<filagui::ImGuiHelper> helper_;  // goes before its view
    Owned<filament::Texture> atlas_;
    // The atlas replaced at the last rebuild, kept until the helper has been handed draw data
    // that no longer samples it.
    Owned<filament::Texture> retired_;
    std::uint64_t atlas_generation_ = 0;
};

}  // namespace engine
