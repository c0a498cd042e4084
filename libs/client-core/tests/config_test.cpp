#include "client_core/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using client_core::config::ClientConfig;

namespace {

// A fresh directory per test, with HOME and the XDG directories pointing inside it.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/config-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            const char* v = std::getenv(var);
            saved.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "xdg-config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir / "xdg-cache").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [var, v] : saved) {
            if (v) setenv(var.c_str(), v->c_str(), 1);
            else unsetenv(var.c_str());
        }
        fs::remove_all(dir);
    }

    fs::path write(const std::string& name, const std::string& text) {
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    fs::path dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string defaults_text =
    "{\n"
    "  \"name\": \"\",\n"
    "  \"server\": \"ws://127.0.0.1:8080/ws\",\n"
    "  \"cacheMaxMb\": 5120,\n"
    "  \"volume\": 0.8,\n"
    "  \"avatarPath\": null,\n"
    "  \"avatarCid\": null\n"
    "}";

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
        const fs::path p = dir / "out" / "config.json";
        ASSERT_TRUE(c.config.save_to(p).has_value()) << c.name;
        EXPECT_EQ(read(p), c.want) << c.name;
        const ClientConfig back = ClientConfig::load_from(p);
        if (std::isfinite(c.config.volume)) EXPECT_EQ(back, c.config) << c.name;
        else EXPECT_EQ(back, ClientConfig{}) << c.name;
    }
}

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
    fs::create_directory(dir / "a-directory");
    EXPECT_EQ(ClientConfig::load_from(dir / "a-directory"), ClientConfig{});
    // A file name that is not UTF-8 is still a name the system can open.
    ClientConfig named_a;
    named_a.name = "A";
    EXPECT_EQ(ClientConfig::load_from(write("conf\xff\xfe.json", R"({"name":"A"})")), named_a);
}

TEST_F(ConfigTest, SaveErrorsWriteNothing) {
    const fs::path p = write("config.json", R"({"name":"kept"})");
    write("a-file", "x");
    fs::create_directory(dir / "a-directory");
    ClientConfig bad_path;
    bad_path.avatar_path = fs::path("/home/u/\xff.vrm");
    ClientConfig bad_name;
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
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(read(p), R"({"name":"kept"})");
    EXPECT_TRUE(fs::is_empty(dir / "a-directory"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a-directory", "a-file", "config.json"}));
}

TEST_F(ConfigTest, AnInterruptedWriteKeepsTheOldFile) {
    const fs::path p = write("config.json", defaults_text);
    ClientConfig c = edited();
    // The file-size limit stops the write part-way, as a full disk would.
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 40;
    setrlimit(RLIMIT_FSIZE, &small);
    auto r = c.save_to(p);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "File too large");
    EXPECT_EQ(read(p), defaults_text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, ReplacesTheFileButKeepsItsLinkAndMode) {
    // The old file under a second name keeps its text: the save makes a new file, not a rewrite.
    const fs::path p = write("config.json", R"({"name":"old"})");
    fs::create_hard_link(p, dir / "backup.json");
    ::chmod(p.c_str(), 0600);
    ASSERT_TRUE(edited().save_to(p).has_value());
    EXPECT_EQ(ClientConfig::load_from(p), edited());
    EXPECT_EQ(read(dir / "backup.json"), R"({"name":"old"})");
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A symbolic link keeps pointing at the file it names, which gets the new text.
    fs::create_directory(dir / "dotfiles");
    const fs::path real = write("dotfiles/config.json", "{}");
    const fs::path link = dir / "linked" / "config.json";
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    ASSERT_TRUE(edited().save_to(link).has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ClientConfig::load_from(real), edited());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dotfiles"), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, SaveToCreatesMissingDirectories) {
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
        edited().save();
        EXPECT_EQ(ClientConfig::load_from(c.file), edited()) << c.name;
        EXPECT_EQ(ClientConfig::load(), edited()) << c.name;
        fs::remove(c.file);
    }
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
        config.server = c.server;
        EXPECT_EQ(config.http_base(), c.want) << c.server;
    }
}
