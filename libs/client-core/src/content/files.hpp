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

// Moves `part` onto `dest`, replacing a file there.
std::expected<void, std::string> move_into_place(const std::filesystem::path& part, const std::filesystem::path& dest);

}  // namespace client_core::content::detail
