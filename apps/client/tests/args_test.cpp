/*
 * Checks the command line first through the parser alone and then through the client run as a
 * process. `parse_args` yields either a filled `Args` or an `ArgsExit` with a status and the texts
 * for the two output streams, and the tables compare these in full. The process test expects the
 * same texts on the client's real streams. A last test covers how a URL and a name become connect
 * options.
 */
#include "args.hpp"
#include "process.hpp"
#include "startup.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace {

Args defaults() { return Args{}; }

// Builds a case's expected value: `change` gets default `Args` by reference and sets just the
// fields the options should alter.
template <class F>
Args with(F change) {
    Args a;
    change(a);
    return a;
}

}  // namespace

TEST(ParseArgs, AcceptedCommandLines) {
    struct Case {
        std::vector<std::string> argv;
        Args want;
    };
    const std::vector<Case> cases = {
        {{}, defaults()},
        {{"--server", "ws://10.0.0.5:8080/ws"}, with([](Args& a) { a.server = "ws://10.0.0.5:8080/ws"; })},
        {{"--server=ws://h/ws?a=b"}, with([](Args& a) { a.server = "ws://h/ws?a=b"; })},
        {{"--name", "Alice"}, with([](Args& a) { a.name = "Alice"; })},
        {{"--name="}, with([](Args& a) { a.name = ""; })},
        {{"--name", ""}, with([](Args& a) { a.name = ""; })},
        {{"--name", "-"}, with([](Args& a) { a.name = "-"; })},
        {{"--name=-x"}, with([](Args& a) { a.name = "-x"; })},
        {{"--name", "太郎 x=y"}, with([](Args& a) { a.name = "太郎 x=y"; })},
        {{"--scenario", ""}, with([](Args& a) { a.scenario = ""; })},
        {{"--scenario", "join-and-place"}, with([](Args& a) { a.scenario = "join-and-place"; })},
        {{"--duration", "0"}, with([](Args& a) { a.duration = 0; })},
        {{"--duration", "+7"}, with([](Args& a) { a.duration = 7; })},
        {{"--duration=18446744073709551615"}, with([](Args& a) { a.duration = UINT64_MAX; })},
        {{"--avatar", "me.vrm"}, with([](Args& a) { a.avatar = "me.vrm"; })},
        {{"--screenshot=out/shot.png"}, with([](Args& a) { a.screenshot = "out/shot.png"; })},
        {{"--headless", "--ipfs-smoke", "--mirror"}, with([](Args& a) {
             a.headless = true;
             a.ipfs_smoke = true;
             a.mirror = true;
         })},
        {{"--ipfs-smoke", "--name", "n", "--headless", "--duration", "3", "--scenario=place"}, with([](Args& a) {
             a.ipfs_smoke = true;
             a.name = "n";
             a.headless = true;
             a.duration = 3;
             a.scenario = "place";
         })},
    };
    for (const Case& c : cases) {
        auto got = parse_args(c.argv);
        // The streamed `std::get<ArgsExit>` is evaluated only when the assertion fails, so when
        // `got` really holds an `ArgsExit`; after a successful parse it would throw.
        ASSERT_TRUE(std::holds_alternative<Args>(got)) << testing::PrintToString(c.argv) << " "
                                                      << std::get<ArgsExit>(got).err;
        // Comparing the whole `Args` also catches an option that alters a field it should leave at
        // its default.
        EXPECT_EQ(std::get<Args>(got), c.want) << testing::PrintToString(c.argv);
    }
}

TEST(ParseArgs, UsageErrors) {
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    };
    // `--duration -1` and `--duration=-1` fail differently: the separate `-1` looks like an
    // option, so the value counts as missing, while the attached one reaches the number check.
    // 18446744073709551616 is one past the largest accepted duration. An empty value is an error
    // for the avatar and the screenshot, although the name and the scenario accept it. In `--bogus
    // --help` the unknown argument comes first and wins.
    const std::vector<Case> cases = {
        {{"--duration", "-1"}, "a value is required for '--duration <DURATION>' but none was supplied"},
        {{"--duration=-1"}, "invalid value '-1' for '--duration <DURATION>': not a whole number of seconds from 0 to 18446744073709551615"},
        {{"--duration", "1.5"}, "invalid value '1.5' for '--duration <DURATION>': not a whole number of seconds from 0 to 18446744073709551615"},
        {{"--duration", "18446744073709551616"}, "invalid value '18446744073709551616' for '--duration <DURATION>': not a whole number of seconds from 0 to 18446744073709551615"},
        {{"--duration", ""}, "invalid value '' for '--duration <DURATION>': not a whole number of seconds from 0 to 18446744073709551615"},
        {{"--duration", " 5"}, "invalid value ' 5' for '--duration <DURATION>': not a whole number of seconds from 0 to 18446744073709551615"},
        {{"--duration", "++5"}, "invalid value '++5' for '--duration <DURATION>': not a whole number of seconds from 0 to 18446744073709551615"},
        {{"--duration"}, "a value is required for '--duration <DURATION>' but none was supplied"},
        {{"--name", "--headless"}, "a value is required for '--name <NAME>' but none was supplied"},
        {{"--server", "-x"}, "a value is required for '--server <SERVER>' but none was supplied"},
        {{"--name", "a", "--name", "b"}, "the argument '--name <NAME>' cannot be used multiple times"},
        {{"--mirror", "--mirror"}, "the argument '--mirror' cannot be used multiple times"},
        {{"--mirror=yes"}, "unexpected value 'yes' for '--mirror' found; no more were expected"},
        {{"--headless="}, "unexpected value '' for '--headless' found; no more were expected"},
        {{"--avatar", ""}, "a value is required for '--avatar <AVATAR>' but none was supplied"},
        {{"--screenshot="}, "a value is required for '--screenshot <SCREENSHOT>' but none was supplied"},
        {{"--name", "A\xff"}, "invalid UTF-8 was detected in the value of '--name <NAME>'"},
        {{"--scenario=\xed\xa0\x80"}, "invalid UTF-8 was detected in the value of '--scenario <SCENARIO>'"},
        {{"--version"}, "unexpected argument '--version' found"},
        {{"-V"}, "unexpected argument '-V' found"},
        {{"--ipfs_smoke"}, "unexpected argument '--ipfs_smoke' found"},
        {{"--Name=x"}, "unexpected argument '--Name' found"},
        {{"join"}, "unexpected argument 'join' found"},
        {{"-hx"}, "unexpected argument '-hx' found"},
        {{"--"}, "unexpected argument '--' found"},
        {{"--bogus", "--help"}, "unexpected argument '--bogus' found"},
    };
    for (const Case& c : cases) {
        auto got = parse_args(c.argv);
        // Has to stop the test here: `std::get` below throws if the arguments were accepted.
        ASSERT_TRUE(std::holds_alternative<ArgsExit>(got)) << testing::PrintToString(c.argv);
        const ArgsExit& e = std::get<ArgsExit>(got);
        EXPECT_EQ(e.status, 2) << testing::PrintToString(c.argv);
        EXPECT_EQ(e.out, "") << testing::PrintToString(c.argv);
        EXPECT_EQ(e.err, "error: " + c.message + "\n\nUsage: tevra-client [OPTIONS]\n\nFor more information, try '--help'.\n")
            << testing::PrintToString(c.argv);
    }
}

