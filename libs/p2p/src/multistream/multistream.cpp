/*
 * Agrees with the peer on one protocol for a stream, using length-prefixed text lines that end in
 * a newline. Both sides exchange the multistream header first; then the selecting side proposes
 * names in order of preference and the handling side echoes one it knows or answers "na". The
 * first echo ends the exchange, and both coroutines return the agreed name.
 */
#include "p2p/multistream/multistream.hpp"

#include "p2p/multiformats/varint.hpp"

#include <algorithm>

namespace p2p::multistream {

const boost::system::error_category& multistream_error_category() {
    static const detail::TableCategory cat("multistream", {"protocol not supported", "bad multistream message"});
    return cat;
}

namespace {
// Longer lines than this are no protocol id; refusing them keeps a peer from making us buffer much.
constexpr std::size_t max_line = 1024;

void append_line(Bytes& out, std::string_view line) {
    // The length counts the newline too: "na" goes out as 03 'n' 'a' '\n'.
    multiformats::append_varint(out, line.size() + 1);
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\n');
}

Task<Result<std::string>> read_line(Stream& s) {
    auto msg = co_await read_lp(s, max_line);
    if (!msg) co_return std::unexpected(msg.error());
    // Checking for an empty message first keeps back() valid.
    if (msg->empty() || msg->back() != '\n') co_return std::unexpected(multistream_error::bad_message);
    co_return std::string(msg->begin(), msg->end() - 1);
}
}  // namespace

// The list is taken by value, so it lives in the coroutine; the stream is a reference and must
// outlive it.
Task<Result<std::string>> select(Stream& s, std::vector<std::string> protocols) {
    if (protocols.empty()) co_return std::unexpected(multistream_error::protocol_not_supported);
    // The header and the first proposal go out together, saving a round trip.
    Bytes out;
    append_line(out, protocol_id);
    append_line(out, protocols.front());
    if (auto w = co_await s.write(out); !w) co_return std::unexpected(w.error());
    auto header = co_await read_line(s);
    if (!header) co_return std::unexpected(header.error());
    if (*header != protocol_id) co_return std::unexpected(multistream_error::bad_message);
    // i is the proposal that the next answer belongs to, as one is outstanding at a time.
    for (std::size_t i = 0;; ++i) {
        auto answer = co_await read_line(s);
        if (!answer) co_return std::unexpected(answer.error());
        if (*answer == protocols[i]) co_return protocols[i];
        if (*answer != "na") co_return std::unexpected(multistream_error::bad_message);
        // Must come before protocols[i + 1] is read below.
        if (i + 1 == protocols.size()) co_return std::unexpected(multistream_error::protocol_not_supported);
        out.clear();
        append_line(out, protocols[i + 1]);
        if (auto w = co_await s.write(out); !w) co_return std::unexpected(w.error());
    }
}

// Both arguments are references, so the caller keeps them alive until the coroutine ends.
Task<Result<std::string>> handle(Stream& s, const std::vector<std::string>& supported) {
    auto header = co_await read_line(s);
    if (!header) co_return std::unexpected(header.error());
    if (*header != protocol_id) co_return std::unexpected(multistream_error::bad_message);
    Bytes out;
    append_line(out, protocol_id);
    if (auto w = co_await s.write(out); !w) co_return std::unexpected(w.error());
    // A peer that keeps proposing unknown protocols gets "na" each time until it gives up.
    for (int tries = 0; tries < 64; ++tries) {
        auto proposal = co_await read_line(s);
        if (!proposal) co_return std::unexpected(proposal.error());
        out.clear();
        const bool known = std::ranges::find(supported, *proposal) != supported.end();
        // Echoing the name accepts it; "na" invites the next proposal.
        append_line(out, known ? std::string_view(*proposal) : std::string_view("na"));
        if (auto w = co_await s.write(out); !w) co_return std::unexpected(w.error());
        if (known) co_return *proposal;
    }
    // Reached after 64 refused proposals.
    co_return std::unexpected(multistream_error::protocol_not_supported);
}

}  // namespace p2p::multistream
