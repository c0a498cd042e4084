/*
 * Checks that a client configuration survives the trip to a JSON file and back, that damaged input
 * yields the defaults, and that a failed save leaves the old file alone. The fixture gives each
 * test its own directory and points the per-user variables into it; tests put raw text there, load
 * it, save records and then compare bytes, directory entries, links and inodes. A last table
 * checks the HTTP origin derived from the server URL. Environment variables, the file-size limit
 * and a signal action are process-wide, so the tests put them back and must not share a process
 * with concurrent tests.
 */
#include "client_core/config.hpp"

#include <gtest/gtest.h>
#include <test_support/process.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Allocations made by the calling thread while `counting_allocations` is set: how much a load
// builds, told without timing it.
namespace {
// Both counters start from constants, so `operator new` can read them even when it runs before
// main or early in a new thread.
thread_local bool counting_allocations = false;
thread_local std::size_t allocations = 0;
}  // namespace

// Replaces the allocator for the whole test program; the standard array form forwards here as
// well, so it is counted too. A size of 0 asks for one byte because malloc(0) may return null,
// which here has to mean that memory ran out.
void* operator new(std::size_t size) {
    if (counting_allocations) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced `operator new` comes from malloc and must go back through free. The
// sized form is replaced too, since the compiler may call either one.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace fs = std::filesystem;
using client_core::config::ClientConfig;

namespace client_core::config {
// Failures show the record, not its bytes.
void PrintTo(const ClientConfig& c, std::ostream* os) {
    *os << "{name " << ::testing::PrintToString(c.name) << ", server " << ::testing::PrintToString(c.server)
        << ", cacheMaxMb " << c.cache_max_mb << ", volume " << c.volume << ", avatarPath "
        << ::testing::PrintToString(c.avatar_path) << ", avatarCid " << ::testing::PrintToString(c.avatar_cid)
        << "}";
}
}  // namespace client_core::config

namespace {

// A fresh directory per test, with HOME and the XDG directories pointing inside it.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty path would turn the directories below into relative ones under the working
        // directory. A fatal failure here skips the test body, while TearDown still runs and finds
        // nothing to restore.
        ASSERT_FALSE(dir.empty());
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            const char* v = std::getenv(var);
            // The value is copied before the first setenv, which may invalidate the pointer from
            // getenv. An unset variable is kept as nullopt, apart from one that is set to an empty
            // text.
            saved.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "xdg-config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir / "xdg-cache").c_str(), 1);
    }
    // Variables that were unset before are removed again, not set to an empty text, so later tests
    // see the environment they would have had without this one.
    void TearDown() override {
        for (const auto& [var, v] : saved) {
            if (v) setenv(var.c_str(), v->c_str(), 1);
            else unsetenv(var.c_str());
        }
    }

    // The name is taken relative to the test's directory and its parent must exist already. The
    // stream is a temporary that closes at the end of its statement, so the text is on file before
    // the path is returned. An existing file is truncated and keeps its inode.
    fs::path write(const std::string& name, const std::string& text) {
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // Must stay above `dir`, whose initialiser reads it: members are initialised in the order of
    // their declaration.
    test_support::TempDir tmp;
    fs::path dir = tmp.path();
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Directory order is unspecified, so the names are sorted to be comparable with a list. Comparing
// the whole listing also reveals any temporary file that a save left behind.
std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

using test_support::run_unprivileged;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a text
// mismatch, not as an error of its own.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fixes the key order, the two-space indent and the absence of a final newline. It is the expected
// output of saving the defaults and also serves as input for loading.
const std::string defaults_text =
    "{\n"
    "  \"name\": \"\",\n"
    "  \"server\": \"ws://127.0.0.1:8080/ws\",\n"
    "  \"cacheMaxMb\": 5120,\n"
    "  \"volume\": 0.8,\n"
    "  \"avatarPath\": null,\n"
    "  \"avatarCid\": null\n"
    "}";

// Each field differs from its default and is awkward to write: the name needs escapes for the
// quote, tab, backslash and control character, while the slash and the Japanese text stay as they
// are. The largest 64-bit number would lose digits if it passed through a double. A hex escape
// takes all hex digits that follow it, so the slash after \x1f also ends that escape; keep a
// non-hex character there.
ClientConfig edited() {
    ClientConfig c;
    c.name = "Ta\"ro\t\\ \x1f/ 太郎";
    c.server = "wss://space.example:9443/ws";
    c.cache_max_mb = std::numeric_limits<std::uint64_t>::max();
    c.volume = 1.0f;
    c.avatar_path = "/home/u/アバター.vrm";
    c.avatar_cid = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";
    return c;
}

}  // namespace

TEST_F(ConfigTest, WritesTheFixedFormByteForByte) {
    struct Case {
        const char* name;
        ClientConfig config;
        std::string want;
    };
    ClientConfig quiet;
    quiet.volume = 0.25f;
    quiet.cache_max_mb = 0;
    ClientConfig odd_volume;
    odd_volume.volume = 0.1f;
    ClientConfig nan_volume;
    nan_volume.volume = std::numeric_limits<float>::quiet_NaN();
    ClientConfig inf_volume;
    inf_volume.volume = -std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"defaults", ClientConfig{}, defaults_text},
        {"edited", edited(),
         "{\n"
         "  \"name\": \"Ta\\\"ro\\t\\\\ \\u001f/ 太郎\",\n"
         "  \"server\": \"wss://space.example:9443/ws\",\n"
         "  \"cacheMaxMb\": 18446744073709551615,\n"
         "  \"volume\": 1.0,\n"
         "  \"avatarPath\": \"/home/u/アバター.vrm\",\n"
         "  \"avatarCid\": \"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\"\n"
         "}"},
        {"quarter volume, no cache", quiet,
         "{\n  \"name\": \"\",\n  \"server\": \"ws://127.0.0.1:8080/ws\",\n  \"cacheMaxMb\": 0,\n"
         "  \"volume\": 0.25,\n  \"avatarPath\": null,\n  \"avatarCid\": null\n}"},
        // The shortest text for the 32-bit float, not for its 64-bit widening.
        {"0.1 as a 32-bit float", odd_volume,
         "{\n  \"name\": \"\",\n  \"server\": \"ws://127.0.0.1:8080/ws\",\n  \"cacheMaxMb\": 5120,\n"
         "  \"volume\": 0.1,\n  \"avatarPath\": null,\n  \"avatarCid\": null\n}"},
        // null would make the whole file unreadable: the default volume is saved instead.
        {"NaN volume", nan_volume, defaults_text},
        {"infinite volume", inf_volume, defaults_text},
    };
    for (const Case& c : cases) {
        // The cases share one path. `out` is missing for the first save, which has to create it,
        // and the later saves replace the file of the case before.
        const fs::path p = dir / "out" / "config.json";
        // Stops at a failed save, since the checks below would otherwise read the text of the
        // previous case.
        ASSERT_TRUE(c.config.save_to(p).has_value()) << c.name;
        EXPECT_EQ(read(p), c.want) << c.name;
        const ClientConfig back = ClientConfig::load_from(p);
        // A volume that is not finite cannot come back: NaN does not even equal itself, and the
        // file holds the default volume. These records differ from the defaults in nothing else,
        // so the loaded one equals a default record.
        if (std::isfinite(c.config.volume)) EXPECT_EQ(back, c.config) << c.name;
        else EXPECT_EQ(back, ClientConfig{}) << c.name;
    }
}

