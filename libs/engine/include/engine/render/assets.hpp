#pragma once

// Asset stores: meshes, materials and images live in `Assets<T>` resources and are named by
// `Handle<T>`. Components hold handles, never the assets or the renderer's objects; the renderer
// uploads an asset the first time it meets its handle and again after every `get_mut`.

#include <compare>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace engine {

template <class T>
struct Handle {
    static constexpr std::uint32_t null_id = UINT32_MAX;
    std::uint32_t id = null_id;

    constexpr bool is_null() const { return id == null_id; }
    friend constexpr bool operator==(Handle, Handle) = default;
    friend constexpr auto operator<=>(Handle, Handle) = default;
};

template <class T>
class Assets {
public:
    Handle<T> add(T value) {
        entries_.push_back(Entry{std::move(value), ++revision_});
        return Handle<T>{static_cast<std::uint32_t>(entries_.size() - 1)};
    }
    // Replaces the asset; a removed or unknown handle gets nothing.
    bool set(Handle<T> h, T value) {
        if (!contains(h)) return false;
        entries_[h.id] = Entry{std::move(value), ++revision_};
        return true;
    }
    bool remove(Handle<T> h) {
        if (!contains(h)) return false;
        entries_[h.id].reset();
        ++revision_;
        return true;
    }
    bool contains(Handle<T> h) const { return h.id < entries_.size() && entries_[h.id].has_value(); }
    const T* get(Handle<T> h) const { return contains(h) ? &entries_[h.id]->value : nullptr; }
    // Marks the asset modified so the renderer uploads it again.
    T* get_mut(Handle<T> h) {
        if (!contains(h)) return nullptr;
        entries_[h.id]->version = ++revision_;
        return &entries_[h.id]->value;
    }
    // Changes the asset without marking it modified, so the renderer does not upload it again: for
    // letting go of what the GPU already holds (an image's pixels once its texture is made).
    T* get_untracked(Handle<T> h) { return contains(h) ? &entries_[h.id]->value : nullptr; }
    // Grows with every change; equal revisions mean nothing changed in between.
    std::uint64_t revision() const { return revision_; }
    // The revision at which this asset last changed (0 when absent).
    std::uint64_t version(Handle<T> h) const { return contains(h) ? entries_[h.id]->version : 0; }
    // One past the largest id ever handed out.
    std::uint32_t capacity() const { return static_cast<std::uint32_t>(entries_.size()); }

private:
    struct Entry {
        T value;
        std::uint64_t version = 0;
    };
    std::vector<std::optional<Entry>> entries_;
    std::uint64_t revision_ = 0;
};

}  // namespace engine
