// Checks a .vrm file before gltfio sees it: gltfio and the cgltf parser under it trust their input
// (a wrong offset or index reads out of bounds, a huge picture is decoded in full), and avatar
// files come from other people.

#include "engine/assets/vrm.hpp"

#include <nlohmann/json.hpp>
#include <stb_image.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <limits>
#include <set>

namespace engine {

namespace {

using json = nlohmann::json;

constexpr std::uint32_t glb_magic = 0x46546C67;  // "glTF"
// The chunk tags are four ASCII characters read as a little-endian number: the bytes 4A 53 4F 4E
// are "JSON", and 42 49 4E 00 are "BIN" with a closing zero byte.
constexpr std::uint32_t chunk_json = 0x4E4F534A;
constexpr std::uint32_t chunk_bin = 0x004E4942;

// Assembles the value byte by byte, so it works at any alignment and on any host byte order. It
// does no bounds check: the caller must know that four bytes exist at `p`. Each byte is widened
// before its shift, because a promoted int shifted by 24 could run into the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The inverse of `le32`, lowest byte first: 0x01020304 is appended as 04 03 02 01.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// Thrown by the checks and caught in `parse_vrm`, which turns `what` into the error string; it
// never leaves this translation unit. This lets a check nested several calls deep stop the whole
// run without passing a status back.
struct Fault {
    std::string what;
};
// Being `[[noreturn]]` matters to the callers: the code after a failed test may rely on the
// condition, for example that a subtraction cannot wrap or that a key exists.
[[noreturn]] void fault(std::string what) { throw Fault{std::move(what)}; }

// Nesting of the JSON text, counted before parsing so that a deep document never reaches the parser.
bool depth_within(std::string_view text, std::size_t max_depth) {
    // Counts open brackets outside strings. With a limit of 2, {"a":[1]} passes, {"a":[[1]]} fails
    // at the third opening bracket, and {"a":"[[["} has depth 1, since brackets inside a string
    // are plain text.
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash covers exactly the next character, so \" does not end the string, while
            // in \\" the second backslash is used up and the quote does end it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if (c == ']' || c == '}') {
            // The test keeps the unsigned counter from wrapping when the text closes more than it
            // opened. Such text is malformed, which is left for the parser to report; the same
            // goes for mismatched bracket kinds.
            if (depth > 0) --depth;
        }
    }
    return true;
}

// Bytes per component for the glTF type codes: signed and unsigned byte, signed and unsigned
// short, unsigned int and float. 0 means an unknown code; callers that take the code straight from
// the file must test for it, since a zero size would make every range check pass.
std::size_t component_size(std::int64_t type) {
    switch (type) {
        case 5120: case 5121: return 1;
        case 5122: case 5123: return 2;
        case 5125: case 5126: return 4;
        default: return 0;
    }
}

