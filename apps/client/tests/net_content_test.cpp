// Content-event handling on the engine core: events applied as one frame's worth, with a real
// network handle joined to the scripted space server and a real content service without a node.

#include "net_world.hpp"

#include <gmock/gmock.h>
#include <webp/encode.h>

#include <fstream>

using namespace net_test;
using client_core::content::ContentEvent;
using client_core::net::client::NetEvent;
using space_protocol::messages::ServerMessage;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace fs = std::filesystem;

namespace {

// A joined client with a content service that has no node behind it. Tests hand events straight to
// the handler through `apply`, which makes a batch behave as one frame without waiting for the
// service's own thread.
struct ContentWorld : NetWorld {
    // The options are built inside a lambda because the base class needs them complete before this
    // constructor's body runs.
    ContentWorld() : NetWorld([] {
        test_support::SpaceServerOptions options;
        options.fixture = {welcome_json(), ""};
        return options;
    }()) {
        join();
        // Inserted after the welcome, so that no IPFS node was asked to start.
        app.insert_resource(net::ContentService{client_core::content::ContentService::spawn(server->http_base())});
    }
    // An empty vector is a valid frame too: the handler still refreshes the projection and checks
    // the avatar rule, which several tests below depend on.
    void apply(std::vector<ContentEvent> events) { net::apply_content_events(world(), std::move(events)); }
    template <class E>
    void apply(E event) {
        // The event is moved into the vector with push_back; a braced initializer list would copy
        // it.
        std::vector<ContentEvent> events;
        events.push_back(ContentEvent{std::move(event)});
        apply(std::move(events));
    }
    fs::path file(const std::string& name, const std::string& bytes) {
        fs::path p = home.root / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

// Most significant byte first, as PNG stores its numbers: 1000 becomes 00 00 03 E8.
std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Just a signature and an IHDR chunk with a zero checksum, and no pixel data, so a size read from
// it can come from nothing but the header. The explicit lengths 8 and 5 matter: the second literal
// contains zero bytes, and without its length the string would stop after two characters.
std::string png(std::uint32_t w, std::uint32_t h) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\0\0\0", 5) +
           be32(0);
}
// A TGA has no signature: only its extension tells the format.
std::string tga(std::uint16_t w, std::uint16_t h) {
    // The fixed TGA header is 18 bytes; type 2 at offset 2 means uncompressed true colour.
    std::string head(18, '\0');
    head[2] = 2;
    // Width and height are stored low byte first, the reverse of the PNG helper: 4 becomes 04 00.
    head[12] = char(w & 0xff), head[13] = char(w >> 8), head[14] = char(h & 0xff), head[15] = char(h >> 8);
    head[16] = 24;
    // At 24 bits per pixel the body takes three bytes for each one, so a 4 by 2 picture has 24
    // bytes after the header.
    return head + std::string(std::size_t(w) * h * 3, '\x40');
}

// A lossless WebP of one colour.
std::string webp(int w, int h) {
    // Four bytes per pixel, matching the row stride of w * 4 passed to the encoder.
    std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4, 0x80);
    std::uint8_t* encoded = nullptr;
    // The encoder allocates the buffer itself, so the bytes are copied into the string before
    // WebPFree gives the buffer back.
    const std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), w, h, w * 4, &encoded);
    std::string out(reinterpret_cast<const char*>(encoded), size);
    WebPFree(encoded);
    return out;
}

}  // namespace

// One file and what its placement must produce. `file_name` is the name on disk, which can matter
// for finding the format, while `display_name` arrives with the event and ends up in the frame and
// the notice; the row with thin.bin and "thin" keeps the two apart.
struct PlacementRow {
    const char* what;
    std::string file_name;
    std::string bytes;
    std::string display_name;  // the event's name
    std::string sent;          // the create frame, ids replaced
    std::string notice;
};

class ContentPlacements : public ::testing::TestWithParam<PlacementRow> {};

// Registers a placement for a file, reports that file as added and compares the one frame sent.
// The position and yaw come from the placement, the key and name from the event, and the kind and
// size from the file itself.
TEST_P(ContentPlacements, AddedFileBecomesACreate) {
    const auto& row = GetParam();
    ContentWorld w;
    const fs::path path = w.file(row.file_name, row.bytes);
    // The map is keyed by path, so this must be the same path that the event carries; it is the
    // only link between the two.
    w.world().resource_mut<net::PendingPlacements>().by_path[path] = {1.5, 2.0, -3.0, 0.25};
    w.apply(ContentEvent::Added{"bafkey", row.display_name, path, 1234});
    EXPECT_THAT(w.sent(1), ElementsAre(row.sent));
    EXPECT_EQ(w.cstate().notice, row.notice);
    // The placement is used up by the event, so a second report of the same file would find none.
    EXPECT_TRUE(w.world().resource<net::PendingPlacements>().by_path.empty());
    // The engine log keeps the full display name, even in the row where the frame and the notice
    // shorten it.
    EXPECT_THAT(w.engine_log, ElementsAre("INFO content added: " + row.display_name + " (bafkey)"));
}

