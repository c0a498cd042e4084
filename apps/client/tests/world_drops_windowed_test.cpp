// Boxes, file drops and the ring menu as a user meets them: the real client under Xvfb joined to
// the scripted server (which echoes mutations and serves "/media/"), keys and clicks through XTest,
// files dropped by a small XDND drag source speaking text/uri-list to the client's window, and
// what is drawn read back from the window by region colours.

#include "net_world.hpp"
#include "vrm_fixtures.hpp"
#include "process.hpp"
#include "windowed_fixture.hpp"
#include "world_windowed.hpp"
#include "windowed_fixture.hpp"

#include <client_core/config.hpp>
#include <p2p/unixfs/importer.hpp>
#include <space_protocol/json.hpp>
#include <test_support/space_server.hpp>

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
// Xlib after gtest: its macros (None, Bool, Status) clash with gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef None
#undef Status

#include <cctype>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <cstdlib>
#include <fstream>
#include <set>

using namespace windowed_test;
using space_protocol::Json;
using x11_screen::describe;
using x11_screen::Rgb;

namespace {

constexpr const char* blue_key = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";

void write_png(const fs::path& path, int w, int h, std::array<std::uint8_t, 4> rgba) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < w * h; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    stbi_write_png(path.c_str(), w, h, 4, pixels.data(), w * 4);
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The content key the common IPFS daemon's default add gives the file.
std::string cid_of(const fs::path& file) {
    struct Discard : p2p::blockstore::BlockSink {
        p2p::Result<void> store_block(const p2p::multiformats::Cid&, p2p::ByteView) override { return {}; }
    } sink;
    auto imported = p2p::unixfs::import_file(file, sink);
    return imported ? imported->root.to_string() : "";
}

// The text value of the first member `key` in a compact JSON text.
std::string text_field(const std::string& json, const std::string& key) {
    const std::string start = "\"" + key + "\":\"";
    const std::size_t at = json.find(start);
    if (at == std::string::npos) return "";
    const std::size_t from = at + start.size();
    return json.substr(from, json.find('"', from) - from);
}

// Where a point of the plane z = 0 shows in the 1280 x 720 view from the standing eye at
// (0, 1.6, 4) looking along -Z (45 degrees vertical field of view).
std::pair<int, int> project(float x, float y) {
    const float scale = 360.0f / (4.0f * std::tan(0.39269908f));
    return {int(std::lround(640 + x * scale)), int(std::lround(360 - (y - 1.6f) * scale))};
}

// A drag source of the XDND protocol (version 5) offering text/uri-list, as a file manager is.
class DragSource {
public:
    explicit DragSource(Display* d) : d_(d) {
        source_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        for (auto& [name, atom] : std::initializer_list<std::pair<const char*, Atom*>>{
                 {"XdndAware", &aware_}, {"XdndSelection", &selection_}, {"XdndEnter", &enter_}, {"XdndPosition", &position_},
                 {"XdndStatus", &status_}, {"XdndDrop", &drop_}, {"XdndFinished", &finished_}, {"XdndActionCopy", &copy_},
                 {"text/uri-list", &uri_list_}})
            *atom = XInternAtom(d_, name, False);
    }
    ~DragSource() { XDestroyWindow(d_, source_); }