// As with `component_size`, 0 marks an unknown name and has to be rejected before the result is
// used in a size calculation.
std::size_t component_count(const std::string& type) {
    static const std::pair<const char*, std::size_t> kinds[] = {{"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3}, {"VEC4", 4},
                                                                {"MAT2", 4},   {"MAT3", 9}, {"MAT4", 16}};
    for (auto [name, n] : kinds)
        if (type == name) return n;
    return 0;
}

// Bytes of one element, with the column padding glTF requires for small matrices.
std::size_t element_size(std::size_t comp, const std::string& type) {
    // glTF starts each matrix column on a 4-byte boundary. A MAT2 of bytes has two columns of 2
    // bytes, each padded to 4, so 8 in all; a MAT3 of bytes takes 3 x 4 = 12, and a MAT3 of shorts
    // has 6-byte columns padded to 8, so 24. The other combinations need no padding: a VEC3 of
    // floats is 4 x 3 = 12.
    if (type == "MAT2" && comp == 1) return 8;
    if (type == "MAT3" && comp == 1) return 12;
    if (type == "MAT3" && comp == 2) return 24;
    return comp * component_count(type);
}

// Walks the glTF document once, from the raw bytes upwards, and edits it on the way. Each step
// leaves behind what later ones build on: `counts_` bounds every index, `buffer_bytes_` bounds the
// views, `views_` the accessors, and `accessors_` the meshes and skins. A failed check throws
// `Fault`, or nlohmann throws its own exception for a value of an unexpected type. The document is
// changed in place, so after a throw it may be half edited and must be dropped. An instance is
// meant for a single `run`, since its tables are only ever added to.
class Checker {
public:
    // Keeps references to the document and the limits and a view of the binary chunk, so all three
    // must outlive the checker.
    Checker(json& doc, std::span<const std::uint8_t> bin, const VrmLimits& limits) : doc_(doc), bin_(bin), limits_(limits) {}

    VrmModel run() {
        VrmModel model;
        if (!doc_.is_object()) fault("the JSON chunk is not an object");
        const json* asset = member(doc_, "asset");
        if (!asset || !asset->is_object() || !asset->contains("version") || !(*asset)["version"].is_string() ||
            !(*asset)["version"].get_ref<const std::string&>().starts_with("2."))
            fault("not glTF 2.0");
        const json* ext = member(doc_, "extensions");
        // A file that carries both extensions counts as VRM 1.0, because that key is tested first.
        // The version later decides where `check_materials` looks for the toon shader.
        if (ext && ext->is_object() && ext->contains("VRMC_vrm")) model.version = VrmVersion::V1;
        else if (ext && ext->is_object() && ext->contains("VRM")) model.version = VrmVersion::V0;
        else fault("not a VRM: no VRM or VRMC_vrm extension");
        // Comes before the tables are built, so a file that cannot be drawn is refused without
        // looking at its geometry.
        check_required_extensions();
        // Nothing here plays animations, and cameras and lights of a model have no use.
        doc_.erase("animations");
        // Removing the cameras here goes together with `check_nodes`, which removes each node's
        // `camera` and light reference; otherwise the written file would hold indices into arrays
        // that are gone.
        doc_.erase("cameras");
        // `operator[]` may be used here because the version test above has already shown that
        // `extensions` is an object.
        doc_["extensions"].erase("KHR_lights_punctual");

        // Has to run before the first `ref`, which compares indices with these counts. Going
        // through `array` also proves that each of these keys is either absent or an array within
        // `max_items`, so later code may index `doc_[name][i]` for every i below the count.
        for (const char* name : {"nodes", "meshes", "accessors", "bufferViews", "buffers", "materials", "textures",
                                 "images", "samplers", "skins", "scenes"})
            counts_[name] = array(doc_, name).size();
        // The order from here on is fixed by the tables: views need the buffer's length, accessors
        // need the views, meshes need the accessors, and nodes need what `check_meshes` recorded
        // about dropped morph targets.
        check_buffers();
        check_views();
        check_accessors();
        check_meshes(model);
        check_nodes();
        check_skins();
        check_scenes();
        check_materials(model.version);
        check_textures();
        check_images();
        model.textures = counts_["textures"];
        return model;
    }

private:
    // Gives null for an absent key and also when `obj` is not an object, since nlohmann's `find`
    // then returns `end()`. The pointer refers into the document and is valid only as long as that
    // element stays there.
    static const json* member(const json& obj, const char* key) {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }
    // A top-level or nested array, empty when absent; anything else there is a fault.
    const json& array(const json& obj, const char* key) {
        // A static, so that the reference returned for an absent key stays valid after the call.
        static const json empty = json::array();
        const json* a = member(obj, key);
        if (!a) return empty;
        if (!a->is_array()) fault(std::string(key) + " is not an array");
        if (a->size() > limits_.max_items) fault(std::string("too many ") + key + ": " + std::to_string(a->size()));
        return *a;
    }
    static std::uint64_t uint(const json& v, const std::string& what) {
        // Takes whole numbers from 0 up. A negative number, a string and a number written as 5.0
        // are all refused, the last because the parser stores it as floating point.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) fault(what + " is not a count");
        return v.get<std::uint64_t>();
    }
    std::uint64_t uint_or(const json& obj, const char* key, std::uint64_t fallback, const std::string& where) {
        // The fallback applies only when the key is absent; a key that is present with a bad value
        // is a fault, not a default.
        const json* v = member(obj, key);
        return v ? uint(*v, where + "." + key) : fallback;
    }
    // An index into the top-level array `into`.
    std::size_t ref(const json& v, const char* into, const std::string& what) {
        std::uint64_t i = uint(v, what);
        // Valid indices run from 0 to count - 1: with 3 accessors, 2 passes and 3 is a fault.
        // `into` must be one of the names counted in `run`, because any other name would look up
        // as a count of 0 and refuse every index.
        if (i >= counts_[into]) fault(what + " names " + std::string(into) + " " + std::to_string(i) + ", which does not exist");
        return std::size_t(i);
    }
    // Some callers ignore the result and call this only for the fault it raises on a bad index.
    std::optional<std::size_t> opt_ref(const json& obj, const char* key, const char* into, const std::string& where) {
        const json* v = member(obj, key);
        if (!v) return std::nullopt;
        return ref(*v, into, where + "." + key);
    }
    const json& item(const char* array_name, std::size_t i) { return doc_[array_name][i]; }
    static std::string at(const char* what, std::size_t i) { return std::string(what) + " " + std::to_string(i); }

    void check_required_extensions() {
        // An extension a file merely uses can be ignored by a reader, but a required one changes
        // how the file must be read, so any name outside this set ends the check.
        static const std::set<std::string> drawn = {"KHR_materials_unlit", "KHR_texture_transform", "KHR_mesh_quantization"};
        for (const json& name : array(doc_, "extensionsRequired"))
            if (!name.is_string() || !drawn.contains(name.get<std::string>()))
                fault("requires an extension that cannot be drawn: " + name.dump());
    }

    void check_buffers() {
        const json& buffers = array(doc_, "buffers");
        // A .glb carries a single binary chunk, and only the first buffer can refer to it.
        // Allowing at most one buffer also lets `buffer_bytes_` be one number instead of a table.
        if (buffers.size() > 1) fault("more than one buffer");
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            const json& b = buffers[i];
            if (!b.is_object()) fault(at("buffer", i) + " is not an object");
            if (b.contains("uri")) fault("buffer 0 points outside the file");
            if (!b.contains("byteLength")) fault("buffer 0 has no byteLength");
            buffer_bytes_ = uint(b["byteLength"], "buffer 0's byteLength");
            // The chunk may be longer than the buffer, as it is when padding follows the data, but
            // not shorter. From here on, an offset below `buffer_bytes_` is also inside `bin_`.
            // Without a buffer the length stays 0, and any view then fails on its buffer index.
            if (buffer_bytes_ > bin_.size()) fault("buffer 0 is longer than the binary chunk");
        }
    }

    void check_views() {
        const json& views = array(doc_, "bufferViews");
        for (std::size_t i = 0; i < views.size(); ++i) {
            const json& v = views[i];
            const std::string where = at("bufferView", i);
            if (!v.is_object() || !v.contains("buffer") || !v.contains("byteLength")) fault(where + " is incomplete");
            ref(v["buffer"], "buffers", where + ".buffer");
            const std::uint64_t offset = uint_or(v, "byteOffset", 0, where);
            const std::uint64_t length = uint(v["byteLength"], where + ".byteLength");
            // Written as a subtraction because offset + length could wrap around in 64 bits. With
            // a buffer of 100 bytes, offset 96 and length 8, the test is 8 > 4 and the view is
            // refused; length 4 fits exactly. The first half of the test keeps the subtraction
            // from wrapping.
            if (offset > buffer_bytes_ || length > buffer_bytes_ - offset) fault(where + " lies outside its buffer");
            const std::uint64_t stride = uint_or(v, "byteStride", 0, where);
            // 0 stands for an absent stride, meaning tightly packed elements. Otherwise glTF
            // allows multiples of 4 from 4 to 252.
            if (stride != 0 && (stride < 4 || stride > 252 || stride % 4 != 0)) fault(where + " has a bad byteStride");
            // One entry is pushed per view, in file order, so a bufferView index from the document
            // can be used directly on `views_`.
            views_.push_back({offset, length, stride});
        }
    }

    // A bufferView that has passed its checks: offset + length stays within the buffer. A stride
    // of 0 means that the user of the view supplies the element size instead.
    struct Range {
        std::uint64_t offset, length, stride;
    };
    // An accessor reduced to what the later checks ask about. `comp` is the size of one component
    // in bytes, and `offset` counts from the start of the view, not of the buffer.
    struct Accessor {
        std::size_t count = 0;
        std::size_t comp = 0;
        std::int64_t component_type = 0;
        std::string type;
        std::optional<std::size_t> view;
        std::uint64_t offset = 0;
    };

    void check_accessors() {
        const json& accessors = array(doc_, "accessors");
        for (std::size_t i = 0; i < accessors.size(); ++i) {
            const json& a = accessors[i];
            const std::string where = at("accessor", i);
            if (!a.is_object() || !a.contains("componentType") || !a.contains("count") || !a.contains("type") ||
                !a["type"].is_string())
                fault(where + " is incomplete");
            Accessor acc;
            acc.component_type = std::int64_t(uint(a["componentType"], where + ".componentType"));
            acc.comp = component_size(acc.component_type);
            acc.type = a["type"].get<std::string>();
            if (acc.comp == 0 || component_count(acc.type) == 0) fault(where + " has an unknown element type");
            acc.count = uint(a["count"], where + ".count");
            // Refusing 0 is needed for the range test below, where count - 1 would wrap. The upper
            // bound keeps the product of count and stride small.
            if (acc.count == 0 || acc.count > limits_.max_vertices) fault(where + " has " + std::to_string(acc.count) + " elements");
            const std::size_t elem = element_size(acc.comp, acc.type);
            acc.view = opt_ref(a, "bufferView", "bufferViews", where);
            acc.offset = uint_or(a, "byteOffset", 0, where);
            if (acc.view) {
                const Range& r = views_[*acc.view];
                const std::uint64_t stride = r.stride ? r.stride : elem;
                // The last element needs only its own bytes, not a full stride. Three VEC3 floats
                // at stride 16 need 2 x 16 + 12 = 44 bytes, so a 44-byte view is enough at offset
                // 0 but too short at offset 4.
                if (acc.offset > r.length || r.length - acc.offset < (acc.count - 1) * stride + elem)
                    fault(where + " reads past its bufferView");
            } else if (acc.offset != 0) {
                fault(where + " has an offset but no bufferView");
            }
            // Runs after the base range is known to fit, whether or not the accessor has a view of
            // its own.
            if (const json* sparse = member(a, "sparse")) check_sparse(*sparse, acc, elem, where + ".sparse");
            // Like `views_`, this table follows the file's order, so accessor indices apply to it
            // unchanged.
            accessors_.push_back(acc);
        }
    }

    // A sparse accessor replaces some elements of its base: one view lists which elements, another
    // holds their new values. Both lists are read as tightly packed, so their sizes are count *
    // isize and count * elem.
    void check_sparse(const json& s, const Accessor& acc, std::size_t elem, const std::string& where) {
        if (!s.is_object() || !s.contains("count") || !s.contains("indices") || !s.contains("values")) fault(where + " is incomplete");
        const std::uint64_t count = uint(s["count"], where + ".count");
        if (count == 0 || count > acc.count) fault(where + " changes more elements than the accessor has");
        const json& ix = s["indices"];
        const json& vals = s["values"];
        if (!ix.is_object() || !vals.is_object() || !ix.contains("bufferView") || !ix.contains("componentType") ||
            !vals.contains("bufferView"))
            fault(where + " is incomplete");
        const std::size_t iv = ref(ix["bufferView"], "bufferViews", where + ".indices.bufferView");
        const std::int64_t ict = std::int64_t(uint(ix["componentType"], where + ".indices.componentType"));
        // Only the unsigned types may serve as indices. This also limits `isize` to 1, 2 or 4, the
        // widths `read_index` can handle.
        if (ict != 5121 && ict != 5123 && ict != 5125) fault(where + " has bad index types");
        const std::uint64_t ioff = uint_or(ix, "byteOffset", 0, where + ".indices");
        const std::size_t isize = component_size(ict);
        // Must come before the loop below, which reads these bytes without a further check.
        if (ioff > views_[iv].length || views_[iv].length - ioff < count * isize) fault(where + "'s indices read past their bufferView");
        const std::size_t vv = ref(vals["bufferView"], "bufferViews", where + ".values.bufferView");
        const std::uint64_t voff = uint_or(vals, "byteOffset", 0, where + ".values");
        if (voff > views_[vv].length || views_[vv].length - voff < count * elem) fault(where + "'s values read past their bufferView");
        // Each index names the element to overwrite, so it has to be below the accessor's count:
        // with 10 elements, 9 is the last one allowed.
        for (std::uint64_t k = 0; k < count; ++k)
            if (read_index(views_[iv].offset + ioff + k * isize, isize) >= acc.count) fault(where + " changes an element past the end");
    }

    // `at` counts from the start of the binary chunk, so callers add the view's offset themselves.
    // Nothing is bounds-checked here; the range must already have been compared with its view. Any
    // size other than 1 or 2 is read as four bytes.
    std::uint32_t read_index(std::uint64_t at, std::size_t size) const {
        const std::uint8_t* p = bin_.data() + at;
        if (size == 1) return p[0];
        if (size == 2) return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
        return le32(p);
    }

    // gltfio builds vertex buffers from what the accessor says: an attribute of the wrong shape
    // breaks its preconditions.
    static bool attribute_fits(const std::string& name, const Accessor& a) {
        // `small` covers the unsigned byte and unsigned short types, used for joint indices and
        // for texture coordinates, colours and weights stored as integers.
        const bool f = a.component_type == 5126, small = a.component_type == 5121 || a.component_type == 5123;
        if (name == "POSITION" || name == "NORMAL") return a.type == "VEC3" && f;
        if (name == "TANGENT") return a.type == "VEC4" && f;
        if (name.starts_with("TEXCOORD_")) return a.type == "VEC2" && (f || small);
        if (name.starts_with("COLOR_")) return (a.type == "VEC3" || a.type == "VEC4") && (f || small);
        if (name.starts_with("JOINTS_")) return a.type == "VEC4" && small;
        if (name.starts_with("WEIGHTS_")) return a.type == "VEC4" && (f || small);
        return true;  // other attributes are not read
    }

    // Serves both a primitive's own attributes and its morph targets. In each case every accessor
    // must have one element per vertex, because they are read side by side with the same vertex
    // number.
    void check_attributes(const json& attrs, std::size_t vertices, const std::string& where) {
        if (!attrs.is_object()) fault(where + " is not an object");
        for (auto& [name, v] : attrs.items()) {
            const std::size_t a = ref(v, "accessors", where + "." + name);
            // `vertices` is the count of the primitive's POSITION accessor, so for the base
            // attributes POSITION is compared with itself and passes.
            if (accessors_[a].count != vertices) fault(where + "." + name + " has another number of vertices than POSITION");
            if (!attribute_fits(name, accessors_[a])) fault(where + "." + name + " has the wrong element type");
        }
    }

    // Joint indices pick bone matrices: one past the skin's joints reads outside them.
    void check_joint_indices(std::size_t mesh, std::size_t joints, const std::string& where) {
        // Several nodes can draw one mesh with different skins. The mesh's largest joint index is
        // worked out once and then compared with each skin's number of joints.
        auto top = mesh_joints_.find(mesh);
        if (top == mesh_joints_.end()) {
            // A mesh without any JOINTS_ attribute keeps 0, which passes for every skin that has
            // at least one joint.
            std::uint32_t t = 0;
            for (const json& prim : doc_["meshes"][mesh]["primitives"])
                for (auto& [name, v] : prim["attributes"].items())
                    if (name.starts_with("JOINTS_")) t = std::max(t, largest(v.get<std::size_t>(), 4));
            top = mesh_joints_.emplace(mesh, t).first;
        }
        // Joint numbers start at 0: a largest index of 23 needs 24 joints. A skin with no joints
        // always fails here, since even 0 is not below 0.
        if (top->second >= joints) fault(where + " names a joint its skin does not have");
    }

    // Checks the primitives, removes morph targets where there are too many, and adds up the
    // totals in `model`. It relies on `accessors_` being complete, and `check_nodes` relies on its
    // `morphless_meshes_`.
    void check_meshes(VrmModel& model) {
        // Returning early also keeps `doc_["meshes"]` below from adding a null entry to a document
        // that has no meshes.
        if (counts_["meshes"] == 0) return;
        json& meshes = doc_["meshes"];
        for (std::size_t m = 0; m < counts_["meshes"]; ++m) {
            json& mesh = meshes[m];
            const std::string where = at("mesh", m);
            if (!mesh.is_object()) fault(where + " is not an object");
            const json& prims = array(mesh, "primitives");
            if (prims.empty()) fault(where + " has no primitives");
            model.primitives += prims.size();
            // The total runs over all meshes and is compared before the primitives of this mesh
            // are looked at, so the work stays bounded.
            if (model.primitives > limits_.max_primitives) fault("too many primitives");
            bool drop_targets = false;
            for (std::size_t p = 0; p < prims.size(); ++p) {
                const json& prim = prims[p];
                const std::string pw = where + " primitive " + std::to_string(p);
                if (!prim.is_object() || !prim.contains("attributes") || !prim["attributes"].is_object() ||
                    !prim["attributes"].contains("POSITION"))
                    fault(pw + " has no POSITION");
                const std::size_t pos = ref(prim["attributes"]["POSITION"], "accessors", pw + ".POSITION");
                const std::size_t vertices = accessors_[pos].count;
                check_attributes(prim["attributes"], vertices, pw + ".attributes");
                if (auto ix = opt_ref(prim, "indices", "accessors", pw)) check_indices(*ix, vertices, pw);
                // 4 is triangles, glTF's default; 0 to 6 run from points to triangle fans.
                if (uint_or(prim, "mode", 4, pw) > 6) fault(pw + " has an unknown mode");
                opt_ref(prim, "material", "materials", pw);
                const json& targets = array(prim, "targets");
                for (std::size_t t = 0; t < targets.size(); ++t)
                    check_attributes(targets[t], vertices, pw + " target " + std::to_string(t));
                // Exactly `max_morph_targets` is still kept. Going over it is not a fault: the
                // avatar loads, but this mesh loses its morphing. The targets have been checked by
                // then, so a malformed one still refuses the file.
                if (targets.size() > limits_.max_morph_targets) drop_targets = true;
            }
            // Every primitive of a mesh shares the mesh's weights, so all lose their targets together.
            if (drop_targets) {
                for (json& prim : mesh["primitives"]) {
                    // Counts only the primitives that had targets to lose, not every primitive of
                    // the mesh.
                    if (prim.contains("targets")) ++model.morphless_primitives;
                    prim.erase("targets");
                }
                // The default weights and the target names describe targets that no longer exist,
                // so they go too. The set below lets `check_nodes` remove the weights that nodes
                // give for the same mesh.
                mesh.erase("weights");
                if (mesh.contains("extras") && mesh["extras"].is_object()) mesh["extras"].erase("targetNames");
                morphless_meshes_.insert(m);
            }
            for (const json& prim : mesh["primitives"]) {
                // Counted after the removal, so dropped targets do not add to it. A primitive with
                // 4 attributes and 2 targets of 2 attributes each adds 4 + 2 x 2 = 8.
                model.attribute_buffers += prim["attributes"].size();
                if (prim.contains("targets"))
                    for (const json& target : prim["targets"]) model.attribute_buffers += target.size();
            }
        }
    }

    // The largest value of an integer accessor, read once however many primitives share it.
    std::uint32_t largest(std::size_t accessor, std::size_t per_element) {
        // The cache key leaves out `per_element`. That works because the two uses cannot meet on
        // one accessor: indices must be SCALAR and are read with 1, joints must be VEC4 and are
        // read with 4.
        if (auto it = largest_.find(accessor); it != largest_.end()) return it->second;
        const Accessor& a = accessors_[accessor];
        std::uint32_t top = 0;
        if (a.view) {
            const Range& r = views_[*a.view];
            // The same stride rule as in `check_accessors`, so the reads below stay within the
            // range tested there. For joints stored as four shorts in a tight view the stride is 4
            // x 2 = 8, and component c of element k lies at k * 8 + c * 2.
            const std::uint64_t stride = r.stride ? r.stride : per_element * a.comp;
            for (std::size_t k = 0; k < a.count; ++k)
                for (std::size_t c = 0; c < per_element; ++c)
                    top = std::max(top, read_index(r.offset + a.offset + k * stride + c * a.comp, a.comp));
        }
        return largest_[accessor] = top;
    }

    void check_indices(std::size_t accessor, std::size_t vertices, const std::string& where) {
        const Accessor& acc = accessors_[accessor];
        if (acc.type != "SCALAR" || (acc.component_type != 5121 && acc.component_type != 5123 && acc.component_type != 5125))
            fault(where + " has bad index types");
        // Without a bufferView there are no stored bytes from which the triangles could be read.
        if (!acc.view) fault(where + " has indices without a bufferView");
        // Equality is already too far: with 24 vertices the highest usable index is 23.
        if (largest(accessor, 1) >= vertices) fault(where + " indexes past its vertices");
    }

    void check_nodes() {
        const std::size_t n = counts_["nodes"];
        if (n == 0) return;
        json& nodes = doc_["nodes"];
        // SIZE_MAX marks a node that no other node has listed as a child, which is what makes it a
        // root.
        std::vector<std::size_t> parent(n, SIZE_MAX);
        for (std::size_t i = 0; i < n; ++i) {
            json& node = nodes[i];
            const std::string where = at("node", i);
            if (!node.is_object()) fault(where + " is not an object");
            node.erase("camera");
            if (node.contains("extensions") && node["extensions"].is_object()) node["extensions"].erase("KHR_lights_punctual");
            // A node can override its mesh's morph weights. Once the mesh has lost its targets,
            // the override has nothing to apply to.
            if (auto mesh = opt_ref(node, "mesh", "meshes", where); mesh && morphless_meshes_.contains(*mesh))
                node.erase("weights");
            // Skins are checked only after the nodes, so `joints` may still be anything here. A
            // value that is not an array counts as 0 joints, which `check_joint_indices` refuses.
            if (auto skin = opt_ref(node, "skin", "skins", where); skin && node.contains("mesh")) {
                const json& joints = doc_["skins"][*skin]["joints"];
                check_joint_indices(node["mesh"].get<std::size_t>(), joints.is_array() ? joints.size() : 0, where);
            }
            for (const json& c : array(node, "children")) {
                const std::size_t child = ref(c, "nodes", where + ".children");
                // A child listed twice by the same node is caught as well, because its parent is
                // already set the second time. The second half of the test catches a node that
                // lists itself.
                if (parent[child] != SIZE_MAX || child == i) fault(at("node", child) + " has more than one parent");
                parent[child] = i;
            }
            // Each transform is optional, but one that is present must have exactly its number of
            // elements, all of them numbers.
            for (auto [key, size] : {std::pair{"matrix", 16}, {"translation", 3}, {"rotation", 4}, {"scale", 3}}) {
                const json* v = member(node, key);
                if (!v) continue;
                if (!v->is_array() || v->size() != std::size_t(size)) fault(where + "." + key + " has the wrong size");
                for (const json& x : *v)
                    if (!x.is_number()) fault(where + "." + key + " holds a non-number");
            }
        }
        // One parent each; a cycle would still make the walk up never reach a root. Each node is
        // walked over once: 0 not yet, 1 on the current walk, 2 known to reach a root.
        std::vector<std::uint8_t> state(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t p = i;
            while (p != SIZE_MAX && state[p] == 0) state[p] = 1, p = parent[p];
            // Meeting a 1 means the walk has come back to a node of its own path. If 0 is the
            // parent of 1 and 1 the parent of 0, the walk from 0 marks 0, then 1, then finds 0
            // marked again.
            if (p != SIZE_MAX && state[p] == 1) fault("the node hierarchy has a cycle");
            // Marks the whole path as good, so later walks stop as soon as they meet it. Total
            // work therefore grows with the number of nodes, not with nodes times depth.
            for (p = i; p != SIZE_MAX && state[p] == 1; p = parent[p]) state[p] = 2;
        }
    }

    void check_skins() {
        const json& skins = array(doc_, "skins");
        for (std::size_t i = 0; i < skins.size(); ++i) {
            const json& skin = skins[i];
            const std::string where = at("skin", i);
            if (!skin.is_object()) fault(where + " is not an object");
            const json& joints = array(skin, "joints");
            // An absent `joints` reads as an empty array and fails here too.
            if (joints.empty() || joints.size() > limits_.max_joints)
                fault(where + " has " + std::to_string(joints.size()) + " joints");
            for (const json& j : joints) ref(j, "nodes", where + ".joints");
            opt_ref(skin, "skeleton", "nodes", where);
            if (auto ibm = opt_ref(skin, "inverseBindMatrices", "accessors", where)) {
                const Accessor& a = accessors_[*ibm];
                // Each joint needs a float MAT4 of its own. More matrices than joints are
                // accepted; fewer would leave a joint without one.
                if (a.type != "MAT4" || a.component_type != 5126 || a.count < joints.size())
                    fault(where + " has unusable inverse bind matrices");
            }
        }
    }

    void check_scenes() {
        for (std::size_t i = 0; i < counts_["scenes"]; ++i) {
            const json& scene = doc_["scenes"][i];
            if (!scene.is_object()) fault(at("scene", i) + " is not an object");
            for (const json& n : array(scene, "nodes")) ref(n, "nodes", at("scene", i) + ".nodes");
        }
        // The default scene is optional, but if it is named it must exist.
        if (const json* s = member(doc_, "scene")) ref(*s, "scenes", "scene");
    }

    // The texture itself is optional; once present it must name an existing texture. Texture
    // coordinate sets 0 to 3 are accepted, and set 0 is assumed when none is given.
    void check_texture_ref(const json& holder, const char* key, const std::string& where) {
        const json* t = member(holder, key);
        if (!t) return;
        if (!t->is_object() || !t->contains("index")) fault(where + "." + key + " is incomplete");
        ref((*t)["index"], "textures", where + "." + key);
        if (uint_or(*t, "texCoord", 0, where + "." + key) > 3) fault(where + "." + key + " names an unknown texture coordinate set");
    }

    // The toon material is drawn from its glTF base colour: non-metallic, lit, or unlit where the
    // model asks for an unlit toon shader.
    void check_materials(VrmVersion version) {
        if (counts_["materials"] == 0) return;
        json& materials = doc_["materials"];
        // VRM 0.x keeps shader names in a separate list, joined to the glTF materials by name. If
        // two entries share a name, the later one wins, and a material without a name finds no
        // shader.
        std::map<std::string, std::string> shader_of;  // VRM 0.x: material name -> shader
        if (version == VrmVersion::V0) {
            const json& vrm = doc_["extensions"]["VRM"];
            if (vrm.is_object())
                for (const json& p : array(vrm, "materialProperties"))
                    if (p.is_object() && p.contains("name") && p["name"].is_string() && p.contains("shader") && p["shader"].is_string())
                        shader_of[p["name"].get<std::string>()] = p["shader"].get<std::string>();
        }
        bool unlit_used = false;
        for (std::size_t i = 0; i < counts_["materials"]; ++i) {
            json& m = materials[i];
            const std::string where = at("material", i);
            if (!m.is_object()) fault(where + " is not an object");
            // Tested before anything is read from or written into it, so the assignments further
            // down work on an object.
            if (m.contains("pbrMetallicRoughness") && !m["pbrMetallicRoughness"].is_object()) fault(where + " is malformed");
            for (const char* key : {"normalTexture", "occlusionTexture", "emissiveTexture"}) check_texture_ref(m, key, where);
            if (m.contains("pbrMetallicRoughness"))
                for (const char* key : {"baseColorTexture", "metallicRoughnessTexture"})
                    check_texture_ref(m["pbrMetallicRoughness"], key, where + ".pbrMetallicRoughness");
            if (m.contains("extensions") && !m["extensions"].is_object()) fault(where + " is malformed");
            bool toon = false, unlit = false;
            if (version == VrmVersion::V1) {
                // VRM 1.0 marks a toon material by an extension on the material itself. `unlit`
                // stays false in this branch: an unlit material of such a file carries the glTF
                // extension already.
                toon = m.contains("extensions") && m["extensions"].contains("VRMC_materials_mtoon");
            } else if (m.contains("name") && m["name"].is_string()) {
                auto it = shader_of.find(m["name"].get<std::string>());
                if (it != shader_of.end()) {
                    toon = it->second == "VRM/MToon";
                    unlit = it->second.starts_with("VRM/Unlit");
                }
            }
            if (toon || unlit) {
                // glTF takes a missing metallicFactor as 1, fully metallic, so the 0 has to be
                // written out. `operator[]` creates `pbrMetallicRoughness` when the material has
                // none.
                m["pbrMetallicRoughness"]["metallicFactor"] = 0.0;
            }
            if (unlit) {
                m["extensions"]["KHR_materials_unlit"] = json::object();
                unlit_used = true;
            }
        }
        // glTF wants every extension that occurs in a file listed in `extensionsUsed`. The list is
        // created if needed, and the name is added only once however many materials use it.
        if (unlit_used) {
            json& used = doc_["extensionsUsed"];
            if (!used.is_array()) used = json::array();
            if (std::find(used.begin(), used.end(), "KHR_materials_unlit") == used.end()) used.push_back("KHR_materials_unlit");
        }
    }

    void check_textures() {
        for (std::size_t i = 0; i < counts_["textures"]; ++i) {
            const json& t = doc_["textures"][i];
            if (!t.is_object()) fault(at("texture", i) + " is not an object");
            opt_ref(t, "source", "images", at("texture", i));
            opt_ref(t, "sampler", "samplers", at("texture", i));
            // A texture extension can name a picture by a route of its own, as KHR_texture_basisu
            // does, which the `source` check above does not follow.
            if (t.contains("extensions")) fault(at("texture", i) + " needs an extension to be read");
        }
    }

    // Pictures are decoded in full by gltfio: their size is read from the header first.
    void check_images() {
        for (std::size_t i = 0; i < counts_["images"]; ++i) {
            const json& img = doc_["images"][i];
            const std::string where = at("image", i);
            if (!img.is_object()) fault(where + " is not an object");
            if (img.contains("uri")) fault(where + " points outside the file");
            if (!img.contains("bufferView")) fault(where + " has no bufferView");
            const Range& r = views_[ref(img["bufferView"], "bufferViews", where + ".bufferView")];
            // stb_image takes the length as an int, so a longer view would turn into a wrong
            // length in the cast below.
            if (r.length > std::uint64_t(std::numeric_limits<int>::max())) fault(where + " is too large");
            int w = 0, h = 0, channels = 0;
            // Reads only the picture's header and returns 0 when it recognises no format. The
            // view's range is already known to lie inside `bin_`.
            if (!stbi_info_from_memory(bin_.data() + r.offset, int(r.length), &w, &h, &channels))
                fault(where + " is not a readable picture");
            // The signs are tested first, because a negative side cast to unsigned would no longer
            // look negative.
            if (w <= 0 || h <= 0 || std::uint32_t(w) > limits_.max_texture_side || std::uint32_t(h) > limits_.max_texture_side)
                fault(where + " is " + std::to_string(w) + "x" + std::to_string(h) + " pixels");
        }
    }

    // The caller's document, edited in place; `parse_vrm` writes it back out after the run.
    json& doc_;
    std::span<const std::uint8_t> bin_;
    const VrmLimits& limits_;
    // Lengths of the top-level arrays, filled once at the start of `run`. No later step adds or
    // removes elements of these arrays, so the counts hold to the end.
    std::map<std::string, std::size_t> counts_;
    std::uint64_t buffer_bytes_ = 0;
    std::vector<Range> views_;
    std::vector<Accessor> accessors_;
    // Meshes whose morph targets were dropped, filled by `check_meshes` and read by `check_nodes`.
    std::set<std::size_t> morphless_meshes_;
    // Accessor index to its largest value, so that an accessor shared by many primitives is
    // scanned only once.
    std::map<std::size_t, std::uint32_t> largest_;
    std::map<std::size_t, std::uint32_t> mesh_joints_;  // mesh -> its largest joint index
};

}  // namespace

