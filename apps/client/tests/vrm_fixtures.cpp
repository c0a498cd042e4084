/*
 * Builds small VRM avatars in memory as GLB bytes, so that tests need no model files. The main
 * path fills a JSON document and one binary buffer side by side, with geometry, a PNG texture, a
 * two-joint skin and the VRM metadata, and then wraps both into the container. Indices link the
 * parts, so the order in which images, materials, nodes and joints are added matters. Other
 * helpers cut a finished file short, read its JSON, swap that JSON while keeping the binary data,
 * or write the bytes to disk.
 */
#include "vrm_fixtures.hpp"

#include <nlohmann/json.hpp>
#include <stb_image_write.h>

#include <cstring>
#include <fstream>

namespace vrm_fixtures {

namespace {

using json = nlohmann::json;

// Writes the low byte first, the order GLB requires, whatever the host's own order.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
// The top byte is made unsigned before the shift, since 0x80 or more moved up 24 bits would not
// fit a signed int.
std::uint32_t get32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

// The JSON is padded with spaces, which a parser ignores. The binary data is not padded here, so
// callers pass it with a length that is a multiple of four.
std::vector<std::uint8_t> pack(std::string text, const std::vector<std::uint8_t>& bin) {
    while (text.size() % 4) text.push_back(' ');
    std::vector<std::uint8_t> out;
    put32(out, 0x46546C67);
    put32(out, 2);
    // Total size: a 12-byte header, then 8 bytes ahead of each chunk. Five bytes of text are
    // padded to 8, and with 4 binary bytes the total is 12 + 8 + 8 + 8 + 4 = 40.
    put32(out, std::uint32_t(12 + 8 + text.size() + (bin.empty() ? 0 : 8 + bin.size())));
    put32(out, std::uint32_t(text.size()));
    put32(out, 0x4E4F534A);
    out.insert(out.end(), text.begin(), text.end());
    if (!bin.empty()) {
        put32(out, std::uint32_t(bin.size()));
        put32(out, 0x004E4942);
        out.insert(out.end(), bin.begin(), bin.end());
    }
    return out;
}

// Grows the document and its single binary buffer together. The returned indices are positions in
// the document's arrays, so entries must not be removed or reordered afterwards.
class Builder {
public:
    json doc = json::object();
    std::vector<std::uint8_t> bin;

