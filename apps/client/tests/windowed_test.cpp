// The windowed client as a user meets it: the real binary under Xvfb with software OpenGL, and
// against the scripted space server.

#include "process.hpp"
#include "windowed_fixture.hpp"

#include <test_support/space_server.hpp>

#include <gmock/gmock.h>

#include <csignal>
#include <fstream>
#include <regex>

using namespace windowed_test;

namespace {

// Runs the client binary as a child process and judges it from outside: by its window, exit
// status, files, standard error and the frames a scripted server receives. Tests on the fixture
// get their own X display and home from XvfbTest, launch through `start`, and send SIGTERM so that
// the exit status can be checked too. The two tests without a display let `run_client` run the
// program to its end and compare its whole error output.
class Windowed : public XvfbTest {
protected:
    std::unique_ptr<Child> start(std::vector<std::string> args) {
        args.insert(args.begin(), client_binary().string());
        return std::make_unique<Child>(args, client_env(home.root, xvfb->display()), home.root);
    }
    // Moves on by one character after a hit, so overlapping matches count as well: "aa" is found
    // twice in "aaa".
    std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

}  // namespace

TEST_F(Windowed, OpensTevraSnsAt1280x720AndEndsWithZeroWhenTerminated) {
    auto client = start({});
    auto line = wait_window(xvfb->display(), "Tevra SNS");
    ASSERT_TRUE(line) << client->stderr_text();
    // The space before and the plus after pin the whole size field; without the space, a width of
    // 11280 would match too.
    EXPECT_THAT(*line, ::testing::HasSubstr(" 1280x720+"));
    EXPECT_TRUE(client->running());
    EXPECT_TRUE(fs::is_directory(home.root / "cache/tevra-client/assets/vrm"));

    ::kill(client->pid(), SIGTERM);
    auto status = client->wait_for(20s);
    ASSERT_TRUE(status) << "SIGTERM did not end the loop";
    EXPECT_EQ(*status, 0) << client->stderr_text();
    EXPECT_FALSE(fs::exists(home.root / "config/tevra-client/config.json"));
}

TEST_F(Windowed, JoinsTheSpaceSavesOneScreenshotAndResubscribesAfterAGap) {
    test_support::SpaceServerOptions options;
    // The fixture's replica is at seq 1: seq 3 is a gap.
    options.after_join = {test_support::Delay{std::chrono::milliseconds(300)},
                          test_support::SendText{R"({"type":"space_delta","subscriptionId":"sub-main","version":2,"seq":3,"at":1700000001000.0,"changes":[]})"}};
    auto server = test_support::SpaceServer::start(options);
    ASSERT_TRUE(server) << server.error();
    const fs::path shot = home.root / "shot.png";
    auto client = start({"--name", "a", "--server", (*server)->ws_url(), "--screenshot", shot.string()});

    auto join = (*server)->wait_frame(0, 30s);
    ASSERT_TRUE(join) << client->stderr_text();
    EXPECT_EQ(join->data, R"({"type":"space_join","name":"a","templateId":"qelmor-3d","schemaVersion":1})");
    // Found by its content rather than by an index, so other frames may come before it.
    auto subscribe = (*server)->wait_for(
        [](const test_support::Frame& f) { return f.data.find("space_subscribe") != std::string::npos; }, 30s);
    ASSERT_TRUE(subscribe) << client->stderr_text();
    EXPECT_EQ(subscribe->data,
              R"({"type":"space_subscribe","subscriptionId":"sub-main","filter":{"all":[{"dim":"session.id","eq":"main"}]}})");

    for (auto end = std::chrono::steady_clock::now() + 60s; !fs::exists(shot) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(shot)) << client->stderr_text();
    std::ifstream png(shot, std::ios::binary);
    // A PNG starts with 8 signature bytes, a 4-byte chunk length and the chunk name IHDR; width
    // and height follow at 16 and 20, so 24 bytes are enough.
    char head[24] = {};
    png.read(head, sizeof head);
    EXPECT_EQ(std::string(head + 1, 3), "PNG");
    // Big-endian read. Each char goes through uint8_t first because char may be signed: 720 is 00
    // 00 02 D0, and a sign-extended D0 would set all the higher bits.
    auto be = [&](int at) {
        return (std::uint32_t(std::uint8_t(head[at])) << 24) | (std::uint32_t(std::uint8_t(head[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(head[at + 2])) << 8) | std::uint32_t(std::uint8_t(head[at + 3]));
    };
    EXPECT_EQ(be(16), 1280u);
    EXPECT_EQ(be(20), 720u);

    std::this_thread::sleep_for(1s);  // more frames in the world: still one request
    EXPECT_TRUE(client->running());
    ::kill(client->pid(), SIGTERM);
    auto status = client->wait_for(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string err = client->stderr_text();
    EXPECT_EQ(count(err, "INFO app: screenshot requested: " + shot.string() + "\n"), 1u) << err;
    // The shorter text also counts a request that names another path, which the line above would
    // miss.
    EXPECT_EQ(count(err, "screenshot requested"), 1u) << err;
}

TEST(WindowedWithoutDisplay, OneClearLineAndStatusOne) {
    TempHome home;
    // No X server is started for this test, so opening the window has to fail before a frame can
    // be saved.
    auto result = run_client({"--screenshot", "never.png"}, home);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "tevra-client: cannot open the window: x11 not available\n");
    EXPECT_TRUE(result.out.empty());
    EXPECT_FALSE(fs::exists(home.root / "never.png"));
}

// A cache folder that cannot be made is said, and start-up goes on as far as it can here.
TEST(WindowedWithoutDisplay, AVrmCacheFolderThatCannotBeMadeIsLogged) {
    TempHome home;
    // A regular file in place of the cache root makes creating folders below it fail for every
    // user, root included, which a permission bit would not.
    std::ofstream(home.root / "not-a-folder") << "a file";
    const std::string cache = (home.root / "not-a-folder").string();
    auto result = run_client({}, home, std::chrono::seconds(30), {"XDG_CACHE_HOME=" + cache});
    EXPECT_EQ(result.status, 1);
    // Both lines in this order show that the warning does not end start-up: the window is still
    // tried afterwards, and it is that failure which ends the run.
    EXPECT_EQ(result.err, "WARN app: cannot create the VRM cache folder " + cache +
                              "/tevra-client/assets/vrm: Not a directory\n"
                              "tevra-client: cannot open the window: x11 not available\n");
}
