#include <gtest/gtest.h>

#include <functional>
#include <stb_image.h>
// Xlib after gtest: its macros (None, Bool, Status) clash with gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef None
#undef Status

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "engine/core/app.hpp"
#include "engine/plugins.hpp"

#include <test_support/process.hpp>
#include <test_support/x11_screen.hpp>

namespace {

using namespace std::chrono_literals;
using test_support::Child;
using test_support::TempDir;
using test_support::x11::Xvfb;
namespace x11 = test_support::x11;

std::map<std::string, std::string> child_env(const TempDir& dir, const std::string& display) {
    return x11::display_env(dir.path(), display);
}

struct Picture {
    int width = 0, height = 0;
    std::unique_ptr<unsigned char, decltype(&stbi_image_free)> rgb{nullptr, stbi_image_free};

    struct Rgb {
        int r, g, b;
    };
    Rgb at(int x, int y) const {
        const unsigned char* p = rgb.get() + (std::size_t(y) * width + x) * 3;
        return {p[0], p[1], p[2]};
    }
    // The mean colour of a square of side 2*half+1.
    Rgb mean(int cx, int cy, int half = 6) const {
        long r = 0, g = 0, b = 0, n = 0;
        for (int y = cy - half; y <= cy + half; ++y)
            for (int x = cx - half; x <= cx + half; ++x) {
                Rgb c = at(x, y);
                r += c.r, g += c.g, b += c.b, ++n;
            }
        return {int(r / n), int(g / n), int(b / n)};
    }
    // Pixels brighter than `level` in every channel within the rectangle.
    int bright(int x0, int y0, int x1, int y1, int level = 170) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                Rgb c = at(x, y);
                n += c.r > level && c.g > level && c.b > level;
            }
        return n;
    }
};

// Where the demo's main camera (at (0, 0, 10) looking along -Z, 45 degrees vertical, 1280x720)
// puts a point of the z = 0 plane.
struct Px {
    int x, y;
};
Px project(float x, float y) {
    const float scale = 360.0f / (10.0f * std::tan(0.39269908f));
    return {int(std::lround(640 + x * scale)), int(std::lround(360 - y * scale))};
}

Picture load(const std::string& path) {
    Picture pic;
    int channels = 0;
    pic.rgb.reset(stbi_load(path.c_str(), &pic.width, &pic.height, &channels, 3));
    if (!pic.rgb) pic.width = pic.height = 0;
    return pic;
}

// One channel clearly above the other two in the square around `p`.
void expect_dominant(const Picture& pic, const char* what, Px p, int Picture::Rgb::*main) {
    Picture::Rgb c = pic.mean(p.x, p.y);
    for (int Picture::Rgb::*other : {&Picture::Rgb::r, &Picture::Rgb::g, &Picture::Rgb::b})
        if (other != main) {
            EXPECT_GT(c.*main, (c.*other) + 60) << what << " at " << p.x << "," << p.y;
        }
}

void expect_background(const Picture& pic, Px p) {
    Picture::Rgb background = pic.mean(1200, 40), c = pic.mean(p.x, p.y);
    EXPECT_NEAR(c.r, background.r, 12) << p.x << "," << p.y;
    EXPECT_NEAR(c.g, background.g, 12) << p.x << "," << p.y;
    EXPECT_NEAR(c.b, background.b, 12) << p.x << "," << p.y;
}

// The demo's window once it exists (0 when the demo ended or 30 s passed first).
Window wait_for_window(Display* d, Child& demo) {
    Window w = 0;
    x11::wait_until([&] { return !demo.running() || (w = x11::find_window(d, "Tevra SNS")) != 0; }, 30s, 50ms);
    return w;
}

