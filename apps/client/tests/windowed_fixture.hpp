#pragma once
// The client's windowed tests: tests/support's Xvfb, child process and X11 helpers under the names
// these tests use, and the client's environment on a private display.

#include "process.hpp"

#include <test_support/process.hpp>
#include <test_support/x11_screen.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace x11_screen = test_support::x11;

namespace windowed_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test_support::Child;
using test_support::run_text;
using test_support::x11::wait_window;

// The client's windows are placed on a screen larger than they are.
struct Xvfb : test_support::x11::Xvfb {
    explicit Xvfb(const fs::path& dir) : test_support::x11::Xvfb(dir, "1920x1080x24") {}
};

// The environment of a client: its own home and XDG directories under `root`, software OpenGL.
inline std::map<std::string, std::string> client_env(const fs::path& root, const std::string& display) {
    return test_support::x11::display_env(root, display);
}

// A test with its own home directories and an Xvfb server of its own; without Xvfb or xwininfo it
// is skipped, or fails under CI=true. A fixture that adds to SetUp calls this one first and stops when it skipped or failed.
class XvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        TEVRA_REQUIRE_X11_TOOLS();
        xvfb = std::make_unique<Xvfb>(home.root);
        ASSERT_TRUE(xvfb->ready()) << "Xvfb did not start";
    }
    bool xvfb_up() const { return xvfb && xvfb->ready(); }

    TempHome home;
    std::unique_ptr<Xvfb> xvfb;
};

}  // namespace windowed_test
