#include "engine/render/renderer.hpp"

#include <backend/PixelBufferDescriptor.h>
#include <filagui/ImGuiHelper.h>
#include <filament/Camera.h>
#include <filament/Engine.h>
#include <filament/Fence.h>
#include <filament/IndexBuffer.h>
#include <filament/IndirectLight.h>
#include <filament/LightManager.h>
#include <filament/Material.h>
#include <filament/MaterialInstance.h>
#include <filament/RenderTarget.h>
#include <filament/RenderableManager.h>
#include <filament/Renderer.h>
#include <filament/Scene.h>
#include <filament/SwapChain.h>
#include <filament/Texture.h>
#include <filament/TextureSampler.h>
#include <filament/TransformManager.h>
#include <filament/VertexBuffer.h>
#include <filament/View.h>
#include <filament/Viewport.h>
#include <imgui.h>
#include <math/norm.h>
#include <utils/EntityManager.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "engine/ui.hpp"
#include "render/text_raster.hpp"
#include "render/vrm_scene.hpp"

extern "C" {
extern const unsigned char tevra_mat_lit_opaque[], tevra_mat_lit_opaque_end[];
extern const unsigned char tevra_mat_lit_blend[], tevra_mat_lit_blend_end[];
extern const unsigned char tevra_mat_unlit_opaque[], tevra_mat_unlit_opaque_end[];
extern const unsigned char tevra_mat_unlit_blend[], tevra_mat_unlit_blend_end[];
extern const unsigned char tevra_mat_lines[], tevra_mat_lines_end[];
}

namespace engine {

namespace fl = filament;
using namespace filament::math;

void apply_mesa_workaround() {
    if (!std::getenv("MESA_EXTENSION_OVERRIDE"))
        ::setenv("MESA_EXTENSION_OVERRIDE", "-GL_EXT_shader_framebuffer_fetch -GL_EXT_shader_framebuffer_fetch_non_coherent", 0);
}

namespace {

// The buffer descriptors take ownership of a malloc'd copy that the driver frees after upload.
template <class T>
fl::VertexBuffer::BufferDescriptor copy_to_gpu(const std::vector<T>& data) {
    std::size_t size = data.size() * sizeof(T);
    void* copy = std::malloc(size ? size : 1);
    if (size) std::memcpy(copy, data.data(), size);
    return {copy, size, [](void* buffer, std::size_t, void*) { std::free(buffer); }};
}

short4 tangent_frame(float3 n) {
    n = length(n) > 0 ? normalize(n) : float3{0, 1, 0};
    float3 t = std::abs(n.y) < 0.999f ? cross(float3{0, 1, 0}, n) : cross(float3{1, 0, 0}, n);
    t = normalize(t);
    float3 b = cross(n, t);
    quatf q = mat3f::packTangentFrame(mat3f{t, b, n});
    return packSnorm16(q.xyzw);
}

// Erases (after `destroy`) every entry of an entity-keyed map that `pred` picks.
template <class Map, class Pred, class Destroy>
void erase_where(Map& map, Pred pred, Destroy destroy) {
    for (auto it = map.begin(); it != map.end();)
        if (pred(it->second)) {
            destroy(it->second);
            it = map.erase(it);
        } else {
            ++it;
        }
}

constexpr auto unseen = [](const auto& entry) { return !entry.seen; };

// What every OpenGL 4.1 implementation supports (llvmpipe: 16384).
constexpr std::uint32_t max_texture_size = 8192;

// Filament checks its preconditions with panics: keep camera values inside them.
struct Projection {
    double fov_degrees, near, far;
};
Projection safe_projection(const Camera& cam) {
    double fov = std::isfinite(cam.fov_y) ? std::clamp(double(cam.fov_y), 1e-3, 3.1) : 0.785398;
    double near = std::isfinite(cam.near) && cam.near > 1e-4f ? double(cam.near) : 1e-4;
    double far = std::isfinite(cam.far) && double(cam.far) > near * 1.001 ? double(cam.far) : near * 1e6;
    return {fov * 180.0 / 3.14159265358979323846, near, far};
}

// Daylight exposure, EV100 9.7 (f/4, ISO 100), the usual default of physically based engines:
// a 12,000 lux sun then lights a mid-tone surface in the middle of the range, where Filament's
// own default (EV100 about 15) leaves it almost black.
constexpr float daylight_ev100 = 9.7f;
constexpr float daylight_aperture = 4.0f;
constexpr float daylight_iso = 100.0f;
const float daylight_shutter = daylight_aperture * daylight_aperture / std::exp2(daylight_ev100);

fl::LightManager::ShadowOptions shadow_options(const DirectionalLight& light) {
    fl::LightManager::ShadowOptions o;
    o.constantBias = std::isfinite(light.shadow_depth_bias) ? std::max(light.shadow_depth_bias, 0.0f) : 0.0f;
    o.normalBias = std::isfinite(light.shadow_normal_bias) ? std::max(light.shadow_normal_bias, 0.0f) : 0.0f;
    o.screenSpaceContactShadows = false;
    // One map over the whole view frustum leaves texels of a metre or more near the camera (blurred
    // shadows, acne on lit faces); four cascades keep them fine where the camera looks closely.
    o.shadowCascades = 4;
    return o;
}

struct GpuMesh {
    fl::VertexBuffer* vb = nullptr;
    fl::IndexBuffer* ib = nullptr;
    std::uint32_t count = 0;
    fl::Box box;
    std::uint64_t version = 0;
};

struct GpuMaterial {
    fl::MaterialInstance* mi = nullptr;
    fl::Material* kind = nullptr;
    std::uint64_t version = 0;
};

struct GpuImage {
    fl::Texture* texture = nullptr;
    fl::Texture* depth = nullptr;
    fl::RenderTarget* target = nullptr;
    std::uint64_t version = 0;
};

struct GpuRenderable {
    utils::Entity entity;
    std::uint32_t mesh = UINT32_MAX;
    std::uint64_t mesh_version = 0;
    fl::MaterialInstance* mi = nullptr;
    std::uint8_t layers = 0;
    bool seen = false;
};

struct GpuLabel {
    utils::Entity entity;
    fl::Texture* texture = nullptr;
    fl::MaterialInstance* mi = nullptr;
    GpuMesh quad;
    std::string text;
    float font_size = 0;
    std::uint64_t font_version = 0;
    std::uint8_t layers = 0;
    bool seen = false;
};

struct GpuCamera {
    utils::Entity entity;
    fl::Camera* camera = nullptr;
    fl::View* view = nullptr;
    bool seen = false;
};

struct GpuLight {
    utils::Entity entity;
    bool shadows = false;
    bool seen = false;
};

struct Capture {
    std::uint64_t ticket = 0;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    std::atomic<bool> done = false;  // set on the driver thread once `pixels` is written
};

class FilamentRenderer final : public RenderBackend {
public:
    ~FilamentRenderer() override { teardown(); }

