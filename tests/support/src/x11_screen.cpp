/*
 * Runs a virtual X server for windowed tests and drives the program shown on it. Windows are found
 * by title, either in the text xwininfo prints or by walking the tree over an Xlib connection;
 * their contents are read back as RGB pixels, and keys, buttons and motion go in through the XTest
 * extension. The waits poll against a steady-clock deadline. find_window and focus swap Xlib's
 * error handler, which is shared by the whole process, so running them on several threads at once
 * would mix up their handlers.
 */
#include "test_support/x11_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace test_support::x11 {

namespace fs = std::filesystem;

namespace {

// Where PATH finds `program`; empty when it does not.
fs::path on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry means the current directory. An unset PATH gives no entries at all,
        // so the result is empty.
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
        // X_OK also holds for a directory that may be searched, hence the second test.
        if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    }
    return {};
}

}  // namespace

// Returns normally even when the server exits early or 15 seconds pass; display_ is assigned only
// once a client connection has succeeded.
Xvfb::Xvfb(const fs::path& dir, const std::string& screen) {
    // Xvfb writes its display number to descriptor 3 once it listens, so parallel tests never race
    // for a number; -noreset keeps it from resetting (and refusing connections for a moment)
    // whenever its last client leaves.
    const fs::path number = dir / "xvfb.display";
    server_ = std::make_unique<Child>(
        std::vector<std::string>{on_path("Xvfb").string(), "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir, number);
    for (auto end = std::chrono::steady_clock::now() + 15s; server_->running() && std::chrono::steady_clock::now() < end;) {
        std::ifstream in(number);
        std::string n;
        // The stream is still good only if getline stopped at a newline. A half-written number,
        // such as the "1" of "12\n", hits the end of the file instead and is read again on the
        // next round.
        if (std::getline(in, n) && !n.empty() && in.good()) {
            if (Display* d = XOpenDisplay((":" + n).c_str())) {
                XCloseDisplay(d);
                display_ = ":" + n;
                return;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
}

Xvfb::~Xvfb() {
    // SIGTERM lets Xvfb shut down by itself and remove its lock file and socket; the wait gives it
    // up to five seconds.
    if (server_ && server_->running()) {
        ::kill(server_->pid(), SIGTERM);
        server_->wait_for(5s);
    }
}

// Empty when both programs are found; otherwise one message naming each missing program with its
// package, joined by "; ".
std::string Xvfb::missing_tools() {
    const std::pair<const char*, const char*> tools[] = {{"Xvfb", "xvfb"}, {"xwininfo", "x11-utils"}};
    std::string missing;
    for (const auto& [program, package] : tools) {
        if (on_path(program).empty())
            missing += std::string(missing.empty() ? "" : "; ") + program + " (package " + package + ") is not on PATH";
    }
    return missing.empty() ? "" : "windowed tests cannot run: " + missing + "; scripts/setup installs it";
}

// Only the exact text "true" counts; an unset variable, "1" or "TRUE" does not.
bool on_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

// Home, config and cache point below root and the runtime directory is root itself, which keeps a
// program under test off the user's own settings. The directories are not created here.
std::map<std::string, std::string> display_env(const fs::path& root, const std::string& display) {
    std::map<std::string, std::string> env = {
        {"HOME", (root / "home").string()},         {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()}, {"XDG_RUNTIME_DIR", root.string()},
        {"PATH", "/usr/bin:/bin"},                     {"LIBGL_ALWAYS_SOFTWARE", "1"},
    };
    // With an empty display the variable is left out rather than set to an empty string.
    if (!display.empty()) env["DISPLAY"] = display;
    return env;
}

// Returns the whole xwininfo line, which starts with the window's id. The title is matched
// together with its quotes, so "App" does not match a window called "App 2". A limit of zero
// returns nullopt without looking.
std::optional<std::string> wait_window(const std::string& display, const std::string& title, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (auto tree = run_text("xwininfo -root -tree -display " + display + " 2>/dev/null")) {
            std::istringstream lines(*tree);
            for (std::string line; std::getline(lines, line);)
                if (line.find("\"" + title + "\"") != std::string::npos) return line;
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// Finds out whether another client holds the pointer by trying to grab it. The grab is given back
// at once, and the XSync makes sure the server has handled the release before the caller goes on.
bool pointer_free(Display* d) {
    const int grab = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, 0L, 0L, CurrentTime);
    if (grab == GrabSuccess) XUngrabPointer(d, CurrentTime);
    XSync(d, False);
    return grab == GrabSuccess;
}

std::string describe(Rgb c) { return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")"; }

// The rectangle is half-open, x1 and y1 excluded, and must contain at least one pixel because the
// sums are divided by n. The division truncates: 10 and 11 average to 10.
Rgb Shot::mean(int x0, int y0, int x1, int y1) const {
    long r = 0, g = 0, b = 0, n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const Rgb c = at(x, y);
            r += c.r, g += c.g, b += c.b, ++n;
        }
    return {int(r / n), int(g / n), int(b / n)};
}

int Shot::count(int x0, int y0, int x1, int y1, const std::function<bool(Rgb)>& is) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += is(at(x, y));
    return n;
}

// Gives the mean x of the matching pixels and their number. Matches at x 4 and 7 give {5.5, 2}; no
// match gives {-1.0, 0}.
std::pair<double, int> Shot::where(int x0, int y0, int x1, int y1, const std::function<bool(Rgb)>& is) const {
    double sum = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (is(at(x, y))) sum += x, ++n;
    return {n ? sum / n : -1.0, n};
}

// Walks whole columns from the right edge inwards, so the first match already is the answer; -1
// means none.
int Shot::rightmost(int x0, int y0, int x1, int y1, const std::function<bool(Rgb)>& is) const {
    for (int x = x1 - 1; x >= x0; --x)
        for (int y = y0; y < y1; ++y)
            if (is(at(x, y))) return x;
    return -1;
}

Display* open(const std::string& display) { return XOpenDisplay(display.c_str()); }
void close(Display* d) { XCloseDisplay(d); }

XWindow wait_client_window(const std::string& display, const std::string& title, std::chrono::milliseconds limit) {
    auto line = wait_window(display, title, limit);
    // strtoul skips the indentation, accepts the 0x prefix and stops at the blank after the id, so
    // a line starting "  0x400003 " gives 0x400003. Zero stands for a timeout.
    return line ? std::strtoul(line->c_str(), nullptr, 16) : 0;
}

namespace {
// Depth-first search that tests a window before its children and stops at the first exact title.
// The name and the child list are allocated by Xlib and must go back through XFree.
Window find_below(Display* d, const std::string& title, Window w) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        const bool match = title == name;
        XFree(name);
        if (match) return w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = find_below(d, title, children[i]);
        if (children) XFree(children);
    }
    return found;
}
}  // namespace

XWindow find_window(Display* d, const std::string& title, XWindow from) {
    // Windows come and go while the tree is walked (SDL makes short-lived ones while it starts),
    // and Xlib's default handler ends the whole process on the BadWindow that follows.
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window found = find_below(d, title, from ? from : DefaultRootWindow(d));
    // Errors arrive asynchronously; the round trip brings in any that are pending while the silent
    // handler is still installed.
    XSync(d, False);
    XSetErrorHandler(previous);
    return found;
}

namespace {
// Written by the handler that focus installs and read through last_focus_error.
int x_error = 0;
}

bool focus(Display* d, const std::function<XWindow()>& window, Child& client, std::chrono::milliseconds limit) {
    // A window that is not viewable yet refuses the focus with an X error, which must not end the test.
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) { return x_error = e->error_code, 0; });
    bool focused = false;
    for (auto end = std::chrono::steady_clock::now() + limit; !focused && client.running() && std::chrono::steady_clock::now() < end;) {
        // The window is asked for again on each round, since it may not exist yet or may be
        // replaced; zero just means another try.
        const Window w = window();
        XWindowAttributes attrs{};
        if (w && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) {
            // Cleared so that an error from an earlier request is not taken for a refusal of this
            // one.
            x_error = 0;
            XSetInputFocus(d, w, RevertToParent, CurrentTime);
            // XSetInputFocus has no reply, so only after this round trip does x_error tell whether
            // it was refused.
            XSync(d, False);
            focused = x_error == 0;
        }
        if (!focused) std::this_thread::sleep_for(100ms);
    }
    XSetErrorHandler(previous);
    if (focused) x_error = 0;
    return focused;
}