    // Each view starts on a multiple of four: after a 5-byte view the next begins at 8, and the
    // padding belongs to neither. The data must not point into bin, because the resize may move
    // it.
    std::size_t view(const void* data, std::size_t size) {
        while (bin.size() % 4) bin.push_back(0);
        const std::size_t offset = bin.size();
        bin.resize(offset + size);
        std::memcpy(bin.data() + offset, data, size);
        doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", offset}, {"byteLength", size}});
        return doc["bufferViews"].size() - 1;
    }
    // The component type must match T and the values must fill whole elements; nothing checks
    // either. Twelve floats with three per element give a count of 4.
    template <class T>
    std::size_t accessor(const std::vector<T>& values, int component_type, const char* type, std::size_t per_element,
                         bool bounds = false) {
        const std::size_t v = view(values.data(), values.size() * sizeof(T));
        json a = {{"bufferView", v}, {"componentType", component_type}, {"count", values.size() / per_element}, {"type", type}};
        // glTF requires min and max on positions. They are kept per component: in a VEC3, value 4
        // has 4 % 3 = 1 and so updates y.
        if (bounds) {
            std::vector<float> lo(per_element, 1e9f), hi(per_element, -1e9f);
            for (std::size_t i = 0; i < values.size(); ++i) {
                lo[i % per_element] = std::min(lo[i % per_element], float(values[i]));
                hi[i % per_element] = std::max(hi[i % per_element], float(values[i]));
            }
            a["min"] = lo;
            a["max"] = hi;
        }
        doc["accessors"].push_back(a);
        return doc["accessors"].size() - 1;
    }
};

struct Quad {
    float corners[4][3];
    float normal[3];
};

// The faces of a box from (x0, 0, z0) to (x1, h, z1), each as a quad, front (-Z) first.
std::vector<Quad> box_faces(float x0, float x1, float h, float z0, float z1) {
    // Callers depend on this order: face 0 looks to -Z and face 1 to +Z, and on the four sides
    // corners 0 and 3 are at the bottom, 1 and 2 at the top.
    return {
        {{{x0, 0, z0}, {x0, h, z0}, {x1, h, z0}, {x1, 0, z0}}, {0, 0, -1}},
        {{{x1, 0, z1}, {x1, h, z1}, {x0, h, z1}, {x0, 0, z1}}, {0, 0, 1}},
        {{{x0, 0, z1}, {x0, h, z1}, {x0, h, z0}, {x0, 0, z0}}, {-1, 0, 0}},
        {{{x1, 0, z0}, {x1, h, z0}, {x1, h, z1}, {x1, 0, z1}}, {1, 0, 0}},
        {{{x0, h, z0}, {x0, h, z1}, {x1, h, z1}, {x1, h, z0}}, {0, 1, 0}},
        {{{x0, 0, z1}, {x0, 0, z0}, {x1, 0, z0}, {x1, 0, z1}}, {0, -1, 0}},
    };
}

// One primitive from quads: positions, normals, UVs, joints (by height), weights, indices.
json primitive(Builder& b, const std::vector<Quad>& quads, int material, int morph_targets) {
    std::vector<float> pos, nrm, uv, weights;
    std::vector<std::uint8_t> joints;
    std::vector<std::uint16_t> idx;
    // Image row 0 is v = 0 in glTF, so the bottom corners get v = 1 and the texture stands
    // upright.
    const float uvs[4][2] = {{0, 1}, {0, 0}, {1, 0}, {1, 1}};
    for (const Quad& q : quads) {
        // Number of vertices so far. The second quad has base 4 and indices 4, 5, 6, 4, 6, 7.
        // Indices are 16 bits wide, which limits how many quads one primitive can hold.
        const auto base = std::uint16_t(pos.size() / 3);
        for (int c = 0; c < 4; ++c) {
            pos.insert(pos.end(), q.corners[c], q.corners[c] + 3);
            nrm.insert(nrm.end(), q.normal, q.normal + 3);
            uv.insert(uv.end(), uvs[c], uvs[c] + 2);
            // These numbers are positions in the skin's joint list, not node indices. Corners
            // above 0.9 follow the second joint, the spine; the rest follow the hips.
            joints.insert(joints.end(), {std::uint8_t(q.corners[c][1] > 0.9f ? 1 : 0), 0, 0, 0});
            weights.insert(weights.end(), {1, 0, 0, 0});
        }
        // Counter-clockwise seen from outside.
        idx.insert(idx.end(), {base, std::uint16_t(base + 1), std::uint16_t(base + 2), base, std::uint16_t(base + 2),
                               std::uint16_t(base + 3)});
    }
    json p = {{"attributes",
               {{"POSITION", b.accessor(pos, 5126, "VEC3", 3, true)},
                {"NORMAL", b.accessor(nrm, 5126, "VEC3", 3)},
                {"TEXCOORD_0", b.accessor(uv, 5126, "VEC2", 2)},
                {"JOINTS_0", b.accessor(joints, 5121, "VEC4", 4)},
                {"WEIGHTS_0", b.accessor(weights, 5126, "VEC4", 4)}}},
              {"indices", b.accessor(idx, 5123, "SCALAR", 1)},
              {"material", material},
              {"mode", 4}};
    // Each target moves every vertex along x by its own distance, 0.01 for the first and 0.03 for
    // the third, so a test can tell them apart.
    for (int t = 0; t < morph_targets; ++t) {
        std::vector<float> delta(pos.size(), 0.0f);
        for (std::size_t i = 0; i < delta.size(); i += 3) delta[i] = 0.01f * float(t + 1);
        p["targets"].push_back({{"POSITION", b.accessor(delta, 5126, "VEC3", 3, true)}});
    }
    return p;
}

std::vector<std::uint8_t> png(const Options& o) {
    const int side = o.texture_side;
    std::vector<std::uint8_t> pixels(std::size_t(side) * side * 3);
    // A fixed seed gives the same noise on every run. Noise hardly compresses, so it makes a much
    // larger PNG than the flat colour does.
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (o.noisy_texture) {
            state = state * 1664525u + 1013904223u;
            // The high byte is used because the low bits of such a generator repeat after short
            // periods.
            pixels[i] = std::uint8_t(state >> 24);
        } else {
            pixels[i] = o.body_rgb[i % 3];
        }
    }
    std::vector<std::uint8_t> out;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            auto* v = static_cast<std::vector<std::uint8_t>*>(ctx);
            v->insert(v->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
        },
        &out, side, side, 3, pixels.data(), side * 3);
    return out;
}

}  // namespace

