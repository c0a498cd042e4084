// The lobby and the heads-up display as a user meets them: the real client under Xvfb, typed into
// with real X input (XTest), joined to the scripted space server, and read back from the window's
// pixels.

#include "process.hpp"
#include "windowed_fixture.hpp"
#include "world_windowed.hpp"

#include <client_core/config.hpp>
#include <space_protocol/json.hpp>
#include <test_support/ports.hpp>
#include <test_support/space_server.hpp>

#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool, Status) clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef None
#undef Status

#include <cmath>
#include <functional>
#include <optional>

using namespace windowed_test;
using x11_screen::Rgb;
// What the window shows, in window coordinates.
using Picture = x11_screen::Shot;

namespace {

bool near(Rgb c, Rgb want, int tolerance) {
    return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance && std::abs(c.b - want.b) <= tolerance;
}
std::string text(Rgb c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); }
bool ink(Rgb c) { return c.r > 150 && c.g > 150 && c.b > 150; }

// The interface's colours, 8-bit sRGB.
const Rgb panel_bg{20, 26, 33};       // (0.08, 0.10, 0.13)
const Rgb panel_border{64, 77, 92};   // (0.25, 0.30, 0.36)
const Rgb button_bg{46, 115, 87};     // (0.18, 0.45, 0.34)
const Rgb hud_bg{5, 8, 10};           // (0.02, 0.03, 0.04), drawn at alpha 0.72

class X11 {
public:
    explicit X11(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~X11() {
        if (d_) XCloseDisplay(d_);
    }
    Display* display() const { return d_; }

    // The client's window once it is mapped, with the keyboard focus given to it.
    bool take_window(Child& client) {
        return x11_screen::focus(d_, [&] { return window_ = x11_screen::find_window(d_, "Tevra SNS"); }, client, 60s);
    }
    Window window() const { return window_; }

    // A key pressed and released, a little apart so that each frame sees one step.
    void key(KeySym sym) { x11_screen::tap(d_, sym, 120ms); }

    // Whether another client could grab the pointer now (it cannot while the client holds it).
    bool pointer_free() { return x11_screen::pointer_free(d_); }

private:
    Display* d_;
    Window window_ = 0;
};

// The lobby's panel: 440 wide, centred, so its border columns are x = 420 and 859; its left
// padding is plain panel colour.
bool lobby_shown(const Picture& pic) {
    return near(pic.mean(425, 300, 445, 340), panel_bg, 5) && near(pic.mean(420, 250, 421, 450), panel_border, 8) &&
           near(pic.mean(859, 250, 860, 450), panel_border, 8);
}

// The heads-up display's top padding at (14, 14), 360 wide: its colour over what lies right of it.
bool hud_shown(const Picture& pic) {
    const Rgb behind = pic.mean(380, 16, 400, 24);
    const Rgb want{int(std::lround(0.72 * hud_bg.r + 0.28 * behind.r)), int(std::lround(0.72 * hud_bg.g + 0.28 * behind.g)),
                            int(std::lround(0.72 * hud_bg.b + 0.28 * behind.b))};
    const Rgb top = pic.mean(20, 16, 368, 24);
    // Over a backdrop as dark as the panel the two could not be told apart.
    const bool darker = (behind.r + behind.g + behind.b) - (top.r + top.g + top.b) >= 15;
    return darker && near(top, want, 4) && near(pic.mean(16, 40, 20, 60), want, 6);
}

// The end of the ink of the panel's first line ("接続: <status>  人数: ..."), 13 pixels high below
// the 12-pixel padding.
int first_line_end(const Picture& pic) { return pic.rightmost(26, 26, 372, 39, ink); }

// The rows of the panel's text line `i` (from 0): 13 high below the 12-pixel padding.
int hud_line_top(int i) { return 26 + 13 * i; }
// The end of the ink of line `i`; -1 when it has none.
int hud_line_end(const Picture& pic, int i) { return pic.rightmost(26, hud_line_top(i), 372, hud_line_top(i) + 13, ink); }
// The first column of line `i` with ink; -1 when it has none.
int hud_line_start(const Picture& pic, int i) {
    for (int x = 26; x < 372; ++x)
        if (pic.count(x, hud_line_top(i), x + 1, hud_line_top(i) + 13, ink) > 0) return x;
    return -1;
}
// Whether line `i` starts at the margin, as the notice ("> ") does after the key help, where a
// log line starts two blanks in.
bool hud_line_at_margin(const Picture& pic, int i) {
    const int start = hud_line_start(pic, i);
    return start >= 26 && start < 32;
}

struct Rect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // columns x0..x1-1, rows y0..y1-1
    bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// How many pixels of `where`, outside `except`, differ between the pictures by more than the
// renderer's dithering, and the first of them.
struct Changes {
    int count = 0;
    int x = -1, y = -1;
};
Changes changes(const Picture& a, const Picture& b, Rect where, Rect except = {}) {
    Changes out;
    for (int y = where.y0; y < where.y1; ++y)
        for (int x = where.x0; x < where.x1; ++x) {
            if (except.contains(x, y)) continue;
            const Rgb p = a.at(x, y), q = b.at(x, y);
            if (std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)}) <= 24) continue;
            if (out.count++ == 0) out.x = x, out.y = y;
        }
    return out;
}
std::string text(const Changes& c) {
    return std::to_string(c.count) + " pixels changed, the first at (" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")";
}