const std::string long_name = std::string(125, 'a') + "あいうえお";  // 130 characters

// Pictures are scaled so that the longer side is 2.5 m: 1000 by 500 gives 2.5 by 1.25, and 400 by
// 800 gives 1.25 by 2.5. The shorter side has a floor of 0.1 m: 1 by 100 would be 0.025 wide and
// is raised. A file that is no readable picture has no size and sits at a height of 0.6 instead of
// the placement's 2.0. Decimals such as 0.6000000238418579 are float values widened to double.
// Names are cut to 120 characters.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ContentPlacements,
    ::testing::Values(
        PlacementRow{"wide_png", "wide.png", png(1000, 500), "wide.png",
                     R"({"type":"space_mutate","mutation":{"op":"create","commandId":"<id>","entityId":"<id>","dimensions":{"content.cid":"bafkey","content.height":1.25,"content.name":"wide.png","content.width":2.5,"entity.kind":"image","space.position":[1.5,2.0,-3.0],"space.yaw":0.25}}})",
                     "wide.png を配置しました (1234 bytes)"},
        PlacementRow{"thin_png_keeps_a_tenth", "thin.bin", png(1, 100), "thin",
                     R"({"type":"space_mutate","mutation":{"op":"create","commandId":"<id>","entityId":"<id>","dimensions":{"content.cid":"bafkey","content.height":2.5,"content.name":"thin","content.width":0.10000000149011612,"entity.kind":"image","space.position":[1.5,2.0,-3.0],"space.yaw":0.25}}})",
                     "thin を配置しました (1234 bytes)"},
        PlacementRow{"tga_by_extension", "pic.tga", tga(4, 2), "pic.tga",
                     R"({"type":"space_mutate","mutation":{"op":"create","commandId":"<id>","entityId":"<id>","dimensions":{"content.cid":"bafkey","content.height":1.25,"content.name":"pic.tga","content.width":2.5,"entity.kind":"image","space.position":[1.5,2.0,-3.0],"space.yaw":0.25}}})",
                     "pic.tga を配置しました (1234 bytes)"},
        PlacementRow{"tall_webp", "tall.webp", webp(400, 800), "tall.webp",
                     R"({"type":"space_mutate","mutation":{"op":"create","commandId":"<id>","entityId":"<id>","dimensions":{"content.cid":"bafkey","content.height":2.5,"content.name":"tall.webp","content.width":1.25,"entity.kind":"image","space.position":[1.5,2.0,-3.0],"space.yaw":0.25}}})",
                     "tall.webp を配置しました (1234 bytes)"},
        PlacementRow{"webp_by_its_signature_under_another_name", "photo.jpg", webp(1000, 500), "photo.jpg",
                     R"({"type":"space_mutate","mutation":{"op":"create","commandId":"<id>","entityId":"<id>","dimensions":{"content.cid":"bafkey","content.height":1.25,"content.name":"photo.jpg","content.width":2.5,"entity.kind":"image","space.position":[1.5,2.0,-3.0],"space.yaw":0.25}}})",
                     "photo.jpg を配置しました (1234 bytes)"},
        PlacementRow{"text_named_webp_is_a_file", "notes.webp", "just some text, no picture", "notes.webp",
                     R"({"type":"space_mutate","mutation":{"op":"create","commandId":"<id>","entityId":"<id>","dimensions":{"content.cid":"bafkey","content.name":"notes.webp","entity.kind":"file","space.position":[1.5,0.6000000238418579,-3.0],"space.yaw":0.25}}})",
                     "notes.webp を配置しました (1234 bytes)"},
        PlacementRow{"text_named_png_is_a_file", "notes.png", "just some text, no picture", "notes.png",
                     R"({"type":"space_mutate","mutation":{"op":"create","commandId":"<id>","entityId":"<id>","dimensions":{"content.cid":"bafkey","content.name":"notes.png","entity.kind":"file","space.position":[1.5,0.6000000238418579,-3.0],"space.yaw":0.25}}})",
                     "notes.png を配置しました (1234 bytes)"},
        PlacementRow{"tga_bytes_without_known_extension_are_a_file", "pic.dat", tga(4, 2), std::string(125, 'a') + "あいうえお",
                     R"({"type":"space_mutate","mutation":{"op":"create","commandId":"<id>","entityId":"<id>","dimensions":{"content.cid":"bafkey","content.name":")" +
                         std::string(120, 'a') +
                         R"(","entity.kind":"file","space.position":[1.5,0.6000000238418579,-3.0],"space.yaw":0.25}}})",
                     std::string(120, 'a') + " を配置しました (1234 bytes)"}),
    [](const auto& info) { return std::string(info.param.what); });

