#include "client_core/config.hpp"

#include "client_core/url.hpp"

#include <space_protocol/json.hpp>
#include <space_protocol/utf8.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace client_core::config {

namespace {

namespace fs = std::filesystem;
using space_protocol::Json;
using space_protocol::utf8::is_valid;

constexpr const char* app_dir_name = "tevra-client";
constexpr const char* file_name = "config.json";
constexpr const char* fallback_http_base = "http://127.0.0.1:8080";

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// XDG_CONFIG_HOME when it is an absolute path (the XDG rules ignore relative ones), else ~/.config.
std::optional<fs::path> config_file() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return fs::path(xdg) / app_dir_name / file_name;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".config" / app_dir_name / file_name;
}

// POSIX reads: a directory or an I/O error is a value here, never an exception.
std::optional<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    // One buffer of the file's size: a large file is not copied at every growth.
    if (struct stat st{}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// Only these values are built: whatever else a file holds is checked and passed over.
constexpr std::string_view known_keys[] = {"name", "server", "cacheMaxMb", "volume", "avatarPath", "avatarCid"};

std::optional<ClientConfig> parse(std::string_view text) {
    auto members = space_protocol::parse_json_object(text, known_keys);
    if (!members) return std::nullopt;
    ClientConfig c;
    std::set<std::string> seen;
    for (const auto& [key, value, skipped] : *members) {
        if (!seen.insert(key).second) return std::nullopt;
        if (key == "name" || key == "server") {
            if (!value.is_string()) return std::nullopt;
            (key == "name" ? c.name : c.server) = value.get<std::string>();
        } else if (key == "cacheMaxMb") {
            if (value.is_number_unsigned()) c.cache_max_mb = value.get<std::uint64_t>();
            else if (value.is_number_integer() && value.get<std::int64_t>() == 0) c.cache_max_mb = 0;
            else return std::nullopt;
        } else if (key == "volume") {
            if (value.is_number_unsigned()) c.volume = static_cast<float>(value.get<std::uint64_t>());
            else if (value.is_number_integer()) c.volume = static_cast<float>(value.get<std::int64_t>());
            else if (value.is_number_float()) c.volume = static_cast<float>(value.get<double>());
            else return std::nullopt;
        } else if (key == "avatarPath" || key == "avatarCid") {
            std::optional<std::string> v;
            if (value.is_string()) v = value.get<std::string>();
            else if (!value.is_null()) return std::nullopt;
            if (key == "avatarPath") c.avatar_path = v ? std::optional<fs::path>(*v) : std::nullopt;
            else c.avatar_cid = v;
        }
    }
    return c;
}

void append_line(std::string& out, const char* key, const std::string& value_text, bool last) {
    out += "  ";
    space_protocol::append_json_string(out, key);
    out += ": ";
    out += value_text;
    out += last ? "\n" : ",\n";
}

std::string string_text(std::string_view s) {
    std::string out;
    space_protocol::append_json_string(out, s);
    return out;
}

std::string optional_text(const std::optional<std::string>& s) { return s ? string_text(*s) : "null"; }

std::expected<std::string, std::string> serialise(const ClientConfig& c) {
    // A string that is not UTF-8 would make a file that the reader refuses, losing every setting.
    if (c.avatar_path && !is_valid(c.avatar_path->native()))
        return std::unexpected("path contains invalid UTF-8 characters");
    const std::pair<const char*, const std::string*> texts[] = {
        {"name", &c.name}, {"server", &c.server}, {"avatarCid", c.avatar_cid ? &*c.avatar_cid : nullptr}};
    for (const auto& [key, text] : texts)
        if (text && !is_valid(*text)) return std::unexpected(std::string(key) + " contains invalid UTF-8 characters");

    // null would not read back as a volume: a non-finite one is saved as the default.
    const float volume = std::isfinite(c.volume) ? c.volume : ClientConfig{}.volume;
    std::string volume_text;
    space_protocol::append_json_float(volume_text, volume);
    std::string cache_text;
    space_protocol::append_json_unsigned(cache_text, c.cache_max_mb);

    std::string out = "{\n";
    append_line(out, "name", string_text(c.name), false);
    append_line(out, "server", string_text(c.server), false);
    append_line(out, "cacheMaxMb", cache_text, false);
    append_line(out, "volume", volume_text, false);
    append_line(out, "avatarPath",
                c.avatar_path ? string_text(c.avatar_path->native()) : std::string("null"), false);
    append_line(out, "avatarCid", optional_text(c.avatar_cid), true);
    out += "}";
    return out;
}

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }

// The kernel's own bound on a chain of symbolic links.
constexpr int link_limit = 40;

// The file that `path` names once its symbolic links are followed. The last link may dangle: its
// target is then the file to create, so that the link survives the save.
std::expected<fs::path, int> follow_links(fs::path path) {
    for (int hops = 0;; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == link_limit) return std::unexpected(ELOOP);
        std::error_code ec;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(ec.value());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
}

// Writes all of `text` to `fd` and flushes it to disk; 0 or the errno of the failure.
int write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) != 0 ? errno : 0;
}

// Truncates and rewrites the file itself: not atomic, but the only way into a directory that
// cannot take a new file while the file itself is writable.
std::expected<void, std::string> rewrite_in_place(const fs::path& target, const std::string& text) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error(errno));
    const int err = write_all(fd, text);
    const int closed = ::close(fd);
    if (err != 0) return std::unexpected(os_error(err));
    if (closed != 0) return std::unexpected(os_error(errno));
    return {};
}

// Writes `text` to a fresh file beside the file that `path` names, flushed to disk, and renames it
// over that file, so that an interrupted save keeps the old text.
std::expected<void, std::string> replace_file(const fs::path& path, const std::string& text) {
    // A symbolic link (a managed dotfile, say) keeps pointing at the file it names.
    auto followed = follow_links(path);
    if (!followed) return std::unexpected(os_error(followed.error()));
    const fs::path& target = *followed;
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

    std::random_device rd;
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = dir / ("." + target.filename().string() + "." + std::to_string(getpid()) + "." +
                      std::to_string(rd()) + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        if (errno == EACCES || errno == EPERM) return rewrite_in_place(target, text);
        if (errno != EEXIST || attempt == 16) return std::unexpected(os_error(errno));
    }
    auto fail = [&](int err) -> std::expected<void, std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(os_error(err));
    };
    // Keep the permissions that the user gave the old file.
    if (struct stat st{}; ::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);

    if (const int err = write_all(fd, text); err != 0) return fail(err);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

ClientConfig ClientConfig::load() {
    auto file = config_file();
    return file ? load_from(*file) : ClientConfig{};
}

ClientConfig ClientConfig::load_from(const fs::path& path) {
    auto text = read_file(path);
    if (!text || !is_valid(*text)) return {};
    return parse(*text).value_or(ClientConfig{});
}

void ClientConfig::save() const {
    if (auto file = config_file()) (void)save_to(*file);
}

std::expected<void, std::string> ClientConfig::save_to(const fs::path& path) const {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    auto text = serialise(*this);
    if (!text) return std::unexpected(text.error());
    return replace_file(path, *text);
}

std::string ClientConfig::http_base() const {
    return url::http_origin(server).value_or(fallback_http_base);
}

}  // namespace client_core::config
