#pragma once

// What the renderer gets each frame: a plain list built from the World by `extract_frame`, so the
// mirroring logic (hierarchy, visibility, layers, camera order) is tested without a window and the
// renderer behind `RenderBackend` can be swapped for a fake.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/entity.hpp"
#include "engine/render/components.hpp"

namespace engine {

class World;

struct DrawItem {
    Entity entity;
    Mat4 world;
    Handle<Mesh> mesh;
    Handle<StandardMaterial> material;
    std::uint8_t layers = 1;
};

struct LabelItem {
    Entity entity;
    Mat4 world;
    const TextLabel* label = nullptr;  // valid for this frame's render only
    std::uint8_t layers = 1;
};

struct CameraItem {
    Entity entity;
    Mat4 world;
    Camera camera;
};

struct LightItem {
    Entity entity;
    Vec3 direction;
    DirectionalLight light;
};

struct VrmModel;
struct VrmReport;

// A VRM model to draw at `world` (the entity's transform), on `layers`.
struct VrmItem {
    Entity entity;
    Mat4 world;
    std::uint32_t model = 0;  // the asset's handle id
    std::shared_ptr<const VrmModel> data;
    std::uint8_t layers = 1;
};

struct FrameScene {
    std::vector<DrawItem> draws;
    std::vector<LabelItem> labels;
    std::vector<CameraItem> cameras;  // active ones only, in drawing order
    std::vector<LightItem> lights;
    std::vector<VrmItem> vrms;
    VrmReport* vrm_report = nullptr;  // where the renderer tells which models are in and which failed
    AmbientLight ambient;
    const Lines* lines = nullptr;
    const Assets<Mesh>* meshes = nullptr;
    const Assets<StandardMaterial>* materials = nullptr;
    const Assets<Image>* images = nullptr;
    const std::vector<std::uint8_t>* label_font = nullptr;  // the default font's bytes, if any
    std::uint64_t label_font_version = 0;
};

// Reads the World (it must outlive the scene's use; nothing is marked changed). Entities whose mesh
// or material handle names no asset are left out; a camera whose target names no image is skipped.
FrameScene extract_frame(World& world);

// What the renderer's frames left for the World: the images whose pixels it made textures of
// (with the version uploaded), whose CPU copy may go now, and lines for the log.
struct RenderNotes {
    std::vector<std::pair<Handle<Image>, std::uint64_t>> uploaded_images;
    std::vector<std::string> warnings;
};

// The renderer as the loop sees it.
class RenderBackend {
public:
    virtual ~RenderBackend() = default;
    // Whether a render call now would take the scene and try to draw it; false while the last frame
    // is still in flight. Cheap and never blocking: the loop asks before it extracts the scene, so
    // that frames the renderer declines cost no extraction. A renderer that decides only inside
    // `render` keeps the default.
    virtual bool ready_for_frame() { return true; }
    // Draws one frame; false when the frame was skipped (frame pacing), which is not an error.
    virtual bool render(const FrameScene& scene) = 0;
    virtual void resize(std::uint32_t width, std::uint32_t height) = 0;
    // What it has to tell since the last call. A renderer that keeps nothing back keeps the default.
    virtual RenderNotes take_notes() { return {}; }
    // Asks for the next rendered frame's pixels (RGBA8, rows top-down). Returns a ticket.
    virtual std::uint64_t request_capture() = 0;
    // A finished capture, once: the ticket and the picture.
    virtual std::optional<std::pair<std::uint64_t, Image>> take_capture() = 0;
};

}  // namespace engine
