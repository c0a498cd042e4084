#include "engine/render/components.hpp"

#include "engine/core/hierarchy.hpp"
#include "engine/core/world.hpp"

namespace engine {

using namespace filament::math;

Transform Transform::looking_at(Vec3 target, Vec3 up) const {
    return with_rotation(looking_to(target - translation, up));
}

Mat4 Transform::matrix() const {
    // T * R * S written out: the rotation's columns scaled, the translation in the last column.
    const mat3f r(rotation);
    return mat4f{float4{r[0] * scale.x, 0}, float4{r[1] * scale.y, 0}, float4{r[2] * scale.z, 0},
                 float4{translation, 1}};
}

Vec3 Transform::forward() const {
    return rotation * float3{0, 0, -1};
}

Mat4 global_transform(const World& world, Entity entity) {
    Mat4 m;  // identity
    // Parent links cannot form cycles (set_parent refuses them), so this walk ends.
    for (Entity e = entity; world.alive(e);) {
        if (const Transform* t = world.try_get<Transform>(e)) m = t->matrix() * m;
        const Parent* p = world.try_get<Parent>(e);
        if (!p) break;
        e = p->entity;
    }
    return m;
}

}  // namespace engine