    std::expected<void, std::string> init(const RendererSettings& settings) {
        width_ = settings.width;
        height_ = settings.height;
        ui_ = settings.ui;
        apply_mesa_workaround();
        engine_ = fl::Engine::create(fl::Engine::Backend::OPENGL);
        if (!engine_) return std::unexpected(std::string("the OpenGL backend did not start"));
        swap_ = settings.native_window ? engine_->createSwapChain(settings.native_window)
                                       : engine_->createSwapChain(width_, height_, 0);
        if (!swap_) return std::unexpected(std::string("no swap chain for the window"));
        renderer_ = engine_->createRenderer();
        scene_ = engine_->createScene();
        vrm_ = std::make_unique<VrmScene>(*engine_, *scene_);
        struct Package {
            fl::Material** slot;
            const unsigned char* begin;
            const unsigned char* end;
            const char* name;
        };
        for (auto [slot, begin, end, name] :
             {Package{&lit_opaque_, tevra_mat_lit_opaque, tevra_mat_lit_opaque_end, "lit_opaque"},
              Package{&lit_blend_, tevra_mat_lit_blend, tevra_mat_lit_blend_end, "lit_blend"},
              Package{&unlit_opaque_, tevra_mat_unlit_opaque, tevra_mat_unlit_opaque_end, "unlit_opaque"},
              Package{&unlit_blend_, tevra_mat_unlit_blend, tevra_mat_unlit_blend_end, "unlit_blend"},
              Package{&lines_material_, tevra_mat_lines, tevra_mat_lines_end, "lines"}}) {
            try {
                *slot = fl::Material::Builder().package(begin, std::size_t(end - begin)).build(*engine_);
            } catch (...) {
                *slot = nullptr;
            }
            if (!*slot) return std::unexpected("the material " + std::string(name) + " does not load on this GPU");
        }
        white_ = fl::Texture::Builder().width(1).height(1).levels(1).format(fl::Texture::InternalFormat::RGBA8)
                     .sampler(fl::Texture::Sampler::SAMPLER_2D).build(*engine_);
        static const std::uint8_t white[4] = {255, 255, 255, 255};
        white_->setImage(*engine_, 0, fl::Texture::PixelBufferDescriptor(white, 4, fl::Texture::Format::RGBA, fl::Texture::Type::UBYTE));
        if (ui_) {
            ui_view_ = engine_->createView();
            ui_view_->setPostProcessingEnabled(false);
            ui_view_->setBlendMode(fl::View::BlendMode::TRANSLUCENT);
            ui_view_->setShadowingEnabled(false);
            ImGui::SetCurrentContext(ui_->context());
            helper_ = std::make_unique<filagui::ImGuiHelper>(engine_, ui_view_, utils::Path(), ui_->context());
            ui_->hand_over_context();
            atlas_generation_ = ui_->atlas_generation();
            helper_->setDisplaySize(int(width_), int(height_));
            ui_view_->setViewport({0, 0, width_, height_});
        }
        return {};
    }

    void resize(std::uint32_t width, std::uint32_t height) override {
        if (width == 0 || height == 0) return;
        width_ = width;
        height_ = height;
        if (helper_) helper_->setDisplaySize(int(width), int(height));
        if (ui_view_) ui_view_->setViewport({0, 0, width, height});
    }

    std::uint64_t request_capture() override {
        captures_.push_back(std::make_unique<Capture>());
        captures_.back()->ticket = ++next_ticket_;
        pending_reads_.push_back(captures_.back().get());
        return next_ticket_;
    }