// The lobby panel with its border, found from the window's middle.
Rect lobby_panel(const Picture& pic) {
    int left = 0, right = 1279, top = 0, bottom = 719;
    while (left < 640 && !near(pic.at(left, 320), panel_border, 10)) ++left;
    while (right > 640 && !near(pic.at(right, 320), panel_border, 10)) --right;
    while (top < 360 && !near(pic.at(430, top), panel_border, 10)) ++top;
    while (bottom > 360 && !near(pic.at(430, bottom), panel_border, 10)) --bottom;
    return {left, top, right + 1, bottom + 1};
}

// The display-name field inside the lobby panel: its border (0.30, 0.40, 0.50) down the content's
// left edge, the panel's border plus its padding of 28 in.
std::optional<Rect> name_field(const Picture& pic, const Rect& panel) {
    const Rgb border{77, 102, 128};
    const int x = panel.x0 + 29;
    int top = panel.y0;
    while (top < panel.y1 && !near(pic.at(x, top), border, 10)) ++top;
    int bottom = top;
    while (bottom < panel.y1 && near(pic.at(x, bottom), border, 10)) ++bottom;
    if (bottom - top < 30) return std::nullopt;
    return Rect{x, top, panel.x1 - 29, bottom};
}
// The end of the ink of the field's text.
int field_end(const Picture& pic, const Rect& field) {
    return pic.rightmost(field.x0 + 2, field.y0 + 2, field.x1 - 2, field.y1 - 2, ink);
}

// A peer entity far enough right of the view's middle to stay clear of the heads-up display.
space_protocol::Json peer_entity(const std::string& id, std::uint64_t version, const std::string& name, double x) {
    return {{"id", id},
            {"version", version},
            {"dimensions",
             {{"entity.kind", "peer"},
              {"peer.name", name},
              {"peer.color", "#ff00ff"},
              {"space.position", {x, 0.0, 0.0}},
              {"space.head", {0.0, 0.0, 0.0, 1.0}}}}};
}
std::string delta(std::uint64_t seq, const space_protocol::Json& changes) {
    return space_protocol::Json{{"type", "space_delta"},
                                {"subscriptionId", "sub-main"},
                                {"version", seq},
                                {"seq", seq},
                                {"at", 1700000000000.0 + 1000.0 * double(seq)},
                                {"changes", changes}}
        .dump();
}
// The peers' body colour, lit: nothing else in the scene is purple.
bool magenta(Rgb c) { return c.r > 90 && c.b > 90 && c.g < c.r / 2 && c.g < c.b / 2; }

