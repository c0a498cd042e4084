#pragma once
// Windowed tests on a private X server: Xvfb on a display number it picks itself, and a program's
// window on it found, focused, read back pixel by pixel and driven with XTest input. Xlib is kept
// out of this header: its macros (None, Bool, Status) clash with gtest's names.

#include "test_support/process.hpp"

#include <filesystem>
#include <map>
#include <memory>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _XDisplay Display;

namespace test_support::x11 {

using namespace std::chrono_literals;
using XWindow = unsigned long;  // Xlib's Window
using XKeySym = unsigned long;  // Xlib's KeySym

// An Xvfb server on a display number it picks itself (-displayfd), for the length of a test.
class Xvfb {
public:
    // `screen` as Xvfb takes it: width x height x depth.
    explicit Xvfb(const std::filesystem::path& dir, const std::string& screen = "1280x720x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // What keeps windowed tests from running here: empty when Xvfb and xwininfo (which
    // `wait_window` asks) are both on PATH, else a line naming each missing program.
    static std::string missing_tools();
    bool ready() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

// In a test body or SetUp: a windowed test without its programs fails under CI=true, where every
// windowed test must run, and is skipped on a developer's machine; both say which program is missing.
#define TEVRA_REQUIRE_X11_TOOLS()                                                                   \
    do {                                                                                            \
        if (const std::string missing_ = ::test_support::x11::Xvfb::missing_tools(); !missing_.empty()) { \
            if (::test_support::x11::on_ci()) FAIL() << missing_;                                   \
            GTEST_SKIP() << missing_;                                                               \
        }                                                                                           \
    } while (false)

// Whether the environment says CI=true.
bool on_ci();

// The environment of a windowed program: its own home and XDG directories under `root`, software
// OpenGL, and `display` (no DISPLAY at all when it is empty).
std::map<std::string, std::string> display_env(const std::filesystem::path& root, const std::string& display);

// The line of `xwininfo -root -tree` naming a window with this title, once one appears.
std::optional<std::string> wait_window(const std::string& display, const std::string& title,
                                       std::chrono::milliseconds limit = 30s);

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// "(r, g, b)", for failure messages.
std::string describe(Rgb c);

// A picture of the window, 8-bit channels, row by row.
struct Shot {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;

    Rgb at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
    // The mean over the columns x0..x1-1 and rows y0..y1-1.
    Rgb mean(int x0, int y0, int x1, int y1) const;
    // The mean over the square of side 2 * half + 1 around `centre`.
    Rgb mean_around(std::pair<int, int> centre, int half = 8) const {
        return mean(centre.first - half, centre.second - half, centre.first + half + 1, centre.second + half + 1);
    }
    // How many pixels of the region `is` accepts.
    int count(int x0, int y0, int x1, int y1, const std::function<bool(Rgb)>& is) const;
    // The mean column of the pixels of the region `is` accepts (-1 when none), and how many there are.
    std::pair<double, int> where(int x0, int y0, int x1, int y1, const std::function<bool(Rgb)>& is) const;
    // The rightmost column of the region with a pixel `is` accepts; -1 when none.
    int rightmost(int x0, int y0, int x1, int y1, const std::function<bool(Rgb)>& is) const;
};

// A connection to the X server at `display` (nullptr when refused), and its end.
Display* open(const std::string& display);
void close(Display* d);

// The client's window, once `xwininfo` lists one with this title; 0 when none appeared in time.
XWindow wait_client_window(const std::string& display, const std::string& title = "Tevra SNS",
                           std::chrono::milliseconds limit = 30s);
// The first window below `from` (the root window when 0) whose name is `title`; 0 when none.
XWindow find_window(Display* d, const std::string& title, XWindow from = 0);

// Gives the window that `window` names (0 while there is none) the keyboard focus once it is
// viewable; false when the time ran out or the client ended first.
bool focus(Display* d, const std::function<XWindow()>& window, Child& client, std::chrono::milliseconds limit);
// Its X error code when the last `focus` failed, 0 otherwise.
int last_focus_error();

// Whether another client could grab the pointer now (it cannot while a window holds it).
bool pointer_free(Display* d);

// The window's width and height; nothing when the server does not know it.
std::optional<std::pair<int, int>> window_size(Display* d, XWindow window);

// The window's pixels as the X server holds them now, at its current size, or the top left
// `width` x `height` of it; empty (width 0) when they could not be read.
Shot capture(Display* d, XWindow window);
Shot capture(Display* d, XWindow window, int width, int height);

// Waits until `ready` holds, asking every `period`; false when the time ran out.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit, std::chrono::milliseconds period);
// Captures every 100 ms until a full-size (1280 wide) picture shows what `seen` wants and returns
// it, or the last one when the time ran out or `client` (when given) ended.
Shot wait_shot(Display* d, XWindow window, const std::function<bool(const Shot&)>& seen, std::chrono::milliseconds limit,
               Child* client = nullptr);

// XTest input, each event synced to the server.
void key(Display* d, XKeySym sym, bool down);
// Pressed and released, `pause` after each, so that frames see each step.
void tap(Display* d, XKeySym sym, std::chrono::milliseconds pause);
// The key symbol of a character (its Latin-1 value, or the Unicode key symbol), put on a keycode
// that had no symbol, so that `key` and `tap` can type it. A client started afterwards reads the
// keyboard map with it; 0 when no keycode was free.
XKeySym map_character(Display* d, char32_t c);
void button(Display* d, unsigned number, bool down);
void click(Display* d, unsigned number, std::chrono::milliseconds pause);
// The root window's point at (x, y) of `window`.
std::pair<int, int> root_point(Display* d, XWindow window, int x, int y);
// The pointer to (x, y) of `window`, or of the screen.
void move_pointer(Display* d, XWindow window, int x, int y);
void move_pointer_on_screen(Display* d, int x, int y);

}  // namespace test_support::x11
