/*
 * Starts real programs with posix_spawn, polls them with waitpid, and sends their output to files
 * that can be read back later. A Child holds a pid and, once the process has been reaped, its exit
 * status; that stored status keeps later calls from waiting on or signalling a pid that is gone.
 * The Xvfb wrapper runs its server as such a Child and tries to connect until the display answers.
 * A TempDir has to outlive the objects that write into it.
 */
#include "child_process.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

namespace engine_test {

namespace fs = std::filesystem;

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& dir,
             const fs::path& fd3) {
    static int counter = 0;
    // The number gives each Child in this process its own output files, so several can share one
    // dir: the second writes child2.err and child2.out.
    ++counter;
    err_ = dir / ("child" + std::to_string(counter) + ".err");
    out_ = dir / ("child" + std::to_string(counter) + ".out");
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Pointers are taken only after env_text is complete, because a later push_back could move the
    // strings and leave envp dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd3.empty()) posix_spawn_file_actions_addopen(&actions, 3, fd3.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // If the spawn fails, pid_ stays -1: started() and running() report false and the destructor
    // has nothing to kill.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

bool Child::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // An exit with code 3 gives 3; a death by SIGKILL, signal 9, gives 128 + 9 = 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // running() comes first, so even a zero timeout polls once and can store the status returned
    // below.
    while (running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return status_;
}

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

std::string Child::stderr_text() const { return read_all(err_); }
std::string Child::stdout_text() const { return read_all(out_); }

bool Xvfb::installed() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

Xvfb::Xvfb(const fs::path& dir) {
    // Xvfb chooses a free display itself and writes its number to descriptor 3 once it listens,
    // so parallel tests never race for a number; -noreset keeps it from resetting (and refusing
    // connections for a moment) whenever its last client leaves.
    fs::path number_file = dir / "xvfb.display";
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir, number_file);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (server_->running() && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(number_file);
        std::string number;
        // A line without its newline sets eofbit and good() turns false, so a half-written number
        // is not used.
        if (std::getline(in, number) && !number.empty() && in.good()) {
            display_ = ":" + number;
            if (Display* d = XOpenDisplay(display_.c_str())) {
                XCloseDisplay(d);
                ready_ = true;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Xvfb::~Xvfb() {
    if (server_ && server_->running()) {
        ::kill(server_->pid(), SIGTERM);
        // If the server outlasts these five seconds, destroying server_ kills it with SIGKILL.
        server_->wait_for(std::chrono::seconds(5));
    }
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "engine_test_XXXXXX").string();
    // mkdtemp replaces the X's in place; on failure path stays empty and the destructor removes
    // nothing.
    if (::mkdtemp(pattern.data())) path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
}

}  // namespace engine_test
