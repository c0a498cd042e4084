#pragma once
// Real processes for the windowed tests: an Xvfb server on a display number it picks itself, and
// the client started with its own environment, output captured into files, always reaped.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace windowed_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Child {
public:
    // `fd3`: a file that the child's descriptor 3 writes to.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& dir,
          const fs::path& fd3 = {}) {
        err_ = dir / (fs::path(argv[0]).filename().string() + ".err");
        const fs::path out = dir / (fs::path(argv[0]).filename().string() + ".out");
        std::vector<std::string> envs;
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        pid_ = ::fork();
        if (pid_ == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            if (!fd3.empty()) {
                int t = ::open(fd3.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(t, 3);
            }
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            std::vector<char*> args, envp;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            for (auto& s : envs) envp.push_back(s.data());
            envp.push_back(nullptr);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait_for(5s);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0 || status_) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return !status_;
    }
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; running() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        return status_;
    }
    std::string stderr_text() const {
        std::ifstream in(err_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    fs::path err_;
};

// Output of a short command, or nothing when it failed.
inline std::optional<std::string> run_text(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
    if (::pclose(pipe.release()) != 0) return std::nullopt;
    return out;
}

class Xvfb {
public:
    explicit Xvfb(const fs::path& dir) {
        const fs::path number = dir / "xvfb.display";
        server_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                                                                   "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                                          std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir, number);
        for (auto end = std::chrono::steady_clock::now() + 15s; server_->running() && std::chrono::steady_clock::now() < end;) {
            std::ifstream in(number);
            std::string n;
            if (std::getline(in, n) && !n.empty() && in.good() && run_text("xwininfo -root -display :" + n + " 2>/dev/null")) {
                display_ = ":" + n;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    ~Xvfb() {
        if (server_ && server_->running()) {
            ::kill(server_->pid(), SIGTERM);
            server_->wait_for(5s);
        }
    }
    static bool installed() { return fs::exists("/usr/bin/Xvfb") && fs::exists("/usr/bin/xwininfo"); }
    bool ready() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

// The environment of a client: its own home and XDG directories under `root`, software OpenGL.
inline std::map<std::string, std::string> client_env(const fs::path& root, const std::string& display) {
    return {{"HOME", (root / "home").string()},         {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()}, {"XDG_RUNTIME_DIR", root.string()},
            {"PATH", "/usr/bin:/bin"},                     {"LIBGL_ALWAYS_SOFTWARE", "1"},
            {"DISPLAY", display}};
}

// The line of `xwininfo -root -tree` naming a window with this title, once one appears.
inline std::optional<std::string> wait_window(const std::string& display, const std::string& title,
                                              std::chrono::milliseconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (auto tree = run_text("xwininfo -root -tree -display " + display + " 2>/dev/null")) {
            std::istringstream lines(*tree);
            for (std::string line; std::getline(lines, line);)
                if (line.find("\"" + title + "\"") != std::string::npos) return line;
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

}  // namespace windowed_test
