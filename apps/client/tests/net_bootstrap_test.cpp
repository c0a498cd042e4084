// The bootstrap list with an injected resolver.

#include "net/bootstrap.hpp"

#include <gmock/gmock.h>

#include <map>

using boost::asio::ip::make_address;
using ::testing::ElementsAreArray;

namespace {

// Must be a peer id that really parses, since the list is not built otherwise. It is also part of
// the expected addresses.
const std::string P = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

struct Row {
    const char* what;
    std::string url;
    std::vector<std::string> list;
    std::string resolved_host = "";  // the host the resolver must be asked for; empty: not asked
};

// "dual.test" gives an IPv4 and an IPv6 address (the IPv4 one twice), "one.test" one IPv4 address;
// everything else fails.
net::Resolver fake(std::vector<std::string>& asked) {
    // The returned resolver keeps a reference to the caller's vector, which must outlive it. Hosts
    // are recorded before the lookup, so failed ones count as asked too. Besides the two names,
    // the table maps two address literals to themselves.
    return [&asked](const std::string& host) -> std::expected<std::vector<boost::asio::ip::address>, std::string> {
        asked.push_back(host);
        static const std::map<std::string, std::vector<std::string>> table = {
            {"dual.test", {"192.0.2.7", "2001:db8::1", "192.0.2.7"}},
            {"one.test", {"192.0.2.9"}},
            {"127.0.0.1", {"127.0.0.1"}},
            {"::1", {"::1"}},
        };
        auto found = table.find(host);
        if (found == table.end()) return std::unexpected("Name or service not known");
        std::vector<boost::asio::ip::address> out;
        for (const auto& a : found->second) out.push_back(make_address(a));
        return out;
    };
}

class Bootstrap : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(Bootstrap, List) {
    const Row& row = GetParam();
    std::vector<std::string> asked;
    auto list = net::bootstrap_list(row.url, P, 4002, fake(asked));
    ASSERT_TRUE(list) << list.error();
    EXPECT_THAT(*list, ElementsAreArray(row.list));
    if (row.resolved_host.empty()) EXPECT_TRUE(asked.empty());
    else EXPECT_THAT(asked, ElementsAreArray({row.resolved_host}));
}

// A host that resolves yields address entries; one that does not yields a single dns4 entry with
// ws or wss after the URL's scheme. Text after the colon is split off when it reads as a port, as
// "+80" does. 99999 exceeds 65535 and "80a" is no number, so both stay in the host name and make
// the lookup fail.
INSTANTIATE_TEST_SUITE_P(
    Urls, Bootstrap,
    ::testing::Values(
        Row{"ws_dual_stack_in_resolver_order", "ws://dual.test:8080/ws",
            {"/ip4/192.0.2.7/tcp/4001/p2p/" + P, "/ip4/192.0.2.7/tcp/4002/ws/p2p/" + P, "/ip6/2001:db8::1/tcp/4001/p2p/" + P,
             "/ip6/2001:db8::1/tcp/4002/ws/p2p/" + P},
            "dual.test"},
        Row{"wss_only_tcp_4001", "wss://dual.test/ws",
            {"/ip4/192.0.2.7/tcp/4001/p2p/" + P, "/ip6/2001:db8::1/tcp/4001/p2p/" + P}, "dual.test"},
        Row{"wss_unresolvable", "wss://nowhere.test:443/ws", {"/dns4/nowhere.test/tcp/4002/wss/p2p/" + P},
            "nowhere.test"},
        Row{"ws_unresolvable", "ws://nowhere.test", {"/dns4/nowhere.test/tcp/4002/ws/p2p/" + P}, "nowhere.test"},
        Row{"port_out_of_range_stays_in_the_host", "ws://one.test:99999/ws",
            {"/dns4/one.test:99999/tcp/4002/ws/p2p/" + P}, "one.test:99999"},
        Row{"letters_after_the_colon_stay_in_the_host", "ws://one.test:80a/ws", {"/dns4/one.test:80a/tcp/4002/ws/p2p/" + P},
            "one.test:80a"},
        Row{"plus_port", "ws://one.test:+80", {"/ip4/192.0.2.9/tcp/4001/p2p/" + P, "/ip4/192.0.2.9/tcp/4002/ws/p2p/" + P},
            "one.test"},
        Row{"bracketed_ipv6_literal", "ws://[::1]:8080/ws",
            {"/ip6/::1/tcp/4001/p2p/" + P, "/ip6/::1/tcp/4002/ws/p2p/" + P}, "::1"},
        Row{"no_scheme_separator", "localhost:8080/ws", {}}),
    [](const auto& info) { return std::string(info.param.what); });

// The empty list of asked hosts shows that the peer id is checked before any name is looked up,
// although this host would have resolved.
TEST(BootstrapPeer, APeerIdThatDoesNotParseBuildsNothing) {
    std::vector<std::string> asked;
    auto list = net::bootstrap_list("ws://one.test/ws", "12D3KooWServer", 4002, fake(asked));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "IPFS ピア ID を解釈できません: 12D3KooWServer");
    EXPECT_TRUE(asked.empty());
}

// An address literal needs no name server, so the real resolver can be tested without a network.
// Port 7 reaches the WebSocket entry, and the URL's port 9 is dropped.
TEST(BootstrapPeer, TheSystemResolverTakesLiterals) {
    auto list = net::bootstrap_list("ws://127.0.0.1:9/ws", P, 7, net::system_resolver());
    ASSERT_TRUE(list);
    EXPECT_THAT(*list, ElementsAreArray({"/ip4/127.0.0.1/tcp/4001/p2p/" + P, "/ip4/127.0.0.1/tcp/7/ws/p2p/" + P}));
}
