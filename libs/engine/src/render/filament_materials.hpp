#pragma once

// The renderer's materials: the four standard variants (lit or unlit, opaque or blended) and the
// line material, loaded from the packages matc compiled into the binary, and the white texture
// that stands in for a missing base-colour map.

#include <filament/Material.h>
#include <filament/MaterialInstance.h>
#include <filament/Texture.h>

#include <expected>
#include <string>

#include "engine/render/material.hpp"
#include "render/filament_handle.hpp"

namespace engine {

class MaterialKinds {
public:
    // Fails with the reason when a package does not load on this GPU.
    static std::expected<MaterialKinds, std::string> load(filament::Engine& engine);

    // The variant that draws `m`.
    filament::Material* kind(const StandardMaterial& m) const;
    filament::Material* unlit_blend() const { return unlit_blend_.get(); }
    filament::Material* lines() const { return lines_.get(); }
    filament::Texture* white() const { return white_.get(); }

private:
    // The instances of these, held by the other parts of the renderer, must be gone before them.
    Owned<filament::Material> lit_opaque_, lit_blend_, unlit_opaque_, unlit_blend_, lines_;
    Owned<filament::Texture> white_;
};

// Sets a standard material's parameters on an instance of its variant; `base_color_map` is its
// picture (or the white texture); `render_target` when that is a camera's picture, which has GL-style
// rows and holds scene light rather than display colours.
void set_standard_parameters(filament::MaterialInstance& mi, const StandardMaterial& m,
                             filament::Texture* base_color_map, bool render_target);

}  // namespace engine