class UiWindowed : public XvfbTest {
protected:
    void SetUp() override {
        XvfbTest::SetUp();
        if (!xvfb_up()) return;
        x = std::make_unique<X11>(xvfb->display());
        ASSERT_NE(x->display(), nullptr);
    }
    void start(std::vector<std::string> args) {
        args.insert(args.begin(), client_binary().string());
        client = std::make_unique<Child>(args, client_env(home.root, xvfb->display()), home.root);
        ASSERT_TRUE(x->take_window(*client)) << "the client's window never took the focus: " << client->stderr_text();
    }
    // The first picture that `ready` accepts, within the limit; the last one taken otherwise.
    Picture wait_picture(const std::function<bool(const Picture&)>& ready, std::chrono::seconds limit = 30s) {
        return x11_screen::wait_shot(x->display(), x->window(), ready, limit, client.get());
    }
    void TearDown() override {
        if (client && client->running()) {
            ::kill(client->pid(), SIGTERM);
            EXPECT_EQ(client->wait_for(20s), 0) << client->stderr_text();
        }
    }

    std::unique_ptr<X11> x;
    std::unique_ptr<Child> client;
};

}  // namespace

TEST_F(UiWindowed, WithoutANameTheLobbyShowsAndTypingANameWithReturnJoins) {
    auto server = test_support::SpaceServer::start();
    ASSERT_TRUE(server) << server.error();
    const std::string url = (*server)->ws_url();
    ASSERT_NO_FATAL_FAILURE(start({"--server", url}));

    Picture lobby = wait_picture(lobby_shown);
    ASSERT_TRUE(lobby_shown(lobby)) << text(lobby.mean(425, 300, 445, 340)) << " " << client->stderr_text();
    // Centred: the border columns and rows sit as far from the window's middle on either side.
    const Rect panel = lobby_panel(lobby);
    const int left = panel.x0, right = panel.x1 - 1, top = panel.y0, bottom = panel.y1 - 1;
    EXPECT_EQ(right - left + 1, 440) << left << ".." << right;
    EXPECT_LE(std::abs((left + right) - 1279), 2) << left << ".." << right;
    EXPECT_LE(std::abs((top + bottom) - 719), 2) << top << ".." << bottom;
    EXPECT_GT(bottom - top, 300);
    // Outside the panel the lobby's backdrop: (0.04, 0.05, 0.07) at 0.92 over the view.
    EXPECT_TRUE(near(lobby.mean(60, 60, 100, 100), {10, 13, 18}, 6)) << text(lobby.mean(60, 60, 100, 100));
    // The title row, 32 high below the padding, has white ink where the title is and none past it.
    EXPECT_GT(lobby.count(left + 29, top + 29, left + 260, top + 61, ink), 300);
    EXPECT_EQ(lobby.count(left + 260, top + 29, right - 29, top + 61, ink), 0);
    // The connect button, full width, in its green.
    EXPECT_TRUE(near(lobby.mean(left + 35, bottom - 145, left + 60, bottom - 130), button_bg, 5))
        << text(lobby.mean(left + 35, bottom - 145, left + 60, bottom - 130));
    EXPECT_TRUE(x->pointer_free());

    // The name field has the focus from the start.
    for (KeySym key : {XK_space, XK_space, XK_u, XK_s, XK_e, XK_r, XK_0, XK_1, XK_space, XK_space, XK_Return}) x->key(key);
    auto join = (*server)->wait_for([](const test_support::Frame& f) { return f.data.find("space_join") != std::string::npos; }, 30s);
    ASSERT_TRUE(join) << client->stderr_text();
    EXPECT_EQ(join->data, R"({"type":"space_join","name":"user01","templateId":"qelmor-3d","schemaVersion":1})");
    const auto saved = client_core::config::ClientConfig::load_from(home.root / "config/tevra-client/config.json");
    EXPECT_EQ(saved.name, "user01");
    EXPECT_EQ(saved.server, url);

    Picture world = wait_picture([](const Picture& p) { return hud_shown(p) && !lobby_shown(p); });
    EXPECT_TRUE(hud_shown(world)) << text(world.mean(20, 16, 368, 24)) << " behind " << text(world.mean(380, 16, 400, 24));
    EXPECT_FALSE(lobby_shown(world));
    EXPECT_GT(world.count(26, 26, 360, 26 + 13 * 3, ink), 200);  // the text of the first lines
    // Its edges: the panel darkens the view from x = 14 to 373 and from y = 14 down.
    auto darker = [&](int x0, int y0, int x1, int y1, int ox0, int oy0, int ox1, int oy1) {
        const Rgb in = world.mean(x0, y0, x1, y1), out = world.mean(ox0, oy0, ox1, oy1);
        return (out.r + out.g + out.b) - (in.r + in.g + in.b) >= 15;
    };
    EXPECT_TRUE(darker(15, 16, 17, 24, 10, 16, 13, 24)) << "left edge";
    EXPECT_TRUE(darker(371, 16, 373, 24, 375, 16, 378, 24)) << "right edge";
    EXPECT_TRUE(darker(100, 15, 300, 17, 100, 10, 300, 13)) << "top edge";
}

