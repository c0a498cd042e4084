#include "client_core/content/service.hpp"

#include "client_core/content/actor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <pthread.h>

namespace client_core::content {

namespace asio = boost::asio;

namespace {

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

// Linux allows 15 bytes of thread name; a longer name is cut, never refused.
void name_this_thread(std::string_view name) {
    const std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

void content_thread_main(std::string http_base, CommandReceiver commands, EventSender events,
                         async::WatchReceiver<bool> shutdown) {
    name_this_thread("tevra-client-content");
    std::optional<asio::io_context> runtime;
    std::vector<std::thread> workers;
    try {
        runtime.emplace(2);
    } catch (...) {
        std::fprintf(stderr, "content runtime\n");
        return;
    }
    auto work = asio::make_work_guard(*runtime);
    try {
        for (int i = 0; i < 2; ++i) workers.emplace_back([&runtime] { runtime->run(); });
    } catch (...) {
        std::fprintf(stderr, "content runtime\n");
        work.reset();
        runtime->stop();
        for (auto& worker : workers) worker.join();
        return;
    }

    std::promise<void> done;
    auto ended = done.get_future();
    auto executor = runtime->get_executor();
    asio::co_spawn(asio::make_strand(executor),
                   run_actor(std::move(http_base), std::move(commands), std::move(events), std::move(shutdown),
                             executor, ipfs_node_starter(executor)),
                   [&done](std::exception_ptr) { done.set_value(); });
    ended.wait();

    work.reset();
    runtime->stop();
    for (auto& worker : workers) worker.join();
}

}  // namespace

ContentService ContentService::spawn(std::string http_base) {
    auto [command_tx, command_rx] = async::make_queue<ContentCommand>();
    auto [event_tx, event_rx] = async::make_queue<ContentEvent>();
    auto [shutdown_tx, shutdown_rx] = async::make_watch(false);
    std::thread thread;
    try {
        thread = std::thread(content_thread_main, std::move(http_base), std::move(command_rx), std::move(event_tx),
                             std::move(shutdown_rx));
    } catch (...) {
        fatal("spawn content thread");
    }
    return ContentService(std::move(command_tx), std::move(event_rx), std::move(shutdown_tx), std::move(thread));
}

ContentService::ContentService(CommandSender commands, EventReceiver events, async::WatchSender<bool> shutdown,
                               std::thread thread)
    : commands(std::move(commands)), events(std::move(events)), shutdown(std::move(shutdown)), thread(std::move(thread)) {}

ContentService::ContentService(ContentService&& other) noexcept
    : commands(std::move(other.commands)),
      events(std::move(other.events)),
      shutdown(std::move(other.shutdown)),
      thread(std::move(other.thread)) {
    other.events.reset();
    other.shutdown.reset();
}

ContentService::~ContentService() {
    if (shutdown && shutdown->has_receivers()) shutdown->send(true);
    commands.reset();
    {
        std::lock_guard lock(events_lock);
        events.reset();
    }
    shutdown.reset();
    if (thread.joinable()) thread.detach();
}

std::vector<ContentEvent> ContentService::poll() {
    std::vector<ContentEvent> taken;
    std::unique_lock lock(events_lock, std::defer_lock);
    try {
        lock.lock();
    } catch (...) {
        fatal("content events lock");
    }
    if (!events) return taken;
    while (taken.size() < poll_limit) {
        auto event = events->try_receive();
        if (!event) break;
        taken.push_back(std::move(*event));
    }
    return taken;
}

void ContentService::start_ipfs(std::filesystem::path path) { commands.send({ContentCommand::StartIpfs{std::move(path)}}); }

void ContentService::connect(std::vector<std::string> addrs) { commands.send({ContentCommand::Connect{std::move(addrs)}}); }

void ContentService::add_file(std::filesystem::path path) { commands.send({ContentCommand::AddFile{std::move(path)}}); }

void ContentService::fetch_to(std::string key, std::filesystem::path dest) {
    commands.send({ContentCommand::Fetch{std::move(key), std::move(dest)}});
}

void ContentService::fetch(std::string key) { commands.send({ContentCommand::Fetch{std::move(key), std::nullopt}}); }

void ContentService::set_http_base(std::string base) { commands.send({ContentCommand::SetHttpBase{std::move(base)}}); }

}  // namespace client_core::content