// Loading is all or nothing: one bad value discards the good ones beside it. The row with a number
// as name also has a valid server, yet the whole default record is expected. Many bad rows carry a
// valid name for the same reason, as a partly filled record would then differ from the defaults.
TEST_F(ConfigTest, ReadsValidFilesAndGivesTheDefaultsForAnythingWrong) {
    ClientConfig named_a;
    named_a.name = "A";
    ClientConfig loud;
    loud.volume = 1.0f;
    ClientConfig all = edited();
    ClientConfig no_cid;
    no_cid.avatar_cid = std::nullopt;
    ClientConfig small_cache;
    small_cache.cache_max_mb = 0;
    ClientConfig negative_volume;
    negative_volume.volume = -2.5f;
    struct Case {
        const char* name;
        std::string text;
        ClientConfig want;
    };
    // Keys are matched by exact case, so "Name":5 is an unknown key and its type does not matter.
    // A repeated key spoils the file even when it is unknown or repeats the same value. 1.00000001
    // becomes 1 because 32-bit floats just above 1 are about 1.2e-7 apart. 18446744073709551616 is
    // one more than the largest 64-bit value and must neither wrap to 0 nor be clamped.
    const std::vector<Case> cases = {
        {"empty file", "", {}},
        {"not JSON", "name = A", {}},
        {"empty object", "{}", {}},
        {"only the name", R"({"name":"A"})", named_a},
        {"surrounding whitespace", " \n\t{\"name\": \"A\"}\r\n ", named_a},
        {"unknown keys are skipped", R"({"theme":{"a":[1,2,{"b":null}]},"name":"A","Name":5})", named_a},
        {"what save writes", defaults_text, {}},
        {"all six", R"({"name":"Ta\"ro\t\\ \u001f\/ 太郎","server":"wss://space.example:9443/ws",)"
                    R"("cacheMaxMb":18446744073709551615,"volume":1,"avatarPath":"/home/u/アバター.vrm",)"
                    R"("avatarCid":"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"})", all},
        {"integer volume", R"({"volume":1})", loud},
        {"negative volume", R"({"volume":-2.5})", negative_volume},
        {"float volume rounds to 32 bits", R"({"volume":1.00000001})", loud},
        {"zero cache", R"({"cacheMaxMb":0})", small_cache},
        {"null avatar path and content key", R"({"avatarPath":null,"avatarCid":null})", no_cid},
        {"name as a number", R"({"name":5,"server":"ws://10.0.0.5/ws"})", {}},
        {"null name", R"({"name":null})", {}},
        {"server as an array", R"({"server":["ws://x"]})", {}},
        {"cache with a fraction", R"({"cacheMaxMb":5120.0})", {}},
        {"cache with an exponent", R"({"cacheMaxMb":1e3})", {}},
        {"negative cache", R"({"cacheMaxMb":-1})", {}},
        {"cache past 64 bits", R"({"cacheMaxMb":18446744073709551616})", {}},
        {"cache as a string", R"({"cacheMaxMb":"5120"})", {}},
        {"volume as a string", R"({"volume":"0.8"})", {}},
        {"null volume", R"({"name":"A","volume":null})", {}},
        {"avatar path as a number", R"({"avatarPath":7})", {}},
        {"avatar content key as a boolean", R"({"avatarCid":true})", {}},
        {"name twice", R"({"name":"A","name":"B"})", {}},
        {"name twice with the same value", R"({"name":"A","name":"A"})", {}},
        {"unknown key twice", R"({"name":"A","x":1,"x":2})", {}},
        {"trailing text", R"({"name":"A"} x)", {}},
        {"two objects", R"({"name":"A"}{})", {}},
        {"trailing comma", R"({"name":"A",})", {}},
        {"an array", R"([{"name":"A"}])", {}},
        {"a string", R"("name")", {}},
        {"invalid UTF-8 in a string", "{\"name\":\"A\xff\"}", {}},
        {"invalid UTF-8 outside strings", "{\"name\":\"A\"}\xc3", {}},
        {"nested too deep", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"name\":\"A\"}", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClientConfig::load_from(write("config.json", c.text)), c.want) << c.name;
    }
}

TEST_F(ConfigTest, UnreadablePlacesGiveTheDefaults) {
    EXPECT_EQ(ClientConfig::load_from(dir / "missing.json"), ClientConfig{});
    // On Linux a directory can be opened for reading but not read, so this failure may appear only
    // after a successful open, unlike that of the missing file.
    fs::create_directory(dir / "a-directory");
    EXPECT_EQ(ClientConfig::load_from(dir / "a-directory"), ClientConfig{});
    // A file name that is not UTF-8 is still a name the system can open.
    ClientConfig named_a;
    named_a.name = "A";
    EXPECT_EQ(ClientConfig::load_from(write("conf\xff\xfe.json", R"({"name":"A"})")), named_a);
}

// Tries saves that fail for two kinds of reason, text that JSON cannot carry and a path that
// cannot be written, and then checks that the directory looks just as it did before.
TEST_F(ConfigTest, SaveErrorsWriteNothing) {
    const fs::path p = write("config.json", R"({"name":"kept"})");
    write("a-file", "x");
    fs::create_directory(dir / "a-directory");
    ClientConfig bad_path;
    bad_path.avatar_path = fs::path("/home/u/\xff.vrm");
    ClientConfig bad_name;
    // The byte c3 opens a two-byte sequence that never gets its second byte. The server below
    // breaks off after two bytes of three.
    bad_name.name = "A\xc3";
    ClientConfig bad_server;
    bad_server.server = "ws://\xe2\x82/ws";
    ClientConfig bad_cid;
    bad_cid.avatar_cid = "Qm\xed\xa0\x80";  // an encoded surrogate
    struct Case {
        const char* name;
        ClientConfig config;
        fs::path path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"avatar path not UTF-8", bad_path, p, "path contains invalid UTF-8 characters"},
        {"name not UTF-8", bad_name, p, "name contains invalid UTF-8 characters"},
        {"server not UTF-8", bad_server, p, "server contains invalid UTF-8 characters"},
        {"content key not UTF-8", bad_cid, p, "avatarCid contains invalid UTF-8 characters"},
        {"parent is a file", ClientConfig{}, dir / "a-file" / "config.json", "Not a directory"},
        {"target is a directory", ClientConfig{}, dir / "a-directory", "Is a directory"},
    };
    for (const Case& c : cases) {
        auto r = c.config.save_to(c.path);
        // Reading error() is only allowed when there is no value, so a save that succeeds by
        // mistake has to end the test here.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Four of the cases aimed at this file, and its old text must have survived all of them. The
    // listing below would show a temporary file from any failed attempt.
    EXPECT_EQ(read(p), R"({"name":"kept"})");
    EXPECT_TRUE(fs::is_empty(dir / "a-directory"));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a-directory", "a-file", "config.json"}));
}

TEST_F(ConfigTest, AnInterruptedWriteKeepsTheOldFile) {
    const fs::path p = write("config.json", defaults_text);
    ClientConfig c = edited();
    // The file-size limit stops the write part-way, as a full disk would.
    struct sigaction ignore{}, old{};
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. Once the
    // signal is ignored, the write fails with EFBIG instead, and that is the "File too large"
    // expected below.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit goes down to 40 bytes, less than either text needs. The hard limit
    // stays, so the old value can be set again without privileges.
    small.rlim_cur = 40;
    setrlimit(RLIMIT_FSIZE, &small);
    auto r = c.save_to(p);
    // The limit and the signal action are restored before the first assertion: a failing ASSERT
    // returns at once, and output written by the test framework could hit the limit as well.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "File too large");
    EXPECT_EQ(read(p), defaults_text);
    // One entry means that the half-written new text was removed and only config.json is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, ReplacesTheFileButKeepsItsLinkAndMode) {
    // The old file under a second name keeps its text: the save makes a new file, not a rewrite.
    const fs::path p = write("config.json", R"({"name":"old"})");
    // Both names share one inode. A save that rewrote the file in place would change the text
    // under backup.json too, whereas a new file put in its place leaves the backup with the old
    // text.
    fs::create_hard_link(p, dir / "backup.json");
    ::chmod(p.c_str(), 0600);
    ASSERT_TRUE(edited().save_to(p).has_value());
    EXPECT_EQ(ClientConfig::load_from(p), edited());
    EXPECT_EQ(read(dir / "backup.json"), R"({"name":"old"})");
    // The new file has to take over mode 0600 from the one it replaces; otherwise a private
    // configuration could become readable to others after a save.
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A symbolic link keeps pointing at the file it names, which gets the new text.
    fs::create_directory(dir / "dotfiles");
    const fs::path real = write("dotfiles/config.json", "{}");
    const fs::path link = dir / "linked" / "config.json";
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    // The link and its target lie in different directories, so the test can tell whether the link
    // was replaced by a regular file and whether something was left over beside the target.
    ASSERT_TRUE(edited().save_to(link).has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ClientConfig::load_from(real), edited());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dotfiles"), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, SymbolicLinksAreFollowedToTheFileTheyName) {
    // Each case saves to links/config.json in a directory of its own; "@" in a link's target stands
    // for that directory.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link under links/ -> its target
        bool file_exists;                                        // files/config.json holds "{}"
        std::string written;  // the file that receives the text, or empty when the save fails
        std::string error;
    };
    std::vector<std::pair<std::string, std::string>> long_chain, too_long_chain;
    // Builds config.json -> l1 -> ... -> l39 -> the file, which makes 40 links for k from 0 to 39.
    // The longer chain bends l39 to l40 and adds l40 as the 41st, so the pair pins down the exact
    // limit.
    for (int k = 0; k < 40; ++k)
        long_chain.emplace_back(k == 0 ? "config.json" : "l" + std::to_string(k),
                                k == 39 ? "../files/config.json" : "l" + std::to_string(k + 1));
    too_long_chain = long_chain;
    too_long_chain.back().second = "l40";
    too_long_chain.emplace_back("l40", "../files/config.json");
    // A relative target counts from the directory of the link that holds it, here links/, and not
    // from the working directory. A dangling link is still followed and its file is created, but a
    // missing directory on the way is not created and makes the save fail.
    const std::vector<Case> cases = {
        {"link to a file", {{"config.json", "@/files/config.json"}}, true, "files/config.json", ""},
        {"relative link to a file", {{"config.json", "../files/config.json"}}, true, "files/config.json", ""},
        {"dangling link", {{"config.json", "@/files/config.json"}}, false, "files/config.json", ""},
        {"dangling relative link", {{"config.json", "../files/config.json"}}, false, "files/config.json", ""},
        {"chain ending in a file", {{"config.json", "next"}, {"next", "../files/config.json"}}, true,
         "files/config.json", ""},
        {"chain ending in a dangling link", {{"config.json", "@/links/next"}, {"next", "../files/config.json"}},
         false, "files/config.json", ""},
        {"chain of 40 links", long_chain, false, "files/config.json", ""},
        {"chain of 41 links", too_long_chain, false, "", "Too many levels of symbolic links"},
        {"link to itself", {{"config.json", "config.json"}}, false, "", "Too many levels of symbolic links"},
        {"links in a loop", {{"config.json", "other"}, {"other", "config.json"}}, false, "",
         "Too many levels of symbolic links"},
        {"dangling link into a missing directory", {{"config.json", "../files/missing/config.json"}}, false, "",
         "No such file or directory"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path root = dir / ("case" + std::to_string(index++));
        fs::create_directories(root / "links");
        fs::create_directories(root / "files");
        if (c.file_exists) std::ofstream(root / "files" / "config.json") << "{}";
        // The pair is copied because the "@" is replaced in `target`, while the table itself is
        // const.
        for (auto [link, target] : c.links) {
            if (target.starts_with("@")) target = root.string() + target.substr(1);
            fs::create_symlink(target, root / "links" / link);
        }
        auto r = edited().save_to(root / "links" / "config.json");
        std::vector<std::string> link_names;
        for (const auto& [link, target] : c.links) {
            link_names.push_back(link);
            EXPECT_TRUE(fs::is_symlink(root / "links" / link)) << c.name << ": " << link;
        }
        std::sort(link_names.begin(), link_names.end());
        // links/ must hold exactly the links that were put there: no temporary file, and with the
        // check above, no link turned into a regular file.
        EXPECT_EQ(names_in(root / "links"), link_names) << c.name;
        if (c.written.empty()) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            // Rows that expect a failure start without a target file, so files/ has to be empty
            // afterwards.
            EXPECT_EQ(names_in(root / "files"), std::vector<std::string>{}) << c.name;
        } else {
            // The message is evaluated only when the assertion fails, so error() is not read from
            // a result that holds a value.
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
            EXPECT_EQ(ClientConfig::load_from(root / c.written), edited()) << c.name;
            EXPECT_EQ(names_in(root / "files"), std::vector<std::string>{"config.json"}) << c.name;
        }
    }
}

