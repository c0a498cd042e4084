// The content service against an independent IPFS peer (Helia over js-libp2p, tests/interop).
#include "client_core/content/service.hpp"
#include "content_fixture.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

using namespace content_test;
using namespace std::chrono_literals;
using client_core::content::ContentService;

namespace {

fs::path source_dir() {
    const char* dir = std::getenv("TEVRA_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::path(__FILE__).parent_path() / "../../..";
}

// `node tests/interop/peer.mjs`: one JSON line at start, then one answer line per command line.
class HeliaPeer {
public:
    HeliaPeer() {
        const std::string script = (source_dir() / "tests/interop/peer.mjs").string();
        if (!fs::exists(source_dir() / "tests/interop/node_modules")) return;
        int to[2], from[2];
        if (::pipe(to) || ::pipe(from)) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        posix_spawn_file_actions_addclose(&actions, to[1]);
        posix_spawn_file_actions_addclose(&actions, from[0]);
        char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
        if (posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(to[0]);
        ::close(from[1]);
        input_ = to[1];
        output_ = ::fdopen(from[0], "r");
        if (pid_ > 0) hello_ = answer();
    }
    ~HeliaPeer() {
        if (input_ >= 0) ::close(input_);  // the peer stops when its input ends
        if (output_) std::fclose(output_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool ok() const { return hello_.contains("peerId"); }
    std::string tcp_address() const {
        for (const auto& a : hello_["addrs"]) {
            const std::string text = a.get<std::string>();
            if (text.find("/ws") == std::string::npos) return text;
        }
        return "";
    }
    nlohmann::json command(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
        return answer();
    }

private:
    nlohmann::json answer() {
        char* line = nullptr;
        std::size_t size = 0;
        nlohmann::json parsed;
        if (output_ && ::getline(&line, &size, output_) > 0) parsed = nlohmann::json::parse(line, nullptr, false);
        std::free(line);
        return parsed;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    std::FILE* output_ = nullptr;
    nlohmann::json hello_;
};

std::vector<ContentEvent> results(ContentService& service, std::size_t count) {
    std::vector<ContentEvent> kept;  // progress left out
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (kept.size() < count && std::chrono::steady_clock::now() < deadline) {
        auto batch = service.poll();
        for (auto& event : batch)
            if (!std::holds_alternative<ContentEvent::Progress>(event.value)) kept.push_back(std::move(event));
        if (batch.empty()) std::this_thread::sleep_for(5ms);
    }
    return kept;
}

}  // namespace

TEST(ContentInterop, DialsAndFetchesFromAHeliaPeer) {
    HeliaPeer peer;
    if (!peer.ok()) GTEST_SKIP() << "the interop peers are not installed (node, tests/interop/node_modules)";
    TempDir dir;
    const std::string body = std::string(700 * 1024, 'h') + "tail";
    write_file(dir / "shared.bin", body);
    const auto added = peer.command("add " + (dir / "shared.bin").string());
    ASSERT_TRUE(added.contains("cid")) << added.dump();
    const std::string cid = added["cid"];

    auto service = ContentService::spawn("http://127.0.0.1:1");
    service.start_ipfs(dir / "cache" / "ipfs");
    auto started = results(service, 1);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ContentEvent::IpfsStarted>(started[0].value));

    // The first address is refused by the parser; the second answers in the first attempt.
    service.connect({"not-a-multiaddr", peer.tcp_address()});
    EXPECT_EQ(results(service, 1), std::vector<ContentEvent>{{ContentEvent::KuboConnected{}}});

    service.fetch_to(cid, dir / "out" / "copy.bin");
    EXPECT_EQ(results(service, 1), (std::vector<ContentEvent>{{ContentEvent::Saved{cid, dir / "out" / "copy.bin"}}}));
    EXPECT_EQ(read_file(dir / "out" / "copy.bin"), body);
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"copy.bin"});
}