    std::optional<std::pair<std::uint64_t, Image>> take_capture() override {
        for (auto it = captures_.begin(); it != captures_.end(); ++it) {
            if (!(*it)->done.load(std::memory_order_acquire)) continue;
            Capture& c = **it;
            std::pair<std::uint64_t, Image> out{c.ticket, Image::from_rgba8(c.width, c.height, std::move(c.pixels), true)};
            captures_.erase(it);
            return out;
        }
        return std::nullopt;
    }

    bool render(const FrameScene& scene) override {
        // Filament objects are touched once per drawn frame, never in the loop iterations between:
        // destroyed buffers and primitives (the ImGui helper rebuilds its renderable on every call)
        // go back to the driver's fixed handle pools only when the driver thread runs the frame's
        // commands, and Filament 1.9 does not check for an empty pool (it crashes). So wait until
        // the driver has run the previous frame, which is also when beginFrame() accepts the next
        // one. The changes go in before beginFrame(), which commits material parameters.
        if (frame_done_) {
            if (frame_done_->wait(fl::Fence::Mode::FLUSH, 0) == fl::Fence::FenceStatus::TIMEOUT_EXPIRED) return false;
            engine_->destroy(frame_done_);
            frame_done_ = nullptr;
        }
        if (!synced_) {
            sync(scene);
            synced_ = true;
        }
        if (!renderer_->beginFrame(swap_)) return false;
        synced_ = false;
        for (auto& [id, view] : ordered_views_) {
            (void)id;
            renderer_->render(view);
        }
        if (ui_view_) renderer_->render(ui_view_);
        for (Capture* c : pending_reads_) {
            c->width = width_;
            c->height = height_;
            c->pixels.resize(std::size_t(width_) * height_ * 4);
            renderer_->readPixels(0, 0, width_, height_,
                                  fl::backend::PixelBufferDescriptor(
                                      c->pixels.data(), c->pixels.size(), fl::backend::PixelDataFormat::RGBA,
                                      fl::backend::PixelDataType::UBYTE,
                                      [](void*, std::size_t, void* user) {
                                          static_cast<Capture*>(user)->done.store(true, std::memory_order_release);
                                      },
                                      c));
        }
        pending_reads_.clear();
        renderer_->endFrame();
        frame_done_ = engine_->createFence();
        return true;
    }

private:
    void sync(const FrameScene& scene) {
        sync_assets(scene);
        sync_renderables(scene);
        vrm_->sync(scene);
        sync_labels(scene);
        sync_lines(scene);
        sync_lights(scene);
        sync_cameras(scene);
        if (helper_ && ui_) {
            if (ui_->atlas_generation() != atlas_generation_) {
                ImGui::SetCurrentContext(ui_->context());
                helper_->createAtlasTexture(engine_);
                atlas_generation_ = ui_->atlas_generation();
            }
            ImGui::SetCurrentContext(ui_->context());
            if (ImDrawData* draw = ImGui::GetDrawData(); draw && draw->Valid)
                helper_->processImGuiCommands(draw, ImGui::GetIO());
        }
    }

    fl::Material* material_kind(const StandardMaterial& m) const {
        bool blend = m.alpha_mode == AlphaMode::Blend;
        if (m.unlit) return blend ? unlit_blend_ : unlit_opaque_;
        return blend ? lit_blend_ : lit_opaque_;
    }

    void upload_mesh(GpuMesh& gpu, const Mesh& mesh) {
        destroy_mesh(gpu);
        const std::size_t n = mesh.positions.size();
        if (n == 0 || mesh.indices.empty()) return;
        std::vector<short4> tangents(n);
        std::vector<float2> uvs(n, float2{0, 0});
        for (std::size_t i = 0; i < n; ++i) {
            tangents[i] = tangent_frame(i < mesh.normals.size() ? mesh.normals[i] : float3{0, 1, 0});
            if (i < mesh.uvs.size()) uvs[i] = mesh.uvs[i];
        }
        // Indices past the vertex count would read out of bounds on the GPU: drop those triangles.
        std::vector<std::uint32_t> indices;
        indices.reserve(mesh.indices.size());
        for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3)
            if (mesh.indices[i] < n && mesh.indices[i + 1] < n && mesh.indices[i + 2] < n)
                indices.insert(indices.end(), {mesh.indices[i], mesh.indices[i + 1], mesh.indices[i + 2]});
        if (indices.empty()) return;
        float3 lo = mesh.positions[0], hi = mesh.positions[0];
        for (float3 p : mesh.positions) {
            lo = min(lo, p);
            hi = max(hi, p);
        }
        gpu.box = fl::Box().set(lo, hi);
        gpu.vb = fl::VertexBuffer::Builder()
                     .vertexCount(std::uint32_t(n))
                     .bufferCount(3)
                     .attribute(fl::VertexAttribute::POSITION, 0, fl::VertexBuffer::AttributeType::FLOAT3)
                     .attribute(fl::VertexAttribute::TANGENTS, 1, fl::VertexBuffer::AttributeType::SHORT4)
                     .normalized(fl::VertexAttribute::TANGENTS)
                     .attribute(fl::VertexAttribute::UV0, 2, fl::VertexBuffer::AttributeType::FLOAT2)
                     .build(*engine_);
        gpu.vb->setBufferAt(*engine_, 0, copy_to_gpu(mesh.positions));
        gpu.vb->setBufferAt(*engine_, 1, copy_to_gpu(tangents));
        gpu.vb->setBufferAt(*engine_, 2, copy_to_gpu(uvs));
        gpu.ib = fl::IndexBuffer::Builder().indexCount(std::uint32_t(indices.size()))
                     .bufferType(fl::IndexBuffer::IndexType::UINT).build(*engine_);
        gpu.ib->setBuffer(*engine_, copy_to_gpu(indices));
        gpu.count = std::uint32_t(indices.size());
    }