TEST_F(ConfigTest, ADirectoryThatTakesNoNewFileGetsTheFileRewrittenInPlace) {
    // locked/ takes no new file but holds a config.json that anyone may write; open/ is writable.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // The directory modes decide the outcome here: replacing a file needs write permission on its
    // directory, while rewriting it needs only permission on the file. The content of locked/ is
    // therefore made before its mode is set to 0555.
    const fs::path locked = dir / "locked", open = dir / "open";
    fs::create_directory(locked);
    fs::create_directory(open);
    const fs::path file = locked / "config.json";
    std::ofstream(file) << R"({"name":"old"})";
    ::chmod(file.c_str(), 0666);
    ::chmod(open.c_str(), 0777);
    fs::create_symlink("../locked/config.json", open / "config.json");
    fs::create_symlink("../locked/new.json", open / "new.json");
    ::chmod(locked.c_str(), 0555);
    // The inode and mode from before the saves are kept to tell a rewritten file from a replaced
    // one.
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    struct Case {
        const char* name;
        fs::path path;
        std::string error;  // empty: saved into locked/config.json
    };
    const std::vector<Case> cases = {
        {"the file itself", file, ""},
        {"a link to it from a writable directory", open / "config.json", ""},
        {"a file not there yet", locked / "new.json", "Permission denied"},
        {"a dangling link into the directory", open / "new.json", "Permission denied"},
    };
    std::vector<std::expected<void, std::string>> results;
    int probe_errno = 0;
    // The results are only collected inside the callback and judged after it. A non-empty text
    // returned by the call skips the test.
    const std::string why = run_unprivileged([&] {
        // Asks the system directly whether a new file is refused here. A user who is exempt from
        // the mode bits, such as root, would create it, and the saves would then prove nothing.
        // O_EXCL makes the call succeed only by creating the file.
        const int fd = ::open((locked / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        probe_errno = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        if (probe_errno == 0) return;
        ClientConfig c = edited();
        for (const Case& k : cases) {
            // Each save carries the name of its row, so the text in the file tells afterwards
            // which save wrote it last.
            c.name = k.name;
            results.push_back(c.save_to(k.path));
        }
    });
    if (!why.empty()) GTEST_SKIP() << why;
    if (probe_errno == 0) GTEST_SKIP() << "this user can create files in a directory of mode 0555";
    ASSERT_EQ(probe_errno, EACCES);

    // Guards the indexing below: there has to be one result for each case, in the same order.
    ASSERT_EQ(results.size(), cases.size());
    const char* last_saved = nullptr;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        if (cases[k].error.empty()) {
            EXPECT_TRUE(results[k].has_value()) << cases[k].name << ": " << results[k].error();
            // Ends up as the name of the second row, the save through the link, because the two
            // rows after it must fail and leave the text alone.
            last_saved = cases[k].name;
        } else {
            ASSERT_FALSE(results[k].has_value()) << cases[k].name;
            EXPECT_EQ(results[k].error(), cases[k].error) << cases[k].name;
        }
    }
    ClientConfig want = edited();
    want.name = last_saved;
    EXPECT_EQ(ClientConfig::load_from(file), want);
    // The same file, rewritten: nothing new, nothing left over.
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // An equal inode proves that the file was rewritten in place; a file renamed over it would
    // have brought an inode of its own.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(names_in(locked), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(fs::is_symlink(open / "config.json"));
    ::chmod(locked.c_str(), 0755);
}

TEST_F(ConfigTest, AnUnknownValueIsCheckedButNotBuilt) {
    // What loading allocates must not grow with the size of a value that it skips.
    struct Case {
        const char* name;
        std::function<std::string(int)> value;  // the unknown value with n elements
    };
    const std::vector<Case> cases = {
        {"objects", [](int n) {
             // For n = 2 this gives [{"id":0,"on":true},{"id":1,"on":true}].
             std::string v = "[";
             for (int k = 0; k < n; ++k)
                 v += (k ? "," : "") + std::string(R"({"id":)") + std::to_string(k) + R"(,"on":true})";
             return v + "]";
         }},
        {"nested arrays of numbers", [](int n) {
             std::string v = "[";
             // For n = 2 this gives [[0,-1.5e3,[null]],[1,-1.5e3,[null]]], which mixes nesting,
             // signs, exponents and null.
             for (int k = 0; k < n; ++k) v += (k ? ",[" : "[") + std::to_string(k) + ",-1.5e3,[null]]";
             return v + "]";
         }},
        {"strings with escapes", [](int n) {
             std::string v = "{";
             // Every string contains two escapes, so a reader that decoded the skipped strings
             // into memory of their own could show up in the count. The number in each key keeps
             // the keys distinct.
             for (int k = 0; k < n; ++k) v += (k ? ",\"k" : "\"k") + std::to_string(k) + R"(":"a\n\u00e9")";
             return v + "}";
         }},
    };
    ClientConfig named_a;
    named_a.name = "A";
    for (const Case& c : cases) {
        std::size_t counts[2];
        int slot = 0;
        // The larger value has 2000 times as many elements. Even a single allocation per element
        // would add 19990 to the count, far beyond the 32 that are allowed below.
        for (int n : {10, 20000}) {
            // The name follows the unknown value, so it is only found if skipping stops exactly at
            // the end of that value.
            const fs::path p = write("config.json", R"({"theme":)" + c.value(n) + R"(,"name":"A"})");
            allocations = 0;
            // Counting covers the load alone. Building the input before it and the assertion after
            // it allocate as well and would blur the comparison.
            counting_allocations = true;
            const ClientConfig loaded = ClientConfig::load_from(p);
            counting_allocations = false;
            EXPECT_EQ(loaded, named_a) << c.name << ", " << n;
            counts[slot++] = allocations;
        }
        // Reading the longer file grows its text buffer a few more times; nothing else may grow.
        EXPECT_LT(counts[1], counts[0] + 32) << c.name;
    }
}

