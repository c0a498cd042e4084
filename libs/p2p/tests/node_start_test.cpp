/*
 * Starts, stops and restarts a whole node on temporary directories and checks what survives and
 * which error texts come back. Each test keeps its directory outside the coroutine, which refers
 * to it, so it lasts until run_async returns. gtest's ASSERT macros use a plain return, which a
 * coroutine does not allow, so results are tested again before they are used.
 */
#include <test_support/process.hpp>
#include "run_async.hpp"

#include "p2p/node/node.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

namespace p2p::test {
namespace {
using node::Node;

Task<TextResult<std::shared_ptr<Node>>> start_at(asio::any_io_executor ex, std::filesystem::path repo) {
    node::Options options;
    options.repo = std::move(repo);
    co_return co_await Node::start(ex, std::move(options));
}

// A repository outlives the node: blocks stay, the identity does not.
TEST(NodeStart, RestartKeepsBlocksWithAFreshIdentity) {
    test_support::TempDir dir;
    const auto repo = dir.path() / "a" / "b" / "ipfs";  // missing parents
    // The temporary stream closes at the end of this statement, so the text is written out before
    // add_file reads it.
    std::ofstream(dir.path() / "f.txt") << "kept across runs";
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto first = co_await start_at(ex, repo);
        EXPECT_TRUE(first) << first.error();
        if (!first) co_return;
        auto added = co_await (*first)->add_file(dir.path() / "f.txt", {});
        EXPECT_TRUE(added) << added.error();
        const auto first_id = (*first)->peer_id();
        // Both nodes use the same path, so the first is stopped before the second starts.
        co_await (*first)->stop();
        auto second = co_await start_at(ex, repo);
        EXPECT_TRUE(second) << second.error();
        if (!second || !added) co_return;
        EXPECT_NE((*second)->peer_id(), first_id);
        // Base58 peer ids of Ed25519 keys begin with these characters, so this also pins the key
        // type of the new identity.
        EXPECT_TRUE((*second)->peer_id().to_string().starts_with("12D3KooW"));
        auto has = co_await (*second)->has_block(added->root);
        EXPECT_TRUE(has && *has);
        co_await (*second)->stop();
    });
}

TEST(NodeStart, RegularFileInTheWay) {
    test_support::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto r = co_await start_at(ex, dir.path() / "file");
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error(), "Not a directory");
        }
    });
}

// After stop, operations fail with a clear text instead of touching a released repository.
TEST(NodeStart, OperationsAfterStop) {
    test_support::TempDir dir;
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto n = co_await start_at(ex, dir.path() / "repo");
        EXPECT_TRUE(n);
        if (!n) co_return;
        co_await (*n)->stop();
        // The file does not exist, so the expected text also shows that the stopped state is
        // reported ahead of the missing path.
        auto added = co_await (*n)->add_file(dir.path() / "none", {});
        EXPECT_FALSE(added);
        if (!added) {
            EXPECT_EQ(added.error(), "the IPFS node has stopped");
        }
        auto dialled = co_await (*n)->dial(*multiformats::Multiaddr::parse("/ip4/127.0.0.1/tcp/1"));
        EXPECT_FALSE(dialled);
        if (!dialled) {
            EXPECT_EQ(dialled.error(), "the IPFS node has stopped");
        }
    });
}

// Options built at the call, inside the co_await, as the header shows: with g++ 12 such
// temporaries were freed twice while they were aggregates.
TEST(NodeStart, OptionsBuiltAtTheCall) {
    test_support::TempDir dir;
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto plain = co_await Node::start(ex, node::Options(dir.path() / "plain"));
        EXPECT_TRUE(plain) << plain.error();
        if (plain) co_await (*plain)->stop();
        // Empty braces give no repository path, and start has to report that as an error.
        auto braced = co_await Node::start(ex, {});
        EXPECT_FALSE(braced);
        if (!braced) {
            EXPECT_EQ(braced.error(), std::make_error_code(std::errc::invalid_argument).message());
        }
    });
}

}  // namespace
}  // namespace p2p::test