// Zero after a focus that succeeded; otherwise the code of the last X error its handler saw.
int last_focus_error() { return x_error; }

Shot capture(Display* d, XWindow window, int width, int height) {
    Shot shot;
    XImage* image = XGetImage(d, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return shot;
    auto channel = [](unsigned long pixel, unsigned long mask) {
        // Moves the mask and the pixel down to the mask's lowest set bit, then scales to 0..255.
        // Mask 0xF800 becomes 31 with shift 11, so a channel value of 16 gives 16 * 255 / 31 =
        // 131. A zero mask gives 0 without dividing by zero.
        int shift = 0;
        while (mask && !(mask & 1)) mask >>= 1, ++shift;
        return int(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
    };
    shot.width = width;
    shot.height = height;
    // Pixels are stored row by row, (x, y) at y * width + x.
    shot.pixels.resize(std::size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            shot.pixels[std::size_t(y) * width + x] = {channel(p, image->red_mask), channel(p, image->green_mask),
                                                       channel(p, image->blue_mask)};
        }
    XDestroyImage(image);
    return shot;
}

std::optional<std::pair<int, int>> window_size(Display* d, XWindow window) {
    XWindowAttributes attrs{};
    if (!window || !XGetWindowAttributes(d, window, &attrs)) return std::nullopt;
    return std::pair{attrs.width, attrs.height};
}

Shot capture(Display* d, XWindow window) {
    const auto size = window_size(d, window);
    return size ? capture(d, window, size->first, size->second) : Shot{};
}

// The deadline is checked before each call, so a limit of zero returns false without asking, and
// ready is not asked again after the last sleep.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit, std::chrono::milliseconds period) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (ready()) return true;
        std::this_thread::sleep_for(period);
    }
    return false;
}