TEST_F(UiWindowed, AServerThatGoesAwayAndComesBackShowsReconnectingThenTheLobbyUntilTheWelcome) {
    // Held for the whole test: while no server listens, the client's attempts are refused and no
    // other test's socket can take the port.
    const test_support::RefusingPort held(test_support::RefusingPort::Tcp, test_support::RefusingPort::ForListeners);
    const std::uint16_t port = held.port();
    test_support::SpaceServerOptions options;
    options.port = port;
    options.share_port = true;
    auto first = test_support::SpaceServer::start(options);
    ASSERT_TRUE(first) << first.error();
    ASSERT_NO_FATAL_FAILURE(start({"--name", "a", "--server", (*first)->ws_url()}));
    ASSERT_TRUE((*first)->wait_frame(0, 30s)) << client->stderr_text();

    Picture online = wait_picture([](const Picture& p) { return hud_shown(p) && !lobby_shown(p) && first_line_end(p) > 0; });
    ASSERT_TRUE(hud_shown(online)) << client->stderr_text();
    const int online_end = first_line_end(online);

    first->reset();  // the server goes away
    // "Reconnecting" is six characters longer than "Online": the first line grows by about that.
    Picture away = wait_picture([&](const Picture& p) { return first_line_end(p) > online_end + 20; });
    EXPECT_GT(first_line_end(away), online_end + 20) << online_end;
    EXPECT_LT(first_line_end(away), online_end + 70) << online_end;
    EXPECT_TRUE(hud_shown(away));
    EXPECT_FALSE(lobby_shown(away));

    // It comes back on the same port, but holds the welcome: between the connection and the
    // welcome the lobby shows, with the pointer free.
    options.welcome_on_join = false;
    auto second = test_support::SpaceServer::start(options);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE((*second)->wait_frame(0, 30s)) << client->stderr_text();
    Picture lobby = wait_picture([](const Picture& p) { return lobby_shown(p) && !hud_shown(p); });
    EXPECT_TRUE(lobby_shown(lobby)) << text(lobby.mean(425, 300, 445, 340));
    EXPECT_FALSE(hud_shown(lobby));
    EXPECT_TRUE(x->pointer_free());
    // Its connect action is live: the keypad's Enter connects again, replacing the attempt.
    x->key(XK_KP_Enter);
    auto again = (*second)->wait_for([](const test_support::Frame& f) { return f.connection == 1; }, 30s);
    ASSERT_TRUE(again) << client->stderr_text();
    EXPECT_EQ(again->data, R"({"type":"space_join","name":"a","templateId":"qelmor-3d","schemaVersion":1})");

    const auto fixture = test_support::default_fixture();
    (*second)->send({test_support::SendText{fixture.welcome}, test_support::SendText{fixture.snapshot}});
    Picture back = wait_picture([&](const Picture& p) { return hud_shown(p) && !lobby_shown(p) && first_line_end(p) <= online_end + 2; });
    EXPECT_TRUE(hud_shown(back));
    EXPECT_FALSE(lobby_shown(back));
    EXPECT_LE(first_line_end(back), online_end + 2) << online_end;  // Online again
}

