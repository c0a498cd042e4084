#pragma once
// The progress-rate rule every transfer follows: one `Progress` at most every 100 ms, none in the
// first 100 ms.

#include <chrono>

namespace client_core::content::detail {

class ProgressGate {
public:
    static constexpr std::chrono::nanoseconds interval = std::chrono::milliseconds(100);

    void begin() { last_ = std::chrono::steady_clock::now(); }

    // True when a `Progress` is due now; the rule's clock then restarts.
    bool due() {
        const auto now = std::chrono::steady_clock::now();
        // A clock reading before the last instant counts as no time elapsed.
        if (now < last_ || now - last_ < interval) return false;
        last_ = std::chrono::steady_clock::now();
        return true;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace client_core::content::detail
