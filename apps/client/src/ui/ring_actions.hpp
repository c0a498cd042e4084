#pragma once
// What the ring menu's buttons do: delete or duplicate the object through the server, or download
// its content into the user's download directory; every press closes the menu.

#include <space_protocol/projection.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace engine {
class World;
}

namespace ui {

// The longest download name in bytes: the file system's 255 less the ".part" that the content
// service adds while the file is written.
inline constexpr std::size_t download_name_limit = 250;

// The file name a download of `object` is saved under; none for boxes and links. The name comes
// from another participant: only its last "/" component is kept, controls and NUL are dropped,
// and it is cut to `download_name_limit` bytes on a character boundary; "download.bin" when
// nothing usable is left.
std::optional<std::string> download_name(const space_protocol::projection::WorldObject& object);

// UI-group system: the ring buttons that became pressed since its last run act on the menu's
// target, then close the menu.
void ring_actions(engine::World& world);

}  // namespace ui