    void destroy_mesh(GpuMesh& gpu) {
        if (gpu.vb) engine_->destroy(gpu.vb);
        if (gpu.ib) engine_->destroy(gpu.ib);
        gpu.vb = nullptr;
        gpu.ib = nullptr;
        gpu.count = 0;
    }

    void upload_image(GpuImage& gpu, const Image& image) {
        destroy_image(gpu);
        // Filament panics on a texture past the GPU's limit; such a picture draws as plain white.
        if (image.width == 0 || image.height == 0 || image.width > max_texture_size || image.height > max_texture_size)
            return;
        if (image.render_target) {
            // Sampled by other views: linear half floats, without tone mapping baked in.
            gpu.texture = fl::Texture::Builder().width(image.width).height(image.height).levels(1)
                              .format(fl::Texture::InternalFormat::RGBA16F)
                              .usage(fl::Texture::Usage::COLOR_ATTACHMENT | fl::Texture::Usage::SAMPLEABLE)
                              .build(*engine_);
            gpu.depth = fl::Texture::Builder().width(image.width).height(image.height).levels(1)
                            .format(fl::Texture::InternalFormat::DEPTH24)
                            .usage(fl::Texture::Usage::DEPTH_ATTACHMENT).build(*engine_);
            gpu.target = fl::RenderTarget::Builder()
                             .texture(fl::RenderTarget::AttachmentPoint::COLOR, gpu.texture)
                             .texture(fl::RenderTarget::AttachmentPoint::DEPTH, gpu.depth)
                             .build(*engine_);
            return;
        }
        gpu.texture = fl::Texture::Builder().width(image.width).height(image.height).levels(1)
                          .format(image.srgb ? fl::Texture::InternalFormat::SRGB8_A8 : fl::Texture::InternalFormat::RGBA8)
                          .sampler(fl::Texture::Sampler::SAMPLER_2D).build(*engine_);
        const std::size_t size = std::size_t(image.width) * image.height * 4;
        auto* pixels = static_cast<std::uint8_t*>(std::calloc(size, 1));
        std::memcpy(pixels, image.rgba.data(), std::min(size, image.rgba.size()));
        gpu.texture->setImage(*engine_, 0,
                              fl::Texture::PixelBufferDescriptor(pixels, size, fl::Texture::Format::RGBA,
                                                                 fl::Texture::Type::UBYTE,
                                                                 [](void* b, std::size_t, void*) { std::free(b); }));
    }

    void destroy_image(GpuImage& gpu) {
        if (gpu.target) engine_->destroy(gpu.target);
        if (gpu.texture) engine_->destroy(gpu.texture);
        if (gpu.depth) engine_->destroy(gpu.depth);
        gpu.texture = gpu.depth = nullptr;
        gpu.target = nullptr;
    }

    void apply_material(GpuMaterial& gpu, const StandardMaterial& m, const Assets<Image>* images) {
        fl::Material* kind = material_kind(m);
        if (gpu.kind != kind) {
            if (gpu.mi) engine_->destroy(gpu.mi);
            gpu.mi = kind->createInstance();
            gpu.kind = kind;
        }
        fl::MaterialInstance* mi = gpu.mi;
        mi->setParameter("baseColor", m.base_color.to_vec4());
        mi->setParameter("roughness", m.perceptual_roughness);
        mi->setParameter("metallic", m.metallic);
        mi->setParameter("reflectance", m.reflectance);
        fl::Texture* texture = white_;
        bool flip = false;
        if (m.base_color_texture && images && images->contains(*m.base_color_texture)) {
            auto it = images_.find(m.base_color_texture->id);
            if (it != images_.end() && it->second.texture) {
                texture = it->second.texture;
                flip = it->second.target != nullptr;
            }
        }
        fl::TextureSampler sampler(fl::TextureSampler::MinFilter::LINEAR, fl::TextureSampler::MagFilter::LINEAR,
                                   fl::TextureSampler::WrapMode::CLAMP_TO_EDGE);
        mi->setParameter("baseColorMap", texture, sampler);
        mi->setParameter("flipV", flip ? 1.0f : 0.0f);
        mi->setCullingMode(m.double_sided ? fl::MaterialInstance::CullingMode::NONE : fl::MaterialInstance::CullingMode::BACK);
    }

