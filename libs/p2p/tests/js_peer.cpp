/*
 * Runs a Node.js script as a child process and talks to it over two pipes, one to its stdin and
 * one from its stdout. The constructor blocks until the first output line, which gives the peer id
 * and addresses; after that each command writes one line and blocks for one line back. The
 * destructor asks the child to quit and reaps it. Temporary directories for the tests are made and
 * removed here too.
 */
#include "js_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace p2p::test {

std::filesystem::path source_dir() {
    const char* dir = std::getenv("TEVRA_SOURCE_DIR");
    // libs/p2p/tests/js_peer.cpp lies three levels below the root.
    return dir ? std::filesystem::path(dir) : std::filesystem::path(__FILE__).parent_path() / "../../..";
}

JsPeer::JsPeer(Security security)
    : JsPeer(security == Security::tls_only ? std::vector<std::string>{"--tls-only"} : std::vector<std::string>{}) {}

JsPeer::JsPeer(const std::vector<std::string>& flags, const std::string& script_name) {
    int to_child[2], from_child[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 on 0
    // and 1 lack the flag and survive. Otherwise the child would hold a write end of its own stdin
    // and never see it close.
    if (pipe2(to_child, O_CLOEXEC) || pipe2(from_child, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    const auto script = (source_dir() / "tests/interop" / script_name).string();
    // The array points into script and flags, which must outlive the spawn call, and it has to end
    // in a null pointer.
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str())};
    for (const auto& f : flags) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn node");
    // The parent drops the child's pipe ends, so getline reports the end of output once the child
    // exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_fd_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
    char* line = nullptr;
    std::size_t cap = 0;
    if (getline(&line, &cap, out_) <= 0) {
        std::free(line);
        throw std::runtime_error("the JS peer printed nothing");
    }
    auto j = nlohmann::json::parse(line);
    std::free(line);
    peer_id_ = j.at("peerId").get<std::string>();
    addrs_ = j.at("addrs").get<std::vector<std::string>>();
}

JsPeer::~JsPeer() {
    if (in_fd_ >= 0) {
        const std::string quit = "quit\n";
        (void)!::write(in_fd_, quit.data(), quit.size());
        ::close(in_fd_);
    }
    if (out_) fclose(out_);
    if (pid_ > 0) {
        // Give it a moment to stop by itself, then make sure.
        for (int i = 0; i < 50; ++i) {
            // The child has up to 50 waits of 20 ms, about one second, before it is killed; the
            // last waitpid then reaps it.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            usleep(20000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string JsPeer::address(bool websocket) const {
    // UDP addresses are skipped for either value, so a QUIC address is not returned as the plain
    // TCP one.
    for (const auto& a : addrs_)
        if ((a.find("/ws/") != std::string::npos) == websocket && a.find("/udp/") == std::string::npos) return a;
    throw std::runtime_error("the JS peer has no such address");
}

std::string JsPeer::address_with(const std::string& marker) const {
    for (const auto& a : addrs_)
        if (a.find(marker) != std::string::npos) return a;
    throw std::runtime_error("the JS peer has no such address");
}

// Answers carry no tag and are matched by order alone, so calls must not overlap.
nlohmann::json JsPeer::command(const std::string& line) {
    const std::string l = line + "\n";
    if (::write(in_fd_, l.data(), l.size()) != ssize_t(l.size())) throw std::runtime_error("write to the JS peer");
    char* out = nullptr;
    std::size_t cap = 0;
    if (getline(&out, &cap, out_) <= 0) {
        std::free(out);
        throw std::runtime_error("the JS peer ended");
    }
    auto j = nlohmann::json::parse(out);
    std::free(out);
    return j;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so the path is stored only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "p2p-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code, a failed removal is not thrown out of the destructor, which would end
    // the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace p2p::test