// Checks the container, then the JSON text, then the document, and finally writes a new .glb from
// the edited document and the binary chunk. The result in `model.glb` is therefore not a copy of
// the input bytes. Every failure listed here comes back as an error string, and no partial model
// is returned.
std::expected<VrmModel, std::string> parse_vrm(std::span<const std::uint8_t> bytes, const VrmLimits& limits) {
    if (bytes.size() > limits.max_file_bytes) return std::unexpected("the file is too large");
    // 20 bytes are the 12-byte file header and the 8-byte header of the first chunk. The fixed
    // offsets below (4 version, 8 total length, 12 chunk length, 16 chunk type) can be read only
    // after this test, which also turns away empty input.
    if (bytes.size() < 20 || le32(bytes.data()) != glb_magic) return std::unexpected(std::string("not a glTF binary"));
    if (le32(bytes.data() + 4) != 2) return std::unexpected(std::string("not glTF 2.0"));
    if (le32(bytes.data() + 8) != bytes.size()) return std::unexpected(std::string("the file is truncated or has trailing bytes"));
    const std::uint32_t json_length = le32(bytes.data() + 12);
    if (le32(bytes.data() + 16) != chunk_json) return std::unexpected(std::string("the first chunk is not JSON"));
    // The subtraction cannot wrap, since the size is at least 20. glTF pads chunks to 4 bytes, so
    // another length means a damaged file.
    if (json_length > bytes.size() - 20 || json_length % 4 != 0) return std::unexpected(std::string("the JSON chunk is truncated"));
    if (json_length > limits.max_json_bytes) return std::unexpected(std::string("the JSON chunk is too large"));
    std::span<const std::uint8_t> bin;
    // Where the second chunk's header would start: with 100 bytes of JSON that is 120, and its
    // data begins at 128. If the file ends at 120 there is no binary chunk, and `bin` stays empty.
    const std::size_t bin_header = 20 + std::size_t(json_length);
    if (bin_header < bytes.size()) {
        if (bytes.size() - bin_header < 8) return std::unexpected(std::string("the binary chunk is truncated"));
        const std::uint32_t bin_length = le32(bytes.data() + bin_header);
        if (le32(bytes.data() + bin_header + 4) != chunk_bin) return std::unexpected(std::string("the second chunk is not binary"));
        if (bin_length > bytes.size() - bin_header - 8) return std::unexpected(std::string("the binary chunk is truncated"));
        // Only the declared length is kept. Bytes after this chunk, such as further chunks, are
        // not looked at and do not appear in the rewritten file.
        bin = bytes.subspan(bin_header + 8, bin_length);
    }

    const std::string_view text(reinterpret_cast<const char*>(bytes.data() + 20), json_length);
    // Goes before the parse, and the size limit above goes before this scan, so neither reads more
    // text than the limits allow.
    if (!depth_within(text, limits.max_json_depth)) return std::unexpected(std::string("the JSON chunk is nested too deeply"));
    // The last argument turns exceptions off: bad JSON gives a discarded value, which is tested
    // next. This call is outside the try block below.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("the JSON chunk is not valid JSON"));

    VrmModel model;
    try {
        model = Checker(doc, bin, limits).run();
    } catch (const Fault& f) {
        return std::unexpected(f.what);
    } catch (const json::exception& e) {
        // Reached when a value has a type that no check tested by hand, for example when nlohmann
        // is asked to index into something that is neither object nor array.
        return std::unexpected(std::string("malformed glTF: ") + e.what());
    }

    // Writes compact text. With the `replace` handler, invalid UTF-8 in a string becomes a
    // replacement character instead of an exception, which nothing here would catch.
    std::string out = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    while (out.size() % 4) out.push_back(' ');
    std::vector<std::uint8_t> glb;
    // Rounds up to a multiple of 4: 10 bytes become 13 & ~3 = 12, so two zero bytes are added at
    // the end.
    const std::size_t padded_bin = (bin.size() + 3) & ~std::size_t(3);
    glb.reserve(12 + 8 + out.size() + (bin.empty() ? 0 : 8 + padded_bin));
    put32(glb, glb_magic);
    put32(glb, 2);
    // The total length counts both headers and the padding. With 104 bytes of JSON and 10 bytes of
    // binary data it is 12 + 8 + 104 + 8 + 12 = 144. It must agree with what is appended below, so
    // a change to either needs the other.
    put32(glb, std::uint32_t(12 + 8 + out.size() + (bin.empty() ? 0 : 8 + padded_bin)));
    put32(glb, std::uint32_t(out.size()));
    put32(glb, chunk_json);
    glb.insert(glb.end(), out.begin(), out.end());
    // Without binary data the chunk is left out altogether, header included, which matches the
    // length written above.
    if (!bin.empty()) {
        put32(glb, std::uint32_t(padded_bin));
        put32(glb, chunk_bin);
        glb.insert(glb.end(), bin.begin(), bin.end());
        // The buffer's `byteLength` in the JSON is not raised for the padding; a chunk longer than
        // its buffer is allowed.
        glb.resize(glb.size() + (padded_bin - bin.size()), 0);
    }
    model.glb = std::move(glb);
    return model;
}

}  // namespace engine
