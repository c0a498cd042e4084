#pragma once
// Real processes and files for tests: a private temporary directory, a child program with its own
// environment and its output captured into files, always reaped, and file access as another user.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The source tree: TEVRA_SOURCE_DIR as CTest sets it, else where this library was built from.
std::filesystem::path source_dir();

// A fresh directory under the system's temporary directory, removed with everything in it (read-only
// directories included) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A program started with exactly `env`, in `dir`, reading nothing, its standard output and error
// written to files in `dir`; killed and reaped with the object if it still runs.
class Child {
public:
    // With `fd3`, the child's descriptor 3 writes to that file.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& dir, const std::filesystem::path& fd3 = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running();
    // The exit status (128 + the signal for a signal), or nothing when it did not end in time.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

// A program whose standard input and output are pipes to the test, read a line at a time while it
// runs; killed and reaped with the object if it still runs.
class PipedChild {
public:
    // Where its standard error goes: collected by `finish` (a program that writes much of it before
    // then would block), or shown beside the test's own.
    enum class Errors { collected, shown };
    // `env`: exactly these variables, or the test's own when absent. `dir`: where it starts, or the
    // test's own working directory when empty. An `argv[0]` without a slash is looked up in PATH.
    PipedChild(const std::vector<std::string>& argv, const std::optional<std::map<std::string, std::string>>& env = std::nullopt,
               const std::filesystem::path& dir = {}, Errors errors = Errors::collected);
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The next line of its standard output without the line feed; nothing once the output ended.
    std::optional<std::string> read_line();
    // False when the program no longer reads its input.
    bool write_line(const std::string& line);
    void close_input();

    struct Result {
        int status = -1;  // the exit status; -1 when it was killed at the limit or by a signal
        std::string out;  // all of its standard output, the lines already read included
        std::string err;
    };
    // Reads the rest of both outputs and waits for the end; the program is killed after `limit`.
    Result finish(std::chrono::milliseconds limit);

private:
    // Reads what the pipes hold; false once both have ended or `until` has passed.
    bool pump(std::chrono::steady_clock::time_point until);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
    std::size_t out_read_ = 0;  // how much of `out_text_` read_line has returned
};

// The output of a short shell command, or nothing when it failed.
std::optional<std::string> run_text(const std::string& command);

// Runs `f` on a thread that file permissions bind. As root no permission bit stops a write, so
// the thread takes nobody's file-system identity (per thread: the rest of the test keeps root;
// threads that `f` starts inherit it). Returns why that was impossible, or an empty string once
// `f` has run.
std::string run_unprivileged(const std::function<void()>& f);

}  // namespace test_support