TEST(ParseArgs, HelpListsEveryOptionThenTheHelpFlag) {
    // Arguments are read in order and help ends the reading, so neither `--bogus` after `-h` nor
    // the second `--mirror` after `--help` becomes an error.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--name", "x", "-h", "--bogus"}, {"--mirror", "--help", "--mirror"}}) {
        auto got = parse_args(argv);
        ASSERT_TRUE(std::holds_alternative<ArgsExit>(got));
        const ArgsExit& e = std::get<ArgsExit>(got);
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.err, "");
        EXPECT_EQ(e.out, args_help());
    }
    const std::string help = args_help();
    const std::vector<std::string> in_order = {
        "Usage: tevra-client [OPTIONS]",
        "--server SERVER", "WebSocket URL (ws://host:port/ws)",
        "--name NAME", "Display name. When provided, connect immediately",
        "--headless", "Run without the engine",
        "--scenario SCENARIO=join", "Headless scenario: join, then place a box and keep the connection open",
        "--duration DURATION=5", "Headless duration in seconds",
        "--avatar AVATAR", "VRM avatar file to upload on join",
        "--mirror", "Show the self-view mirror at startup",
        "--screenshot SCREENSHOT", "Save a screenshot of the world after startup (for E2E checks)",
        "--ipfs-smoke", "Start the embedded IPFS node, print its peer ID, and exit",
        "-h,--help"};
    // Each search starts where the previous match ended, so the pieces must appear in this order:
    // `--name NAME`, for instance, counts only after the server's description.
    std::size_t at = 0;
    for (const std::string& piece : in_order) {
        const std::size_t found = help.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece;
        at = found + piece.size();
    }
    EXPECT_NE(help.find("Tevra"), std::string::npos);
    // The parser refuses `--version`, so the help must not offer it.
    EXPECT_EQ(help.find("--version"), std::string::npos);
}

TEST(ClientProcess, ExitStatusesAndStreams) {
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out;
        std::string err;
    };
    // Help and usage errors end the client before it needs a window, with status 0 and 2. The
    // other two runs get as far as opening the window, which is expected to fail with status 1
    // whatever server, avatar or mirror option is given.
    const std::vector<Case> cases = {
        {{"--help"}, 0, args_help(), ""},
        {{"--name", "a", "--name", "b"}, 2, "",
         "error: the argument '--name <NAME>' cannot be used multiple times\n\nUsage: tevra-client [OPTIONS]\n\n"
         "For more information, try '--help'.\n"},
        {{}, 1, "", "tevra-client: cannot open the window: x11 not available\n"},
        {{"--name", "x", "--server", "ws://127.0.0.1:1/ws", "--avatar", "a.vrm", "--mirror"}, 1, "",
         "tevra-client: cannot open the window: x11 not available\n"},
    };
    for (const Case& c : cases) {
        // A new home for each case, so that a file written by one run cannot show up in the check
        // of another.
        TempHome home;
        ProcessResult r = run_client(c.argv, home);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.argv);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.argv);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.argv);
        EXPECT_TRUE(home.files().empty()) << testing::PrintToString(c.argv);  // no configuration written
    }
}

TEST(ConnectOptions, CopiesUrlAndNameIntoTheMainSession) {
    struct Case {
        std::string url, name;
    };
    // The values pass through untouched: the blanks around the second URL, the empty URL and the
    // name of two blanks are neither trimmed nor replaced.
    for (const Case& c : std::vector<Case>{{"ws://127.0.0.1:8080/ws", "Ann"}, {" ws://x/ws ", ""}, {"", "  "}}) {
        EXPECT_EQ(connect_options(c.url, c.name), (client_core::net::client::ConnectOptions{c.url, c.name, "main"}));
    }
}
