/*
 * Draws the UI context's ImGui output through a view of its own. The constructor builds the helper
 * on that view and uploads a first font atlas. Each sync then compares atlas generations, uploads
 * again on a difference, stamps the atlas onto the draw commands and passes them to the helper.
 * The ImGui calls work on a global current context, so it is selected before they run.
 */
#include "render/filament_ui.hpp"

#include <filament/Viewport.h>
#include <imgui.h>
#include <utils/Path.h>

#include <cstdlib>
#include <cstring>

#include "engine/ui.hpp"

namespace engine {

namespace fl = filament;

UiLayer::UiLayer(fl::Engine& engine, UiContext& ui, std::uint32_t width, std::uint32_t height)
    : engine_(engine), ui_(ui), view_(engine, engine.createView()) {
    view_->setPostProcessingEnabled(false);
    // Pixels the UI leaves untouched keep the scene drawn by the earlier views.
    view_->setBlendMode(fl::View::BlendMode::TRANSLUCENT);
    view_->setShadowingEnabled(false);
    ImGui::SetCurrentContext(ui_.context());
    helper_ = std::make_unique<filagui::ImGuiHelper>(&engine_, view_.get(), utils::Path(), ui_.context());
    // Follows the helper's construction, since from then on the helper owns the context and
    // destroys it.
    ui_.hand_over_context();
    // The helper uploads the atlas into a texture of its own (unused here) straight from the
    // atlas's pixels, which a rebuild would free: let that upload finish now.
    engine_.flushAndWait();
    atlas_ = upload_atlas();
    helper_->setDisplaySize(int(width), int(height));
    view_->setViewport({0, 0, width, height});
}

// Helper and viewport change together, so ImGui coordinates keep matching window pixels.
// FilamentRenderer::resize filters out zero sizes first.
void UiLayer::resize(std::uint32_t width, std::uint32_t height) {
    helper_->setDisplaySize(int(width), int(height));
    view_->setViewport({0, 0, width, height});
}

Owned<fl::Texture> UiLayer::upload_atlas() {
    ImGui::SetCurrentContext(ui_.context());
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // Four bytes per RGBA pixel, widened before multiplying: a 512 by 256 atlas takes 524,288
    // bytes.
    const std::size_t size = std::size_t(width) * std::size_t(height) * 4;
    void* copy = std::malloc(size);
    std::memcpy(copy, pixels, size);
    Owned<fl::Texture> texture(engine_, fl::Texture::Builder()
                                            .width(std::uint32_t(width))
                                            .height(std::uint32_t(height))
                                            .levels(1)
                                            .format(fl::Texture::InternalFormat::RGBA8)
                                            .sampler(fl::Texture::Sampler::SAMPLER_2D)
                                            .build(engine_));
    // The upload is only queued here, so the copy belongs to the descriptor, whose callback frees
    // it once Filament is done with it.
    texture->setImage(engine_, 0,
                      fl::Texture::PixelBufferDescriptor(copy, size, fl::Texture::Format::RGBA, fl::Texture::Type::UBYTE,
                                                         [](void* buffer, std::size_t, void*) { std::free(buffer); }));
    // Records which build was uploaded; sync uploads again only when the context's number differs.
    atlas_generation_ = ui_.atlas_generation();
    return texture;
}

void UiLayer::sync() {
    ImGui::SetCurrentContext(ui_.context());
    if (ui_.atlas_generation() != atlas_generation_) {
        // Moved aside, not overwritten: assigning the new atlas directly would destroy a texture
        // the helper's material instances may still use.
        retired_ = std::move(atlas_);
        atlas_ = upload_atlas();
    }
    ImDrawData* draw = ImGui::GetDrawData();
    // Without finished draw data the helper keeps its previous renderables, and a retired atlas
    // stays alive until a later call gets past this point.
    if (!draw || !draw->Valid) return;
    // ImGui's own commands name no texture (the atlas's id stays empty): they draw with this frame's atlas.
    for (int i = 0; i < draw->CmdListsCount; ++i)
        for (ImDrawCmd& cmd : draw->CmdLists[i]->CmdBuffer)
            if (!cmd.TextureId) cmd.TextureId = atlas_.get();
    helper_->processImGuiCommands(draw, ImGui::GetIO());
    retired_.reset();
}

}  // namespace engine