// A saved name with a character above U+FFFF (and not in the font), then characters the atlas has
// not baked typed one at a time, four that the font has and three that it lacks: every text but
// the field's stays as it was drawn, each missing character is one missing-glyph box, and Return
// joins with every character, which the configuration then holds.
TEST_F(UiWindowed, ASavedNameAndNewCharactersTypedLeaveEveryOtherTextAsDrawnAndJoinWhole) {
    auto server = test_support::SpaceServer::start();
    ASSERT_TRUE(server) << server.error();
    const fs::path config_file = home.root / "config/tevra-client/config.json";
    client_core::config::ClientConfig config;
    config.name = "𠮷田";
    config.server = (*server)->ws_url();
    ASSERT_TRUE(config.save_to(config_file));
    // The keyboard map has none of them: each gets a keycode before the client reads the map.
    std::vector<x11_screen::XKeySym> keys;
    for (char32_t c : std::u32string(U"Жλ€ąệ们김")) {
        keys.push_back(x11_screen::map_character(x->display(), c));
        ASSERT_NE(keys.back(), 0u) << "no free keycode";
    }
    ASSERT_NO_FATAL_FAILURE(start({}));

    const Picture before = wait_picture(lobby_shown);
    ASSERT_TRUE(lobby_shown(before)) << client->stderr_text();
    const Rect panel = lobby_panel(before);
    const auto field = name_field(before, panel);
    ASSERT_TRUE(field) << "no name field in the panel from row " << panel.y0;
    const Rect window{0, 0, 1280, 720};
    // Every picture, until the field shows the next character, is the first one outside the field.
    auto shows_more = [&](int end) {
        return [&, end](const Picture& p) {
            const Changes c = changes(before, p, window, *field);
            EXPECT_EQ(c.count, 0) << text(c);
            return c.count > 0 || field_end(p, *field) > end;
        };
    };
    // The focus selects the saved name; End puts the cursor after it.
    x->key(XK_End);
    std::vector<int> ends = {field_end(wait_picture(shows_more(field->x0)), *field)};
    ASSERT_GT(ends.back(), field->x0 + 11);
    x->key(keys[0]);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE("after the character " + std::to_string(i + 1) + " typed");
        const Picture now = wait_picture(shows_more(ends.back()));
        ends.push_back(field_end(now, *field));
        ASSERT_GT(ends.back(), ends[ends.size() - 2]) << client->stderr_text();
        if (i + 1 == keys.size()) {
            // ệ, 们 and 김 are the same glyph, the font's box, each a box's advance after the other,
            // and so is 𠮷 at the start of the text.
            const Picture& last = now;
            const int box = ends[7] - ends[6];
            EXPECT_EQ(ends[6] - ends[5], box);
            auto block = [&](int right) { return Rect{right - box + 1, field->y0 + 2, right + 1, field->y1 - 2}; };
            auto same_block = [&](int a, int b) {
                for (int y = block(a).y0; y < block(a).y1; ++y)
                    for (int dx = 0; dx < box; ++dx) {
                        const Rgb p = last.at(block(a).x0 + dx, y), q = last.at(block(b).x0 + dx, y);
                        if (std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)}) > 24) return false;
                    }
                return true;
            };
            EXPECT_TRUE(same_block(ends[7], ends[6]));
            bool first_is_box = false;
            for (int right = field->x0 + 11; right < field->x0 + 11 + 2 * box && !first_is_box; ++right)
                first_is_box = same_block(ends[7], right);
            EXPECT_TRUE(first_is_box);
        }
        if (i + 1 < keys.size()) x->key(keys[i + 1]);
    }

    x->key(XK_Return);
    auto join = (*server)->wait_for([](const test_support::Frame& f) { return f.data.find("space_join") != std::string::npos; }, 30s);
    ASSERT_TRUE(join) << client->stderr_text();
    EXPECT_EQ(join->data, R"({"type":"space_join","name":"𠮷田Жλ€ąệ们김","templateId":"qelmor-3d","schemaVersion":1})");
    EXPECT_EQ(client_core::config::ClientConfig::load_from(config_file).name, "𠮷田Жλ€ąệ们김");
}

