#pragma once
// The content thread and its handle.
//
//   auto content = client_core::content::ContentService::spawn(config.http_base());
//   content.fetch_to(key, cache_dir / (key + ".vrm"));
//   for (auto& event : content.poll()) ...   // once per frame, at most 256 events
//
// The handle is an async::ServiceThread: it owns the command queue into the thread, the receiving
// end of the event queue (behind a mutex) and the shutdown watch, and is move-only. Dropping it sets
// the shutdown flag, closes the command queue and detaches the thread without joining it. Every queueing operation returns at
// once and drops its command silently once the thread has ended. All operations may be called from
// several threads at once.

#include "client_core/async/queue.hpp"
#include "client_core/async/service_thread.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace client_core::content {

struct ContentCommand {
    struct Shutdown {
        bool operator==(const Shutdown&) const = default;
    };
    struct StartIpfs {
        std::filesystem::path path;
        bool operator==(const StartIpfs&) const = default;
    };
    struct Connect {
        std::vector<std::string> addrs;
        bool operator==(const Connect&) const = default;
    };
    struct AddFile {
        std::filesystem::path path;
        bool operator==(const AddFile&) const = default;
    };
    struct Fetch {
        std::string key;
        std::optional<std::filesystem::path> dest;
        bool operator==(const Fetch&) const = default;
    };
    // Where the HTTP downloads started from now on go; those under way keep theirs.
    struct SetHttpBase {
        std::string base;
        bool operator==(const SetHttpBase&) const = default;
    };

    std::variant<Shutdown, StartIpfs, Connect, AddFile, Fetch, SetHttpBase> value;
    bool operator==(const ContentCommand&) const = default;
};

struct ContentEvent {
    struct IpfsStarted {
        std::string peer_id;
        bool operator==(const IpfsStarted&) const = default;
    };
    struct KuboConnected {
        bool operator==(const KuboConnected&) const = default;
    };
    struct Added {
        std::string cid;
        std::string name;
        std::filesystem::path path;
        std::uint64_t size = 0;
        bool operator==(const Added&) const = default;
    };
    struct Progress {
        std::optional<std::string> key;
        std::uint64_t received = 0;
        std::optional<std::uint64_t> total;
        bool operator==(const Progress&) const = default;
    };
    struct Data {
        std::string key;
        std::vector<std::uint8_t> bytes;
        bool operator==(const Data&) const = default;
    };
    struct Saved {
        std::string key;
        std::filesystem::path path;
        bool operator==(const Saved&) const = default;
    };
    struct Failed {
        std::optional<std::string> key;
        std::string error;
        bool operator==(const Failed&) const = default;
    };
    struct AddFailed {
        std::filesystem::path path;
        std::string error;
        bool operator==(const AddFailed&) const = default;
    };

    std::variant<IpfsStarted, KuboConnected, Added, Progress, Data, Saved, Failed, AddFailed> value;
    bool operator==(const ContentEvent&) const = default;
};

using CommandSender = async::Sender<ContentCommand>;
using CommandReceiver = async::Receiver<ContentCommand>;
using EventSender = async::Sender<ContentEvent>;
using EventReceiver = async::Receiver<ContentEvent>;

class ContentService {
public:
    // The most events one `poll` returns.
    static constexpr std::size_t poll_limit = async::ServiceThread<ContentCommand, ContentEvent>::poll_limit;

    // Starts the thread "tevra-client-content" with its two-worker runtime and the content actor,
    // which uses `http_base` for HTTP downloads until `set_http_base` names another.
    static ContentService spawn(std::string http_base);

    ContentService(ContentService&&) noexcept = default;
    ContentService& operator=(ContentService&&) noexcept = default;

    // The waiting events, oldest first, at most `poll_limit`; never waits for new ones.
    std::vector<ContentEvent> poll() const;

    void start_ipfs(std::filesystem::path path);
    void connect(std::vector<std::string> addrs);
    void add_file(std::filesystem::path path);
    void fetch_to(std::string key, std::filesystem::path dest);
    void fetch(std::string key);
    // The client connected to another server: later downloads fall back to its HTTP base.
    void set_http_base(std::string base);

private:
    using Service = async::ServiceThread<ContentCommand, ContentEvent>;

    explicit ContentService(Service service) : service_(std::move(service)) {}

    Service service_;
};

}  // namespace client_core::content