    // Drags the files over `target` at (x, y) of the root window and drops them there; the empty
    // text once the target has finished, else what went wrong.
    std::string drop(::Window target, const std::vector<fs::path>& files, int x, int y) {
        std::string uris;
        for (const auto& f : files) uris += "file://" + percent_encoded(f.string()) + "\r\n";
        const long version = aware_version(target);
        if (version < 3) return "the window is not XDND-aware";
        XSetSelectionOwner(d_, selection_, source_, CurrentTime);
        send(target, enter_, {long(source_), std::min(version, 5L) << 24, long(uri_list_), 0, 0});
        send(target, position_, {long(source_), 0, (long(x) << 16) | long(y), CurrentTime, long(copy_)});
        XEvent ev;
        if (!next_message(status_, ev)) return "no XdndStatus";
        if (!(ev.xclient.data.l[1] & 1)) return "the drop was refused";
        send(target, drop_, {long(source_), 0, CurrentTime, 0, 0});
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            while (XPending(d_)) {
                XNextEvent(d_, &ev);
                if (ev.type == SelectionRequest) answer(ev.xselectionrequest, uris);
                if (ev.type == ClientMessage && ev.xclient.message_type == finished_) return "";
            }
            std::this_thread::sleep_for(10ms);
        }
        return "no XdndFinished";
    }

private:
    static std::string percent_encoded(const std::string& path) {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : path) {
            if (std::isalnum(c) || std::strchr("/-._~", c)) out += char(c);
            else out += {'%', hex[c >> 4], hex[c & 15]};
        }
        return out;
    }
    long aware_version(::Window target) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, rest = 0;
        unsigned char* data = nullptr;
        long v = -1;
        if (XGetWindowProperty(d_, target, aware_, 0, 1, False, AnyPropertyType, &type, &format, &n, &rest, &data) == Success &&
            data && n == 1)
            v = long(*reinterpret_cast<Atom*>(data));
        if (data) XFree(data);
        return v;
    }
    void send(::Window target, Atom type, std::array<long, 5> l) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.display = d_;
        ev.xclient.window = target;
        ev.xclient.message_type = type;
        ev.xclient.format = 32;
        for (int i = 0; i < 5; ++i) ev.xclient.data.l[i] = l[i];
        XSendEvent(d_, target, False, NoEventMask, &ev);
        XFlush(d_);
    }
    bool next_message(Atom type, XEvent& ev) {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            while (XPending(d_)) {
                XNextEvent(d_, &ev);
                if (ev.type == ClientMessage && ev.xclient.message_type == type) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void answer(const XSelectionRequestEvent& req, const std::string& uris) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = d_;
        reply.xselection.requestor = req.requestor;
        reply.xselection.selection = req.selection;
        reply.xselection.target = req.target;
        reply.xselection.time = req.time;
        reply.xselection.property = 0;
        if (req.target == uri_list_) {
            XChangeProperty(d_, req.requestor, req.property, uri_list_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uris.data()), int(uris.size()));
            reply.xselection.property = req.property;
        }
        XSendEvent(d_, req.requestor, False, NoEventMask, &reply);
        XFlush(d_);
    }

    Display* d_;
    ::Window source_ = 0;
    Atom aware_ = 0, selection_ = 0, enter_ = 0, position_ = 0, status_ = 0, drop_ = 0, finished_ = 0, copy_ = 0, uri_list_ = 0;
};

