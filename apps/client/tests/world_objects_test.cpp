// The shared objects as drawn: colours, transforms, panels and materials by kind, labels, the
// visuals following the projection, and the pictures fetched from the test server and decoded.

#include "net_world.hpp"
#include "world/local_player.hpp"
#include "world/objects/color.hpp"
#include "world/objects/shared_assets.hpp"
#include "world/objects/visuals.hpp"

#include <engine/core/hierarchy.hpp>
#include <engine/render/components.hpp>
#include <engine/render/mesh.hpp>
#include <gmock/gmock.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <set>

using namespace world::objects;
using namespace std::chrono_literals;
using space_protocol::projection::FileCategory;
using space_protocol::projection::ObjectBase;
using space_protocol::projection::WorldObject;

namespace {

// Valid content keys (the content service refuses anything else).
constexpr const char* blue_key = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";
// DecodesEachKeyOnceAndSharesItsMaterial stores plain text under this key, so it stands there for
// a valid key whose bytes are no picture. DecodesAwayFromTheFrameTwoAtATime uses it for a second
// good picture.
constexpr const char* other_key = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";

// Encodes a picture of one colour. PNG is lossless, so a test can compare the decoded bytes with
// `rgba` exactly. The rows are packed without padding, which is why the stride handed to the
// encoder is width * 4.
std::vector<std::uint8_t> png(int width, int height, std::array<std::uint8_t, 4> rgba) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    std::vector<std::uint8_t> out;
    // The lambda captures nothing because the encoder takes a plain function pointer; the output
    // vector travels through the `user` pointer instead. It appends rather than assigns, so the
    // result is complete however many pieces the encoder writes.
    stbi_write_png_to_func(
        [](void* user, void* data, int size) {
            auto* v = static_cast<std::vector<std::uint8_t>*>(user);
            v->insert(v->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
        },
        &out, width, height, 4, pixels.data(), width * 4);
    return out;
}

// A PNG whose header declares `side` x `side` pixels (the decoder reads no chunk checksums).
std::vector<std::uint8_t> declaring(std::uint32_t side) {
    auto file = png(1, 1, {0, 0, 255, 255});
    // A PNG opens with an 8-byte signature, then the header chunk's 4-byte length and 4-byte type,
    // so the width starts at byte 16 and the height at byte 20, both big-endian. For 8193 (0x2001)
    // the shifts by 24, 16, 8 and 0 give the bytes 0, 0, 32 and 1. The pixel data stays that of
    // the 1 x 1 picture.
    for (int i = 0; i < 4; ++i) file[16 + i] = file[20 + i] = std::uint8_t(side >> (24 - 8 * i));
    return file;
}

// Sets only the id and the position. Yaw, pitch and scale keep the defaults of ObjectBase unless a
// test changes them afterwards.
ObjectBase base(const std::string& id, float x = 0, float y = 0, float z = 0) {
    ObjectBase b;
    b.id = id;
    b.position = {x, y, z};
    return b;
}
WorldObject image(const std::string& id, std::string cid, float w = 2.0f, float h = 1.5f) {
    WorldObject::Image i;
    i.base = base(id);
    i.cid = std::move(cid);
    i.width = w;
    i.height = h;
    return {i};
}
WorldObject box(const std::string& id, std::string color, float size = 1.0f) {
    WorldObject::Box b;
    b.base = base(id);
    b.color = std::move(color);
    b.size = size;
    return {b};
}
// The category is handed in and not worked out from the name: "a.mp3" is an audio file in these
// tests because the caller also passes FileCategory::Audio.
WorldObject file(const std::string& id, std::string name, FileCategory category = FileCategory::Other) {
    WorldObject::File f;
    f.base = base(id);
    f.name = std::move(name);
    f.category = category;
    return {f};
}
WorldObject link_object(const std::string& id, std::string url) {
    WorldObject::Link l;
    l.base = base(id);
    l.url = std::move(url);
    return {l};
}

// ParseColor compares colours with ==, without a tolerance, so parse_color has to arrive at the
// same floats as these divisions by 255.
engine::Color srgb8(int r, int g, int b) { return engine::Color::srgb(r / 255.0f, g / 255.0f, b / 255.0f); }

// For vectors that went through a rotation or a sum of floats, where rounding rules out an exact
// comparison. Values that are merely passed on are compared with EXPECT_EQ in the tests.
void expect_vec(engine::Vec3 a, engine::Vec3 b, const std::string& what) {
    EXPECT_NEAR(a.x, b.x, 1e-5f) << what;
    EXPECT_NEAR(a.y, b.y, 1e-5f) << what;
    EXPECT_NEAR(a.z, b.z, 1e-5f) << what;
}

// The resources the two systems use, on an engine World of their own or one joined to a server.
void add_object_resources(engine::App& app) {
    // net::ProjectionChanges is left out on purpose of this set: without it sync_objects walks
    // over every object, and tests that want the change record followed add it themselves.
    // setup_shared_assets comes last, when the stores are in the world; the tests read its plane
    // and cuboid handles from SharedAssets.
    app.insert_resource(engine::Assets<engine::Mesh>{})
        .insert_resource(engine::Assets<engine::StandardMaterial>{})
        .insert_resource(engine::Assets<engine::Image>{})
        .init_resource<net::NetState>()
        .init_resource<net::ContentCache>()
        .init_resource<world::LocalPlayer>();
    setup_shared_assets(app.world());
}

// A world without a server. A test writes the projection or the content cache directly, runs
// frames by hand, then looks at the entities and assets that came out, so nothing changes between
// two calls of frame() except decodes running in the background.
struct Objects {
    engine::App app;
    Objects() { add_object_resources(app); }
    engine::World& w() { return app.world(); }
    // Replaces the whole projection, so an object left out of the list counts as removed at the
    // next frame, and of two objects with one id the later wins. It notes nothing in
    // net::ProjectionChanges; tests with that record change the projection through
    // update_projection, or erase the object and push its id.
    void set(std::vector<WorldObject> objects) {
        auto& map = w().resource_mut<net::NetState>().projected_world.objects;
        map.clear();
        for (auto& o : objects) map.insert_or_assign(o.base().id, std::move(o));
    }
    void frame() {
        // The order matters: what sync_objects queues as commands has to be applied before
        // load_images runs, so that a picture added in this frame can get its material in the same
        // frame. The "late" pictures in the LoadImages tests count on that after a single frame().
        sync_objects(w());
        w().apply_commands();
        load_images(w());
    }
    // Frames until no picture is being decoded, and one more to hand out what finished.
    void settle() {
        // This first frame starts the decodes; without it `running` would have nothing in it and
        // the loop would end at once. The loop goes on while further keys take the places of
        // finished ones. The 10 s limit raises no failure itself: a decode that hangs shows up in
        // the expectations that follow.
        frame();
        for (auto end = std::chrono::steady_clock::now() + 10s;
             !w().resource<ImageDecodes>().running.empty() && std::chrono::steady_clock::now() < end;)
            frame();
        frame();
    }
    engine::Entity root(const std::string& id) { return w().resource<ObjectVisuals>().roots.at(id); }
    // The root entity carries the object's transform, while the mesh and its material sit on a
    // child entity, so questions about the material have to go through here.
    engine::Entity mesh(const std::string& id) { return w().get<ObjectVisual>(root(id)).mesh; }
    // Goes from the id to the mesh child, to its material handle, to the material in the store.
    // The handle must be live, since the pointer from the store is dereferenced unchecked. Take
    // the reference anew after a frame, because a frame can give the mesh another material.
    const engine::StandardMaterial& material(const std::string& id) {
        return *w().resource<engine::Assets<engine::StandardMaterial>>().get(w().get<engine::MeshMaterial3d>(mesh(id)).material);
    }
};

}  // namespace