class Windowed : public ::testing::Test {
protected:
    void SetUp() override {
        TEVRA_REQUIRE_X11_TOOLS();
        xvfb = std::make_unique<Xvfb>(dir.path());
        ASSERT_TRUE(xvfb->ready()) << "Xvfb did not start";
    }
    // Runs the demo with `args` and the picture path appended; the picture it saved, or none.
    void shoot(std::vector<std::string> args, Picture& pic) {
        std::string shot = (dir / "shot.png").string();
        args.insert(args.begin(), TEVRA_SCENE_DEMO);
        args.push_back(shot);
        Child demo(args, child_env(dir, xvfb->display()), dir.path());
        ASSERT_TRUE(demo.started());
        auto status = demo.wait_for(60s);
        ASSERT_TRUE(status) << "the demo did not finish";
        ASSERT_EQ(*status, 0) << demo.stderr_text();
        pic = load(shot);
        ASSERT_EQ(pic.width, 1280);
        ASSERT_EQ(pic.height, 720);
    }
    // Starts the demo in `mode` and connects to its display as `d`.
    void launch(const std::string& mode) {
        demo = std::make_unique<Child>(std::vector<std::string>{TEVRA_SCENE_DEMO, mode}, child_env(dir, xvfb->display()),
                                       dir.path());
        ASSERT_TRUE(demo->started());
        d = XOpenDisplay(xvfb->display().c_str());
        ASSERT_NE(d, nullptr);
    }
    // Launches the demo until its window is closed; the window once it is mapped.
    void open_window(Window& w) {
        ASSERT_NO_FATAL_FAILURE(launch("--until-closed"));
        w = wait_for_window(d, *demo);
        ASSERT_NE(w, 0u) << demo->stderr_text();
    }
    void TearDown() override {
        if (d) XCloseDisplay(d);
    }

    TempDir dir;
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<Child> demo;
    Display* d = nullptr;
};

TEST_F(Windowed, RendersTheSceneAndSavesAScreenshot) {
    Picture pic;
    ASSERT_NO_FATAL_FAILURE(shoot({}, pic));

    expect_dominant(pic, "red cuboid", project(-5, 2), &Picture::Rgb::r);
    expect_dominant(pic, "green cuboid", project(-2.5f, 2), &Picture::Rgb::g);
    expect_dominant(pic, "blue cuboid", project(0, 2), &Picture::Rgb::b);

    // Shown only through the texture camera: its layer-1 cuboid is magenta on the panel...
    Picture::Rgb panel = pic.mean(project(5.2f, 1.0f).x, project(5.2f, 1.0f).y);
    EXPECT_GT(panel.r, 150);
    EXPECT_GT(panel.b, 150);
    EXPECT_LT(panel.g, 90);
    // ...and nowhere in the main view, where the background shows instead; likewise the layer-2
    // cuboid and the child of a hidden parent.
    for (Px p : {project(2.5f, 2), project(2.5f, -0.6f), project(-5, -0.6f)}) expect_background(pic, p);
    Picture::Rgb background = pic.mean(1200, 40);

    // The ground, lit grey, fills the lower part.
    Picture::Rgb ground = pic.mean(900, 660);
    EXPECT_NEAR(ground.r, ground.g, 15);
    EXPECT_NEAR(ground.g, ground.b, 20);
    EXPECT_GT(ground.r, background.r + 15);

    // The yellow line crosses the picture at y = -1.2.
    int yellow = 0;
    Px line = project(0, -1.2f);
    for (int x = 700; x < 1100; ++x)
        for (int y = line.y - 3; y <= line.y + 3; ++y) {
            Picture::Rgb c = pic.at(x, y);
            yellow += c.r > c.b + 30 && c.g > c.b + 30;
        }
    EXPECT_GT(yellow, 200);

    // The label's glyphs and the ImGui window's Japanese line have ink; the space beside them not.
    Px label = project(-1.5f, -0.3f);
    EXPECT_GT(pic.bright(label.x - 100, label.y - 20, label.x + 100, label.y + 20), 150);
    EXPECT_EQ(pic.bright(label.x - 100, label.y - 70, label.x + 100, label.y - 30), 0);
    const int text_ink = pic.bright(48, 550, 340, 572, 150);
    EXPECT_GT(text_ink, 250) << "the Japanese text line of the ImGui window";
    EXPECT_EQ(pic.bright(48, 590, 440, 630, 150), 0) << "the empty body of the ImGui window";
}