    void sync_assets(const FrameScene& scene) {
        if (scene.images && scene.images->revision() != image_revision_) {
            image_revision_ = scene.images->revision();
            for (std::uint32_t id = 0; id < scene.images->capacity(); ++id) {
                Handle<Image> h{id};
                const Image* image = scene.images->get(h);
                auto it = images_.find(id);
                if (!image) {
                    if (it != images_.end()) {
                        destroy_image(it->second);
                        images_.erase(it);
                        material_revision_ = UINT64_MAX;  // rebind materials that sampled it
                    }
                    continue;
                }
                std::uint64_t v = scene.images->version(h);
                if (it != images_.end() && it->second.version == v) continue;
                GpuImage& gpu = images_[id];
                upload_image(gpu, *image);
                gpu.version = v;
                material_revision_ = UINT64_MAX;
            }
        }
        if (scene.meshes && scene.meshes->revision() != mesh_revision_) {
            mesh_revision_ = scene.meshes->revision();
            for (std::uint32_t id = 0; id < scene.meshes->capacity(); ++id) {
                Handle<Mesh> h{id};
                const Mesh* mesh = scene.meshes->get(h);
                auto it = meshes_.find(id);
                if (!mesh) {
                    if (it != meshes_.end()) {
                        drop_renderables_using(id);
                        destroy_mesh(it->second);
                        meshes_.erase(it);
                    }
                    continue;
                }
                std::uint64_t v = scene.meshes->version(h);
                if (it != meshes_.end() && it->second.version == v) continue;
                drop_renderables_using(id);
                GpuMesh& gpu = meshes_[id];
                upload_mesh(gpu, *mesh);
                gpu.version = v;
            }
        }
        if (scene.materials && scene.materials->revision() != material_revision_) {
            bool rebind_all = material_revision_ == UINT64_MAX;
            material_revision_ = scene.materials->revision();
            for (std::uint32_t id = 0; id < scene.materials->capacity(); ++id) {
                Handle<StandardMaterial> h{id};
                const StandardMaterial* m = scene.materials->get(h);
                auto it = materials_.find(id);
                if (!m) {
                    if (it != materials_.end()) {
                        drop_renderables_using_material(it->second.mi);
                        engine_->destroy(it->second.mi);
                        materials_.erase(it);
                    }
                    continue;
                }
                std::uint64_t v = scene.materials->version(h);
                if (it != materials_.end() && it->second.version == v && !rebind_all) continue;
                GpuMaterial& gpu = materials_[id];
                fl::MaterialInstance* before = gpu.mi;
                apply_material(gpu, *m, scene.images);
                if (before && before != gpu.mi) drop_renderables_using_material(before), engine_->destroy(before);
                gpu.version = v;
            }
        }
    }

    void destroy_entity(utils::Entity e) {
        engine_->destroy(e);
        engine_->getTransformManager().destroy(e);
        utils::EntityManager::get().destroy(e);
    }

    template <class Entry>
    void remove_from_scene(Entry& entry) {
        scene_->remove(entry.entity);
        destroy_entity(entry.entity);
    }

    // Takes the entry out of the scene and the map; returns the map's end for reuse as "absent".
    template <class Map>
    typename Map::iterator drop(Map& map, typename Map::iterator it) {
        remove_from_scene(it->second);
        map.erase(it);
        return map.end();
    }

    void drop_renderables_using(std::uint32_t mesh) {
        erase_where(renderables_, [&](const GpuRenderable& r) { return r.mesh == mesh; },
                    [&](GpuRenderable& r) { remove_from_scene(r); });
    }

    void drop_renderables_using_material(fl::MaterialInstance* mi) {
        erase_where(renderables_, [&](const GpuRenderable& r) { return r.mi == mi; },
                    [&](GpuRenderable& r) { remove_from_scene(r); });
    }

    void set_transform(utils::Entity e, const Mat4& m) {
        auto& tm = engine_->getTransformManager();
        if (!tm.hasComponent(e)) tm.create(e);
        tm.setTransform(tm.getInstance(e), m);
    }

    void sync_renderables(const FrameScene& scene) {
        for (auto& [k, r] : renderables_) r.seen = false;
        auto& rm = engine_->getRenderableManager();
        for (const DrawItem& d : scene.draws) {
            auto mesh = meshes_.find(d.mesh.id);
            auto material = materials_.find(d.material.id);
            if (mesh == meshes_.end() || material == materials_.end() || !mesh->second.vb) continue;
            auto it = renderables_.find(d.entity);
            if (it != renderables_.end() && it->second.mesh != d.mesh.id) {
                it = drop(renderables_, it);
            }
            if (it == renderables_.end()) {
                GpuRenderable r;
                r.entity = utils::EntityManager::get().create();
                r.mesh = d.mesh.id;
                r.mi = material->second.mi;
                r.layers = d.layers;
                fl::RenderableManager::Builder(1)
                    .boundingBox(mesh->second.box)
                    .material(0, r.mi)
                    .geometry(0, fl::RenderableManager::PrimitiveType::TRIANGLES, mesh->second.vb, mesh->second.ib, 0,
                              mesh->second.count)
                    .layerMask(0xff, d.layers)
                    .castShadows(true)
                    .receiveShadows(true)
                    .build(*engine_, r.entity);
                set_transform(r.entity, d.world);
                scene_->addEntity(r.entity);
                it = renderables_.emplace(d.entity, r).first;
            }
            GpuRenderable& r = it->second;
            r.seen = true;
            auto inst = rm.getInstance(r.entity);
            if (r.mi != material->second.mi) {
                r.mi = material->second.mi;
                rm.setMaterialInstanceAt(inst, 0, r.mi);
            }
            if (r.layers != d.layers) {
                r.layers = d.layers;
                rm.setLayerMask(inst, 0xff, d.layers);
            }
            set_transform(r.entity, d.world);
        }
        erase_where(renderables_, unseen, [&](GpuRenderable& r) { remove_from_scene(r); });
    }

