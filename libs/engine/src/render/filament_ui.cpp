/*
 * Draws the ImGui output through a Filament view of its own. The constructor ties the helper to
 * that view and to the UI's context, `resize` keeps display size and viewport equal, and `sync`
 * passes on the latest draw data. ImGui works on a global current context, so it is set before the
 * calls that rely on it.
 */
#include "render/filament_ui.hpp"

#include <filament/Viewport.h>
#include <imgui.h>
#include <utils/Path.h>

#include "engine/ui.hpp"

namespace engine {

namespace fl = filament;

UiLayer::UiLayer(fl::Engine& engine, UiContext& ui, std::uint32_t width, std::uint32_t height)
    : engine_(engine), ui_(ui), view_(engine, engine.createView()) {
    view_->setPostProcessingEnabled(false);
    view_->setBlendMode(fl::View::BlendMode::TRANSLUCENT);
    view_->setShadowingEnabled(false);
    ImGui::SetCurrentContext(ui_.context());
    helper_ = std::make_unique<filagui::ImGuiHelper>(&engine_, view_.get(), utils::Path(), ui_.context());
    ui_.hand_over_context();
    // Remembered so that `sync` uploads the atlas again only after a later rebuild.
    atlas_generation_ = ui_.atlas_generation();
    helper_->setDisplaySize(int(width), int(height));
    view_->setViewport({0, 0, width, height});
}

void UiLayer::resize(std::uint32_t width, std::uint32_t height) {
    helper_->setDisplaySize(int(width), int(height));
    view_->setViewport({0, 0, width, height});
}

void UiLayer::sync() {
    if (ui_.atlas_generation() != atlas_generation_) {
        ImGui::SetCurrentContext(ui_.context());
        helper_->createAtlasTexture(&engine_);
        atlas_generation_ = ui_.atlas_generation();
    }
    ImGui::SetCurrentContext(ui_.context());
    // ImGui has no draw data before its first rendered frame, and then the helper is not called.
    if (ImDrawData* draw = ImGui::GetDrawData(); draw && draw->Valid) helper_->processImGuiCommands(draw, ImGui::GetIO());
}

}  // namespace engine
