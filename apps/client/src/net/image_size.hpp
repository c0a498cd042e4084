#pragma once
// The pixel size of a picture file from its header (WebP, or a format stb_image reads): the format
// is guessed from the first bytes, else from the name's extension; none when no format is
// recognised or the header does not read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace net {

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(const std::filesystem::path& path);

}  // namespace net