TEST_F(Windowed, FollowsChangesWhileRunning) {
    Picture pic;
    ASSERT_NO_FATAL_FAILURE(shoot({"--changes"}, pic));

    // The picture keeps its orientation: red top left, green top right, blue bottom left, white.
    expect_dominant(pic, "top left texel", project(-5.3f, 1.3f), &Picture::Rgb::r);
    expect_dominant(pic, "top right texel", project(-2.7f, 1.3f), &Picture::Rgb::g);
    expect_dominant(pic, "bottom left texel", project(-5.3f, -1.3f), &Picture::Rgb::b);
    EXPECT_GT(pic.bright(project(-2.8f, -1.2f).x - 5, project(-2.8f, -1.2f).y - 5, project(-2.8f, -1.2f).x + 5,
                         project(-2.8f, -1.2f).y + 5),
              90);
    expect_background(pic, project(0, 2));                                       // despawned
    expect_dominant(pic, "swapped material", project(2.5f, 2), &Picture::Rgb::g);  // red -> green
    Picture::Rgb edited = pic.mean(project(5, 2).x, project(5, 2).y);             // blue -> yellow
    EXPECT_GT(edited.r, edited.b + 80);
    EXPECT_GT(edited.g, edited.b + 80);
    expect_dominant(pic, "new mesh", project(2.5f, -1.5f), &Picture::Rgb::r);
    // A sphere of radius 0.9 leaves the corner of the old 1.5 m cuboid empty.
    expect_background(pic, project(2.5f + 0.72f, -1.5f + 0.72f));
    Px label = project(5, -1.5f);
    EXPECT_GT(pic.bright(label.x - 100, label.y - 20, label.x + 100, label.y + 20), 200);
    // The half-transparent lit cuboid: red over the dark background, but not as red as opaque.
    Picture::Rgb glass = pic.mean(project(-1.5f, -1.5f).x, project(-1.5f, -1.5f).y);
    Picture::Rgb dark = pic.mean(1200, 40);
    EXPECT_GT(glass.r, dark.r + 40);
    EXPECT_LT(glass.r, 180);
    EXPECT_GT(glass.r, glass.g + 40);
    // A picture too wide for any texture leaves its material plain white.
    Px wide = project(0, -1.5f);
    EXPECT_GT(pic.bright(wide.x - 6, wide.y - 6, wide.x + 7, wide.y + 7, 200), 160);
}

// A misuse that Filament notices (an object destroyed twice, say) throws its precondition panic,
// which the frame loop logs as an error and survives: the lines of `err` that report one.
std::string filament_complaints(const std::string& err) {
    std::istringstream lines(err);
    std::string found;
    for (std::string line; std::getline(lines, line);)
        for (const char* mark : {"destroy", "double free", "doesn't exist", "Panic", "Precondition", "ERROR"})
            if (line.find(mark) != std::string::npos) {
                found += line + "\n";
                break;
            }
    return found;
}

