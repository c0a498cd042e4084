#pragma once
// Small VRM files made for the tests: a box-shaped avatar 1.7 m tall standing on y = 0, skinned to
// two joints in their rest pose, with a textured body and a front plate of another colour on the
// side the model faces (-Z for VRM 0.x, +Z for VRM 1.0), and morph targets on the body.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vrm_fixtures {

struct Options {
    int version = 0;                          // 0: "VRM", 1: "VRMC_vrm"
    std::uint8_t body_rgb[3] = {230, 120, 20};  // the body texture's colour
    float front_rgb[3] = {0.1f, 0.9f, 0.2f};    // the front plate's base colour factor (linear)
    int morph_targets = 6;
    int texture_side = 8;
    bool noisy_texture = false;  // incompressible pixels, to make a large file
    bool unlit = true;           // ask for the unlit toon shader
};

std::vector<std::uint8_t> make_vrm(const Options& options = {});

// A valid file cut short: the container no longer adds up.
std::vector<std::uint8_t> make_corrupt_vrm();

// Repacks a glTF binary around another JSON text (the binary chunk stays as it was).
std::vector<std::uint8_t> with_json(const std::vector<std::uint8_t>& glb, const std::string& json);
// The JSON text of a glTF binary.
std::string json_of(const std::vector<std::uint8_t>& glb);

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace vrm_fixtures
