/*
 * Turns entities with loosely typed JSON dimensions into typed objects, peers, playback states and
 * poses, and compares the results with whole expected structs. The shared rule is that a missing,
 * wrongly typed or unusable dimension gives that one field its default and leaves the other fields
 * alone. The kind decides whether project_entity yields an object, while peers and poses are read
 * without looking at the kind. The last test covers the small lookup helpers, which accept a null
 * pointer so that a failed lookup can be passed straight on.
 */
#include <space_protocol/projection.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace space_protocol::projection;
using space_protocol::Json;
using space_protocol::messages::SpaceEntity;

// The version is fixed at 1 because no expectation in these tests depends on it.
SpaceEntity entity(std::string id, Json dims) { return SpaceEntity{std::move(id), 1, std::move(dims)}; }

// Merges the given dimensions over a box kind, so a case lists just what it tests. Fatal gtest
// assertions need a void function, hence the non-fatal check and the default ObjectBase when
// nothing was projected.
ObjectBase base_of(const Json& extra) {
    Json dims = {{"entity.kind", "box"}};
    dims.update(extra);
    auto object = project_entity(entity("b1", dims));
    EXPECT_TRUE(object);
    return object ? object->base() : ObjectBase{};
}

TEST(Projection, EmptySequenceGivesEmptyMaps) {
    const ProjectedWorld w = project_entities(std::span<const SpaceEntity>{});
    EXPECT_TRUE(w.objects.empty() && w.peers.empty() && w.playback.empty());
}

// Kind and playback are judged separately: n1 has no kind yet gets a playback entry, and p1 lands
// in both peers and playback. n2 (wrong case), n3 (a number) and n4 (unknown kind) become no
// object, and the string in n4 is not taken as a playback state.
TEST(Projection, EntitiesGoToTheirMaps) {
    const std::vector<SpaceEntity> entities = {
        entity("p1", {{"entity.kind", "peer"}, {"peer.name", "Ann"}, {"time.playback", {{"playing", true}}}}),
        entity("n1", {{"time.playback", {{"time", 2.5}, {"at", 7U}}}}),
        entity("n2", {{"entity.kind", "Box"}}),
        entity("n3", {{"entity.kind", 5U}}),
        entity("n4", {{"entity.kind", "tree"}, {"time.playback", "not an object"}}),
        entity("b1", {{"entity.kind", "box"}, {"box.color", "#111111"}}),
        entity("b1", {{"entity.kind", "box"}, {"box.color", "#222222"}}),
        entity("l1", {{"entity.kind", "link"}, {"content.url", "https://x"}}),
    };
    // The pointers refer into entities, so that vector must outlive refs and must not grow once
    // they are taken.
    std::vector<const SpaceEntity*> refs;
    for (const auto& e : entities) refs.push_back(&e);
    const ProjectedWorld w = project_entities(refs);

    ASSERT_EQ(w.peers.size(), 1U);
    EXPECT_EQ(w.peers.at("p1"), (PeerInfo{"p1", "Ann", "#888888", std::nullopt}));
    // Three entities have an object kind, but two share the id b1 and so one key, which leaves b1
    // and l1.
    EXPECT_EQ(w.objects.size(), 2U);
    EXPECT_FALSE(w.objects.contains("p1"));
    EXPECT_EQ(std::get<WorldObject::Box>(w.objects.at("b1").value).color, "#222222"); // the later one wins
    EXPECT_EQ(std::get<WorldObject::Link>(w.objects.at("l1").value).url, "https://x");
    ASSERT_EQ(w.playback.size(), 2U);
    // Members missing from a playback object get defaults: p1 gives only "playing", so both
    // numbers are 0, and n1 gives only the numbers, so playing is false. The integer 7 becomes
    // 7.0.
    EXPECT_EQ(w.playback.at("p1"), (PlaybackState{true, 0.0, 0.0}));
    EXPECT_EQ(w.playback.at("n1"), (PlaybackState{false, 2.5, 7.0}));
    EXPECT_EQ(w.objects.size(), project_entities(entities).objects.size());
}