// Without a registered placement there is no position to create the object at, so the event ends
// in a log line and no frame goes out.
TEST(ContentEvents, AddedWithoutPlacementIsLoggedAndNotSent) {
    ContentWorld w;
    w.apply(ContentEvent::Added{"k", "lost.txt", w.home.root / "lost.txt", 3});
    EXPECT_EQ(w.log().back(), "lost.txt: 配置先がありません");
    EXPECT_TRUE(w.sent(0, 300ms).empty());
}

// Six events in one batch, checking that each touches just its own part of the state and that they
// are handled in order.
TEST(ContentEvents, FailuresDataSavesAndProgress) {
    ContentWorld w;
    const fs::path a = w.home.root / "a.png";
    auto& pending = w.world().resource_mut<net::PendingPlacements>().by_path;
    // Two placements wait, but only the first shares its path with the failing file; the count of
    // 1 afterwards shows that the other survives.
    pending[a] = {};
    pending[w.home.root / "b.png"] = {};
    // The same path is also the pending avatar, so a single failure has to clear both entries.
    w.state().pending_avatar = a;

    std::vector<ContentEvent> events;
    events.push_back(ContentEvent{ContentEvent::AddFailed{a, "IPFS の準備ができていません"}});
    events.push_back(ContentEvent{ContentEvent::Data{"k1", {1, 2}}});
    // A second Data event for a key replaces the stored bytes, leaving {3} and not {1, 2, 3}.
    events.push_back(ContentEvent{ContentEvent::Data{"k1", {3}}});
    events.push_back(ContentEvent{ContentEvent::Progress{"k1", 10, 20}});
    events.push_back(ContentEvent{ContentEvent::Failed{"k2", "HTTP 404"}});
    // The byte 0xFF can't occur in UTF-8, so the log must show the replacement character U+FFFD in
    // its place.
    events.push_back(ContentEvent{ContentEvent::Saved{"k3", "/tmp/dl/x\xff.bin"}});
    w.apply(std::move(events));

    const auto& s = w.cstate();
    EXPECT_FALSE(s.pending_avatar);
    EXPECT_EQ(w.world().resource<net::PendingPlacements>().by_path.size(), 1u);
    EXPECT_EQ(w.world().resource<net::ContentCache>().bytes.at("k1"), std::vector<std::uint8_t>{3});
    // The failed add sets a notice first and the failed download then overwrites it; neither
    // progress nor a save touches it.
    EXPECT_EQ(s.notice, "HTTP 404");  // the save leaves it
    auto log = w.log();
    // Six events add three lines: Data and Progress write nothing to this log. Earlier lines stem
    // from the join and are skipped.
    EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
                ElementsAre("IPFS の準備ができていません", "HTTP 404", "保存しました: /tmp/dl/x\uFFFD.bin (k3)"));
    // The failed download is the one event of the batch that reaches the engine log; the failed
    // add doesn't.
    EXPECT_THAT(w.engine_log, ElementsAre("WARN content failed: HTTP 404"));

    // A successful connection takes down the notice that the failure left behind.
    w.apply(ContentEvent::KuboConnected{});
    EXPECT_EQ(w.cstate().notice, std::nullopt);
    EXPECT_EQ(w.log().back(), "Kubo に接続しました");
}

// The peer id is announced as a patch on the client's own entity. Since the id is kept in the
// state, a later welcome can repeat the announcement without another start event.
TEST(ContentEvents, NodeStartAnnouncesThePeerAndEveryLaterWelcomeAgain) {
    ContentWorld w;
    const std::string local = "12D3KooWLocalPeer";
    w.apply(ContentEvent::IpfsStarted{local});
    EXPECT_EQ(w.cstate().ipfs_peer_id, local);
    EXPECT_EQ(w.log().back(), "IPFS を開始しました: " + local);
    const std::string patch =
        R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"<id>","entityId":"self-entity","set":{"peer.ipfsPeerId":"12D3KooWLocalPeer"}}})";
    EXPECT_THAT(w.sent(1), ElementsAre(patch));

    // A new session with a new own entity gets the announcement too.
    auto welcome = ServerMessage::from_json(welcome_json("main", "self-2"));
    ASSERT_TRUE(welcome);
    // The second welcome goes through the network handler, not the content one, so the repeat has
    // to come from there.
    std::vector<NetEvent> events;
    events.push_back(NetEvent::Message{std::move(*welcome)});
    net::apply_net_events(w.world(), std::move(events));
    const std::string again =
        R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"<id>","entityId":"self-2","set":{"peer.ipfsPeerId":"12D3KooWLocalPeer"}}})";
    // The list of sent frames is cumulative, so the first patch is still in front; the second
    // differs only in its entity id.
    EXPECT_THAT(w.sent(2), ElementsAre(patch, again));
}

