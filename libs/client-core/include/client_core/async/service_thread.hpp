#pragma once
// A service thread: one named OS thread that runs one task on a two-worker Asio runtime, and the
// handle that is the engine side's only door to it.
//
//   using Service = client_core::async::ServiceThread<Command, Event>;
//   Service service = Service::spawn(texts, [](Service::Ends ends, boost::asio::any_io_executor runtime) {
//       return run_actor(std::move(ends.commands), std::move(ends.events), std::move(ends.shutdown));
//   });
//   service.send(command);                       // any thread; never blocks
//   for (Event& event : service.poll()) ...      // once per frame, at most 256 events
//
// The handle owns the sending end of the command queue, the receiving end of the event queue
// (behind a mutex, the only lock) and the sending end of the shutdown watch; the task owns the
// other ends. Destroying the handle (or moving another into it) sets the shutdown flag when the
// task still watches it, closes the command queue, drops the event queue and detaches the thread
// without waiting for it. Move-only; `send` and `poll` may be called from several threads at once.
//
// `run_two_workers` is the runtime alone, for a thread that blocks on its own task.

#include "client_core/async/queue.hpp"
#include "client_core/async/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace client_core::async {

// Runs the task made by `make_task` on a strand of a fresh two-worker runtime, blocking the calling
// thread until the task ends; the runtime is then stopped, whatever work the task left behind. The
// task is given the runtime's own executor, for work it spawns beside itself. An exception that
// escapes the task is dropped (a task that cares catches its own). The error is the text of a
// runtime or worker that could not be built; the task has then not run to its end.
std::expected<void, std::string> run_two_workers(
    const std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)>& make_task);

// Linux keeps 15 bytes of a thread name and refuses a longer one: the calling thread gets the cut name.
void name_this_thread(std::string_view name);

// Prints the line on standard error and aborts the process.
[[noreturn]] void fatal(const std::string& line);

// What the service thread and its handle print when they fail.
struct ServiceTexts {
    const char* thread_name;
    const char* spawn_failed;    // fatal: the thread cannot be started
    const char* runtime_failed;  // the thread's runtime cannot be built; the thread ends
    const char* lock_broken;     // fatal: `poll` finds the event lock broken
    bool with_cause = false;     // each text is followed by ": " and the system's description
};

template <class Command, class Event>
class ServiceThread {
public:
    static constexpr std::size_t poll_limit = 256;

    // The task's ends of the queues and of the watch.
    struct Ends {
        Receiver<Command> commands;
        Sender<Event> events;
        WatchReceiver<bool> shutdown;
    };
    using Body = std::function<boost::asio::awaitable<void>(Ends, boost::asio::any_io_executor)>;

    // Starts the thread, which runs `body` on its runtime until the task ends. The event queue
    // counts as full past `event_bound` (unbounded by default), for a task that holds back.
    static ServiceThread spawn(const ServiceTexts& texts, Body body, Bound event_bound = {}) {
        auto [command_tx, command_rx] = make_queue<Command>();
        auto [event_tx, event_rx] = make_queue<Event>(event_bound);
        auto [shutdown_tx, shutdown_rx] = make_watch(false);
        ServiceThread service(texts, std::move(command_tx), std::move(event_rx), std::move(shutdown_tx));
        try {
            service.thread_ = std::thread(thread_main, texts, std::move(body),
                                          Ends{std::move(command_rx), std::move(event_tx), std::move(shutdown_rx)});
        } catch (const std::system_error& error) {
            fatal(describe(texts, texts.spawn_failed, error.what()));
        }
        return service;
    }

    ServiceThread(ServiceThread&& other) noexcept = default;
    ServiceThread& operator=(ServiceThread&& other) noexcept {
        if (this != &other) {
            release();
            texts_ = other.texts_;
            commands_ = std::move(other.commands_);
            events_ = std::move(other.events_);
            shutdown_ = std::move(other.shutdown_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;
    ~ServiceThread() { release(); }

    // Queues the command; false (and the command dropped) once the task has ended.
    bool send(Command command) const { return commands_ && commands_->send(std::move(command)); }

    // Takes up to `poll_limit` waiting events, oldest first, and shows each to `seen` under the
    // lock, in order; never waits for new ones.
    template <class Seen>
    std::vector<Event> poll(Seen&& seen) const {
        std::vector<Event> taken;
        if (!events_) return taken;
        std::unique_lock lock(events_->lock, std::defer_lock);
        try {
            lock.lock();
        } catch (const std::system_error& error) {
            fatal(describe(texts_, texts_.lock_broken, error.what()));
        }
        while (taken.size() < poll_limit) {
            auto next = events_->receiver.try_receive();
            if (!next) break;
            seen(*next);
            taken.push_back(std::move(*next));
        }
        return taken;
    }
    std::vector<Event> poll() const {
        return poll([](const Event&) {});
    }

private:
    struct Events {
        std::mutex lock;
        Receiver<Event> receiver;
    };

    ServiceThread(const ServiceTexts& texts, Sender<Command> commands, Receiver<Event> events,
                  WatchSender<bool> shutdown)
        : texts_(texts),
          commands_(std::move(commands)),
          events_(new Events{{}, std::move(events)}),
          shutdown_(std::move(shutdown)) {}

    static std::string describe(const ServiceTexts& texts, const char* text, const char* cause) {
        return texts.with_cause ? std::string(text) + ": " + cause : std::string(text);
    }

    static void thread_main(ServiceTexts texts, Body body, Ends ends) {
        name_this_thread(texts.thread_name);
        auto ran = run_two_workers([&](boost::asio::any_io_executor runtime) { return body(std::move(ends), runtime); });
        if (!ran) {
            const std::string line = describe(texts, texts.runtime_failed, ran.error().c_str()) + "\n";
            std::fputs(line.c_str(), stderr);
        }
    }

    void release() {
        if (shutdown_ && shutdown_->has_receivers()) shutdown_->send(true);
        commands_.reset();
        events_.reset();
        shutdown_.reset();
        if (thread_.joinable()) thread_.detach();
    }

    ServiceTexts texts_;
    std::optional<Sender<Command>> commands_;
    std::unique_ptr<Events> events_;
    std::optional<WatchSender<bool>> shutdown_;
    std::thread thread_;
};

}  // namespace client_core::async