// A position is taken whole or not at all: [1, "2", 3] gives {0, 0, 0}, not {1, 0, 3}, and two or
// four numbers are refused as well. Scale falls back to 1 rather than 0, but a given 0 or -2 is
// kept. An empty holder counts as no holder.
TEST(Projection, ObjectBase) {
    const std::pair<Json, ObjectBase> cases[] = {
        {Json::object(), ObjectBase{"b1", {0, 0, 0}, 0, 0, 1, std::nullopt}},
        {{{"space.position", {1U, 2, 3.5}}}, ObjectBase{"b1", {1, 2, 3.5F}, 0, 0, 1, std::nullopt}},
        {{{"space.position", {1, 2}}}, ObjectBase{"b1", {0, 0, 0}, 0, 0, 1, std::nullopt}},
        {{{"space.position", {1, 2, 3, 4}}}, ObjectBase{"b1", {0, 0, 0}, 0, 0, 1, std::nullopt}},
        {{{"space.position", {1, "2", 3}}}, ObjectBase{"b1", {0, 0, 0}, 0, 0, 1, std::nullopt}},
        {{{"space.position", {1, std::nan(""), 3}}}, ObjectBase{"b1", {0, 0, 0}, 0, 0, 1, std::nullopt}},
        // Finite as a 64-bit float but not as a 32-bit one: unusable, like a non-finite value.
        {{{"space.position", {1e39, 0, 0}}}, ObjectBase{"b1", {0, 0, 0}, 0, 0, 1, std::nullopt}},
        {{{"space.yaw", 1e39}, {"space.pitch", -1e39}, {"space.scale", 1e300}}, ObjectBase{"b1", {0, 0, 0}, 0, 0, 1, std::nullopt}},
        // Just above the largest float still rounds to it.
        {{{"space.yaw", 3.4028235e38}}, ObjectBase{"b1", {0, 0, 0}, std::numeric_limits<float>::max(), 0, 1, std::nullopt}},
        {{{"space.yaw", 0.5}, {"space.pitch", -1}, {"space.scale", 0U}}, ObjectBase{"b1", {0, 0, 0}, 0.5F, -1, 0, std::nullopt}},
        {{{"space.scale", -2}}, ObjectBase{"b1", {0, 0, 0}, 0, 0, -2, std::nullopt}},
        {{{"space.scale", "2"}}, ObjectBase{"b1", {0, 0, 0}, 0, 0, 1, std::nullopt}},
        {{{"interaction.heldBy", ""}}, ObjectBase{"b1", {0, 0, 0}, 0, 0, 1, std::nullopt}},
        {{{"interaction.heldBy", "p2"}}, ObjectBase{"b1", {0, 0, 0}, 0, 0, 1, "p2"}},
        {{{"interaction.heldBy", 3}}, ObjectBase{"b1", {0, 0, 0}, 0, 0, 1, std::nullopt}},
    };
    for (const auto& [dims, expected] : cases) EXPECT_EQ(base_of(dims), expected) << dims.dump();
}

TEST(Projection, ObjectKinds) {
    // std::get throws when the value holds another alternative, so a wrong kind fails here before
    // the fields are compared.
    auto image = std::get<WorldObject::Image>(project_entity(entity("i", {{"entity.kind", "image"}}))->value);
    EXPECT_EQ(image, (WorldObject::Image{ObjectBase{"i"}, "", 1, 1, std::nullopt, false, std::nullopt, false}));
    // Width and height are judged one by one: 2.5 is kept while 1e39, too large for a float, falls
    // back to 1. An empty image name becomes no name, and the number 1 does not count as true for
    // "content.offline".
    image = std::get<WorldObject::Image>(
        project_entity(entity("i", {{"entity.kind", "image"}, {"content.cid", "k"}, {"content.width", 2.5}, {"content.height", 1e39},
                                    {"content.name", ""}, {"content.stored", true}, {"content.owner", "o"}, {"content.offline", 1}}))
            ->value);
    EXPECT_EQ(image, (WorldObject::Image{ObjectBase{"i"}, "k", 2.5F, 1, std::nullopt, true, "o", false}));

    auto file = std::get<WorldObject::File>(project_entity(entity("f", {{"entity.kind", "file"}}))->value);
    EXPECT_EQ(file, (WorldObject::File{ObjectBase{"f"}, "", "file", 0, false, std::nullopt, false, FileCategory::Other}));
    // Unlike an image, a file keeps an empty name; the default "file" is for a missing one.
    file = std::get<WorldObject::File>(project_entity(entity("f", {{"entity.kind", "file"}, {"content.name", ""}, {"content.category", "audio"}}))->value);
    EXPECT_EQ(file.name, "");
    EXPECT_EQ(file.category, FileCategory::Audio);

    // The match is exact and case-sensitive, and "image" has no category of its own here.
    const std::pair<Json, FileCategory> categories[] = {
        {"audio", FileCategory::Audio}, {"video", FileCategory::Video}, {"Audio", FileCategory::Other},
        {"image", FileCategory::Other}, {5, FileCategory::Other},
    };
    for (const auto& [value, expected] : categories) {
        auto o = project_entity(entity("f", {{"entity.kind", "file"}, {"content.category", value}}));
        EXPECT_EQ(std::get<WorldObject::File>(o->value).category, expected) << value.dump();
    }

    // Fractions are cut off (12.9 gives 12), negative values and NaN give 0, and values too large
    // stop at the maximum. 0x1p64 is 18446744073709551616, one more than a 64-bit size can hold,
    // so it tests that edge exactly.
    const std::pair<Json, std::uint64_t> sizes[] = {
        {12.9, 12}, {-5, 0}, {-5.5, 0}, {1e30, std::numeric_limits<std::uint64_t>::max()},
        {0x1p64, std::numeric_limits<std::uint64_t>::max()}, {"12", 0}, {18446744073709551615ULL, 18446744073709551615ULL},
        {std::nan(""), 0}, {0.5, 0},
    };
    for (const auto& [value, expected] : sizes) {
        auto o = project_entity(entity("f", {{"entity.kind", "file"}, {"content.size", value}}));
        EXPECT_EQ(std::get<WorldObject::File>(o->value).size, expected) << value.dump();
    }

    auto box = std::get<WorldObject::Box>(project_entity(entity("b", {{"entity.kind", "box"}, {"box.size", "big"}, {"box.color", 3}}))->value);
    EXPECT_EQ(box, (WorldObject::Box{ObjectBase{"b"}, "#888888", 1}));
    // An empty colour is still a string and is kept; only the wrongly typed one above falls back
    // to the default.
    box = std::get<WorldObject::Box>(project_entity(entity("b", {{"entity.kind", "box"}, {"box.size", 0.25}, {"box.color", ""}}))->value);
    EXPECT_EQ(box, (WorldObject::Box{ObjectBase{"b"}, "", 0.25F}));

    EXPECT_EQ(std::get<WorldObject::Link>(project_entity(entity("l", {{"entity.kind", "link"}}))->value).url, "");
    // A peer is a known kind but not an object, so it is refused like a wrongly cased or
    // non-string kind.
    for (const Json& kind : {Json("peer"), Json("Image"), Json(nullptr), Json::array()}) {
        EXPECT_FALSE(project_entity(entity("x", {{"entity.kind", kind}}))) << kind.dump();
    }
    EXPECT_FALSE(project_entity(entity("x", Json::object())));
}