// Once the leading hashes are gone, exactly six bytes must remain, read as three pairs. "#00+a+1"
// splits into "00", "+a" and "+1", giving 0, 10 and 1. "++0000" fails because its first pair has
// no digit, " #4a5a4a" because the space comes before the hash, and "###" because nothing is left.
TEST(ParseColor, SixHexDigitsAfterAnyHashesElseGrey) {
    const engine::Color grey = engine::Color::srgb(0.5f, 0.5f, 0.5f);
    const struct {
        std::string text;
        engine::Color color;
    } cases[] = {
        {"#4a5a4a", srgb8(74, 90, 74)},
        {"4a5a4a", srgb8(74, 90, 74)},
        {"##4a5a4a", srgb8(74, 90, 74)},
        {"#FFffFF", srgb8(255, 255, 255)},
        {"#000000", srgb8(0, 0, 0)},
        // A plus sign and one digit read as an unsigned number; nothing else does.
        {"+f0000", srgb8(15, 0, 0)},
        {"#00+a+1", srgb8(0, 10, 1)},
        {" f0000", grey},
        {"-f0000", grey},
        {"0x0000", grey},
        {"++0000", grey},
        {"f+0000", grey},
        {"#4a5a4", grey},
        {"#4a5a4a ", grey},
        {" #4a5a4a", grey},
        {"#zz0000", grey},
        {"#4a5a4a4a", grey},
        {"\xc3\xa9" "0000", grey},  // six bytes, one character not ASCII
        {"", grey},
        {"###", grey},
    };
    for (const auto& c : cases) {
        const engine::Color got = parse_color(c.text);
        EXPECT_EQ(got, c.color) << '"' << c.text << '"';
        EXPECT_EQ(got.a, 1.0f) << c.text;
    }
}

TEST(ObjectTransform, PositionYawThenPitchAndAScaleOfAtLeastAHundredth) {
    const struct {
        float scale, expected;
    } scales[] = {{1.0f, 1.0f}, {2.5f, 2.5f}, {0.01f, 0.01f}, {0.0f, 0.01f}, {-3.0f, 0.01f}, {NAN, 0.01f}};
    // NaN has to end at 0.01 like zero and negative scales, and comparisons with NaN are false, so
    // the order of operands in a clamp counts: std::max(0.01f, NAN) yields 0.01, while
    // std::max(NAN, 0.01f) yields NaN, which would spoil the whole matrix.
    for (const auto& s : scales) {
        ObjectBase b = base("o", 1, 2, 3);
        b.scale = s.scale;
        const engine::Transform t = object_transform(b);
        EXPECT_EQ(t.scale, engine::Vec3(s.expected)) << s.scale;
        EXPECT_EQ(t.translation, engine::Vec3(1, 2, 3));
    }
    // Yaw a quarter turn faces -X; a pitch then tilts that view up.
    ObjectBase b = base("o");
    b.yaw = std::numbers::pi_v<float> / 2;
    expect_vec(object_transform(b).forward(), {-1, 0, 0}, "yaw");
    b.pitch = std::numbers::pi_v<float> / 4;
    // Shows that the pitch turns about the object's own sideways axis after the yaw. The view (-1,
    // 0, 0) tilted by 45 degrees becomes (-cos 45, sin 45, 0). A pitch about the world's X axis
    // would leave (-1, 0, 0) unchanged, so swapping the two rotations fails here.
    expect_vec(object_transform(b).forward(), {-0.7071068f, 0.7071068f, 0}, "yaw and pitch");
}