TEST_F(Windowed, AMaterialChangingVariantWhileDrawnDrawsAsItsNewVariant) {
    Child demo({TEVRA_SCENE_DEMO, "--variants", dir.path().string()}, child_env(dir, xvfb->display()), dir.path());
    ASSERT_TRUE(demo.started());
    auto status = demo.wait_for(60s);
    ASSERT_TRUE(status) << "the demo did not finish";
    EXPECT_EQ(*status, 0) << demo.stderr_text();
    EXPECT_EQ(filament_complaints(demo.stderr_text()), "");
    Picture opaque = load((dir / "opaque.png").string()), blend = load((dir / "blend.png").string()),
            unlit = load((dir / "unlit.png").string());
    ASSERT_EQ(opaque.width, 1280) << "no picture of the lit opaque variant";
    ASSERT_EQ(blend.width, 1280) << "no picture of the blended variant";
    ASSERT_EQ(unlit.width, 1280) << "no picture of the unlit variant";

    const Px at = project(0, 0), flat = project(3, 0);
    const Picture::Rgb background = opaque.mean(1200, 40), lit = opaque.mean(at.x, at.y),
                       half = blend.mean(at.x, at.y), now = unlit.mean(at.x, at.y),
                       reference = unlit.mean(flat.x, flat.y);
    // Lit and opaque: red.
    expect_dominant(opaque, "lit opaque", at, &Picture::Rgb::r);
    // Half transparent: still red, but between it and the dark background showing through.
    EXPECT_GT(half.r, half.b + 40);
    EXPECT_GT(half.r, background.r + 60);
    EXPECT_LT(half.r, lit.r - 30);
    // Unlit: the flat colour of the unlit cuboid beside it.
    EXPECT_NEAR(now.r, reference.r, 6);
    EXPECT_NEAR(now.g, reference.g, 6);
    EXPECT_NEAR(now.b, reference.b, 6);
    EXPECT_GT(reference.b, reference.r + 60);
}

