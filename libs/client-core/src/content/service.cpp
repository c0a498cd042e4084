/*
 * Turns calls on the content service into commands for the actor that spawn starts, and hands back
 * the events through poll. Commands go one way and events the other, so the calls themselves
 * return no result of the work they ask for.
 */
#include "client_core/content/service.hpp"

#include "client_core/content/actor.hpp"

namespace client_core::content {

namespace asio = boost::asio;

namespace {

constexpr async::ServiceTexts service_texts{
    .thread_name = "tevra-client-content",
    .spawn_failed = "spawn content thread",
    .runtime_failed = "content runtime",
    .lock_broken = "content events lock",
};

}  // namespace

ContentService ContentService::spawn(std::string http_base) {
    return ContentService(Service::spawn(service_texts, [http_base = std::move(http_base)](
                                                            Service::Ends ends, asio::any_io_executor runtime) {
        // The ends are moved because the actor takes over its side of the channels. The node
        // starter gets the same executor as the actor.
        return run_actor(http_base, std::move(ends.commands), std::move(ends.events), std::move(ends.shutdown),
                         runtime, ipfs_node_starter(runtime));
    }));
}

std::vector<ContentEvent> ContentService::poll() const { return service_.poll(); }

void ContentService::start_ipfs(std::filesystem::path path) { service_.send({ContentCommand::StartIpfs{std::move(path)}}); }

void ContentService::connect(std::vector<std::string> addrs) { service_.send({ContentCommand::Connect{std::move(addrs)}}); }

void ContentService::add_file(std::filesystem::path path) { service_.send({ContentCommand::AddFile{std::move(path)}}); }

void ContentService::fetch_to(std::string key, std::filesystem::path dest) {
    service_.send({ContentCommand::Fetch{std::move(key), std::move(dest)}});
}

// The same command as fetch_to sends, with an empty destination; only that optional tells the two
// apart.
void ContentService::fetch(std::string key) { service_.send({ContentCommand::Fetch{std::move(key), std::nullopt}}); }

void ContentService::set_http_base(std::string base) { service_.send({ContentCommand::SetHttpBase{std::move(base)}}); }

}  // namespace client_core::content
