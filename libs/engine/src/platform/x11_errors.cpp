#include "platform/x11_errors.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace engine::detail {

namespace {

// The handlers are plain C callbacks without user data, so the record is process-wide.
struct Record {
    std::atomic<bool> tripped = false;
    std::atomic<int> code = 0, request = 0;
};
Record record;

XErrorHandler previous_error = nullptr;
XIOErrorHandler previous_io = nullptr;

int on_error(Display*, XErrorEvent* e) {
    bool expected = false;
    if (record.tripped.compare_exchange_strong(expected, true)) {  // the first one tells the story
        record.code = e->error_code;
        record.request = e->request_code;
    }
    return 0;
}

// Xlib ends the process once this returns, on whichever thread lost the connection (the renderer's
// driver thread has a connection of its own), so nothing can go on: end it here, once, with the line
// the loop would have logged and without running exit handlers that another thread may be in.
int on_io_error(Display*) {
    static std::atomic<bool> ending = false;
    if (ending.exchange(true))
        for (;;) ::pause();
    std::fflush(nullptr);
    static const char line[] = "WARN window: the window ended: lost the connection to the X server\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
    std::_Exit(0);
}

}  // namespace

X11ErrorTrap::X11ErrorTrap() {
    record.tripped = false;
    previous_error = XSetErrorHandler(on_error);
    previous_io = XSetIOErrorHandler(on_io_error);
}

X11ErrorTrap::~X11ErrorTrap() {
    XSetErrorHandler(previous_error);
    XSetIOErrorHandler(previous_io);
}

std::optional<std::string> X11ErrorTrap::failure(Display* display) const {
    if (!record.tripped) return std::nullopt;
    char name[128] = "";
    if (display) XGetErrorText(display, record.code, name, sizeof name);
    std::string text = name[0] ? name : "code " + std::to_string(record.code);
    return "X error " + text + " in request " + std::to_string(record.request);
}

}  // namespace engine::detail
