/*
 * Builds the Filament materials from packages linked into the binary, picks the one that suits a
 * standard material, and fills in an instance's parameters. Loading is all or nothing: the first
 * package that fails ends it with a message naming the material. Blending and lighting choose
 * between materials, while colour, texture and culling are set per instance.
 */
#include "render/filament_materials.hpp"

#include <filament/TextureSampler.h>

#include <cstddef>
#include <cstdint>

extern "C" {
// Each package is a pair of symbols, its first byte and the one past its last; the size is the
// difference of their addresses.
extern const unsigned char tevra_mat_lit_opaque[], tevra_mat_lit_opaque_end[];
extern const unsigned char tevra_mat_lit_blend[], tevra_mat_lit_blend_end[];
extern const unsigned char tevra_mat_unlit_opaque[], tevra_mat_unlit_opaque_end[];
extern const unsigned char tevra_mat_unlit_blend[], tevra_mat_unlit_blend_end[];
extern const unsigned char tevra_mat_lines[], tevra_mat_lines_end[];
}

namespace engine {

namespace fl = filament;

std::expected<MaterialKinds, std::string> MaterialKinds::load(fl::Engine& engine) {
    MaterialKinds kinds;
    struct Package {
        Owned<fl::Material>* slot;
        const unsigned char* begin;
        const unsigned char* end;
        const char* name;
    };
    // Each row points at the member it fills, so a new material needs its symbols, a member and a
    // row here.
    for (auto [slot, begin, end, name] :
         {Package{&kinds.lit_opaque_, tevra_mat_lit_opaque, tevra_mat_lit_opaque_end, "lit_opaque"},
          Package{&kinds.lit_blend_, tevra_mat_lit_blend, tevra_mat_lit_blend_end, "lit_blend"},
          Package{&kinds.unlit_opaque_, tevra_mat_unlit_opaque, tevra_mat_unlit_opaque_end, "unlit_opaque"},
          Package{&kinds.unlit_blend_, tevra_mat_unlit_blend, tevra_mat_unlit_blend_end, "unlit_blend"},
          Package{&kinds.lines_, tevra_mat_lines, tevra_mat_lines_end, "lines"}}) {
        // A package of the wrong version or backend panics, which is no std::exception.
        fl::Material* material = nullptr;
        try {
            material = fl::Material::Builder().package(begin, std::size_t(end - begin)).build(engine);
        } catch (...) {
            material = nullptr;
        }
        // Returning here destroys `kinds`, and its handles give back the materials loaded so far.
        if (!material) return std::unexpected("the material " + std::string(name) + " does not load on this GPU");
        *slot = Owned<fl::Material>(engine, material);
    }
    kinds.white_ = Owned<fl::Texture>(engine, fl::Texture::Builder().width(1).height(1).levels(1)
                                                  .format(fl::Texture::InternalFormat::RGBA8)
                                                  .sampler(fl::Texture::Sampler::SAMPLER_2D).build(engine));
    // Static because Filament reads the pixels later, on its driver thread, and this descriptor
    // has no callback: the bytes must outlive the call.
    static const std::uint8_t white[4] = {255, 255, 255, 255};
    kinds.white_->setImage(engine, 0, fl::Texture::PixelBufferDescriptor(white, 4, fl::Texture::Format::RGBA,
                                                                         fl::Texture::Type::UBYTE));
    return kinds;
}

// Only Blend selects a blended material; any other alpha mode is drawn with the opaque one.
fl::Material* MaterialKinds::kind(const StandardMaterial& m) const {
    bool blend = m.alpha_mode == AlphaMode::Blend;
    if (m.unlit) return blend ? unlit_blend_.get() : unlit_opaque_.get();
    return blend ? lit_blend_.get() : lit_opaque_.get();
}

void set_standard_parameters(fl::MaterialInstance& mi, const StandardMaterial& m, fl::Texture* base_color_map,
                             bool render_target) {
    mi.setParameter("baseColor", m.base_color.to_vec4());
    mi.setParameter("roughness", m.perceptual_roughness);
    mi.setParameter("metallic", m.metallic);
    mi.setParameter("reflectance", m.reflectance);
    // Linear minification reads the base level only, so maps need no mip levels; coordinates
    // outside 0 to 1 repeat the edge texel.
    fl::TextureSampler sampler(fl::TextureSampler::MinFilter::LINEAR, fl::TextureSampler::MagFilter::LINEAR,
                               fl::TextureSampler::WrapMode::CLAMP_TO_EDGE);
    mi.setParameter("baseColorMap", base_color_map, sampler);
    // The material takes this switch as a float, 1 for a camera's picture and 0 otherwise.
    mi.setParameter("renderTarget", render_target ? 1.0f : 0.0f);
    // Culling is state of the instance, so double-sided materials need no variant of their own.
    mi.setCullingMode(m.double_sided ? fl::MaterialInstance::CullingMode::NONE : fl::MaterialInstance::CullingMode::BACK);
}

}  // namespace engine