TEST_F(ConfigTest, SaveToCreatesMissingDirectories) {
    // Three levels are missing, so creating just the direct parent would not be enough.
    const fs::path p = dir / "a" / "b" / "c" / "config.json";
    ASSERT_TRUE(ClientConfig{}.save_to(p).has_value());
    EXPECT_EQ(read(p), defaults_text);
}

TEST_F(ConfigTest, LoadAndSaveUseThePerUserDirectory) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        fs::path file;
    };
    // Three rows lead to the same file under home/.config: a variable that is unset, empty or
    // relative does not count, and the fallback comes from HOME.
    const std::vector<Case> cases = {
        {"XDG_CONFIG_HOME", (dir / "xdg-config").string(), dir / "xdg-config" / "tevra-client" / "config.json"},
        {"no XDG_CONFIG_HOME", std::nullopt, dir / "home" / ".config" / "tevra-client" / "config.json"},
        {"empty XDG_CONFIG_HOME", "", dir / "home" / ".config" / "tevra-client" / "config.json"},
        {"relative XDG_CONFIG_HOME", "relative/dir", dir / "home" / ".config" / "tevra-client" / "config.json"},
    };
    for (const Case& c : cases) {
        if (c.xdg) setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
        else unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(ClientConfig::load(), ClientConfig{}) << c.name;
        EXPECT_FALSE(fs::exists(c.file)) << c.name;  // loading writes nothing
        // The result of save() is not looked at here; loading the expected file next shows whether
        // it worked and where it wrote.
        edited().save();
        EXPECT_EQ(ClientConfig::load_from(c.file), edited()) << c.name;
        EXPECT_EQ(ClientConfig::load(), edited()) << c.name;
        // The fallback rows share one file, so it must go before the next row, which expects
        // defaults and no file at the start.
        fs::remove(c.file);
    }
    // A relative value that was used after all would have created this directory under the working
    // directory.
    EXPECT_FALSE(fs::exists("relative"));
}

