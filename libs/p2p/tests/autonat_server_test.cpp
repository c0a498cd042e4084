// The AutoNAT answering side over real loopback streams, with the dial-back replaced by one that
// records what it is asked to dial: which requests are dialled, which refused, and the limits.
#include "loopback.hpp"
#include "run_async.hpp"

#include "p2p/protocols/autonat/autonat.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using autonat::Status;
using multiformats::Multiaddr;

crypto::PeerId fresh_peer() {
    return crypto::PeerId::from_public_key(crypto::KeyPair::generate_ed25519()->public_key());
}

Bytes addr(const std::string& text) { return Multiaddr::parse(text)->to_bytes(); }

// The dial-back as the server sees it: records each address, succeeds for those in `reachable`,
// and for "/ip4/127.0.0.1/tcp/9" never completes.
struct Dialler {
    std::vector<std::string> dialled;
    std::vector<std::string> reachable;

    static Task<Result<void>> dial(Dialler* self, Multiaddr a) {
        self->dialled.push_back(a.to_string());
        if (a.to_string() == "/ip4/127.0.0.1/tcp/9") {
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (std::ranges::find(self->reachable, a.to_string()) == self->reachable.end())
            co_return std::unexpected(make_error_code(asio::error::connection_refused));
        co_return Result<void>{};
    }
    autonat::DialFn fn() {
        return [this](Multiaddr a, crypto::PeerId) { return dial(this, std::move(a)); };
    }
};

// One request over a fresh loopback stream: what comes back.
Task<Result<autonat::DialResponse>> ask(autonat::Server& server, const crypto::PeerId& peer, Bytes wire,
                                            std::optional<asio::ip::address> observed) {
    auto [ours, theirs] = co_await loopback_pair(co_await asio::this_coro::executor);
    EXPECT_TRUE(co_await write_lp(*theirs, wire));
    co_await server.serve(*ours, peer, observed);
    auto back = co_await read_lp(*theirs, autonat::max_message);
    if (!back) co_return std::unexpected(back.error());
    co_return autonat::decode_response(*back);
}

const auto loopback_ip = asio::ip::make_address("127.0.0.1");

struct Case {
    const char* name;
    std::vector<std::string> addrs;  // in the request
    bool other_peer_id;              // the request names another peer than the one asking
    std::optional<std::string> observed;
    Status status;
    std::vector<std::string> dialled;  // what the server tried, in order
    std::string answered_addr;         // with OK
};

class AutonatRequest : public ::testing::TestWithParam<Case> {};

TEST_P(AutonatRequest, DialsOnlyThePeersOwnIp) {
    const auto& c = GetParam();
    run_on_strand([&](asio::any_io_executor) -> Task<void> {
        Dialler d;
        d.reachable = {"/ip4/127.0.0.1/tcp/4002"};
        autonat::Server server(d.fn());
        const auto peer = fresh_peer();
        autonat::DialRequest req{c.other_peer_id ? fresh_peer().bytes() : peer.bytes(), {}};
        for (const auto& a : c.addrs) req.addrs.push_back(a == "garbage" ? Bytes{0xff, 0x01} : addr(a));
        std::optional<asio::ip::address> observed;
        if (c.observed) observed = asio::ip::make_address(*c.observed);
        auto r = co_await ask(server, peer, autonat::encode_request(req), observed);
        EXPECT_TRUE(r) << r.error();
        if (!r) co_return;
        EXPECT_EQ(r->status, c.status) << r->status_text;
        EXPECT_EQ(d.dialled, c.dialled);
        EXPECT_EQ(r->addr ? Multiaddr::from_bytes(*r->addr)->to_string() : "", c.answered_addr);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutonatRequest,
    ::testing::Values(
        Case{"SameIpDialled", {"/ip4/127.0.0.1/tcp/4002"}, false, "127.0.0.1", Status::ok,
             {"/ip4/127.0.0.1/tcp/4002"}, "/ip4/127.0.0.1/tcp/4002"},
        Case{"OtherIpRefused", {"/ip4/10.1.2.3/tcp/4001"}, false, "127.0.0.1", Status::dial_refused, {}, ""},
        Case{"OnlyTheSameIpOfMany",
             {"/ip4/10.1.2.3/tcp/4001", "garbage", "/dns4/localhost/tcp/4002", "/ip4/127.0.0.1/tcp/4001",
              "/ip4/127.0.0.1/tcp/4002/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN",
              "/ip4/127.0.0.1/tcp/4002"},
             false, "127.0.0.1", Status::ok, {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4002"},
             "/ip4/127.0.0.1/tcp/4002"},
        Case{"V4MappedObservedIp", {"/ip4/127.0.0.1/tcp/4002"}, false, "::ffff:127.0.0.1", Status::ok,
             {"/ip4/127.0.0.1/tcp/4002"}, "/ip4/127.0.0.1/tcp/4002"},
        Case{"AtMostFourAddresses",
             {"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2", "/ip4/127.0.0.1/tcp/3", "/ip4/127.0.0.1/tcp/4",
              "/ip4/127.0.0.1/tcp/4002"},
             false, "127.0.0.1", Status::dial_error,
             {"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2", "/ip4/127.0.0.1/tcp/3", "/ip4/127.0.0.1/tcp/4"}, ""},
        Case{"UnreachableIsDialError", {"/ip4/127.0.0.1/tcp/4001"}, false, "127.0.0.1", Status::dial_error,
             {"/ip4/127.0.0.1/tcp/4001"}, ""},
        Case{"NoObservedIpRefused", {"/ip4/127.0.0.1/tcp/4002"}, false, std::nullopt, Status::dial_refused, {}, ""},
        Case{"AnotherPeersRequest", {"/ip4/127.0.0.1/tcp/4002"}, true, "127.0.0.1", Status::bad_request, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Messages that are no dial request get E_BAD_REQUEST with the reason; a length past the limit
// is not read at all and the stream is reset.
TEST(AutonatServer, AnswersMalformedRequestsWithBadRequest) {
    struct Bad {
        Bytes wire;
        std::string text;
    };
    autonat::DialResponse as_response{Status::ok, "", std::nullopt};
    const std::vector<Bad> cases{
        {{0xff, 0xff, 0xff}, "invalid autonat message"},
        {autonat::encode_response(as_response), "not a dial request"},
        {{0x08, 0x00}, "dial request without a peer"},  // type DIAL only
    };
    run_on_strand([&](asio::any_io_executor) -> Task<void> {
        Dialler d;
        autonat::Server server(d.fn());
        const auto peer = fresh_peer();
        for (const auto& c : cases) {
            auto r = co_await ask(server, peer, c.wire, loopback_ip);
            EXPECT_TRUE(r && r->status == Status::bad_request && r->status_text == c.text)
                << c.text << ": " << (r ? r->status_text : r.error().message());
        }
        auto r = co_await ask(server, peer, Bytes(autonat::max_message + 1, 0x0a), loopback_ip);
        EXPECT_FALSE(r);
        EXPECT_TRUE(d.dialled.empty());
    });
}

// Three requests a minute from one peer, thirty from all; the count starts again as the minute passes.
TEST(AutonatServer, LimitsRequestsPerPeerAndInAll) {
    run_on_strand([&](asio::any_io_executor) -> Task<void> {
        Dialler d;
        d.reachable = {"/ip4/127.0.0.1/tcp/4002"};
        auto now = std::chrono::steady_clock::now();
        autonat::Server server(d.fn(), {}, [&] { return now; });
        auto request = [&](const crypto::PeerId& p) -> Task<std::string> {
            autonat::DialRequest req{p.bytes(), {addr("/ip4/127.0.0.1/tcp/4002")}};
            auto r = co_await ask(server, p, autonat::encode_request(req), loopback_ip);
            co_return r ? r->status_text : r.error().message();
        };
        const auto peer = fresh_peer();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await request(peer), "");
        EXPECT_EQ(co_await request(peer), "too many requests from this peer");
        now += 61s;
        EXPECT_EQ(co_await request(peer), "");
        for (int i = 0; i < 29; ++i) co_await request(fresh_peer());
        EXPECT_EQ(co_await request(fresh_peer()), "too many requests");
        EXPECT_EQ(d.dialled.size(), 33u);  // three in the first minute, thirty in the second
    });
}

// A dial that never completes ends the request at the dial time limit with E_DIAL_ERROR, and
// while four such requests are being dialled a fifth is refused.
TEST(AutonatServer, BoundsDialTimeAndRequestsInFlight) {
    run_on_strand([&](asio::any_io_executor ex) -> Task<void> {
        Dialler d;
        autonat::Limits limits;
        limits.dial_time = 300ms;
        autonat::Server server(d.fn(), limits);
        std::vector<std::string> texts;
        auto request = [&]() -> Task<void> {
            const auto p = fresh_peer();
            autonat::DialRequest req{p.bytes(), {addr("/ip4/127.0.0.1/tcp/9")}};
            auto r = co_await ask(server, p, autonat::encode_request(req), loopback_ip);
            texts.push_back(r ? r->status_text : r.error().message());
        };
        for (int i = 0; i < 5; ++i) asio::co_spawn(ex, request(), asio::detached);
        asio::steady_timer t(ex, 1s);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        std::ranges::sort(texts);
        EXPECT_EQ(texts, (std::vector<std::string>{"dial failed", "dial failed", "dial failed", "dial failed",
                                                   "too many dials in progress"}));
        EXPECT_EQ(d.dialled.size(), 4u);
    });
}

}  // namespace
}  // namespace p2p::test
