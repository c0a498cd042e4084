// The X11 helpers of the windowed tests against a private Xvfb.
// gtest before Xlib, whose macros (None, Bool) break its headers.
#include <gtest/gtest.h>

#include "test_support/process.hpp"
#include "test_support/x11_screen.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace test_support;

// While a program starts, windows appear and vanish under the walk (SDL's short-lived probe
// windows); a walk that meets a vanished one must go on, not end the test process.
TEST(X11FindWindow, FindsTheTitledWindowWhileOthersComeAndGo) {
    TEVRA_REQUIRE_X11_TOOLS();
    TempDir dir;
    x11::Xvfb xvfb(dir.path());
    ASSERT_TRUE(xvfb.ready());

    Display* owner = x11::open(xvfb.display());
    ASSERT_NE(owner, nullptr);
    const Window root = DefaultRootWindow(owner);
    const Window titled = XCreateSimpleWindow(owner, root, 0, 0, 64, 64, 0, 0, 0);
    XStoreName(owner, titled, "Tevra SNS");
    XSync(owner, False);

    std::atomic<bool> stop{false};
    std::thread churn([&] {
        Display* d = x11::open(xvfb.display());
        if (!d) return;
        while (!stop) {
            // Named, so that the walk fetches their names as well as their children.
            Window batch[16];
            for (Window& w : batch) {
                w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 8, 8, 0, 0, 0);
                XStoreName(d, XCreateSimpleWindow(d, w, 0, 0, 4, 4, 0, 0, 0), "probe");
            }
            XSync(d, False);
            for (Window w : batch) XDestroyWindow(d, w);
            XSync(d, False);
        }
        x11::close(d);
    });

    Display* d = x11::open(xvfb.display());
    ASSERT_NE(d, nullptr);
    // A title that no window has walks the whole tree, past every window of the churn.
    int found = 0, unknown = 0;
    for (int i = 0; i < 2000; ++i) {
        found += x11::find_window(d, "Tevra SNS") == titled;
        unknown += x11::find_window(d, "no such title") != 0;
    }
    stop = true;
    churn.join();
    EXPECT_EQ(found, 2000);
    EXPECT_EQ(unknown, 0);
    x11::close(d);
    x11::close(owner);
}

// Which programs PATH lacks decides whether windowed tests run; the line names each missing one.
TEST(X11Tools, MissingOnesAreNamedFromWhatPathFinds) {
    TempDir dir;
    auto program = [&](const std::string& sub, const std::string& name, std::filesystem::perms mode) {
        std::filesystem::create_directories(dir / sub);
        std::ofstream(dir / sub / name) << "#!/bin/sh\n";
        std::filesystem::permissions(dir / sub / name, mode);
    };
    const auto exec = std::filesystem::perms::owner_all;
    program("both", "Xvfb", exec);
    program("both", "xwininfo", exec);
    program("server", "Xvfb", exec);
    program("listed", "xwininfo", exec);
    program("unrunnable", "Xvfb", std::filesystem::perms::owner_read);
    std::filesystem::create_directories(dir / "folder" / "xwininfo");
    const std::string xwininfo = "xwininfo (package x11-utils) is not on PATH";
    const std::string server = "Xvfb (package xvfb) is not on PATH";
    struct Case {
        std::string path;
        std::string missing;  // empty: nothing is missing
    };
    const Case cases[] = {
        {(dir / "both").string(), ""},
        {(dir / "server").string() + ":" + (dir / "listed").string(), ""},
        {(dir / "server").string(), xwininfo},
        {(dir / "listed").string(), server},
        {(dir / "unrunnable").string() + ":" + (dir / "folder").string(), server + "; " + xwininfo},
        {"", server + "; " + xwininfo},
    };
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const auto& c : cases) {
        ::setenv("PATH", c.path.c_str(), 1);
        const std::string line =
            c.missing.empty() ? "" : "windowed tests cannot run: " + c.missing + "; scripts/setup installs it";
        EXPECT_EQ(x11::Xvfb::missing_tools(), line) << c.path;
    }
    ::setenv("PATH", saved.c_str(), 1);
}