    void destroy_label(GpuLabel& l) {
        scene_->remove(l.entity);
        destroy_entity(l.entity);
        if (l.mi) engine_->destroy(l.mi);
        if (l.texture) engine_->destroy(l.texture);
        destroy_mesh(l.quad);
    }

    void sync_labels(const FrameScene& scene) {
        for (auto& [k, l] : labels_) l.seen = false;
        std::span<const std::uint8_t> font = scene.label_font ? std::span<const std::uint8_t>(*scene.label_font) : embedded_font();
        for (const LabelItem& item : scene.labels) {
            const TextLabel& label = *item.label;
            auto it = labels_.find(item.entity);
            if (it != labels_.end() && (it->second.text != label.text || it->second.font_size != label.font_size ||
                                        it->second.font_version != scene.label_font_version)) {
                destroy_label(it->second);
                labels_.erase(it);
                it = labels_.end();
            }
            if (it == labels_.end()) {
                GpuLabel l;
                l.text = label.text;
                l.font_size = label.font_size;
                l.font_version = scene.label_font_version;
                float pixels = std::clamp(label.font_size * 2.0f, 24.0f, 128.0f);
                Image raster = detail::rasterize_text(font, label.text, pixels);
                GpuImage img;
                upload_image(img, raster);
                l.texture = img.texture;
                float h = label.font_size * 0.01f;
                float w = h * float(raster.width) / float(std::max(raster.height, 1u));
                // Two-sided card: seen from behind (a peer's label when the peer faces the viewer)
                // the text still reads left to right.
                upload_mesh(l.quad, card(w, h));
                l.mi = unlit_blend_->createInstance();
                l.mi->setParameter("roughness", 1.0f);
                l.mi->setParameter("metallic", 0.0f);
                l.mi->setParameter("reflectance", 0.5f);
                l.mi->setParameter("flipV", 0.0f);
                l.mi->setParameter("baseColorMap", l.texture,
                                   fl::TextureSampler(fl::TextureSampler::MinFilter::LINEAR, fl::TextureSampler::MagFilter::LINEAR));
                l.mi->setCullingMode(fl::MaterialInstance::CullingMode::BACK);
                l.entity = utils::EntityManager::get().create();
                l.layers = item.layers;
                fl::RenderableManager::Builder(1)
                    .boundingBox(l.quad.box)
                    .material(0, l.mi)
                    .geometry(0, fl::RenderableManager::PrimitiveType::TRIANGLES, l.quad.vb, l.quad.ib, 0, l.quad.count)
                    .layerMask(0xff, item.layers)
                    .castShadows(false)
                    .receiveShadows(false)
                    .build(*engine_, l.entity);
                scene_->addEntity(l.entity);
                it = labels_.emplace(item.entity, l).first;
            }
            GpuLabel& l = it->second;
            l.seen = true;
            l.mi->setParameter("baseColor", label.color.to_vec4());
            if (l.layers != item.layers) {
                l.layers = item.layers;
                auto& rm = engine_->getRenderableManager();
                rm.setLayerMask(rm.getInstance(l.entity), 0xff, item.layers);
            }
            set_transform(l.entity, item.world);
        }
        erase_where(labels_, unseen, [&](GpuLabel& l) { destroy_label(l); });
    }

    void sync_lines(const FrameScene& scene) {
        const std::size_t n = scene.lines && scene.lines->enabled ? scene.lines->vertices.size() & ~std::size_t{1} : 0;
        auto& rm = engine_->getRenderableManager();
        if (n == 0) {
            if (!lines_entity_.isNull()) rm.setLayerMask(rm.getInstance(lines_entity_), 0xff, 0);
            return;
        }
        if (n > lines_capacity_) {
            if (!lines_entity_.isNull()) {
                scene_->remove(lines_entity_);
                destroy_entity(lines_entity_);
                lines_entity_ = {};
            }
            destroy_mesh(lines_mesh_);
            if (!lines_mi_) lines_mi_ = lines_material_->createInstance();
            lines_capacity_ = std::max<std::size_t>(n, lines_capacity_ * 2);
            lines_mesh_.vb = fl::VertexBuffer::Builder()
                                 .vertexCount(std::uint32_t(lines_capacity_))
                                 .bufferCount(2)
                                 .attribute(fl::VertexAttribute::POSITION, 0, fl::VertexBuffer::AttributeType::FLOAT3)
                                 .attribute(fl::VertexAttribute::COLOR, 1, fl::VertexBuffer::AttributeType::FLOAT4)
                                 .build(*engine_);
            lines_mesh_.ib = fl::IndexBuffer::Builder().indexCount(std::uint32_t(lines_capacity_))
                                 .bufferType(fl::IndexBuffer::IndexType::UINT).build(*engine_);
            std::vector<std::uint32_t> indices(lines_capacity_);
            for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = std::uint32_t(i);
            lines_mesh_.ib->setBuffer(*engine_, copy_to_gpu(indices));
            lines_entity_ = utils::EntityManager::get().create();
            fl::RenderableManager::Builder(1)
                .boundingBox(fl::Box().set(float3{-1e4f}, float3{1e4f}))
                .culling(false)
                .material(0, lines_mi_)
                .geometry(0, fl::RenderableManager::PrimitiveType::LINES, lines_mesh_.vb, lines_mesh_.ib, 0, std::uint32_t(n))
                .castShadows(false)
                .receiveShadows(false)
                .build(*engine_, lines_entity_);
            scene_->addEntity(lines_entity_);
        }
        std::vector<float3> positions(lines_capacity_, float3{0});
        std::vector<float4> colors(lines_capacity_, float4{0});
        float3 lo = scene.lines->vertices[0].position, hi = lo;
        for (std::size_t i = 0; i < n; ++i) {
            positions[i] = scene.lines->vertices[i].position;
            colors[i] = scene.lines->vertices[i].color.to_vec4();
            lo = min(lo, positions[i]);
            hi = max(hi, positions[i]);
        }
        lines_mesh_.vb->setBufferAt(*engine_, 0, copy_to_gpu(positions));
        lines_mesh_.vb->setBufferAt(*engine_, 1, copy_to_gpu(colors));
        auto inst = rm.getInstance(lines_entity_);
        // The true extent: Filament fits its shadow maps to the scene's bounds, and a huge box
        // spreads the shadow map's texels over it.
        rm.setAxisAlignedBoundingBox(inst, fl::Box().set(lo, hi));
        rm.setGeometryAt(inst, 0, fl::RenderableManager::PrimitiveType::LINES, lines_mesh_.vb, lines_mesh_.ib, 0, std::uint32_t(n));
        rm.setLayerMask(inst, 0xff, 0xff);
    }

