#pragma once
// The ".part" file of one transfer: created beside the destination, written piece by piece,
// then moved into place.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace client_core::content::detail {

class PartFile {
public:
    PartFile() = default;
    PartFile(PartFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PartFile& operator=(PartFile&&) = delete;
    ~PartFile();

    // Creates the missing parent directories, then the file (truncating one that exists).
    static std::expected<PartFile, std::string> create(const std::filesystem::path& part);

    std::expected<void, std::string> write(const void* data, std::size_t size);
    // Flushes and closes the file.
    std::expected<void, std::string> finish();

private:
    explicit PartFile(int fd) : fd_(fd) {}
    int fd_ = -1;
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