class DropsWindowed : public world_test::WorldWindowedTest {
protected:
    void SetUp() override {
        WorldWindowedTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        downloads = home.root / "home" / "Downloads";
        fs::create_directories(home.root / "config");
        std::ofstream(home.root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        fs::create_directories(home.root / "media");
        fs::create_directories(home.root / "files");
    }
    void TearDown() override {
        dnd.reset();  // before its connection closes
        WorldWindowedTest::TearDown();
    }
    void start(test_support::SpaceServerOptions options) {
        options.media_dir = home.root / "media";
        options.echo_mutations = true;
        ASSERT_NO_FATAL_FAILURE(start_client(options));
        ASSERT_NO_FATAL_FAILURE(open_window());
        dnd = std::make_unique<DragSource>(display);
        ASSERT_TRUE(focus()) << client->stderr_text();
    }
    // Gives the client's window the keyboard focus once it is mapped.
    bool focus() {
        return x11_screen::focus(display, [&] { return window; }, *client, 60s);
    }
    // The first frame the server got that contains `text`, within the limit.
    std::optional<std::string> wait_text(const std::string& text, std::chrono::seconds limit = 30s) {
        auto f = server->wait_for([&](const test_support::Frame& f) { return f.data.find(text) != std::string::npos; }, limit);
        return f ? std::optional(f->data) : std::nullopt;
    }
    // The sent texts with `text` in them, fresh ids replaced.
    std::vector<std::string> texts_with(const std::string& text) const {
        std::vector<std::string> out;
        for (const auto& f : server->frames())
            if (f.kind == test_support::FrameKind::Text && f.data.find(text) != std::string::npos) out.push_back(net_test::without_ids(f.data));
        return out;
    }
    std::string drop(const std::vector<fs::path>& files) {
        const auto [x, y] = x11_screen::root_point(display, window, 640, 360);
        return dnd->drop(window, files, x, y);
    }
    void key(KeySym sym) { x11_screen::tap(display, sym, 150ms); }
    void pointer_at(int wx, int wy) {
        x11_screen::move_pointer(display, window, wx, wy);
        std::this_thread::sleep_for(200ms);
    }
    void click() { x11_screen::click(display, 1, 200ms); }
    bool capture() {
        shot = x11_screen::capture(display, window, 1280, 720);
        return shot.width != 0;
    }
    Rgb at(int x, int y) const { return shot.at(x, y); }
    // The mean over x0..x1 and y0..y1, both ends included.
    Rgb mean(int x0, int y0, int x1, int y1) const { return shot.mean(x0, y0, x1 + 1, y1 + 1); }
    Rgb mean(std::pair<int, int> c, int half = 8) const { return shot.mean_around(c, half); }
    // Waits until the picture satisfies `ready`; false when the time is up.
    bool wait_drawn(const std::function<bool()>& ready, std::chrono::seconds limit = 45s) {
        return x11_screen::wait_until([&] { return capture() && ready(); }, limit, 200ms);
    }
    // The vertical middles of the ring menu's buttons: runs of the buttons' colour (0.12, 0.16,
    // 0.20) down the panel's left side, left of their centred labels.
    std::vector<int> ring_buttons() const {
        std::vector<int> middles;
        int start = -1;
        for (int y = 300; y < 520; ++y) {
            const Rgb c = at(676, y);
            const bool button = std::abs(c.r - 31) <= 4 && std::abs(c.g - 41) <= 4 && std::abs(c.b - 51) <= 4;
            if (button && start < 0) start = y;
            if (!button && start >= 0) {
                if (y - start > 20) middles.push_back((start + y) / 2);
                start = -1;
            }
        }
        return middles;
    }
    // Opens the ring menu of the object in view with M and presses its button `index` (0 delete,
    // 1 duplicate, 2 download, 3 close); the press locks the cursor, which Escape frees again.
    void ring_press(std::size_t index) {
        key(XK_m);
        std::vector<int> buttons;
        ASSERT_TRUE(wait_drawn([&] { return (buttons = ring_buttons()).size() == 4; }, 10s)) << "no ring menu drawn";
        pointer_at(755, buttons[index]);
        click();
        key(XK_Escape);
        ASSERT_TRUE(wait_drawn([&] { return ring_buttons().empty(); }, 10s)) << "the ring menu stayed open";
    }

    fs::path downloads;
    std::unique_ptr<DragSource> dnd;
    x11_screen::Shot shot;
};

test_support::SpaceServerOptions world_of(Json objects) {
    test_support::SpaceServerOptions options;
    options.fixture = {world_test::world_welcome(objects), ""};
    return options;
}

}  // namespace