// Follows one avatar upload to its end: a cached copy named after the content key, cleared pending
// state, a command to the server and a saved configuration.
TEST(ContentEvents, AddedAvatarIsCachedSavedAndAnnounced) {
    ContentWorld w;
    const fs::path vrm = w.file("me.vrm", "glTF-ish");
    // The doubled slash makes the two paths differ as text while std::filesystem still compares
    // them as equal. Matching by string would miss this avatar and treat the file as one without a
    // placement.
    w.state().pending_avatar = fs::path(vrm.parent_path().string() + "//me.vrm");
    w.apply(ContentEvent::Added{"bafyavatar", "me.vrm", vrm, 8});

    const fs::path cached = w.home.root / "cache/tevra-client/assets/vrm/bafyavatar.vrm";
    ASSERT_TRUE(fs::exists(cached));
    const auto& s = w.cstate();
    EXPECT_TRUE(s.avatar_synced);
    EXPECT_FALSE(s.pending_avatar);
    EXPECT_EQ(s.notice, "アバターを設定しました");
    EXPECT_EQ(w.log().back(), "アバターをアップロードしました");
    EXPECT_THAT(w.sent(1), ElementsAre(R"({"type":"space_set_avatar","commandId":"<id>","cid":"bafyavatar"})"));
    // Read back from disk and not from the resource, which shows that the new key and path outlast
    // the session.
    const auto saved = client_core::config::ClientConfig::load();
    EXPECT_EQ(saved.avatar_cid, "bafyavatar");
    EXPECT_EQ(saved.avatar_path, vrm);
}

// Covers the three outcomes of the per-frame avatar check. Each block sets the peer id by hand, so
// the check has one to work with although no node runs.
TEST(ContentEvents, AvatarRule) {
    // Configured file gone, content key stored: the key is announced without an upload.
    {
        ContentWorld w;
        w.state().ipfs_peer_id = "me";
        auto& config = w.world().resource_mut<net::ClientConfig>().value;
        config.avatar_path = w.home.root / "deleted.vrm";
        config.avatar_cid = "bafystored";
        w.apply(std::vector<ContentEvent>{});
        EXPECT_TRUE(w.cstate().avatar_synced);
        EXPECT_THAT(w.sent(1), ElementsAre(R"({"type":"space_set_avatar","commandId":"<id>","cid":"bafystored"})"));
        w.apply(std::vector<ContentEvent>{});  // once per session
        // Asks for a second frame and still gets one: avatar_synced, set by the first pass, stops
        // the repeat.
        EXPECT_EQ(w.sent(2, 300ms).size(), 1u);
    }
    // Nothing configured: nothing, frame after frame.
    {
        ContentWorld w;
        w.state().ipfs_peer_id = "me";
        for (int i = 0; i < 3; ++i) w.apply(std::vector<ContentEvent>{});
        // The flag stays false when there is nothing to announce, so the session's attempt isn't
        // spent.
        EXPECT_FALSE(w.cstate().avatar_synced);
        EXPECT_TRUE(w.sent(0, 300ms).empty());
    }
    // An existing file is added; without a running node the service refuses, which clears the
    // pending avatar but not the session's attempt.
    {
        ContentWorld w;
        w.state().ipfs_peer_id = "me";
        const fs::path vrm = w.file("me.vrm", "x");
        w.world().resource_mut<net::ClientConfig>().value.avatar_path = vrm;
        w.apply(std::vector<ContentEvent>{});
        EXPECT_EQ(w.cstate().pending_avatar, vrm);
        // The flag is set as soon as the upload is asked for, before its result is known;
        // otherwise the next frame would start the same upload again.
        EXPECT_TRUE(w.cstate().avatar_synced);
        // The refusal comes back from the service as an event, so the real poll has to run until
        // it arrives.
        ASSERT_TRUE(w.run_until(net::poll_content, [&] { return !w.cstate().pending_avatar; }));
        EXPECT_EQ(w.cstate().notice, "IPFS の準備ができていません");
        EXPECT_TRUE(w.cstate().avatar_synced);
    }
}

TEST(ContentEvents, LoadedReplicaIsProjectedAndTheFlagCleared) {
    ContentWorld w;
    auto& store = w.world().resource_mut<net::SpaceStore>().value;
    // Writing to the store directly skips the network handler, which leaves the refresh to the
    // content step.
    store.replace("sub-main", 2, 2, {{"box-9", 1, {{"entity.kind", "box"}}}});
    w.apply(std::vector<ContentEvent>{});
    EXPECT_TRUE(w.cstate().projected_world.objects.contains("box-9"));
    // The refresh consumes the flag, so it marks just a replacement that is still to be projected.
    EXPECT_FALSE(w.world().resource<net::SpaceStore>().value.loaded);
}
