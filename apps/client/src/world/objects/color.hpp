#pragma once
// Box colours as the replica carries them: "#rrggbb" text.

#include <engine/render/material.hpp>

#include <string_view>

namespace world::objects {

// Leading "#"s are skipped; the rest must be six ASCII bytes read as three hexadecimal pairs (a
// pair may also be "+" and one digit, as an unsigned number parse reads it). Anything else gives
// grey 0.5. The pairs are sRGB; alpha is 1.
engine::Color parse_color(std::string_view text);

}  // namespace world::objects