TEST_F(Windowed, MoreThanTheHandlePoolsHoldIsDrawnInPartWithOneWarning) {
    // Each scene takes more of one pool than it has: what was placed first (the bottom rows) is
    // drawn, the rest left out, and the loop goes on to its screenshot.
    struct Case {
        const char* kind;
        std::function<void(const Picture&)> drawn;
    };
    const Px first = project(-4.5f, -3.4f);
    const std::vector<Case> cases = {
        {"meshes", [&](const Picture& pic) { expect_dominant(pic, "red cuboids", first, &Picture::Rgb::r); }},
        {"colours", [&](const Picture& pic) { expect_dominant(pic, "green cuboids", first, &Picture::Rgb::g); }},
        {"labels", [&](const Picture& pic) { EXPECT_GT(pic.bright(first.x - 60, first.y - 15, first.x + 60, first.y + 15), 40); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string shot = (dir / (std::string(c.kind) + ".png")).string();
        Child demo({TEVRA_SCENE_DEMO, "--crowd", c.kind, shot}, child_env(dir, xvfb->display()), dir.path());
        ASSERT_TRUE(demo.started());
        auto status = demo.wait_for(120s);
        ASSERT_TRUE(status) << "the demo did not finish";
        EXPECT_EQ(*status, 0) << demo.stderr_text();
        const std::string err = demo.stderr_text();
        std::size_t warnings = 0;
        for (std::size_t at = 0; (at = err.find("handle pools are nearly full", at)) != std::string::npos; ++at) ++warnings;
        EXPECT_EQ(warnings, 1u) << err;
        EXPECT_EQ(filament_complaints(err), "");
        const Picture pic = load(shot);
        ASSERT_EQ(pic.width, 1280) << err;
        c.drawn(pic);
    }
}

// The daylight scene's camera looks straight down from 10 m (45 degrees vertical, -Z up on the
// screen): where it puts a point of the ground.
Px ground_px(float x, float z) {
    const float scale = 360.0f / (10.0f * std::tan(0.39269908f));
    return {int(std::lround(640 + x * scale)), int(std::lround(360 + z * scale))};
}

// The mean colour of the one-pixel line drawn near row `y` (the row of the strongest blue among
// y-2..y+2), over the columns x0..x1.
Picture::Rgb line_colour(const Picture& pic, int y, int x0 = 300, int x1 = 1000) {
    Picture::Rgb best{0, 0, -1};
    for (int row = y - 2; row <= y + 2; ++row) {
        long r = 0, g = 0, b = 0;
        for (int x = x0; x < x1; ++x) {
            Picture::Rgb c = pic.at(x, row);
            r += c.r, g += c.g, b += c.b;
        }
        Picture::Rgb mean{int(r / (x1 - x0)), int(g / (x1 - x0)), int(b / (x1 - x0))};
        if (mean.b > best.b) best = mean;
    }
    return best;
}

TEST_F(Windowed, DaylightLightsADarkGroundWithShadowsAndBlendsTranslucentLines) {
    Picture pic;
    ASSERT_NO_FATAL_FAILURE(shoot({"--daylight"}, pic));

    // The sun at the default exposure: the ground's own dark green, clearly above black and well
    // below white, wherever it is lit.
    for (Px p : {ground_px(3, -2), ground_px(-4, 0.5f), ground_px(4, 3)}) {
        Picture::Rgb c = pic.mean(p.x, p.y);
        EXPECT_GT(c.g, 90) << p.x << "," << p.y;
        EXPECT_LT(c.g, 200) << p.x << "," << p.y;
        EXPECT_GT(c.g, c.r + 10) << p.x << "," << p.y;
        EXPECT_GT(c.g, c.b + 10) << p.x << "," << p.y;
    }
    // The pillar's shadow falls away from the sun (toward -x, -z); the sky-blue ambient light
    // alone is much darker there, and bluer than the sunlit green.
    Picture::Rgb lit = pic.mean(ground_px(3, -2).x, ground_px(3, -2).y);
    Picture::Rgb shadow = pic.mean(ground_px(-1.0f, -0.7f).x, ground_px(-1.0f, -0.7f).y, 4);
    EXPECT_LT(shadow.g, lit.g - 80);
    EXPECT_GE(shadow.b, shadow.r);
    // Beside the pillar on the sunny side there is no shadow.
    Picture::Rgb beside = pic.mean(ground_px(1.2f, 0.8f).x, ground_px(1.2f, 0.8f).y, 4);
    EXPECT_NEAR(beside.g, lit.g, 12);

    // Lines of one colour at alpha 0.18, 0.5 and 1 over the ground: each lies between the ground
    // and the opaque line, the more opaque the nearer to it.
    Picture::Rgb faint = line_colour(pic, ground_px(0, 1.5f).y), half = line_colour(pic, ground_px(0, 2.5f).y),
                 opaque = line_colour(pic, ground_px(0, 3.5f).y);
    EXPECT_GT(opaque.b, lit.b + 60);
    EXPECT_GT(half.b, lit.b + 25);
    EXPECT_LT(half.b, opaque.b - 10);
    EXPECT_GT(faint.b, lit.b + 2);
    EXPECT_LT(faint.b, half.b - 15);
}

TEST_F(Windowed, OpensTheTitledWindowAndEndsWhenItIsClosed) {
    Window w = 0;
    ASSERT_NO_FATAL_FAILURE(open_window(w));
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(d, w, &attrs));
    EXPECT_EQ(attrs.width, 1280);
    EXPECT_EQ(attrs.height, 720);
    // From its tenth frame the demo confines the cursor, which grabs the pointer: nobody else can.
    EXPECT_TRUE(x11::wait_until([&] { return !demo->running() || !x11::pointer_free(d); }, 20s, 50ms))
        << "the confined cursor did not grab the pointer";
    EXPECT_TRUE(demo->running());

    // What a window manager sends when the user closes the window.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
    auto status = demo->wait_for(20s);
    ASSERT_TRUE(status) << "closing the window did not end the loop";
    EXPECT_EQ(*status, 0) << demo->stderr_text();
}

// Xlib's own handlers would end the demo from two threads at once (a crash) in both cases.
struct WindowLoss {
    const char* what;
    bool kill_server;  // else another client destroys the window
    const char* stderr_pattern;
};

void PrintTo(const WindowLoss& loss, std::ostream* os) { *os << loss.what; }

class WindowLost : public Windowed, public ::testing::WithParamInterface<WindowLoss> {};

TEST_P(WindowLost, TheLoopEndsWithOneLineAndStatusZero) {
    const WindowLoss& loss = GetParam();
    Window w = 0;
    ASSERT_NO_FATAL_FAILURE(open_window(w));
    std::this_thread::sleep_for(500ms);  // frames are being drawn into it
    if (loss.kill_server) {
        XCloseDisplay(d);
        d = nullptr;
        xvfb.reset();
    } else {
        XDestroyWindow(d, w);  // what `xdotool windowclose` does
        XSync(d, False);
    }
    auto status = demo->wait_for(20s);
    ASSERT_TRUE(status) << "the demo went on without its window";
    EXPECT_EQ(*status, 0) << demo->stderr_text();
    EXPECT_TRUE(std::regex_match(demo->stderr_text(), std::regex(loss.stderr_pattern))) << demo->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Xlib, WindowLost,
    ::testing::Values(
        WindowLoss{"DestroyedByAnotherClient", false, "WARN window: the window ended: X error [^\\n]+ in request [0-9]+\\n"},
        WindowLoss{"ServerGone", true, "WARN window: the window ended: lost the connection to the X server\\n"}),
    [](const auto& info) { return std::string(info.param.what); });

// The lines of the demo's output that are `line`.
std::size_t count_lines(const std::string& out, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find(line + "\n", at)) != std::string::npos; at += line.size() + 1)
        n += at == 0 || out[at - 1] == '\n';
    return n;
}

