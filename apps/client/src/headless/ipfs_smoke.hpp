#pragma once
// The IPFS smoke test: starts the embedded node, prints its peer id, then dials, adds, fetches and
// holds as TEVRA_KUBO_ADDR, TEVRA_ADD_FILE, TEVRA_FETCH_CID and TEVRA_HOLD_SECS ask, one compact
// JSON line per completed step on standard output.

#include <client_core/content/service.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace headless {

// Runs the smoke test on a two-worker runtime built here, blocking the calling thread, and returns
// the process's exit status: 0, or 1 after a failed step has written its one line to standard error.
int ipfs_smoke();

// The steps themselves; the error is the whole standard-error line without its line feed.
boost::asio::awaitable<std::expected<void, std::string>> ipfs_smoke_inner();

// The node's repository: the cache directory's "ipfs", or "./.tevra-client-ipfs" without one.
std::filesystem::path smoke_repo_dir(const std::optional<std::filesystem::path>& cache_dir);

// Reads an add's events until the operation has dropped its sender, printing one "added" line
// per `Added`; the error when none came.
boost::asio::awaitable<std::expected<void, std::string>> print_added(client_core::content::EventReceiver events);

}  // namespace headless