TEST(ObjectPanels, SizeMeshAndMaterialByKind) {
    // The quaternions are written w first, as the identity below shows. This one has cos 45 and
    // sin 45 in w and x: a turn of 90 degrees about X, which takes the flat plane's normal from +Y
    // to +Z.
    const engine::Quat upright{0.7071068f, 0.7071068f, 0.0f, 0.0f};
    const engine::Quat none{1, 0, 0, 0};
    const struct {
        const char* what;
        WorldObject object;
        PanelMesh mesh;
        engine::Vec3 scale;
        engine::Quat rotation;
        engine::Color color;
        float roughness;
        bool unlit, double_sided, blend;
    } cases[] = {
        {"image", image("i", blue_key, 2.0f, 1.5f), PanelMesh::Plane, {2.0f, 1.0f, 1.5f}, upright,
         engine::Color::srgb(0.45f, 0.45f, 0.45f), 0.5f, true, true, true},
        {"audio file", file("f", "a.mp3", FileCategory::Audio), PanelMesh::Cuboid, {0.9f, 1.2f, 0.06f}, none,
         engine::Color::srgb(0.45f, 0.32f, 0.55f), 0.65f, false, false, false},
        {"video file", file("f", "a.mp4", FileCategory::Video), PanelMesh::Cuboid, {0.9f, 1.2f, 0.06f}, none,
         engine::Color::srgb(0.55f, 0.34f, 0.28f), 0.65f, false, false, false},
        {"other file", file("f", "a.pdf"), PanelMesh::Cuboid, {0.9f, 1.2f, 0.06f}, none,
         engine::Color::srgb(0.30f, 0.38f, 0.46f), 0.65f, false, false, false},
        {"box", box("b", "#ff0000", 0.4f), PanelMesh::Cuboid, {0.4f, 0.4f, 0.4f}, none, srgb8(255, 0, 0), 0.8f,
         false, false, false},
        {"grey box", box("b", "red", 2.0f), PanelMesh::Cuboid, {2.0f, 2.0f, 2.0f}, none,
         engine::Color::srgb(0.5f, 0.5f, 0.5f), 0.8f, false, false, false},
        {"link", link_object("l", "https://example.org"), PanelMesh::Cuboid, {0.9f, 1.2f, 0.06f}, none,
         engine::Color::srgb(0.20f, 0.38f, 0.58f), 0.6f, false, false, false},
    };
    for (const auto& c : cases) {
        const Panel panel = panel_of(c.object);
        EXPECT_EQ(panel.mesh, c.mesh) << c.what;
        EXPECT_EQ(panel.local.scale, c.scale) << c.what;
        EXPECT_EQ(panel.local.rotation, c.rotation) << c.what;
        // Every panel stands on the object's position.
        const float h = c.mesh == PanelMesh::Plane ? c.scale.z : c.scale.y;
        EXPECT_EQ(panel.local.translation, engine::Vec3(0, h / 2, 0)) << c.what;
        EXPECT_EQ(panel.height, h) << c.what;

        // This is the material before any picture has arrived. Even the image case with a valid
        // key has no texture here, since load_images supplies that later. The box coloured "red"
        // gets grey because parse_color takes hex digits only, not colour names.
        const engine::StandardMaterial m = initial_material(c.object);
        EXPECT_EQ(m.base_color, c.color) << c.what;
        EXPECT_EQ(m.perceptual_roughness, c.roughness) << c.what;
        EXPECT_EQ(m.unlit, c.unlit) << c.what;
        EXPECT_EQ(m.double_sided, c.double_sided) << c.what;
        EXPECT_EQ(m.alpha_mode == engine::AlphaMode::Blend, c.blend) << c.what;
        EXPECT_FALSE(m.base_color_texture) << c.what;
        EXPECT_EQ(m.metallic, 0.0f) << c.what;
        EXPECT_EQ(m.reflectance, 0.5f) << c.what;
    }
    // The standing image plane's normal points along +Z.
    expect_vec(panel_of(image("i", "")).local.rotation * engine::Vec3(0, 1, 0), {0, 0, 1}, "image normal");
}

TEST(ObjectPanels, APictureStandsUprightFacingPlusZ) {
    // Seen from in front (+Z), the picture's top row (v = 0) is up and its first column (u = 0)
    // on the left (-X).
    const engine::Mesh plane = engine::plane(0.5f, 0.5f);
    // Width 2 and height 1 differ on purpose, so that swapped axes would show. The plane is built
    // from half sizes of 0.5 and thus has sides of length 1, which the panel's scale turns into
    // the object's real size.
    const Panel panel = panel_of(image("i", "", 2.0f, 1.0f));
    const engine::Mat4 m = panel.local.matrix();
    for (std::size_t i = 0; i < plane.positions.size(); ++i) {
        // The w of 1 lets the matrix's translation take part. A vertex with v = 0 lies at z =
        // -0.5; the turn about X brings it to y = 0.5, and the lift by half the height of 1 to y =
        // 1, the top edge. The vertices at z = 0.5 end at y = 0.
        const engine::Vec3 p = (m * engine::Vec4(plane.positions[i], 1.0f)).xyz;
        EXPECT_NEAR(p.y, plane.uvs[i].y == 0.0f ? 1.0f : 0.0f, 1e-5f) << i;
        EXPECT_NEAR(p.x, plane.uvs[i].x == 0.0f ? -1.0f : 1.0f, 1e-5f) << i;
        EXPECT_NEAR(p.z, 0.0f, 1e-5f) << i;
    }
}