// The entities carry no kind, so project_peer leaves that check to its caller. An empty name is
// kept, while an empty avatar becomes none.
TEST(Projection, Peers) {
    EXPECT_EQ(project_peer(entity("p", Json::object())), (PeerInfo{"p", "Guest", "#888888", std::nullopt}));
    EXPECT_EQ(project_peer(entity("p", {{"peer.name", ""}, {"peer.color", "#abc"}, {"peer.avatarCid", ""}})),
              (PeerInfo{"p", "", "#abc", std::nullopt}));
    EXPECT_EQ(project_peer(entity("p", {{"peer.name", 5}, {"peer.avatarCid", "bafy"}})), (PeerInfo{"p", "Guest", "#888888", "bafy"}));
}

// The expected values list head, position, crouch and lean. An all-zero head is kept as sent,
// neither normalised nor replaced, whereas three numbers or one beyond float range give the
// default head. Null dimensions act like an empty object.
TEST(Projection, Poses) {
    const std::pair<Json, EntityPose> cases[] = {
        {Json::object(), EntityPose{}},
        {nullptr, EntityPose{}},
        {{{"space.head", {0, 0, 0, 0}}}, EntityPose{{0, 0, 0, 0}, {0, 0, 0}, 0, 0}},
        {{{"space.head", {0.5, 0.5, 0.5}}}, EntityPose{}},
        {{{"space.head", {0.5, 0.5, 0.5, 1e39}}}, EntityPose{}},
        {{{"space.head", {0, 1, 0, 0}}, {"space.position", {1, 2, 3}}, {"space.crouch", 0.5}, {"space.lean", -1}},
         EntityPose{{0, 1, 0, 0}, {1, 2, 3}, 0.5F, -1}},
        {{{"space.crouch", "1"}, {"space.lean", 1e39}}, EntityPose{}},
    };
    for (const auto& [dims, expected] : cases) EXPECT_EQ(pose_from_entity(entity("p", dims)), expected) << dims.dump();
}

TEST(Projection, SessionFilterAndLookups) {
    const auto f = session_filter("s-1");
    ASSERT_TRUE(f.all);
    EXPECT_FALSE(f.any || f.not_filter);
    ASSERT_EQ(f.all->size(), 1U);
    // Refers into f, which has to stay alive while eq is used.
    const auto& eq = std::get<space_protocol::messages::SpacePredicate::Eq>((*f.all)[0].value);
    EXPECT_EQ(eq.dim, "session.id");
    EXPECT_EQ(eq.eq, Json("s-1"));

    // The dot is part of the key and not a path: "a.b" is found although "a" holds a number.
    const Json dims = {{"a", 1U}, {"a.b", "x"}};
    // Compares addresses, since dim returns a pointer into the given object and not a copy.
    EXPECT_EQ(dim(dims, "a.b"), &dims.at("a.b"));
    EXPECT_EQ(dim(dims, "A"), nullptr);
    EXPECT_EQ(dim(Json::array(), "a"), nullptr);
    EXPECT_EQ(as_string(dim(dims, "a"), "d"), "d");
    EXPECT_EQ(as_string(dim(dims, "a.b"), "d"), "x");
    EXPECT_EQ(as_string(nullptr, "d"), "d");
    EXPECT_EQ(as_vec3(nullptr, {1, 2, 3}), (Vec3{1, 2, 3}));
}

} // namespace