std::vector<std::uint8_t> make_vrm(const Options& o) {
    Builder b;
    b.doc["asset"] = {{"version", "2.0"}, {"generator", "tevra tests"}};
    auto faces = box_faces(-0.3f, 0.3f, 1.7f, -0.2f, 0.2f);
    // The plate sits just in front of the face the model looks out of.
    const bool faces_plus_z = o.version == 1;
    // VRM 1.0 models look towards +Z and 0.x models towards -Z, so the plate marks the front for
    // either version.
    Quad front = faces_plus_z ? faces[1] : faces[0];
    // The gap keeps the plate from flickering against the box: the face at z = 0.2 gets its plate
    // at 0.21. Below, the plate shrinks to heights 0.3 to 1.4 and to x = ±0.24, which leaves a rim
    // of body around it.
    for (auto& c : front.corners) c[2] += faces_plus_z ? 0.01f : -0.01f;
    front.corners[0][1] = front.corners[3][1] = 0.3f;
    front.corners[1][1] = front.corners[2][1] = 1.4f;
    for (auto& c : front.corners) c[0] *= 0.8f;

    const auto image = png(o);
    const std::size_t image_view = b.view(image.data(), image.size());
    b.doc["images"] = json::array({{{"bufferView", image_view}, {"mimeType", "image/png"}, {"name", "body"}}});
    b.doc["samplers"] = json::array({{{"magFilter", 9728}, {"minFilter", 9728}}});
    b.doc["textures"] = json::array({{{"source", 0}, {"sampler", 0}}});
    json body_material = {{"name", "body"},
                          {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}, {"baseColorFactor", {1, 1, 1, 1}}}}};
    json front_material = {{"name", "front"},
                           {"pbrMetallicRoughness",
                            {{"baseColorFactor", {o.front_rgb[0], o.front_rgb[1], o.front_rgb[2], 1.0f}}}}};
    b.doc["extensionsUsed"] = json::array();
    if (o.version == 1) {
        for (json* m : {&body_material, &front_material}) {
            (*m)["extensions"]["VRMC_materials_mtoon"] = {{"specVersion", "1.0"}};
            if (o.unlit) (*m)["extensions"]["KHR_materials_unlit"] = json::object();
        }
        b.doc["extensionsUsed"].push_back("VRMC_materials_mtoon");
        if (o.unlit) b.doc["extensionsUsed"].push_back("KHR_materials_unlit");
    }
    // The position here is the material number given to the primitives: 0 is the textured body, 1
    // the plain front.
    b.doc["materials"] = json::array({body_material, front_material});

    json mesh = {{"name", "avatar"}};
    mesh["primitives"].push_back(primitive(b, std::vector<Quad>(faces.begin(), faces.end()), 0, o.morph_targets));
    mesh["primitives"].push_back(primitive(b, {front}, 1, 0));
    if (o.morph_targets > 0) {
        mesh["weights"] = std::vector<float>(std::size_t(o.morph_targets), 0.0f);
        // glTF wants the same number of targets on every primitive of a mesh.
        for (int t = 0; t < o.morph_targets; ++t) {
            // Four corners of three floats, all zero: the plate stays still while the body morphs.
            std::vector<float> zero(12, 0.0f);
            mesh["primitives"][1]["targets"].push_back({{"POSITION", b.accessor(zero, 5126, "VEC3", 3, true)}});
        }
    }
    b.doc["meshes"] = json::array({mesh});

    // Matrices are stored column by column, so the translation is in the last four values. The
    // second one takes away the spine's height of 0.9, which leaves the mesh undeformed in the
    // rest pose.
    const std::vector<float> inverse_bind = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                             1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -0.9f, 0, 1};
    b.doc["skins"] = json::array({{{"joints", {2, 3}}, {"inverseBindMatrices", b.accessor(inverse_bind, 5126, "MAT4", 16)}}});
    // The skin and the humanoid bones refer to hips and spine as nodes 2 and 3. Adding a node
    // before them means changing those numbers too.
    b.doc["nodes"] = json::array({{{"name", "root"}, {"children", {1, 2}}},
                                  {{"name", "body"}, {"mesh", 0}, {"skin", 0}},
                                  {{"name", "hips"}, {"translation", {0, 0, 0}}, {"children", {3}}},
                                  {{"name", "spine"}, {"translation", {0, 0.9, 0}}}});
    b.doc["scenes"] = json::array({{{"nodes", {0}}}});
    b.doc["scene"] = 0;

    if (o.version == 0) {
        // VRM 0.x matches these entries to the materials by position, so they keep the same order:
        // body, then front.
        json shaders = json::array();
        for (const char* name : {"body", "front"})
            shaders.push_back({{"name", name}, {"shader", o.unlit ? "VRM/UnlitTexture" : "VRM/MToon"}});
        b.doc["extensions"]["VRM"] = {
            {"specVersion", "0.0"},
            {"meta", {{"title", "test avatar"}, {"version", "1"}}},
            {"humanoid", {{"humanBones", {{{"bone", "hips"}, {"node", 2}}, {{"bone", "spine"}, {"node", 3}}}}}},
            {"materialProperties", shaders}};
        b.doc["extensionsUsed"].push_back("VRM");
    } else {
        b.doc["extensions"]["VRMC_vrm"] = {
            {"specVersion", "1.0"},
            {"meta", {{"name", "test avatar"}, {"authors", {"tests"}}, {"licenseUrl", "https://vrm.dev/licenses/1.0/"}}},
            {"humanoid", {{"humanBones", {{"hips", {{"node", 2}}}, {"spine", {{"node", 3}}}}}}}};
        b.doc["extensionsUsed"].push_back("VRMC_vrm");
    }
    while (b.bin.size() % 4) b.bin.push_back(0);
    // Must come after the last view or accessor, as the length is fixed here. The padding before
    // it gives pack the multiple of four it relies on.
    b.doc["buffers"] = json::array({{{"byteLength", b.bin.size()}}});
    return pack(b.doc.dump(), b.bin);
}

