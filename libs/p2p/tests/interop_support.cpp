/*
 * Gives the interop tests known content to move between our node and the JS peer, and checks it
 * after the trip. Failures inside a read travel back as error text, and the expect functions turn
 * them into gtest failures without ending the calling test.
 */
#include "interop_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace p2p::test {

Task<std::shared_ptr<node::Node>> start_node(asio::any_io_executor ex, const std::filesystem::path& repo) {
    node::Options options;
    options.repo = repo;
    auto n = co_await node::Node::start(ex, std::move(options));
    if (!n) throw std::runtime_error(n.error());
    co_return *n;
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    std::uint32_t x = seed;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of x repeat quickly: the lowest merely
        // alternates. Seed 0 gives x = 1013904223 and a first byte of 60.
        b = std::uint8_t(x >> 24);
    }
    return out;
}

void write_file(const std::filesystem::path& p, const Bytes& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

Task<TextResult<Bytes>> read_all(node::Node& node, const std::string& cid, std::chrono::milliseconds timeout) {
    auto path = multiformats::IpfsPath::parse(cid);
    if (!path) co_return std::unexpected(path.error().message());
    auto reader = co_await node.read(std::move(*path), timeout);
    if (!reader) co_return std::unexpected(reader.error());
    Bytes all;
    for (;;) {
        auto piece = co_await (*reader)->next();
        if (!piece) co_return std::unexpected(piece.error());
        // An empty piece inside a successful result marks the end; an error above discards what
        // was gathered.
        if (!*piece) co_return all;
        all.insert(all.end(), (*piece)->begin(), (*piece)->end());
    }
}

Task<void> expect_two_readers_get(node::Node& node, const std::string& cid, const Bytes& content) {
    using namespace asio::experimental::awaitable_operators;
    using namespace std::chrono_literals;
    // Failed reads come back as values, not exceptions, so one does not cancel the other.
    auto [got, again] = co_await (read_all(node, cid, 10s) && read_all(node, cid, 10s));
    for (const auto* r : {&got, &again}) {
        EXPECT_TRUE(*r) << r->error();
        if (*r) {
            // Compared inside EXPECT_TRUE so that a mismatch prints a size, not megabytes of
            // bytes.
            EXPECT_TRUE(**r == content) << "fetched " << (*r)->size() << " bytes";
        }
    }
}

void expect_js_fetches(test_support::JsPeer& js, const std::string& cid, const std::filesystem::path& out,
                       const Bytes& content) {
    auto fetched = js.command("fetch " + cid + " " + out.string());
    // A reply object without "bytes" yields null here, which fails the comparison and prints the
    // reply.
    EXPECT_EQ(fetched["bytes"], content.size()) << fetched.dump();
    EXPECT_TRUE(read_file(out) == content);
}

}  // namespace p2p::test
