#pragma once

// Xlib's default handlers end the process on the first X error, from whichever thread meets it:
// when another client destroys the window, SDL on the main thread and Mesa's swap on the
// renderer's driver thread both do, and the two racing exits crash. `X11ErrorTrap` installs
// handlers (Xlib's are per process) that record the first protocol error instead, so the loop can
// end normally. A lost connection cannot be survived (Xlib exits once its handler returns): the
// process then ends at once, with one line on standard error and status 0.

#include <optional>
#include <string>

struct _XDisplay;

namespace engine::detail {

class X11ErrorTrap {
public:
    X11ErrorTrap();   // installs the handlers; one trap at a time
    ~X11ErrorTrap();  // puts back the handlers it replaced
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // What went wrong, for the log (error names looked up on `display`); empty while nothing did.
    std::optional<std::string> failure(_XDisplay* display) const;
};

}  // namespace engine::detail
