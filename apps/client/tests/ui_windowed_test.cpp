// The lobby and the heads-up display as a user meets them: the real client under Xvfb, typed into
// with real X input (XTest), joined to the scripted space server, and read back from the window's
// pixels.

#include "process.hpp"
#include "windowed_fixture.hpp"
#include "windowed_fixture.hpp"

#include <client_core/config.hpp>
#include <test_support/space_server.hpp>

#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool, Status) clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef None
#undef Status

#include <cmath>
#include <functional>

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
    int left = 0, right = 1279, top = 0, bottom = 719;
    while (left < 640 && !near(lobby.at(left, 320), panel_border, 10)) ++left;
    while (right > 640 && !near(lobby.at(right, 320), panel_border, 10)) --right;
    while (top < 360 && !near(lobby.at(430, top), panel_border, 10)) ++top;
    while (bottom > 360 && !near(lobby.at(430, bottom), panel_border, 10)) --bottom;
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
    auto first = test_support::SpaceServer::start();
    ASSERT_TRUE(first) << first.error();
    const std::uint16_t port = (*first)->port();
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
    test_support::SpaceServerOptions options;
    options.port = port;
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