// Input as a user gives it, through the XTEST extension: each step waits until the demo has
// acknowledged it (or ended), so every frame sees one step.
class Typist {
public:
    Typist(Display* d, Child& demo) : d_(d), demo_(demo) {}
    void key(KeySym key) {
        step("ack key", [&](bool down) { x11::key(d_, key, down); });
    }
    void button(unsigned b) {
        step("ack button", [&](bool down) { x11::button(d_, b, down); });
    }
    // A wheel step is a press of button 4 or 5; its release is no input of its own.
    void wheel(unsigned b) {
        step("ack wheel", [&](bool down) { x11::button(d_, b, down); }, false);
    }
    void move_to(int x, int y) {
        acknowledged("ack motion", [&] { x11::move_pointer_on_screen(d_, x, y); });
    }

private:
    template <class F>
    void step(const std::string& ack, F press, bool release_acknowledged = true) {
        acknowledged(ack, [&] { press(true); });
        if (release_acknowledged) {
            acknowledged(ack, [&] { press(false); });
        } else {
            press(false);
        }
    }
    template <class F>
    void acknowledged(const std::string& ack, F send) {
        const std::size_t before = count_lines(demo_.stdout_text(), ack);
        send();
        EXPECT_TRUE(x11::wait_until([&] { return !demo_.running() || count_lines(demo_.stdout_text(), ack) > before; }, 20s, 5ms))
            << "the demo did not acknowledge input with \"" << ack << "\"";
    }
    Display* d_;
    Child& demo_;
};

class Interactive : public Windowed {
protected:
    // Starts the demo in `mode`, waits for its window and gives it the keyboard focus.
    void start(const std::string& mode) {
        ASSERT_NO_FATAL_FAILURE(launch(mode));
        // On a busy machine the window found first may not be viewable yet, or may have been
        // replaced: it is looked up again until it takes the focus.
        const bool focused = x11::focus(d, [&] { return x11::find_window(d, "Tevra SNS"); }, *demo, 30s);
        ASSERT_TRUE(focused) << "the demo's window never took the keyboard focus (X error " << x11::last_focus_error()
                             << ", demo running: " << demo->running() << ") " << demo->stderr_text();
        ASSERT_TRUE(x11::wait_until([&] { return !demo->running() || count_lines(demo->stdout_text(), "ready") > 0; }, 20s, 5ms))
            << "the demo never became ready for input";
        ASSERT_TRUE(demo->running()) << demo->stderr_text();
    }
    // The line the demo printed when it ended, its acknowledgements aside.
    std::string result() {
        auto status = demo->wait_for(20s);
        if (!status) return "did not end";
        if (*status != 0) return "status " + std::to_string(*status) + ": " + demo->stderr_text();
        std::istringstream lines(demo->stdout_text());
        std::string last;
        for (std::string line; std::getline(lines, line);)
            if (line != "ready" && !line.starts_with("ack ")) last = line + "\n";
        return last;
    }
};