Shot wait_shot(Display* d, XWindow window, const std::function<bool(const Shot&)>& seen, std::chrono::milliseconds limit,
               Child* client) {
    Shot shot;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end && (!client || client->running());) {
        shot = capture(d, window);
        // seen is asked only about shots 1280 pixels wide, so it may use fixed coordinates across
        // that width. On a timeout or a dead client the last shot is returned all the same, and
        // the caller has to check it.
        if (shot.width == 1280 && seen(shot)) break;
        std::this_thread::sleep_for(100ms);
    }
    return shot;
}

void key(Display* d, XKeySym sym, bool down) {
    // Only a keycode is sent, without modifiers, so a symbol that needs Shift comes out unshifted
    // unless the caller holds Shift down.
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down, CurrentTime);
    XSync(d, False);
}

void tap(Display* d, XKeySym sym, std::chrono::milliseconds pause) {
    for (bool down : {true, false}) {
        key(d, sym, down);
        std::this_thread::sleep_for(pause);
    }
}

XKeySym map_character(Display* d, char32_t c) {
    // Printable Latin-1 characters have keysyms equal to their code; others are the code point
    // with 0x01000000 added. U+00E9 gives 0xE9, U+20AC gives 0x010020AC.
    const KeySym sym = (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF) ? KeySym(c) : KeySym(0x01000000 | c);
    if (XKeysymToKeycode(d, sym)) return sym;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* map = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &per);
    if (!map) return 0;
    int spare = 0;
    // Looks from the highest keycode down for one with no symbol in any of its columns, so no
    // existing key is lost. Zero is returned when there is none.
    for (int code = max; code >= min && !spare; --code) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(code - min) * per + i] == NoSymbol;
        if (empty) spare = code;
    }
    XFree(map);
    if (!spare) return 0;
    KeySym one = sym;
    XChangeKeyboardMapping(d, spare, 1, &one, 1);
    // The server must have the new mapping before a key event uses it. The mapping stays in place
    // afterwards.
    XSync(d, False);
    return sym;
}

void button(Display* d, unsigned number, bool down) {
    XTestFakeButtonEvent(d, number, down, CurrentTime);
    XSync(d, False);
}

void click(Display* d, unsigned number, std::chrono::milliseconds pause) {
    for (bool down : {true, false}) {
        button(d, number, down);
        std::this_thread::sleep_for(pause);
    }
}

// XTest places the pointer in root coordinates, so window positions are translated first.
std::pair<int, int> root_point(Display* d, XWindow window, int x, int y) {
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rx, &ry, &child);
    return {rx, ry};
}

void move_pointer(Display* d, XWindow window, int x, int y) {
    const auto [rx, ry] = root_point(d, window, x, y);
    move_pointer_on_screen(d, rx, ry);
}

void move_pointer_on_screen(Display* d, int x, int y) {
    // Screen -1 means the screen the pointer is on now.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
}

}  // namespace test_support::x11
