#include "smoke/smoke_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

SmokeProcess::SmokeProcess(const TempHome& home, const std::vector<std::string>& extra) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env = {"HOME=" + (home.root / "home").string(),
                                    "XDG_CONFIG_HOME=" + (home.root / "config").string(),
                                    "XDG_CACHE_HOME=" + (home.root / "cache").string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string bin = client_binary().string();
    char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("--ipfs-smoke"), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, home.root.c_str());
    const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn tevra-client");
    out_ = fdopen(out[0], "r");
    err_fd_ = err[0];
}

SmokeProcess::~SmokeProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

std::optional<std::string> SmokeProcess::next_line() {
    char* line = nullptr;
    std::size_t cap = 0;
    const ssize_t n = getline(&line, &cap, out_);
    std::optional<std::string> got;
    if (n > 0) got = std::string(line, static_cast<std::size_t>(n));
    std::free(line);
    if (!got) return std::nullopt;
    seen_ += *got;
    if (got->ends_with('\n')) got->pop_back();
    return got;
}

ProcessResult SmokeProcess::finish(std::chrono::seconds limit) {
    // A watchdog ends a process that outlives the limit, which closes its pipes.
    const int pid = pid_;
    std::atomic<bool> done = false;
    std::thread watchdog([pid, limit, &done] {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!done) kill(pid, SIGKILL);
    });
    ProcessResult r;
    while (next_line()) {
    }
    r.out = seen_;
    char buf[4096];
    for (ssize_t n; (n = ::read(err_fd_, buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    done = true;
    watchdog.join();
    r.elapsed = std::chrono::steady_clock::now() - start_;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

ProcessResult run_smoke(const TempHome& home, const std::vector<std::string>& env) {
    return SmokeProcess(home, env).finish();
}