TEST_F(DropsWindowed, BPlacesABoxAndADroppedPictureIsPublishedPlacedAndDrawn) {
    ASSERT_NO_FATAL_FAILURE(start(world_of(Json::array())));
    // Once the embedded node runs it is announced on the participant's entity.
    ASSERT_TRUE(wait_text("peer.ipfsPeerId", 60s)) << client->stderr_text();
    const auto top = project(0, 1.0f);  // the 1 m box's top, 4 m ahead at the origin
    ASSERT_TRUE(capture());
    const Rgb ground = mean(top.first - 40, top.second - 10, top.first + 40, top.second + 14);

    key(XK_b);
    ASSERT_TRUE(wait_text("\"box\"", 10s)) << client->stderr_text();
    EXPECT_EQ(texts_with("\"create\""),
              std::vector<std::string>{
                  R"({"type":"space_mutate","mutation":{"op":"create","commandId":"<id>","entityId":"<id>","dimensions":{"box.color":"#4a5a4a","box.size":1.0,"entity.kind":"box","space.position":[0.0,0.0,0.0],"space.yaw":0.0}}})"});
    // The echoed box: its grey-green top, lit from above, brighter than the ground that was there.
    Rgb box;
    EXPECT_TRUE(wait_drawn([&] {
        box = mean(top.first - 40, top.second - 10, top.first + 40, top.second + 14);
        return box.g > ground.g + 12 && box.g > box.r && box.g > box.b;
    }, 20s)) << describe(box) << " over " << describe(ground);

    // A 64 x 32 green picture: 2.5 x 1.25 m, placed at the first sideways offset.
    const fs::path picture = home.root / "files" / "green.png";
    write_png(picture, 64, 32, {0, 220, 0, 255});
    const std::string cid = cid_of(picture);
    ASSERT_FALSE(cid.empty());
    ASSERT_EQ(drop({picture}), "");
    ASSERT_TRUE(wait_text("\"image\"", 30s)) << client->stderr_text();
    const auto creates = texts_with("\"create\"");
    ASSERT_EQ(creates.size(), 2u);
    // Each create names a command and an entity of its own.
    std::set<std::string> ids;
    for (const auto& f : server->frames())
        if (f.data.find("\"create\"") != std::string::npos) ids.insert({text_field(f.data, "commandId"), text_field(f.data, "entityId")});
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(creates[1], R"({"type":"space_mutate","mutation":{"op":"create","commandId":"<id>","entityId":"<id>","dimensions":{"content.cid":")" +
                              cid +
                              R"(","content.height":1.25,"content.name":"green.png","content.width":2.5,"entity.kind":"image","space.position":[-0.45000001788139343,0.0,0.0],"space.yaw":0.0}}})");
    // Drawn once its delta is back, from the node's own blocks: green left of the box.
    const auto middle = project(-0.45f - 0.8f, 0.9f);
    Rgb green;
    EXPECT_TRUE(wait_drawn([&] {
        green = mean(middle);
        return green.g > 150 && green.g > green.r + 60 && green.g > green.b + 60;
    })) << describe(green) << "\n" << client->stderr_text();
}

TEST_F(DropsWindowed, RingMenuDownloadsTwiceDuplicatesAndDeletes) {
    write_png(home.root / "media" / blue_key, 16, 16, {0, 0, 255, 255});
    fs::create_directories(downloads);
    // The picture straight ahead at eye height, named by its owner with a path.
    Json pic = {{"id", "pic"},
                {"version", 1},
                {"dimensions",
                 {{"entity.kind", "image"}, {"space.position", {0.0, 1.0, 0.0}}, {"content.cid", blue_key},
                  {"content.name", "../holiday.png"}, {"content.width", 1.2}, {"content.height", 1.2}}}};
    ASSERT_NO_FATAL_FAILURE(start(world_of(Json::array({pic}))));
    ASSERT_TRUE(wait_text("\"self-entity\"", 60s)) << client->stderr_text();

    ASSERT_NO_FATAL_FAILURE(ring_press(2));
    ASSERT_NO_FATAL_FAILURE(ring_press(2));
    // The node finds no peer with the key, then the server's "/media/" serves it; one at a time.
    const std::string served = read(home.root / "media" / blue_key);
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end && !fs::exists(downloads / "holiday (1).png");)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read(downloads / "holiday.png"), served);
    EXPECT_EQ(read(downloads / "holiday (1).png"), served) << client->stderr_text();

    ASSERT_NO_FATAL_FAILURE(ring_press(1));
    auto duplicate = wait_text("\"duplicate\"", 10s);
    ASSERT_TRUE(duplicate) << client->stderr_text();
    EXPECT_EQ(net_test::without_ids(*duplicate),
              R"({"type":"space_mutate","mutation":{"op":"duplicate","commandId":"<id>","entityId":"pic","newEntityId":"<id>"}})");
    const std::string copy = text_field(*duplicate, "newEntityId");

    // The copy stands where the picture does: either may be the one in view.
    ASSERT_NO_FATAL_FAILURE(ring_press(0));
    auto removed = wait_text("\"delete\"", 10s);
    ASSERT_TRUE(removed) << client->stderr_text();
    const std::string deleted = text_field(*removed, "entityId");
    EXPECT_TRUE(deleted == "pic" || deleted == copy) << *removed;
    // The copy's id is a UUID, which the normalised text shows as "<id>" like the command id.
    const std::string shown = deleted == "pic" ? deleted : "<id>";
    EXPECT_EQ(net_test::without_ids(*removed), R"({"type":"space_mutate","mutation":{"op":"delete","commandId":"<id>","entityId":")" + shown + R"("}})");
}

