#pragma once

namespace engine {
class World;
}

namespace startup {

// Startup system: the embedded Japanese-capable font becomes the default font of every text.
void install_default_font(engine::World& world);

}  // namespace startup
