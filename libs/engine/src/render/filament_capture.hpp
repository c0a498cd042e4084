#pragma once

// Screenshots read back from the swap chain. A capture asked for between two frames reads the next
// drawn frame; its pixels arrive on the driver thread in a later frame (or at a flush), and are
// handed out once.

#include <filament/Renderer.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/render/material.hpp"

namespace engine {

class Captures {
public:
    std::uint64_t request();
    std::optional<std::pair<std::uint64_t, Image>> take();
    // Reads the frame being drawn for every capture asked for since the last one: call after the
    // frame's views are rendered and before endFrame().
    void read(filament::Renderer& renderer, std::uint32_t width, std::uint32_t height);

private:
    struct Capture {
        std::uint64_t ticket = 0;
        std::uint32_t width = 0, height = 0;
        std::vector<std::uint8_t> pixels;
        std::atomic<bool> done = false;  // set on the driver thread once `pixels` is written
    };
    std::vector<std::unique_ptr<Capture>> captures_;
    std::vector<Capture*> pending_reads_;
    std::uint64_t next_ticket_ = 0;
};

}  // namespace engine