TEST_F(DropsWindowed, AVrmDroppedInTheLobbyBecomesTheAvatarAndIsUploadedAfterTheJoin) {
    test_support::SpaceServerOptions options = world_of(Json::array());
    options.welcome_on_join = false;  // the lobby shows while the client waits for the welcome
    ASSERT_NO_FATAL_FAILURE(start(options));
    ASSERT_TRUE(wait_text("space_join", 30s)) << client->stderr_text();

    const fs::path avatar = home.root / "files" / "me.VRM";
    std::ofstream(avatar, std::ios::binary) << "glTF not really a model, but a file to publish";
    const std::string cid = cid_of(avatar);
    ASSERT_EQ(drop({avatar}), "");
    const fs::path config_file = home.root / "config" / "tevra-client" / "config.json";
    std::optional<fs::path> configured;
    for (auto end = std::chrono::steady_clock::now() + 10s; !configured && std::chrono::steady_clock::now() < end;) {
        configured = client_core::config::ClientConfig::load_from(config_file).avatar_path;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(configured, avatar);
    EXPECT_TRUE(texts_with("space_set_avatar").empty());

    server->send({test_support::SendText{world_test::world_welcome(Json::array())}});
    auto announced = wait_text("space_set_avatar", 60s);
    ASSERT_TRUE(announced) << client->stderr_text();
    EXPECT_EQ(net_test::without_ids(*announced), R"({"type":"space_set_avatar","commandId":"<id>","cid":")" + cid + R"("})");
    // Added to the node, copied into the avatar cache and remembered by key.
    EXPECT_EQ(read(home.root / "cache" / "tevra-client" / "assets" / "vrm" / (cid + ".vrm")), read(avatar));
    const auto saved = client_core::config::ClientConfig::load_from(config_file);
    EXPECT_EQ(saved.avatar_cid, cid);
    EXPECT_EQ(saved.avatar_path, avatar);
}

TEST_F(DropsWindowed, AVrmDroppedInTheWorldIsUploadedAnnouncedAndWornInTheMirror) {
    ASSERT_NO_FATAL_FAILURE(start(world_of(Json::array())));
    ASSERT_TRUE(wait_text("peer.ipfsPeerId", 60s)) << client->stderr_text();
    // A model whose front plate (blue) faces the way its wearer looks, on an orange body.
    vrm_fixtures::Options model;
    model.version = 1;
    model.front_rgb[0] = 0.05f, model.front_rgb[1] = 0.1f, model.front_rgb[2] = 0.9f;
    const fs::path avatar = home.root / "files" / "me.vrm";
    vrm_fixtures::write_file(avatar, vrm_fixtures::make_vrm(model));
    const std::string cid = cid_of(avatar);
    ASSERT_EQ(drop({avatar}), "");

    auto announced = wait_text("space_set_avatar", 60s);
    ASSERT_TRUE(announced) << client->stderr_text();
    EXPECT_EQ(net_test::without_ids(*announced), R"({"type":"space_set_avatar","commandId":"<id>","cid":")" + cid + R"("})");
    EXPECT_EQ(read(home.root / "cache" / "tevra-client" / "assets" / "vrm" / (cid + ".vrm")), read(avatar));
    const auto saved = client_core::config::ClientConfig::load_from(home.root / "config" / "tevra-client" / "config.json");
    EXPECT_EQ(saved.avatar_cid, cid);

    // The self-view mirror (V) shows the user wearing it, facing out of the mirror; the
    // first-person view beside the panel never does.
    key(XK_v);
    auto front = [](Rgb c) { return c.b > 120 && c.b > c.r + 60 && c.b > c.g + 40; };
    auto body = [](Rgb c) { return c.r > 120 && c.r > c.g + 40 && c.g > c.b + 30; };
    auto count = [&](int x0, int y0, int x1, int y1, auto is) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += is(at(x, y));
        return n;
    };
    ASSERT_TRUE(wait_drawn([&] { return count(500, 300, 780, 720, front) > 1000; })) << client->stderr_text();
    EXPECT_GT(count(500, 300, 780, 720, body), 500);
    EXPECT_EQ(count(0, 0, 250, 720, body) + count(1030, 0, 1280, 720, body), 0);
}