std::vector<std::uint8_t> make_corrupt_vrm() {
    auto bytes = make_vrm();
    // The header and chunk lengths still state the full size, so the file promises more bytes than
    // it has.
    bytes.resize(bytes.size() * 2 / 3);
    return bytes;
}

// The JSON length is at byte 12 and the text starts at 20, after both headers. The result includes
// any padding spaces, and the input must hold a complete JSON chunk.
std::string json_of(const std::vector<std::uint8_t>& glb) {
    const std::uint32_t length = get32(glb.data() + 12);
    return std::string(reinterpret_cast<const char*>(glb.data() + 20), length);
}

// The text is not parsed, so a test may pass invalid JSON or JSON of another length; pack works
// out the sizes again.
std::vector<std::uint8_t> with_json(const std::vector<std::uint8_t>& glb, const std::string& text) {
    const std::uint32_t json_length = get32(glb.data() + 12);
    const std::size_t bin_at = 20 + json_length;
    std::vector<std::uint8_t> bin;
    // Skips the binary chunk's 8-byte header. Without such a chunk bin stays empty, and pack then
    // writes none.
    if (bin_at + 8 <= glb.size()) bin.assign(glb.begin() + std::ptrdiff_t(bin_at + 8), glb.end());
    return pack(text, bin);
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // An existing file is replaced. The stream closes on return, so the bytes are handed over
    // before the caller opens the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace vrm_fixtures
