/*
 * Runs programs for tests and collects what they print, next to helpers for scratch directories
 * and reduced privileges. One kind of child writes its output straight into files, so its owner
 * only polls for the exit status and reads the files. The other kind talks through pipes: pump
 * moves bytes from the pipes into strings, and read_line and finish are built on it. Both record
 * the process id, and both destructors kill and reap a program that is still there, so no test
 * leaves a process behind.
 */
#include "test_support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment variable wins; otherwise the path is three levels above this file's directory,
// so /r/tests/support/src gives /r/.
fs::path source_dir() {
    const char* dir = std::getenv("TEVRA_SOURCE_DIR");
    // Run by hand without CTest: this file lies in tests/support/src.
    return dir ? fs::path(dir) : (fs::path(__FILE__).parent_path() / "../../..").lexically_normal();
}

// mkdtemp fills in the six X in place. On failure path_ stays empty, which the destructor takes as
// nothing to remove.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tevra-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // A test may leave a directory it made read-only; its entries must still go.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The iterator enters a directory only on the next increment, so the permissions added here
    // come in time. Symlinks are passed over, as changing one would change its target outside the
    // tree.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& dir,
             const fs::path& fd3) {
    // Shared by the whole process, so children of the same program in one directory get their own
    // files: the first run of /bin/cat writes cat-1.out and cat-1.err.
    static std::atomic<int> counter = 0;
    const std::string stem = fs::path(argv.at(0)).filename().string() + "-" + std::to_string(++counter);
    out_ = dir / (stem + ".out");
    err_ = dir / (stem + ".err");
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // These arrays point into argv and env_text, which must not change from here on. They are
    // built before the fork because the child of a threaded process must not allocate memory.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        const auto to = [](const fs::path& file, int fd, int flags) {
            const int opened = ::open(file.c_str(), flags, 0644);
            if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(126);
            // open may return the wanted descriptor itself if it was free; closing it then would
            // undo the redirection.
            if (opened != fd) ::close(opened);
        };
        to("/dev/null", 0, O_RDONLY);
        to(out_, 1, O_WRONLY | O_CREAT | O_TRUNC);
        to(err_, 2, O_WRONLY | O_CREAT | O_TRUNC);
        if (!fd3.empty()) to(fd3, 3, O_WRONLY | O_CREAT | O_TRUNC);
        // Comes after the redirections, so a relative dir still resolves from the parent's
        // directory there. Exit status 126 tells a failed setup from 127, a failed exec.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

Child::~Child() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

// Also reaps the child and keeps its status, after which waitpid is not called again for that id.
// Death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
bool Child::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return !status_;
}

// Checks at least once, even with a zero limit. An empty result means the child is still running;
// it is not killed here.
std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; running() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    return status_;
}

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

std::string Child::stdout_text() const { return read_all(out_); }
std::string Child::stderr_text() const { return read_all(err_); }

// Without env the child inherits this process's environment, while an empty map gives it an empty
// one. A failed pipe returns before anything is started.
PipedChild::PipedChild(const std::vector<std::string>& argv, const std::optional<std::map<std::string, std::string>>& env,
                       const fs::path& dir, Errors errors) {
    int in[2], out[2], err[2] = {-1, -1};
    // Close-on-exec keeps the child to the ends duplicated below. If it also held the write end of
    // its own input, it would never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    if (errors == Errors::collected && ::pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return;
    }
    std::vector<std::string> env_text;
    if (env)
        for (const auto& [k, v] : *env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (err[1] >= 0) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    char** environment = env ? envp.data() : environ;
    pid_t pid = -1;
    // A name without a slash is looked up in PATH; anything else is taken as a path.
    const int rc = argv.at(0).find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment)
                       : ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    in_ = in[1], out_ = out[0], err_ = err[0];
    // After a failed spawn the pipes are kept, but with the child's ends closed the output reads
    // as ended at once.
    if (rc == 0) pid_ = pid;
}

