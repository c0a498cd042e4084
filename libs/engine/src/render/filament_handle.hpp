#pragma once

// Owning handles for the renderer's Filament objects. Filament makes each object through its
// Engine (`create…`, or a builder's `build(engine)`) and takes it back through `Engine::destroy`;
// a handle does the second half once, when it is reset, assigned over or destroyed, so each
// create/destroy pair is written once. Handles are move-only and must all be gone before the
// Engine is (the renderer flushes the engine, then drops them, then destroys the engine).

#include <filament/Camera.h>
#include <filament/Engine.h>
#include <filament/Scene.h>
#include <filament/TransformManager.h>
#include <math/mat4.h>
#include <utils/Entity.h>
#include <utils/EntityManager.h>

#include <unordered_map>
#include <utility>

namespace engine {

// Gives the object back to the engine that made it.
template <class T>
void destroy_through(filament::Engine& engine, T* object) {
    engine.destroy(object);
}
// A camera is a component of an entity made for it, which goes with it.
inline void destroy_through(filament::Engine& engine, filament::Camera* camera) {
    utils::Entity entity = camera->getEntity();
    engine.destroyCameraComponent(entity);
    utils::EntityManager::get().destroy(entity);
}

// One Filament object (buffer, texture, material, view, fence, …), empty when null.
template <class T>
class Owned {
public:
    Owned() = default;
    Owned(filament::Engine& engine, T* object) : engine_(&engine), object_(object) {}
    Owned(Owned&& other) noexcept : engine_(other.engine_), object_(std::exchange(other.object_, nullptr)) {}
    // The object held before goes first.
    Owned& operator=(Owned&& other) noexcept {
        reset();
        std::swap(engine_, other.engine_);
        std::swap(object_, other.object_);
        return *this;
    }
    ~Owned() { reset(); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() {
        if (object_) destroy_through(*engine_, std::exchange(object_, nullptr));
    }

private:
    filament::Engine* engine_ = nullptr;
    T* object_ = nullptr;
};

// The engine and the scene that a part of the renderer makes its objects with and adds them to.
struct SceneContext {
    filament::Engine& engine;
    filament::Scene& scene;
};

// An entity of the scene that carries a renderable or a light and a transform: made bare, given
// its component by a builder (`build(engine, entity.id())`), then `add_to_scene()`. When the
// handle lets go, the entity leaves the scene and its components and the entity itself go.
class SceneEntity {
public:
    SceneEntity() = default;
    explicit SceneEntity(SceneContext to)
        : engine_(&to.engine), scene_(&to.scene), entity_(utils::EntityManager::get().create()) {}
    SceneEntity(SceneEntity&& other) noexcept
        : engine_(other.engine_), scene_(other.scene_), entity_(std::exchange(other.entity_, {})) {}
    SceneEntity& operator=(SceneEntity&& other) noexcept {
        reset();
        std::swap(engine_, other.engine_);
        std::swap(scene_, other.scene_);
        std::swap(entity_, other.entity_);
        return *this;
    }
    ~SceneEntity() { reset(); }

    utils::Entity id() const { return entity_; }
    explicit operator bool() const { return !entity_.isNull(); }
    void add_to_scene() { scene_->addEntity(entity_); }
    // Gives the entity a transform component on first use.
    void set_transform(const filament::math::mat4f& world) {
        auto& tm = engine_->getTransformManager();
        if (!tm.hasComponent(entity_)) tm.create(entity_);
        tm.setTransform(tm.getInstance(entity_), world);
    }
    void reset() {
        if (entity_.isNull()) return;
        scene_->remove(entity_);
        engine_->destroy(entity_);
        engine_->getTransformManager().destroy(entity_);
        utils::EntityManager::get().destroy(entity_);
        entity_ = {};
    }

private:
    filament::Engine* engine_ = nullptr;
    filament::Scene* scene_ = nullptr;
    utils::Entity entity_;
};

// Each part of the renderer keeps what it made per World entity, in a map of entries with a `seen`
// flag: all are unseen before a frame is mirrored, the frame's items see theirs, the rest go.
template <class Map>
void mark_unseen(Map& drawn) {
    for (auto& [entity, d] : drawn) d.seen = false;
}
template <class Map>
void drop_unseen(Map& drawn) {
    std::erase_if(drawn, [](const auto& entry) { return !entry.second.seen; });
}

}  // namespace engine
