/*
 * Renders an error by filling the holes of its category's template from left to right; a hole with
 * nothing left for it becomes empty.
 */
#include "p2p/error.hpp"

#include <ostream>

namespace p2p {

std::string Error::message() const {
    const std::string text = code_.message();
    std::string out;
    std::size_t next = 0, at = 0;
    for (std::size_t hole; (hole = text.find("{}", at)) != std::string::npos; at = hole + 2) {
        out.append(text, at, hole - at);
        // Values come first; the increment past values_.size() lets the cause fill just one hole.
        if (next < values_.size()) {
            out += values_[next++];
        } else if (cause_ && next++ == values_.size()) {
            out += cause_->message();
        }
    }
    out.append(text, at, std::string::npos);
    return out;
}

std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.message(); }

}  // namespace p2p
