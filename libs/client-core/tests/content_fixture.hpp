#pragma once
// Shared by the content tests: the test space server as a real process, a private temporary
// directory, and running one coroutine to its end on a two-worker runtime.

#include "client_core/content/service.hpp"

#include <test_support/process.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace content_test {

namespace fs = std::filesystem;
using client_core::content::ContentEvent;

// Keys that parse as CIDs (v0 and v1).
inline const std::string key_a = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";
inline const std::string key_b = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
inline const std::string key_c = "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";

using test_support::TempDir;

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every file under `dir`, relative, sorted.
inline std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    // Lexically: the content thread may delete a file between the listing and a look at the disk.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.push_back(entry.path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// The test space server's command-line front, serving "/media/<key>" from `media_dir`.
class MediaServer {
public:
    MediaServer(const fs::path& media_dir, const std::string& mode) {
        // CTest names the build tree; run by hand, the test sits in <build>/libs/client-core.
        const char* binary_dir = std::getenv("TEVRA_BINARY_DIR");
        const fs::path build = binary_dir ? fs::path(binary_dir) : fs::read_symlink("/proc/self/exe").parent_path() / "../..";
        const std::string program = (build / "tests/support/test-space-server").string();
        server_ = std::make_unique<test_support::PipedChild>(
            std::vector<std::string>{program, "--media", media_dir.string(), "--media-mode", mode}, std::nullopt,
            fs::path(), test_support::PipedChild::Errors::shown);
        // Its first line is the port it listens on.
        if (auto line = server_->read_line(); line && !line->empty()) port_ = std::stoi(*line);
    }
    bool ok() const { return port_ > 0; }
    std::string http_base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::unique_ptr<test_support::PipedChild> server_;
    int port_ = 0;
};

// Runs `task` on a fresh two-worker runtime (on a strand) and waits for it.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context runtime(2);
    std::promise<T> result;
    auto future = result.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(runtime), std::move(task),
                          [&result](std::exception_ptr error, auto... value) {
                              if (error) result.set_exception(error);
                              else result.set_value(std::move(value)...);
                          });
    std::thread worker([&runtime] { runtime.run(); });
    runtime.run();
    worker.join();
    return future.get();
}

inline void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context runtime(2);
    std::exception_ptr failure;
    boost::asio::co_spawn(boost::asio::make_strand(runtime), std::move(task),
                          [&failure](std::exception_ptr error) { failure = error; });
    std::thread worker([&runtime] { runtime.run(); });
    runtime.run();
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

// Polls `condition` every 2 ms for up to 5 s.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::vector<ContentEvent> drain(client_core::content::EventReceiver& events) {
    std::vector<ContentEvent> all;
    while (auto event = events.try_receive()) all.push_back(std::move(*event));
    return all;
}

namespace asio = boost::asio;

// Answers each HTTP request with a declared body of 1,000,000 bytes. Stalling: sends 100 bytes
// and then holds. Trickling: sends it all in 50 pieces, one every 20 ms.
class StallServer {
public:
    enum class Mode { stall, trickle };
    explicit StallServer(Mode mode = Mode::stall) : mode_(mode), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~StallServer() {
        io_.stop();
        thread_.join();
    }
    std::string http_base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, hold(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> hold(asio::ip::tcp::socket socket) {
        asio::streambuf request;
        co_await asio::async_read_until(socket, request, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        asio::steady_timer timer(socket.get_executor());
        if (mode_ == Mode::stall) {
            co_await asio::async_write(socket, asio::buffer(std::string(100, 'x')), asio::as_tuple(asio::use_awaitable));
            timer.expires_after(std::chrono::hours(1));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        const std::string piece(20000, 't');
        for (int i = 0; i < 50; ++i) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        }
    }

    Mode mode_;

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace content_test