PipedChild::~PipedChild() {
    close_input();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_})
        if (fd >= 0) ::close(fd);
}

// Does one poll and at most one read per stream. False means that both streams have ended, the
// time is up or poll failed; true only asks the caller to come again.
bool PipedChild::pump(std::chrono::steady_clock::time_point until) {
    // poll ignores negative descriptors, so a stream that has ended drops out by its -1.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    int timeout = -1;
    if (until != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // The cap keeps the value within int; callers loop, so a longer wait goes on in the next
        // round.
        timeout = int(std::min<std::int64_t>(left.count(), 60000));
    }
    if (::poll(fds, 2, timeout) < 0) return errno == EINTR;
    std::string* sinks[2] = {&out_text_, &err_text_};
    int* ends[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            sinks[i]->append(buf, std::size_t(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            *ends[i] = -1;
        }
    }
    return true;
}

// Waits without a time limit. Given "ab\ncd" and then the end, it returns "ab" and then nothing;
// "cd" still appears in the output of finish, because out_read_ moves and the text stays.
std::optional<std::string> PipedChild::read_line() {
    for (;;) {
        if (const auto end = out_text_.find('\n', out_read_); end != std::string::npos) {
            std::string line = out_text_.substr(out_read_, end - out_read_);
            out_read_ = end + 1;
            return line;
        }
        if (out_ < 0) return std::nullopt;
        pump(std::chrono::steady_clock::time_point::max());
    }
}

bool PipedChild::write_line(const std::string& line) {
    const std::string text = line + "\n";
    if (in_ < 0) return false;
    // A program that has ended must not end the test with SIGPIPE: it is blocked here and taken
    // back if the write raised it.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    // Written in a single call, so a partly accepted line counts as a failure.
    const bool written = ::write(in_, text.data(), text.size()) == ssize_t(text.size());
    timespec none{};
    while (::sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

void PipedChild::close_input() {
    if (in_ >= 0) ::close(in_);
    // Prevents a second close, which could hit an unrelated descriptor that has since got the same
    // number.
    in_ = -1;
}

// Drains the output before waiting, since a program blocked on a full pipe would never exit. The
// input is left open: a program that reads to its end needs close_input first.
PipedChild::Result PipedChild::finish(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pump(deadline)) {
    }
    Result r;
    if (pid_ > 0) {
        int st = 0;
        bool ended = false;
        // waitpid comes before the clock, so a program that has already exited is noticed even
        // when reading used up the limit.
        while (!(ended = ::waitpid(pid_, &st, WNOHANG) == pid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
            // What it wrote before it was killed still counts.
            while (pump(std::chrono::steady_clock::now() + 1s)) {
            }
        } else if (WIFEXITED(st)) {
            r.status = WEXITSTATUS(st);
        }
        // The process is reaped, so the destructor must not signal this id again.
        pid_ = -1;
    }
    r.out = out_text_;
    r.err = err_text_;
    return r;
}

std::optional<std::string> run_text(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
    // release hands the stream over, so it is closed once and its status can be checked. A command
    // that fails yields nothing, even if it printed something.
    if (::pclose(pipe.release()) != 0) return std::nullopt;
    return out;
}

std::string run_unprivileged(const std::function<void()>& f) {
    std::string why;
    // The file-system identity belongs to a single thread on Linux, so the change ends with this
    // one and the caller keeps its own. An exception leaving f would end the process. An empty
    // result means that f ran.
    std::thread([&] {
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            const uid_t uid = nobody ? nobody->pw_uid : 65534;
            const gid_t gid = nobody ? nobody->pw_gid : 65534;
            ::setfsgid(gid);
            ::setfsuid(uid);
            // Both calls answer with the previous identity: asking again tells whether they took.
            if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid ||
                static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != gid) {
                why = "root without CAP_SETUID/CAP_SETGID cannot take nobody's file-system identity";
                return;
            }
        }
        f();
    }).join();
    return why;
}

}  // namespace test_support