TEST(LabelText, FirstTwentyFourCharactersWithoutControls) {
    // The string is 30 characters long, each taking three bytes in UTF-8, so its first 24
    // characters are 72 bytes. A limit that counted bytes would stop after the eighth character.
    const std::string jp24 = "日本語のファイル名はちょうど二十四文字になるように書いたもの";
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"report.pdf", "report.pdf"},
        {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},
        {jp24.substr(0, 24 * 3), jp24.substr(0, 24 * 3)},
        {jp24, jp24.substr(0, 24 * 3)},
        // Line breaks, escapes, DEL and C1 controls from other participants are dropped.
        {"a\nb\tc\x1b[31md\x7f" "e\xc2\x85" "f", "abc[31mdef"},
        {std::string(30, '\n') + "name", "name"},
        // Bytes that are no UTF-8 show as one replacement character per maximal ill-formed subpart,
        // and each counts as a character.
        {"a\xff\xfe" "b\xc0\xaf" "c", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c"},
        {"\xed\xa0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {"cut\xe3\x81", "cut\xEF\xBF\xBD"},
        {std::string(22, 'a') + "\xc0\xaf\xc0", std::string(22, 'a') + "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // Dropped controls don't use up the limit: 30 line breaks before "name" still leave "name".
    // Replacement characters do: 22 letters and three bad bytes come to 25, so the last is cut.
    // The text must be decoded before it is filtered, as a C1 control such as C2 85 is two bytes
    // long.
    for (const auto& c : cases) EXPECT_EQ(label_text(c.in), c.out) << c.in;
}

TEST(SyncObjects, BuildsOneTreePerObjectWithItsOwnMaterial) {
    Objects o;
    // The helper places files at the origin, so the variant is opened to give this one a position
    // and a yaw. Its name has 30 characters, which lets the label check below see the cut to 24.
    auto moved = std::get<WorldObject::File>(file("f", "abcdefghijklmnopqrstuvwxyz0123").value);
    moved.base.position = {1, 0, -2};
    moved.base.yaw = 0.5f;
    const WorldObject f{moved};
    o.set({box("b1", "#ff0000"), box("b2", "#ff0000"), f, link_object("l", ""), image("i", "")});
    o.frame();

    const auto& visuals = o.w().resource<ObjectVisuals>().roots;
    ASSERT_EQ(visuals.size(), 5u);
    const auto& shared = o.w().resource<SharedAssets>();
    for (const auto& [id, root] : visuals) {
        EXPECT_EQ(o.w().get<ObjectVisual>(root).id, id);
        EXPECT_EQ(o.w().get<engine::Visibility>(root), engine::Visibility::Inherited);
        EXPECT_EQ(o.w().get<engine::Parent>(o.mesh(id)).entity, root) << id;
        const auto& object = o.w().resource<net::NetState>().projected_world.objects.at(id);
        // `shared` holds one plane and one cuboid for the whole world. Objects differ in size
        // through the scale of their mesh child, so a new object needs no new mesh.
        EXPECT_EQ(o.w().get<engine::Mesh3d>(o.mesh(id)).mesh, id == "i" ? shared.plane : shared.cuboid) << id;
        EXPECT_EQ(o.w().get<engine::Transform>(o.mesh(id)).scale, panel_of(object).local.scale) << id;
        EXPECT_EQ(o.w().get<engine::Transform>(root).translation, object_transform(object.base()).translation) << id;
    }
    // Two red boxes, two materials.
    EXPECT_NE(o.w().get<engine::MeshMaterial3d>(o.mesh("b1")).material, o.w().get<engine::MeshMaterial3d>(o.mesh("b2")).material);
    // One slot for each of the five objects, the picture without a key included. Sharing materials
    // between equal colours would make this smaller, and a material built but not used would make
    // it larger.
    EXPECT_EQ(o.w().resource<engine::Assets<engine::StandardMaterial>>().capacity(), 5u);

    // Labels for the file and the link only, above the panel and in front of it.
    auto labels = [&](const std::string& id) {
        // The root's children include the panel mesh as well, so the labels are picked out by
        // their component. The result is a list, not a single entity, so that a missing or doubled
        // label shows in its size.
        std::vector<engine::Entity> out;
        for (engine::Entity e : o.w().get<engine::Children>(o.root(id)).entities)
            if (o.w().has<engine::TextLabel>(e)) out.push_back(e);
        return out;
    };
    for (const char* id : {"b1", "i"}) EXPECT_TRUE(labels(id).empty()) << id;
    ASSERT_EQ(labels("f").size(), 1u);
    const auto& label = o.w().get<engine::TextLabel>(labels("f")[0]);
    EXPECT_EQ(label.text, "abcdefghijklmnopqrstuvwx");
    EXPECT_EQ(label.font_size, 22.0f);
    EXPECT_EQ(label.color, engine::Color::linear(1, 1, 1));
    // The place is relative to the root, which stands on the floor. The panel is 1.2 high and 0.06
    // deep, centred on z = 0, so the label sits 0.12 above its top edge and 0.01 in front of its
    // face at z = 0.03.
    expect_vec(o.w().get<engine::Transform>(labels("f")[0]).translation, {0, 1.32f, 0.04f}, "label place");
    ASSERT_EQ(labels("l").size(), 1u);
    // An empty address still gets a label entity with empty text; whether there is a label depends
    // on the kind of object, not on its text.
    EXPECT_EQ(o.w().get<engine::TextLabel>(labels("l")[0]).text, "");
}

TEST(SyncObjects, FollowsMovesButNotTheCarriedObjectAndRemovesWhatIsGone) {
    Objects o;
    o.set({box("b", "#ff0000"), box("held", "#00ff00")});
    o.frame();
    const engine::Entity b = o.root("b"), held = o.root("held");
    const engine::Entity b_mesh = o.mesh("b");
    o.w().resource_mut<world::LocalPlayer>().held = "held";

    // Moved, turned and recoloured: the transform follows, the colour stays as built.
    auto& objects = o.w().resource_mut<net::NetState>().projected_world.objects;
    for (auto& [id, object] : objects) {
        auto& moved = std::get<WorldObject::Box>(object.value);
        moved.base.position = {5, 1, 5};
        // A scale of 0 would flatten the object to a point, so the transform is expected at the
        // lower bound of 0.01. This checks that an update goes through the same bound as a newly
        // built visual.
        moved.base.scale = 0;
        moved.color = "#0000ff";
    }
    // Stands in for the code that moves a carried object. The projection now says (5, 1, 5) for
    // it, so if sync_objects wrote the transform of a held object, the (9, 9, 9) would be gone
    // after the frame.
    o.w().replace<engine::Transform>(held, engine::Transform::from_xyz(9, 9, 9));
    o.frame();
    // The same entity as before: a move updates the visual in place. The material is therefore the
    // one made at the start, which is why the box stays red although the projection now says blue.
    EXPECT_EQ(o.root("b"), b);
    EXPECT_EQ(o.w().get<engine::Transform>(b).translation, engine::Vec3(5, 1, 5));
    EXPECT_EQ(o.w().get<engine::Transform>(b).scale, engine::Vec3(0.01f));
    EXPECT_EQ(o.material("b").base_color, srgb8(255, 0, 0));
    EXPECT_EQ(o.w().get<engine::Transform>(held).translation, engine::Vec3(9, 9, 9));

    // Gone from the projection: removed with its children, the carried one as well.
    o.set({box("held", "#00ff00")});
    o.frame();
    EXPECT_FALSE(o.w().alive(b));
    EXPECT_FALSE(o.w().alive(b_mesh));
    EXPECT_TRUE(o.w().alive(held));
    o.set({});
    // LocalPlayer still names "held" as carried here. Being carried protects an object's transform
    // from the projection, but not its visual from removal.
    o.frame();
    EXPECT_TRUE(o.w().resource<ObjectVisuals>().roots.empty());
    EXPECT_FALSE(o.w().alive(held));

    // Back again: a new visual, built from what the object says now.
    o.set({box("b", "#0000ff")});
    o.frame();
    EXPECT_NE(o.root("b"), b);
    EXPECT_EQ(o.material("b").base_color, srgb8(0, 0, 255));
}

TEST(LoadImages, DecodesEachKeyOnceAndSharesItsMaterial) {
    Objects o;
    const auto blue = png(2, 2, {0, 0, 255, 255});
    const std::string corrupt = "this is a text file published as an image";
    auto& cache = o.w().resource_mut<net::ContentCache>().bytes;
    cache[blue_key] = blue;
    cache[other_key] = {corrupt.begin(), corrupt.end()};
    o.set({image("a", blue_key), image("copy", blue_key), image("bad", other_key), image("empty", "")});
    o.settle();

    const auto& images = o.w().resource<ImageMaterials>();
    // The key with broken bytes is marked as processed too, so it isn't decoded again in every
    // frame, yet it has no entry in `materials`. The empty key appears in neither.
    EXPECT_THAT(images.processed, ::testing::UnorderedElementsAre(blue_key, other_key));
    ASSERT_TRUE(images.materials.contains(blue_key));
    EXPECT_FALSE(images.materials.contains(other_key));
    const auto shared = images.materials.at(blue_key);
    for (const char* id : {"a", "copy"}) EXPECT_EQ(o.w().get<engine::MeshMaterial3d>(o.mesh(id)).material, shared) << id;
    const auto& m = o.material("a");
    // The base colour multiplies the texture, so it has to be white for the picture to show its
    // own colours. Keeping the placeholder's 0.45 grey would darken it.
    EXPECT_EQ(m.base_color, engine::Color::linear(1, 1, 1));
    EXPECT_TRUE(m.unlit && m.double_sided && m.alpha_mode == engine::AlphaMode::Blend);
    EXPECT_EQ(m.perceptual_roughness, 0.5f);
    const engine::Image* picture = o.w().resource<engine::Assets<engine::Image>>().get(*m.base_color_texture);
    ASSERT_NE(picture, nullptr);
    EXPECT_TRUE(picture->srgb);
    EXPECT_EQ(picture->width, 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(picture->rgba.begin(), picture->rgba.begin() + 4), (std::vector<std::uint8_t>{0, 0, 255, 255}));
    // The broken picture and the one without a key both keep their grey placeholder: a failed
    // decode leaves the object's material as it was built.
    for (const char* id : {"bad", "empty"}) EXPECT_EQ(o.material(id).base_color, engine::Color::srgb(0.45f, 0.45f, 0.45f)) << id;
    EXPECT_FALSE(o.material("bad").base_color_texture);

    // A later duplicate of the key gets the same material; nothing is decoded again.
    o.w().resource_mut<net::NetState>().projected_world.objects.insert_or_assign("late", image("late", blue_key));
    o.frame();
    EXPECT_EQ(o.w().get<engine::MeshMaterial3d>(o.mesh("late")).material, shared);
    // Four pictures name a usable or broken key by now, three of them the same one, and a single
    // image was stored. A second decode of the shared key would have needed another slot, as the
    // first image is still in use.
    EXPECT_EQ(o.w().resource<engine::Assets<engine::Image>>().capacity(), 1u);
    // Keys whose bytes are here are never asked for.
    EXPECT_TRUE(o.w().resource<net::ContentCache>().requested.empty());
}

TEST(SyncObjects, AVisualsOwnMaterialGoesWithItAPicturesStaysForItsKey) {
    Objects o;
    o.w().resource_mut<net::ContentCache>().bytes[blue_key] = png(2, 2, {0, 0, 255, 255});
    // The materials in the store, by base colour: every one a visual uses, and no other.
    auto live = [&] {
        // A multiset, so that two materials of one colour count twice and a leftover can't hide
        // behind a live one. Ids run from 0 to capacity() - 1, and the store returns a null
        // pointer for a slot whose material was removed, which skips it.
        std::multiset<std::string> out;
        const auto& materials = o.w().resource<engine::Assets<engine::StandardMaterial>>();
        for (std::uint32_t id = 0; id < materials.capacity(); ++id)
            if (const auto* m = materials.get(engine::Handle<engine::StandardMaterial>{id}))
                out.insert(m->base_color_texture ? "picture" : m->base_color == srgb8(255, 0, 0) ? "red" : "other");
        return out;
    };
    o.set({box("b", "#ff0000"), file("f", "notes.txt"), image("a", blue_key), image("copy", blue_key)});
    o.settle();
    // The pictures' grey placeholders went when the picture came.
    EXPECT_EQ(live(), (std::multiset<std::string>{"red", "other", "picture"}));

    // Several rounds, because a material that outlives its visual would add one more entry each
    // time. The picture's material belongs to ImageMaterials and survives with no object using it,
    // so the key needs no second decode and a single frame is enough after it returns.
    for (int round = 0; round < 3; ++round) {
        o.set({});
        o.frame();
        EXPECT_EQ(live(), (std::multiset<std::string>{"picture"})) << round;
        EXPECT_TRUE(o.w().resource<ImageMaterials>().materials.contains(blue_key));
        // Back again: new materials of their own, the picture's shared one as it was.
        o.set({box("b", "#ff0000"), image("a", blue_key)});
        o.frame();
        EXPECT_EQ(o.w().get<engine::MeshMaterial3d>(o.mesh("a")).material, o.w().resource<ImageMaterials>().materials.at(blue_key));
        EXPECT_EQ(live(), (std::multiset<std::string>{"red", "picture"})) << round;
    }
    // Removed through the projection's change record, one id at a time, as well.
    o.w().init_resource<net::ProjectionChanges>();
    o.frame();
    o.w().resource_mut<net::NetState>().projected_world.objects.erase("b");
    // The record carries ids only. sync_objects learns that "b" is to be removed by not finding it
    // in the projection, so the erase and the pushed id belong together.
    o.w().resource_mut<net::ProjectionChanges>().ids.push_back("b");
    o.frame();
    EXPECT_FALSE(o.w().resource<ObjectVisuals>().roots.contains("b"));
    EXPECT_EQ(live(), (std::multiset<std::string>{"picture"}));
}

TEST(LoadImages, DecodesAwayFromTheFrameTwoAtATime) {
    Objects o;
    const std::string keys[] = {blue_key, other_key, "QmbWqxBEKC3P8tqsKc98xmWNzrzDtRLMiMPL8wBuTGsMnR"};
    // The three keys hold identical bytes but still end up as three materials: sharing goes by
    // key, not by content.
    for (const auto& key : keys) o.w().resource_mut<net::ContentCache>().bytes[key] = png(2, 2, {0, 0, 255, 255});
    o.set({image("a", keys[0]), image("b", keys[1]), image("c", keys[2])});
    o.frame();
    // The frame started two decodes and did not wait for them: no picture yet.
    EXPECT_EQ(o.w().resource<ImageDecodes>().running.size(), 2u);
    // A key counts as processed from the moment its decode starts, not when it ends. That keeps
    // the next frame from starting the same key again while it is still running.
    EXPECT_EQ(o.w().resource<ImageMaterials>().processed.size(), 2u);
    EXPECT_TRUE(o.w().resource<ImageMaterials>().materials.empty());
    for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(o.material(id).base_color_texture) << id;
    o.settle();
    EXPECT_EQ(o.w().resource<ImageMaterials>().materials.size(), 3u);
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(o.material(id).base_color_texture) << id;
}

TEST(LoadImages, APictureDeclaringAHugeSizeStaysGreyWithoutBeingDecoded) {
    // 8193 is one past 8192, and the windowed tests expect pictures of 8000 a side to be drawn, so
    // the limit lies between those two. At four bytes a pixel, 16000 a side would take about 1 GB
    // and 100000 a side 40 GB.
    for (std::uint32_t side : {100000u, 16000u, 8193u}) {
        Objects o;
        o.w().resource_mut<net::ContentCache>().bytes[blue_key] = declaring(side);
        o.set({image("i", blue_key)});
        o.settle();
        // A refused picture is still marked as processed, so its header isn't looked at anew in
        // each frame. The capacity of 0 below shows that no image was ever put in the store.
        EXPECT_TRUE(o.w().resource<ImageMaterials>().processed.contains(blue_key)) << side;
        EXPECT_TRUE(o.w().resource<ImageMaterials>().materials.empty()) << side;
        EXPECT_EQ(o.w().resource<engine::Assets<engine::Image>>().capacity(), 0u) << side;
        EXPECT_EQ(o.material("i").base_color, engine::Color::srgb(0.45f, 0.45f, 0.45f)) << side;
    }
}

TEST(LoadImages, FetchesAMissingKeyOnceFromTheServersMedia) {
    TempHome media;
    const auto picture = png(4, 4, {0, 0, 255, 255});
    std::ofstream(media.root / blue_key, std::ios::binary)
        .write(reinterpret_cast<const char*>(picture.data()), std::streamsize(picture.size()));
    test_support::SpaceServerOptions options;
    options.media_dir = media.root;
    net_test::NetWorld w(options, true);
    add_object_resources(w.app);
    // The condition passed to run_until reads ImageMaterials directly, so the resource is created
    // here and doesn't depend on a frame having run first.
    w.app.init_resource<ObjectVisuals>().init_resource<ImageMaterials>();
    auto& objects = w.state().projected_world.objects;
    for (const char* id : {"a", "copy"}) objects.insert_or_assign(id, image(id, blue_key));
    objects.insert_or_assign("empty", image("empty", ""));

    auto frame = [&](engine::World& world) {
        // Polling comes first so that bytes arriving in this pass can be used by load_images at
        // its end. The other three calls keep the order of Objects::frame().
        net::poll_content(world);
        sync_objects(world);
        world.apply_commands();
        load_images(world);
    };
    ASSERT_TRUE(w.run_until(frame, [&] { return w.world().resource<ImageMaterials>().materials.contains(blue_key); }));
    // Two objects share the key and many frames may pass before the bytes arrive, yet it is asked
    // for once. The object without a key causes no request. The server's own list below confirms
    // the same from the other side.
    EXPECT_THAT(w.world().resource<net::ContentCache>().requested, ::testing::ElementsAre(blue_key));
    const auto requests = w.server->media_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, std::string("/media/") + blue_key);
    EXPECT_EQ(requests[0].status, 200u);
    const auto material = w.world().resource<ImageMaterials>().materials.at(blue_key);
    const auto& roots = w.world().resource<ObjectVisuals>().roots;
    for (const char* id : {"a", "copy"})
        EXPECT_EQ(w.world().get<engine::MeshMaterial3d>(w.world().get<ObjectVisual>(roots.at(id)).mesh).material, material) << id;
}

// Following the projection's change record builds, moves and removes exactly what a walk over
// every object does, the carried object included.
TEST(SyncObjects, FollowingTheChangeRecordMatchesAWalkOverEveryObject) {
    using space_protocol::messages::ChangeOp;
    using space_protocol::messages::SpaceChange;
    using space_protocol::messages::SpaceEntity;
    // The position follows from `x` alone: 5 gives (5, 0.5, -5). Each move therefore changes two
    // coordinates, and the expected place can be read off the step.
    auto entity = [](const std::string& id, std::uint64_t version, const char* kind, double x) {
        return SpaceEntity{id, version, {{"entity.kind", kind}, {"space.position", {x, 0.5, -x}}}};
    };
    auto upsert = [](SpaceEntity e) { return SpaceChange{ChangeOp::Upsert, std::move(e), std::nullopt, std::nullopt}; };
    auto remove = [](const std::string& id) { return SpaceChange{ChangeOp::Remove, std::nullopt, id, std::nullopt}; };
    struct Step {
        const char* what;
        std::vector<SpaceChange> changes;  // a delta, or a snapshot of the upserted entities when `snapshot`
        std::optional<std::string> held;
        bool snapshot = false;
    };
    std::vector<Step> steps;
    steps.push_back({"welcome", {upsert(entity("a", 1, "box", 1)), upsert(entity("b", 1, "image", 2)),
                                 upsert(entity("c", 1, "link", 3)), upsert(entity("p", 1, "peer", 4))}, std::nullopt, true});
    steps.push_back({"moves and a new file", {upsert(entity("a", 2, "box", 5)), upsert(entity("d", 1, "file", 6))}, std::nullopt});
    steps.push_back({"a carried box moves", {upsert(entity("a", 3, "box", 7)), upsert(entity("c", 2, "link", 8))}, "a"});
    // The hard case for following the record: nothing changed in the store, so no id is reported,
    // but box "a" was left at (9, 9, 9) while carried. Letting go of it must bring it back to its
    // projected place, x = 7.
    steps.push_back({"dropped, no change", {}, std::nullopt});
    steps.push_back({"removed, a peer becomes a box", {remove("b"), upsert(entity("p", 2, "box", 9))}, std::nullopt});
    steps.push_back({"carried then removed", {remove("d")}, "d"});
    // "a" stays in the space but is no longer an object, so its visual has to go without any
    // remove change. Later steps turn peers back into boxes, which must build a visual for an id
    // already known.
    steps.push_back({"a box becomes a peer, a peer arrives", {upsert(entity("a", 4, "peer", 2)), upsert(entity("q", 1, "peer", 3))}, std::nullopt});
    steps.push_back({"the peers walk, one becomes a box again", {upsert(entity("a", 5, "peer", 4)), upsert(entity("q", 2, "box", 5))}, std::nullopt});
    steps.push_back({"a peer walks, a peer leaves", {upsert(entity("a", 6, "peer", 6)), remove("p"), remove("q")}, std::nullopt});
    // A snapshot lists everything there is, so "a", now a peer, vanishes by not being mentioned.
    // "c" returns under its old id but as a box instead of a link.
    steps.push_back({"a snapshot", {upsert(entity("c", 3, "box", 1)), upsert(entity("e", 1, "image", 2))}, std::nullopt, true});

    // Both worlds get the same steps. Only `following` holds the change record, so `walking` takes
    // the path over every object and serves as the reference.
    Objects following, walking;
    following.w().init_resource<net::ProjectionChanges>();
    client_core::net::store::SpaceStore store;
    std::uint64_t seq = 1;
    for (auto& step : steps) {
        if (step.snapshot) {
            std::vector<SpaceEntity> list;
            for (auto& c : step.changes) list.push_back(*c.entity);
            store.replace("sub", 1, ++seq, std::move(list));
        } else {
            ASSERT_TRUE(std::holds_alternative<client_core::net::store::DeltaOutcome::Applied>(
                store.apply_delta("sub", 1, ++seq, std::move(step.changes)).value));
        }
        // `following` has its projection updated in place, which also fills the record, while
        // `walking` gets one built from the whole store. A fault in either the record or the
        // incremental update would thus make the two worlds differ.
        net::update_projection(following.w().resource_mut<net::NetState>().projected_world, store,
                               &following.w().resource_mut<net::ProjectionChanges>());
        walking.w().resource_mut<net::NetState>().projected_world = net::project_store(store);
        for (Objects* o : {&following, &walking}) {
            o->w().resource_mut<world::LocalPlayer>().held = step.held;
            // Moves the carried object before the frame, as carrying would. A visual must exist
            // for that, hence the check. In "carried then removed" the visual of "d" is still
            // there at this point, although the projection has already lost it.
            if (step.held && o->w().resource<ObjectVisuals>().roots.contains(*step.held))
                o->w().replace<engine::Transform>(o->root(*step.held), engine::Transform::from_xyz(9, 9, 9));
            o->frame();
        }
        const auto& roots = following.w().resource<ObjectVisuals>().roots;
        // Equal sizes together with the lookup of each id below prove that both worlds show the
        // same set of objects; the lookup alone would miss extra visuals in `walking`.
        ASSERT_EQ(roots.size(), walking.w().resource<ObjectVisuals>().roots.size()) << step.what;
        for (const auto& [id, root] : roots) {
            ASSERT_TRUE(walking.w().resource<ObjectVisuals>().roots.contains(id)) << step.what << ": " << id;
            EXPECT_EQ(following.w().get<engine::Transform>(root).translation,
                      walking.w().get<engine::Transform>(walking.root(id)).translation) << step.what << ": " << id;
        }
    }
}

// Following the projection's change record: a picture whose bytes come later, and a later object
// of the same key, still get their material.
TEST(LoadImages, FollowingTheChangeRecordPicturesWhatArrivesLater) {
    using space_protocol::messages::ChangeOp;
    using space_protocol::messages::SpaceEntity;
    auto picture = [](const std::string& id) {
        return SpaceEntity{id, 1, {{"entity.kind", "image"}, {"content.cid", blue_key}}};
    };
    Objects o;
    o.w().init_resource<net::ProjectionChanges>();
    client_core::net::store::SpaceStore store;
    auto project = [&] {
        net::update_projection(o.w().resource_mut<net::NetState>().projected_world, store,
                               &o.w().resource_mut<net::ProjectionChanges>());
    };
    store.replace("sub", 1, 1, {picture("a"), {"b", 1, {{"entity.kind", "box"}}}});
    project();
    o.settle();
    EXPECT_THAT(o.w().resource<net::ContentCache>().requested, ::testing::ElementsAre(blue_key));
    EXPECT_FALSE(o.material("a").base_color_texture);

    o.w().resource_mut<net::ContentCache>().bytes[blue_key] = png(2, 2, {0, 0, 255, 255});
    // project() is deliberately not called before this: bytes arriving in the cache change no
    // object, so the record doesn't name "a". load_images has to remember by itself which pictures
    // still wait for their key.
    o.settle();
    ASSERT_TRUE(o.w().resource<ImageMaterials>().materials.contains(blue_key));
    const auto shared = o.w().resource<ImageMaterials>().materials.at(blue_key);
    EXPECT_EQ(o.w().get<engine::MeshMaterial3d>(o.mesh("a")).material, shared);

    ASSERT_TRUE(std::holds_alternative<client_core::net::store::DeltaOutcome::Applied>(
        store.apply_delta("sub", 2, 2, {{ChangeOp::Upsert, picture("late"), std::nullopt, std::nullopt}}).value));
    // The reverse case: the key was processed long ago, and the record names only the new object.
    // It must pick up the stored material in this one frame, with no further image in the store.
    project();
    o.frame();
    EXPECT_EQ(o.w().get<engine::MeshMaterial3d>(o.mesh("late")).material, shared);
    EXPECT_EQ(o.w().resource<engine::Assets<engine::Image>>().capacity(), 1u);
}