TEST(HttpBase, OriginOfTheServerUrl) {
    struct Case {
        std::string server;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"ws://10.0.0.5:8080/ws", "http://10.0.0.5:8080"},
        {"wss://10.0.0.5/ws", "https://10.0.0.5"},
        {"wss://10.0.0.5:443/ws", "https://10.0.0.5"},
        {"ws://10.0.0.5:80/ws", "http://10.0.0.5"},
        {"ws://10.0.0.5:443/ws", "http://10.0.0.5:443"},
        {"WSS://10.0.0.5/ws", "https://10.0.0.5"},
        // A secure server is not downgraded to plain HTTP.
        {"https://10.0.0.5/x", "https://10.0.0.5"},
        {"https://10.0.0.5:443/x", "https://10.0.0.5"},
        {"http://10.0.0.5:8080/x", "http://10.0.0.5:8080"},
        {"ws://[::1]:8080/ws", "http://[::1]:8080"},
        {"foo://10.0.0.5/x", "null"},
        {"", "http://127.0.0.1:8080"},
        {"no url at all", "http://127.0.0.1:8080"},
        // The rest of the URL standard's rules that reach the origin.
        {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
        {"wss://Space.Example:9443/ws?x=1#f", "https://space.example:9443"},
        {"ws://user:secret@10.0.0.5:8080/ws", "http://10.0.0.5:8080"},
        {"wss://10.0.0.5:80/ws", "https://10.0.0.5:80"},
        {"ws://10.0.0.5:/ws", "http://10.0.0.5"},
        {"ws://10.0.0.5:0080/ws", "http://10.0.0.5"},
        {"  ws://10.0.0.5/ws \n", "http://10.0.0.5"},
        {"ws://10.0\t.0.5/ws", "http://10.0.0.5"},
        {"ws:10.0.0.5/ws", "http://10.0.0.5"},
        {"ws:\\\\10.0.0.5\\ws", "http://10.0.0.5"},
        {"ws://0x7f.1/ws", "http://127.0.0.1"},
        {"ws://2130706433/ws", "http://127.0.0.1"},
        {"ws://0177.0.0.01./ws", "http://127.0.0.1"},
        {"ws://%31%30.0.0.5/ws", "http://10.0.0.5"},
        {"ws://[0:0:0:0:0:0:0:1]/ws", "http://[::1]"},
        {"ws://[2001:DB8:0:0:1:0:0:1]:9000/ws", "http://[2001:db8::1:0:0:1]:9000"},
        {"ws://[::ffff:192.168.0.1]/ws", "http://[::ffff:c0a8:1]"},
        {"ws://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]"},
        {"ws://[1:0:0:2::3]/", "http://[1:0:0:2::3]"},
        {"ftp://10.0.0.5/x", "http://10.0.0.5"},
        {"ftp://10.0.0.5:21/x", "http://10.0.0.5"},  // 21 is ftp's default: dropped while parsing
        {"ftp://10.0.0.5:80/x", "http://10.0.0.5"},
        {"file://server/share", "http://server"},
        {"file:///home/u/x", "null"},
        {"file://localhost/x", "null"},
        {"foo:bar", "null"},
        {"foo://[::1]:99/x", "null"},
        {"ws://10.0.0.5:65536/ws", "http://127.0.0.1:8080"},
        {"ws://10.0.0.5:8o/ws", "http://127.0.0.1:8080"},
        {"ws://10.0.0.256/ws", "http://127.0.0.1:8080"},
        {"ws://1.2.3.4.5/ws", "http://127.0.0.1:8080"},
        {"ws://bad host/ws", "http://127.0.0.1:8080"},
        {"ws://a%zz/ws", "http://127.0.0.1:8080"},
        {"ws://user@/ws", "http://127.0.0.1:8080"},
        {"ws:///", "http://127.0.0.1:8080"},
        {"ws://:8080/ws", "http://127.0.0.1:8080"},
        {"ws://[::1/ws", "http://127.0.0.1:8080"},
        {"ws://[1:2:3:4:5:6:7:8:9]/ws", "http://127.0.0.1:8080"},
        {"ws://[::1::2]/ws", "http://127.0.0.1:8080"},
        {"ws://[::1.2.3]/ws", "http://127.0.0.1:8080"},
        {"foo://a b/x", "http://127.0.0.1:8080"},
        {"1ws://10.0.0.5/ws", "http://127.0.0.1:8080"},
        {"10.0.0.5:8080", "http://127.0.0.1:8080"},
    };
    for (const Case& c : cases) {
        ClientConfig config;
        // Only the server is set; the other fields keep their defaults, so each expected origin
        // follows from this text alone.
        config.server = c.server;
        EXPECT_EQ(config.http_base(), c.want) << c.server;
    }
}