    void sync_lights(const FrameScene& scene) {
        for (auto& [k, l] : lights_) l.seen = false;
        auto& lm = engine_->getLightManager();
        for (const LightItem& item : scene.lights) {
            auto it = lights_.find(item.entity);
            if (it != lights_.end() && it->second.shadows != item.light.shadows) {
                it = drop(lights_, it);
            }
            if (it == lights_.end()) {
                GpuLight l;
                l.entity = utils::EntityManager::get().create();
                l.shadows = item.light.shadows;
                fl::LightManager::Builder(fl::LightManager::Type::DIRECTIONAL)
                    .castShadows(item.light.shadows)
                    .shadowOptions(shadow_options(item.light))
                    .build(*engine_, l.entity);
                scene_->addEntity(l.entity);
                it = lights_.emplace(item.entity, l).first;
            }
            it->second.seen = true;
            auto inst = lm.getInstance(it->second.entity);
            const Color& c = item.light.color;
            lm.setColor(inst, {c.r, c.g, c.b});
            lm.setIntensity(inst, item.light.illuminance);
            lm.setDirection(inst, item.direction);
            if (item.light.shadows) lm.setShadowOptions(inst, shadow_options(item.light));
        }
        erase_where(lights_, unseen, [&](GpuLight& l) { remove_from_scene(l); });
        const AmbientLight& a = scene.ambient;
        if (!ibl_ || a.color != ambient_.color || a.brightness != ambient_.brightness) {
            if (ibl_) engine_->destroy(ibl_);
            float3 sh[1] = {float3{a.color.r, a.color.g, a.color.b}};
            ibl_ = fl::IndirectLight::Builder().irradiance(1, sh).intensity(a.brightness).build(*engine_);
            scene_->setIndirectLight(ibl_);
            ambient_ = a;
        }
    }

    void sync_cameras(const FrameScene& scene) {
        for (auto& [k, c] : cameras_) c.seen = false;
        ordered_views_.clear();
        bool first_window_view = true;
        // Without a camera on the window the picture is still cleared (the UI may draw on it).
        const Color fallback = Camera{}.clear_color;
        renderer_->setClearOptions({.clearColor = {fallback.r, fallback.g, fallback.b, 1.0f}, .clear = true, .discard = true});
        for (const CameraItem& item : scene.cameras) {
            auto it = cameras_.find(item.entity);
            if (it == cameras_.end()) {
                GpuCamera c;
                c.entity = utils::EntityManager::get().create();
                c.camera = engine_->createCamera(c.entity);
                c.view = engine_->createView();
                c.view->setScene(scene_);
                c.view->setCamera(c.camera);
                it = cameras_.emplace(item.entity, c).first;
            }
            GpuCamera& c = it->second;
            c.seen = true;
            const Camera& cam = item.camera;
            fl::RenderTarget* target = nullptr;
            std::uint32_t w = width_, h = height_;
            if (cam.target) {
                auto img = images_.find(cam.target->id);
                if (img == images_.end() || !img->second.target) continue;
                target = img->second.target;
                w = scene.images->get(*cam.target)->width;
                h = scene.images->get(*cam.target)->height;
            }
            c.view->setRenderTarget(target);
            // An offscreen picture is sampled by other materials, so it stays linear and untonemapped.
            c.view->setPostProcessingEnabled(target == nullptr);
            c.view->setBlendMode(target || first_window_view ? fl::View::BlendMode::OPAQUE : fl::View::BlendMode::TRANSLUCENT);
            if (!target) {
                if (first_window_view) {
                    const Color& cc = cam.clear_color;
                    renderer_->setClearOptions({.clearColor = {cc.r, cc.g, cc.b, 1.0f}, .clear = true, .discard = true});
                }
                first_window_view = false;
            }
            c.view->setViewport({0, 0, w, h});
            c.view->setVisibleLayers(0xff, cam.layers);
            c.view->setFrontFaceWindingInverted(cam.invert_culling);
            double aspect = h ? double(w) / double(h) : 1.0;
            Projection p = safe_projection(cam);
            c.camera->setProjection(p.fov_degrees, aspect, p.near, p.far, fl::Camera::Fov::VERTICAL);
            c.camera->setScaling({cam.mirror_x ? -1.0 : 1.0, 1.0});
            c.camera->setExposure(daylight_aperture, daylight_shutter, daylight_iso);
            c.camera->setModelMatrix(item.world);
            ordered_views_.push_back({item.entity, c.view});
        }
        erase_where(cameras_, unseen, [&](GpuCamera& c) { destroy_camera(c); });
    }