TEST_F(Interactive, KeyboardReachesTheUiAndTheLogicalKeys) {
    ASSERT_NO_FATAL_FAILURE(start("--typing"));
    Typist typist(d, *demo);
    // The first field has the initial focus; Tab moves on to the second; Enter commits it.
    for (KeySym key : {XK_a, XK_b, XK_c, XK_Tab, XK_x, XK_y, XK_Return}) typist.key(key);
    EXPECT_EQ(result(), "name=abc server=xy logical=abcxy\n");
}

TEST_F(Interactive, MouseButtonsMotionAndWheel) {
    ASSERT_NO_FATAL_FAILURE(start("--mouse"));
    Typist typist(d, *demo);
    typist.move_to(300, 300);
    typist.button(1);
    typist.move_to(350, 320);
    typist.button(3);
    typist.wheel(4);  // away from the user, twice
    typist.wheel(4);
    typist.key(XK_Escape);
    EXPECT_EQ(result(), "left=1 right=1 after_left=50,20 wheel=2\n");
}

TEST_F(Windowed, AnInterruptEndsTheLoopNormally) {
    Window w = 0;
    ASSERT_NO_FATAL_FAILURE(open_window(w));
    ::kill(demo->pid(), SIGINT);
    auto status = demo->wait_for(20s);
    ASSERT_TRUE(status) << "SIGINT did not end the loop";
    EXPECT_EQ(*status, 0) << demo->stderr_text();
}

TEST_F(Windowed, WithoutOpenGl41TheDemoPrintsOneLineAndExitsWithOne) {
    auto env = child_env(dir, xvfb->display());
    env["GALLIUM_DRIVER"] = "softpipe";  // Mesa's other software driver stops at OpenGL 3.3
    Child demo({TEVRA_SCENE_DEMO, (dir / "never.png").string()}, env, dir.path());
    auto status = demo.wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(demo.stderr_text(),
              "cannot start the renderer: OpenGL 4.1 is not available (Could not create GL context: GLXBadFBConfig)\n");
}

TEST(WithoutDisplay, TheDemoPrintsOneLineAndExitsWithOne) {
    TempDir dir;
    Child demo({TEVRA_SCENE_DEMO, (dir / "never.png").string()}, child_env(dir, ""), dir.path());
    auto status = demo.wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(demo.stderr_text(), "cannot open the window: x11 not available\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "never.png"));
}

TEST(WithoutDisplay, RunReturnsOneAndLogsTheReason) {
    const char* saved = std::getenv("DISPLAY");
    std::string display = saved ? saved : "";
    ::unsetenv("DISPLAY");
    std::vector<std::string> lines;
    engine::App app;
    engine::DefaultPlugins plugins;
    plugins.log.sink = [&](engine::LogLevel level, std::string_view target, std::string_view text) {
        lines.push_back(std::string(engine::to_string(level)) + " " + std::string(target) + ": " + std::string(text));
    };
    app.add_plugin(plugins);
    int status = app.run();
    if (saved) ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(status, 1);
    std::vector<std::string> expected = {"ERROR window: cannot open the window: x11 not available"};
    EXPECT_EQ(lines, expected);
}

}  // namespace