// A saved name whose glyph the atlas bakes after the first frame: the lobby keeps its own colours.
TEST_F(UiWindowed, ASavedNameWithANewGlyphKeepsTheLobbysColours) {
    auto server = test_support::SpaceServer::start();
    ASSERT_TRUE(server) << server.error();
    client_core::config::ClientConfig config;
    config.name = "λ";
    config.server = (*server)->ws_url();
    ASSERT_TRUE(config.save_to(home.root / "config/tevra-client/config.json"));
    ASSERT_NO_FATAL_FAILURE(start({}));
    const Picture first = wait_picture(lobby_shown);
    ASSERT_TRUE(lobby_shown(first)) << client->stderr_text();
    const auto field = name_field(first, lobby_panel(first));
    ASSERT_TRUE(field);
    // The focus selects the name; once End has taken the selection away, the picture comes from a
    // frame after the one that first drew λ, so from the atlas that has it.
    const Rgb selection{125, 211, 252};
    x->key(XK_End);
    const Picture later = wait_picture([&](const Picture& p) {
        return lobby_shown(p) && p.count(field->x0, field->y0, field->x1, field->y1, [&](Rgb c) { return near(c, selection, 8); }) == 0;
    });
    ASSERT_EQ(later.count(field->x0, field->y0, field->x1, field->y1, [&](Rgb c) { return near(c, selection, 8); }), 0);
    // The backdrop, (0.04, 0.05, 0.07) at 0.92 over the dark sky, on both sides of the panel.
    for (const Rect& r : {Rect{60, 60, 100, 100}, Rect{1180, 60, 1220, 100}})
        EXPECT_TRUE(near(later.mean(r.x0, r.y0, r.x1, r.y1), {10, 13, 18}, 6)) << text(later.mean(r.x0, r.y0, r.x1, r.y1));
    EXPECT_EQ(changes(first, later, Rect{0, 0, 1280, 720}, *field).count, 0);
}

// After start-up a peer with a plain name comes, then in its place one whose name needs glyphs
// the atlas lacks (U+202E, Hangul, rare kanji, Greek): every other line of the heads-up display
// stays as it was drawn.
TEST_F(UiWindowed, APeerNamedWithNewGlyphsLeavesEveryOtherHudLineAsItWas) {
    test_support::SpaceServerOptions options;
    options.fixture = {world_test::world_welcome(space_protocol::Json::array()), ""};
    auto server = test_support::SpaceServer::start(options);
    ASSERT_TRUE(server) << server.error();
    ASSERT_NO_FATAL_FAILURE(start({"--name", "a", "--server", (*server)->ws_url()}));
    ASSERT_TRUE((*server)->wait_frame(0, 30s)) << client->stderr_text();
    // Lines: status, RTT, IPFS, participants, two of key help, three of log. Once the embedded node
    // has started (its id on the IPFS line, a log line) nothing changes by itself.
    ASSERT_GT(hud_line_end(wait_picture([](const Picture& p) { return hud_shown(p) && hud_line_end(p, 2) > 150; }), 2), 150)
        << client->stderr_text();
    using space_protocol::Json;
    auto drawn_at = [](const Picture& p) { return p.where(640, 0, 1280, 720, magenta); };

    (*server)->send({test_support::SendText{delta(2, Json::array({{{"op", "upsert"}, {"entity", peer_entity("p-1", 1, "plain", 1.5)}}}))}});
    // The display may show the state of the frame before: the participants line is there once
    // there are nine lines.
    const Picture plain = wait_picture([&](const Picture& p) { return hud_line_end(p, 8) > 0 && drawn_at(p).second > 300; });
    ASSERT_GT(hud_line_end(plain, 8), 0) << "no participants line";
    const std::string name = "\u202Eevil 김민준 鷗𠮟 λόγος";
    (*server)->send({test_support::SendText{delta(
        3, Json::array({{{"op", "remove"}, {"id", "p-1"}}, {{"op", "upsert"}, {"entity", peer_entity("p-2", 1, name, 1.5)}}}))}});
    const Rect line3{26, hud_line_top(3), 1280, hud_line_top(4)};
    wait_picture([&](const Picture& p) { return changes(plain, p, line3).count > 0; });
    // The peer then steps aside; a picture that shows it there comes from a frame after the one
    // that first drew the name, so from the atlas that has the name's glyphs.
    (*server)->send({test_support::SendText{delta(4, Json::array({{{"op", "upsert"}, {"entity", peer_entity("p-2", 2, name, 2.5)}}}))}});
    const Picture named = wait_picture([&](const Picture& p) { return drawn_at(p).first > drawn_at(plain).first + 100; });
    ASSERT_GT(drawn_at(named).first, drawn_at(plain).first + 100) << client->stderr_text();

    EXPECT_GT(changes(plain, named, line3).count, 0) << "the participants line shows the new name";
    // Glyphs of the name (the box, ς) reach a row or two below their line: under the name the
    // next line is compared from its third row.
    const int name_end = std::max(hud_line_end(plain, 3), hud_line_end(named, 3));
    const Rect under_name{26, hud_line_top(4), name_end + 1, hud_line_top(4) + 3};
    for (int i : {0, 1, 2, 4, 5, 6, 7, 8}) {
        const Changes c = changes(plain, named, Rect{14, hud_line_top(i), 900, hud_line_top(i) + 13}, under_name);
        EXPECT_EQ(c.count, 0) << "line " << i << ": " << text(c);
    }
    // The panel's own edges and padding too.
    EXPECT_EQ(changes(plain, named, Rect{14, 14, 374, 26}).count, 0);
    EXPECT_EQ(changes(plain, named, Rect{14, 14, 26, hud_line_top(9)}).count, 0);
}

