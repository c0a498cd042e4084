/*
 * Matches capture requests with pixels that arrive later. request() queues a Capture, read()
 * starts a readback for each queued one, and the callback sets the flag that take() polls. Each
 * Capture has its own allocation because the queue and the callback hold raw pointers to it while
 * captures_ grows and shrinks.
 */
#include "render/filament_capture.hpp"

#include <backend/PixelBufferDescriptor.h>

namespace engine {

namespace fl = filament;

std::uint64_t Captures::request() {
    captures_.push_back(std::make_unique<Capture>());
    captures_.back()->ticket = ++next_ticket_;
    pending_reads_.push_back(captures_.back().get());
    return next_ticket_;
}

std::optional<std::pair<std::uint64_t, Image>> Captures::take() {
    for (auto it = captures_.begin(); it != captures_.end(); ++it) {
        // The acquire pairs with the callback's release, so the pixels are fully visible here.
        // Unfinished captures are skipped, not waited for.
        if (!(*it)->done.load(std::memory_order_acquire)) continue;
        Capture& c = **it;
        std::pair<std::uint64_t, Image> out{c.ticket, Image::from_rgba8(c.width, c.height, std::move(c.pixels), true)};
        captures_.erase(it);
        return out;
    }
    return std::nullopt;
}

void Captures::read(fl::Renderer& renderer, std::uint32_t width, std::uint32_t height) {
    for (Capture* c : pending_reads_) {
        c->width = width;
        c->height = height;
        c->pixels.resize(std::size_t(width) * height * 4);
        renderer.readPixels(0, 0, width, height,
                            fl::backend::PixelBufferDescriptor(
                                c->pixels.data(), c->pixels.size(), fl::backend::PixelDataFormat::RGBA,
                                fl::backend::PixelDataType::UBYTE,
                                [](void*, std::size_t, void* user) {
                                    static_cast<Capture*>(user)->done.store(true, std::memory_order_release);
                                },
                                c));
    }
    pending_reads_.clear();
}

}  // namespace engine
