#pragma once
// The client's windowed tests: tests/support's Xvfb, child process and X11 helpers under the names
// these tests use, and the client's environment on a private display.

#include <test_support/process.hpp>
#include <test_support/x11_screen.hpp>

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

}  // namespace windowed_test