    void destroy_camera(GpuCamera& c) {
        engine_->destroy(c.view);
        engine_->destroyCameraComponent(c.entity);
        utils::EntityManager::get().destroy(c.entity);
    }

    void teardown() {
        if (!engine_) return;
        engine_->flushAndWait();  // let pending uploads and reads finish before freeing their memory
        if (frame_done_) engine_->destroy(frame_done_);
        for (auto& [k, r] : renderables_) scene_->remove(r.entity), destroy_entity(r.entity);
        renderables_.clear();
        vrm_.reset();
        for (auto& [k, l] : labels_) destroy_label(l);
        labels_.clear();
        for (auto& [k, l] : lights_) scene_->remove(l.entity), destroy_entity(l.entity);
        lights_.clear();
        for (auto& [k, c] : cameras_) destroy_camera(c);
        cameras_.clear();
        if (!lines_entity_.isNull()) scene_->remove(lines_entity_), destroy_entity(lines_entity_);
        destroy_mesh(lines_mesh_);
        if (lines_mi_) engine_->destroy(lines_mi_);
        for (auto& [k, m] : materials_) engine_->destroy(m.mi);
        materials_.clear();
        for (auto& [k, m] : meshes_) destroy_mesh(m);
        meshes_.clear();
        for (auto& [k, i] : images_) destroy_image(i);
        images_.clear();
        helper_.reset();  // destroys the ImGui context it was handed
        if (ui_view_) engine_->destroy(ui_view_);
        if (ibl_) engine_->destroy(ibl_);
        if (white_) engine_->destroy(white_);
        for (fl::Material* m : {lit_opaque_, lit_blend_, unlit_opaque_, unlit_blend_, lines_material_})
            if (m) engine_->destroy(m);
        if (scene_) engine_->destroy(scene_);
        if (renderer_) engine_->destroy(renderer_);
        if (swap_) engine_->destroy(swap_);
        fl::Engine::destroy(&engine_);
        engine_ = nullptr;
    }

    fl::Engine* engine_ = nullptr;
    fl::SwapChain* swap_ = nullptr;
    fl::Renderer* renderer_ = nullptr;
    fl::Scene* scene_ = nullptr;
    fl::Material* lit_opaque_ = nullptr;
    fl::Material* lit_blend_ = nullptr;
    fl::Material* unlit_opaque_ = nullptr;
    fl::Material* unlit_blend_ = nullptr;
    fl::Material* lines_material_ = nullptr;
    fl::Texture* white_ = nullptr;
    fl::IndirectLight* ibl_ = nullptr;
    AmbientLight ambient_;
    fl::Fence* frame_done_ = nullptr;  // signalled once the driver thread has run the last frame
    bool synced_ = false;              // the scene went in, and no frame has been drawn since
    std::uint32_t width_ = 0, height_ = 0;

    std::unordered_map<std::uint32_t, GpuMesh> meshes_;
    std::unordered_map<std::uint32_t, GpuMaterial> materials_;
    std::unordered_map<std::uint32_t, GpuImage> images_;
    std::uint64_t mesh_revision_ = UINT64_MAX - 1, material_revision_ = UINT64_MAX - 1, image_revision_ = UINT64_MAX - 1;
    std::unordered_map<Entity, GpuRenderable> renderables_;
    std::unordered_map<Entity, GpuLabel> labels_;
    std::unordered_map<Entity, GpuLight> lights_;
    std::unordered_map<Entity, GpuCamera> cameras_;
    std::vector<std::pair<Entity, fl::View*>> ordered_views_;
    std::unique_ptr<VrmScene> vrm_;

    GpuMesh lines_mesh_;
    fl::MaterialInstance* lines_mi_ = nullptr;
    utils::Entity lines_entity_;
    std::size_t lines_capacity_ = 0;

    UiContext* ui_ = nullptr;
    fl::View* ui_view_ = nullptr;
    std::unique_ptr<filagui::ImGuiHelper> helper_;
    std::uint64_t atlas_generation_ = 0;

    std::vector<std::unique_ptr<Capture>> captures_;
    std::vector<Capture*> pending_reads_;
    std::uint64_t next_ticket_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<RenderBackend>, std::string> create_filament_renderer(const RendererSettings& settings) {
    auto renderer = std::make_unique<FilamentRenderer>();
    std::expected<void, std::string> ok;
    try {
        ok = renderer->init(settings);
    } catch (const std::exception& e) {
        ok = std::unexpected(std::string(e.what()));
    } catch (...) {
        ok = std::unexpected(std::string("Filament refused to start"));  // its panics are not std::exceptions
    }
    if (!ok) return std::unexpected("cannot start the renderer: " + ok.error());
    return std::unique_ptr<RenderBackend>(std::move(renderer));
}

}  // namespace engine
