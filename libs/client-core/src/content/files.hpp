#pragma once
// The ".part" file of one transfer: created beside the destination, written piece by piece,
// then moved into place. It is always a file of our own, so it may be deleted without asking.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace client_core::content::detail {

class PartFile {
public:
    PartFile(PartFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
        other.fd_ = -1;
        other.path_.clear();
    }
    PartFile& operator=(PartFile&&) = delete;
    // Closes the file and, unless it was moved into place, deletes it: a transfer that fails, is
    // cancelled or ends abnormally takes its ".part" file with it.
    ~PartFile();

    // Creates the missing parent directories, then `part` exclusively, or where that name is taken
    // (by a file of the user's, say) the first free `numbered` one. Never opens a file that exists.
    static std::expected<PartFile, std::string> create(const std::filesystem::path& part);

    std::expected<void, std::string> write(const void* data, std::size_t size);
    // Flushes and closes the file.
    std::expected<void, std::string> finish();
    // `move_into_place` of the finished file; once moved it is no longer this object's to delete.
    std::expected<std::filesystem::path, std::string> move_to(const std::filesystem::path& dest);

private:
    PartFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;  // empty once moved into place
};

// Deletes the file; a failure is ignored.
void remove_quietly(const std::filesystem::path& path);

// `dest` with " (n)" before its extension ("report (2).pdf"), the rest of the name shortened on a
// UTF-8 character boundary where the result would pass the file system's 255-byte limit.
std::filesystem::path numbered(const std::filesystem::path& dest, unsigned n);

// Moves `part` to `dest` without ever replacing a file: when `dest` is taken, or is taken while the
// move runs, the first free `numbered` name beside it. Returns the path the file now has.
std::expected<std::filesystem::path, std::string> move_into_place(const std::filesystem::path& part,
                                                                  const std::filesystem::path& dest);

}  // namespace client_core::content::detail