// An undecodable frame puts up a notice; then the server goes away for a few seconds, so that
// attempts fail meanwhile, and comes back: once the world is back the display shows no notice.
TEST_F(UiWindowed, AServerAwayForAFewSecondsLeavesNoStaleNoticeOnceTheWorldIsBack) {
    const test_support::RefusingPort held(test_support::RefusingPort::Tcp, test_support::RefusingPort::ForListeners);
    test_support::SpaceServerOptions options;
    options.port = held.port();
    options.share_port = true;
    options.after_join = {test_support::SendText{"garbage"}};
    auto first = test_support::SpaceServer::start(options);
    ASSERT_TRUE(first) << first.error();
    ASSERT_NO_FATAL_FAILURE(start({"--name", "a", "--server", (*first)->ws_url()}));
    // Lines: status, RTT, IPFS, two of key help, then the notice, if any, and the log.
    const Picture noticed = wait_picture([](const Picture& p) { return hud_shown(p) && hud_line_at_margin(p, 5); });
    ASSERT_TRUE(hud_line_at_margin(noticed, 5)) << client->stderr_text();
    const int online_end = first_line_end(noticed);

    first->reset();
    const Picture away = wait_picture([&](const Picture& p) { return first_line_end(p) > online_end + 20; });
    ASSERT_GT(first_line_end(away), online_end + 20) << "never Reconnecting";
    // The length of the outage, not a wait for anything: the attempts after 0.25, 0.5, 1 and 2 s
    // of back-off all fail.
    std::this_thread::sleep_for(4s);
    test_support::SpaceServerOptions again;
    again.port = held.port();
    again.share_port = true;
    auto second = test_support::SpaceServer::start(again);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE((*second)->wait_frame(0, 30s)) << client->stderr_text();

    const Picture back = wait_picture([&](const Picture& p) { return hud_shown(p) && first_line_end(p) <= online_end + 2; });
    ASSERT_LE(first_line_end(back), online_end + 2) << "never Online again";
    EXPECT_FALSE(hud_line_at_margin(back, 5));
    EXPECT_GE(hud_line_start(back, 5), 32) << "a log line follows the key help";
}
