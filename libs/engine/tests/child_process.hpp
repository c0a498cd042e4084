#pragma once

// Child processes for the windowed tests: real programs, with their own environment, standard
// output and error captured into files, always reaped.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace engine_test {

class Child {
public:
    // Starts `argv` with exactly `env`; output goes to files in `dir`. With `fd3`, the child's
    // descriptor 3 writes to that file.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& dir, const std::filesystem::path& fd3 = {});
    ~Child();  // kills and reaps the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit status (128 + signal for a signal), or nothing when it did not end in time.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    bool running();
    std::string stderr_text() const;
    std::string stdout_text() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

// An Xvfb server on a display number it picks itself (-displayfd), for the length of a test.
class Xvfb {
public:
    explicit Xvfb(const std::filesystem::path& dir);
    ~Xvfb();
    static bool installed();
    bool ready() const { return ready_; }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
    bool ready_ = false;
};

// A fresh directory under the system's temporary directory, removed with the object.
struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path path;
};

}  // namespace engine_test
