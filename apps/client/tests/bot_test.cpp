/*
 * Runs the client as a process with `--headless` against scripted servers on the local machine and
 * compares its exit status, its output lines and the frames the server recorded. A test starts a
 * server with the actions to play after the join, runs the client to its end in a fresh home, and
 * only then looks at the frames and at the files left behind. The expected lines are complete
 * texts, so key order and spacing count. The last part brings its own TLS server to check which
 * certificates the client accepts.
 */
#include "process.hpp"

#include <test_support/space_server.hpp>
#include <test_support/tls.hpp>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
namespace ts = test_support;

namespace {

// The name is the scripted server's own and not the one the client joined with: runs joining as
// `tester-bot`, `bot` or `n` all expect this same line.
const std::string welcome_line =
    R"({"entities":2,"entityId":"self-entity","event":"welcome","name":"tester","peerId":"peer-self","seq":1,"sessionId":"main"})";
// The delimiter `j` is needed because the text itself contains `)"`, which would end a plain raw
// string after `Discriminant(2`.
const std::string snapshot_line = R"j({"event":"message","type":"Discriminant(2)"})j";

// The join message the server must receive, byte for byte. The name is inserted without JSON
// escaping, so it must hold no quote, backslash or control character.
std::string join_text(const std::string& name) {
    return R"({"type":"space_join","name":")" + name + R"(","templateId":"qelmor-3d","schemaVersion":1})";
}

// Ends each line with a newline, the last one too, as the client's output does; an empty list
// gives an empty string.
std::string lines(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}

// Picks one kind out of the recorded frames and keeps their order, so index 0 is the first text,
// close or pong.
std::vector<ts::Frame> frames_of(const ts::SpaceServer& server, ts::FrameKind kind) {
    std::vector<ts::Frame> out;
    for (const auto& f : server.frames())
        if (f.kind == kind) out.push_back(f);
    return out;
}

// Gives the error text in place of a server when the start fails, so callers check the result
// before they use it.
std::expected<std::unique_ptr<ts::SpaceServer>, std::string> start_server(std::vector<ts::Action> after_join) {
    ts::SpaceServerOptions options;
    options.after_join = std::move(after_join);
    return ts::SpaceServer::start(std::move(options));
}

// One run of the client: what the server does after the join, and what must then be seen from
// outside.
struct Script {
    const char* name;
    std::vector<ts::Action> after_join;
    std::vector<std::string> args;  // besides --headless and --server
    int status;
    std::string out;
    std::string err;
    // The lower bound shows that a run waited for its deadline, the upper one that it did not wait
    // for a long one.
    std::chrono::seconds min_elapsed;
    std::chrono::seconds max_elapsed;
    bool bot_closes;  // the bot's own empty Close frame reaches the server
    std::size_t pongs;  // answers of the WebSocket layer to the script's pings
};

}  // namespace

TEST(HeadlessBot, ServerScripts) {
    // In the first script the delta's count of 2 is one remove plus one upsert, and the jump from
    // seq 2 to 41 is reported like any other delta. The three `unparsed` lines stand for the
    // garbage, the unknown type and the pong with text behind it; the valid pong, the binary frame
    // and the ping print nothing. A duration of 0 still gives the run at least one second. A
    // server's close ends a run with status 0, while a dropped connection gives status 1 and an
    // error line.
    const std::vector<Script> scripts = {
        {"mixed messages until the deadline",
         {ts::SendText{R"({"type":"space_delta","subscriptionId":"sub-main","version":2,"seq":2,"at":1.5,)"
                       R"("changes":[{"op":"remove","id":"a"},{"op":"upsert","entity":{"id":"b","version":2,"dimensions":{}}}]})"},
          ts::SendText{R"({"type":"space_ack","commandId":"c1","version":2,"entityId":"e1"})"},
          ts::SendText{R"({"type":"space_ack","commandId":"c2","version":3})"},
          ts::SendText{R"({"type":"space_error","commandId":"c3","code":"forbidden","message":"no \"way\"\n"})"},
          ts::SendText{R"({"type":"space_query_result","requestId":"q","version":1,"entities":[]})"},
          ts::SendText{R"({"type":"file_progress","loaded":5})"},
          ts::SendText{R"({"type":"file_failed","message":"gone"})"},
          ts::SendText{R"({"type":"space_pong","id":7})"},
          ts::SendBinary{std::string("\x00\x01{}", 4)},
          ts::SendPing{"are you there"},
          ts::SendText{"garbage"},
          ts::SendText{R"({"type":"space_nothing"})"},
          ts::SendText{R"({"type":"space_pong","id":7} x)"},
          ts::SendText{R"({"type":"space_delta","subscriptionId":"sub-main","version":3,"seq":41,"at":2,"changes":[]})"}},
         {"--duration", "0"},
         0,
         lines({welcome_line, snapshot_line, R"({"changes":2,"event":"delta","seq":2})",
                R"({"commandId":"c1","entityId":"e1","event":"ack"})",
                R"({"commandId":"c2","entityId":null,"event":"ack"})",
                R"({"code":"forbidden","event":"error","message":"no \"way\"\n"})",
                R"j({"event":"message","type":"Discriminant(4)"})j", R"j({"event":"message","type":"Discriminant(7)"})j",
                R"j({"event":"message","type":"Discriminant(8)"})j", R"({"error":"unparsed"})",
                R"({"error":"unparsed"})", R"({"error":"unparsed"})", R"({"changes":0,"event":"delta","seq":41})"}),
         "",
         1s,
         10s,
         true,
         1},
        {"close, then the end of the stream", {ts::Close{1000, "bye"}}, {"--duration", "30"}, 0,
         lines({welcome_line, snapshot_line}), "", 0s, 15s, false, 0},
        // A deadline past the clock's range: the bot listens until the server closes.
        {"largest duration, then a close", {ts::Delay{300ms}, ts::Close{1000, ""}}, {"--duration", "18446744073709551615"},
         0, lines({welcome_line, snapshot_line}), "", 0s, 15s, false, 0},
        {"close with the TCP connection kept open", {ts::CloseKeepTcp{"bye"}}, {"--duration", "2"}, 0,
         lines({welcome_line, snapshot_line}), "", 2s, 15s, false, 0},
        {"TCP dropped", {ts::SendText{R"({"type":"file_failed","message":"x"})"}, ts::Delay{200ms}, ts::DropTcp{}},
         {"--duration", "30"}, 1, lines({welcome_line, snapshot_line, R"j({"event":"message","type":"Discriminant(8)"})j"}),
         "headless: End of file\n", 0s, 15s, false, 0},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.name);
        auto server = start_server(s.after_join);
        // Ends the test before `*server` is used without a value.
        ASSERT_TRUE(server.has_value()) << server.error();
        TempHome home;
        std::vector<std::string> args = {"--headless", "--server", (*server)->ws_url(), "--name", "tester-bot"};
        args.insert(args.end(), s.args.begin(), s.args.end());
        ProcessResult r = run_client(args, home);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(r.err, s.err);
        EXPECT_GE(r.elapsed, s.min_elapsed);
        EXPECT_LE(r.elapsed, s.max_elapsed);
        EXPECT_TRUE(home.files().empty());

        auto texts = frames_of(**server, ts::FrameKind::Text);
        // Guards the index below: a client that never joined fails here instead of reading past
        // the end.
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0].data, join_text("tester-bot"));
        EXPECT_EQ(texts.size(), 1u);  // no ping, no subscribe, no box
        // False only leaves this check out; it does not claim that no Close frame came.
        if (s.bot_closes) {
            // Waits because the client may have ended before the server has recorded its last
            // frame. The payload must be empty, so the bot's own Close carries no status code.
            auto close = (*server)->wait_for([](const ts::Frame& f) { return f.kind == ts::FrameKind::Close; }, 5s);
            ASSERT_TRUE(close.has_value());
            EXPECT_EQ(close->data, "");
        }
        // A ping is answered with its own payload.
        auto pongs = frames_of(**server, ts::FrameKind::Pong);
        // Just the first script sends a ping; for the others the count is 0 and the loop below has
        // nothing to do.
        ASSERT_EQ(pongs.size(), s.pongs);
        for (const auto& f : pongs) EXPECT_EQ(f.data, "are you there");
    }
}

TEST(HeadlessBot, PlacesOneBoxAfterTheFirstWelcome) {
    const std::string second_welcome = ts::default_fixture().welcome;
    // The second welcome comes 300 ms after the join, well within the one-second run, so a bot
    // that placed a box at each welcome would send two.
    auto server = start_server({ts::Delay{300ms}, ts::SendText{second_welcome}});
    ASSERT_TRUE(server.has_value()) << server.error();
    TempHome home;
    ProcessResult r = run_client(
        {"--headless", "--server", (*server)->ws_url(), "--scenario", "join-then-place", "--duration", "1"}, home);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, lines({welcome_line, snapshot_line, welcome_line}));
    EXPECT_TRUE(home.files().empty());

    auto texts = frames_of(**server, ts::FrameKind::Text);
    // The join and one create message, although the output above shows two welcomes.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].data, join_text("bot"));
    // A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
    // Only the two ids vary between runs. The rest is fixed text, down to the decimal point in
    // `1.0` and `-2.0`: a box of size 1 at the origin's height, two units along negative z.
    const std::regex create(
        R"(\{"type":"space_mutate","mutation":\{"op":"create","commandId":")" + uuid + R"(","entityId":")" + uuid +
        R"(","dimensions":\{"box\.color":"#44aa88","box\.size":1\.0,"entity\.kind":"box","space\.position":\[0\.0,0\.0,-2\.0\],"space\.yaw":0\.0\}\}\})");
    EXPECT_TRUE(std::regex_match(texts[1].data, create)) << texts[1].data;
    std::smatch ids;
    // The pattern above would also accept one id used twice, so both are taken out here and
    // compared.
    ASSERT_TRUE(std::regex_search(texts[1].data, ids, std::regex("\"commandId\":\"([^\"]+)\",\"entityId\":\"([^\"]+)\"")));
    EXPECT_NE(ids[1].str(), ids[2].str());
}

TEST(HeadlessBot, NamesAndServerFromTheCommandLineAndTheConfiguration) {
    struct Case {
        const char* name;
        // No value means that no configuration file is written; an empty string means a file whose
        // name is empty. Both must lead to `bot` when no name is given on the command line.
        std::optional<std::string> config_name;
        std::vector<std::string> args;
        std::string joined_as;
    };
    const std::vector<Case> cases = {
        {"empty name joins as bot", std::nullopt, {"--name", ""}, "bot"},
        {"blanks are sent unchanged", std::nullopt, {"--name", "  "}, "  "},
        {"configured name", "from-config", {}, "from-config"},
        {"command line over the configuration", "from-config", {"--name", "given"}, "given"},
        {"empty configured name", "", {}, "bot"},
        // --headless wins over --ipfs-smoke; the windowed client's options change nothing here.
        {"other modes' options", std::nullopt, {"--ipfs-smoke", "--mirror", "--screenshot", "shot.png", "--name", "n"}, "n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server closes right after the join, so these runs end without a `--duration`.
        auto server = start_server({ts::Close{1000, ""}});
        ASSERT_TRUE(server.has_value()) << server.error();
        TempHome home;
        std::vector<std::string> args = {"--headless", "--avatar", "me.vrm"};
        std::string config_text;
        const auto config_file = home.root / "config" / "tevra-client" / "config.json";
        if (c.config_name) {
            // The configured server is used when no --server is given.
            std::filesystem::create_directories(config_file.parent_path());
            // The name goes into the JSON unescaped, so the table must keep to plain characters.
            config_text = "{\"name\":\"" + *c.config_name + "\",\"server\":\"" + (*server)->ws_url() + "\"}";
            // The temporary stream is closed at the end of this statement, so the text is on disk
            // before the client starts.
            std::ofstream(config_file) << config_text;
        } else {
            // Without a configuration file the server's address can only come from the command
            // line.
            args.insert(args.end(), {"--server", (*server)->ws_url()});
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = run_client(args, home);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, lines({welcome_line, snapshot_line}));
        auto texts = frames_of(**server, ts::FrameKind::Text);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0].data, join_text(c.joined_as));
        // Nothing is saved: the file, when there is one, is left byte for byte.
        if (c.config_name) {
            // The list must hold this one file and no other, so a file written beside it fails the
            // test as well.
            EXPECT_EQ(home.files(), std::vector<std::string>{"config/tevra-client/config.json"});
            std::ifstream in(config_file);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), config_text);
        } else {
            EXPECT_TRUE(home.files().empty());
        }
    }
}

TEST(HeadlessBot, UnusableServersFailWithOneLine) {
    struct Case {
        std::string url;
        std::string err;
    };
    // These URLs fail at different stages: the scheme check, the missing scheme, and the
    // connection to a port where nothing is expected to listen.
    std::vector<Case> cases = {
        {"http://127.0.0.1:8080/ws", "headless: unsupported scheme `http`\n"},
        {"127.0.0.1:8080", "headless: no scheme\n"},
        {"ws://127.0.0.1:1/ws", "headless: connect: Connection refused\n"},
    };
    // A plain server behind a "wss" URL fails the TLS handshake.
    auto plain = ts::SpaceServer::start({});
    ASSERT_TRUE(plain.has_value()) << plain.error();
    // Added afterwards because the port is known only once the server runs; `plain` stays alive
    // until the loop is done.
    cases.push_back({"wss://127.0.0.1:" + std::to_string((*plain)->port()) + "/ws", "headless: TLS handshake: stream truncated\n"});
    for (const Case& c : cases) {
        TempHome home;
        ProcessResult r = run_client({"--headless", "--server", c.url}, home);
        EXPECT_EQ(r.status, 1) << c.url;
        EXPECT_EQ(r.out, "") << c.url;
        EXPECT_EQ(r.err, c.err) << c.url;
        EXPECT_TRUE(home.files().empty()) << c.url;
    }
}

// A frame that breaks RFC 6455 is a receive error: the run ends at once with the WebSocket layer's
// description, although the server answers nothing and keeps its end open. The only Close the
// server gets is the layer's own, carrying its status code: the bot sends none of its own.
TEST(HeadlessBot, AFrameThatBreaksTheProtocolEndsTheRunAtOnce) {
    // Keyed by the names that `protocol_breaking_frames` gives its frames, so a renamed frame
    // fails the lookup below.
    const std::map<std::string, std::string> expected = {
        {"continuation without a start", "The WebSocket continuation frame was unexpected"},
        {"text that is not UTF-8", "The WebSocket frame payload was not valid utf8"},
        {"reserved bit set", "The WebSocket frame contained illegal reserved bits"},
        {"control frame over 125 bytes", "The WebSocket control frame size was invalid"},
        {"fragmented ping", "The WebSocket control frame was fragmented"},
        {"text frame inside a fragmented message", "The WebSocket data frame was unexpected"},
        {"masked frame", "The WebSocket frame was masked"},
        {"reserved opcode", "The WebSocket frame contained an illegal opcode"},
    };
    const auto frames = ts::protocol_breaking_frames();
    // Together with the lookup in the loop this notices a frame added to the helper without an
    // expected text here.
    EXPECT_EQ(frames.size(), expected.size());
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.name);
        const auto text = expected.find(frame.name);
        ASSERT_NE(text, expected.end());
        auto server = start_server({ts::SendRaw{frame.bytes}});
        ASSERT_TRUE(server.has_value()) << server.error();
        TempHome home;
        ProcessResult r = run_client({"--headless", "--server", (*server)->ws_url(), "--duration", "3"}, home);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, lines({welcome_line, snapshot_line}));
        EXPECT_EQ(r.err, "headless: " + text->second + "\n");
        // The run was given three seconds, so ending in under two shows that the error stopped it
        // and not the deadline.
        EXPECT_LT(r.elapsed, 2s);
        // The frames are counted only after the connection has closed, so that a Close still on
        // its way is not missed.
        ASSERT_TRUE((*server)->wait_closed(0, 2s));
        auto closes = frames_of(**server, ts::FrameKind::Close);
        ASSERT_EQ(closes.size(), 1u);
        // Two bytes are the status code alone; a reason text would make the payload longer.
        EXPECT_EQ(closes[0].data.size(), 2u);  // 1002 or 1007, no reason
        EXPECT_EQ(frames_of(**server, ts::FrameKind::Text).size(), 1u);  // the join
    }
}

namespace {

// A "wss" server on 127.0.0.1 with a certificate that signs itself; it completes the WebSocket
// handshake and reads until the client leaves, one connection after the other.
struct SelfSignedWssServer {
    ts::SelfSigned identity = ts::self_signed_loopback();
    // Declared before the acceptor, which is built from it: members are initialised in this order
    // and destroyed in reverse.
    boost::asio::io_context ioc;
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
    // Port 0 lets the system choose a free one; `url` reads the real number back.
    boost::asio::ip::tcp::acceptor acceptor{ioc, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    // The counters and the flag are atomic because the server's thread and the test's thread both
    // use them.
    std::atomic<int> tls_done = 0;  // TLS handshakes completed
    std::atomic<int> joined = 0;    // WebSocket handshakes completed
    std::atomic<bool> stopping = false;
    std::thread thread;

    // The key and certificate are loaded before the thread starts, since its first connection
    // already needs them.
    SelfSignedWssServer() {
        tls.use_private_key(boost::asio::buffer(identity.key_pem), boost::asio::ssl::context::pem);
        tls.use_certificate(boost::asio::buffer(identity.cert_pem), boost::asio::ssl::context::pem);
        thread = std::thread([this] {
            namespace websocket = boost::beast::websocket;
            for (;;) {
                boost::system::error_code ec;
                // A new stream for each connection, because a TLS stream cannot be used again
                // after its session has ended.
                websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> ws(ioc, tls);
                acceptor.accept(boost::beast::get_lowest_layer(ws), ec);
                // The flag is checked after the accept because the destructor wakes this thread
                // with a connection of its own.
                if (ec || stopping) return;
                ws.next_layer().handshake(boost::asio::ssl::stream_base::server, ec);
                // A client that breaks off the handshake is not counted, and the loop goes on to
                // the next one.
                if (ec) continue;
                ++tls_done;
                ws.accept(ec);
                if (ec) continue;
                ++joined;
                // Reads and discards messages until an error, such as the client leaving, ends the
                // loop.
                for (boost::beast::flat_buffer buffer; !ec; buffer.clear()) ws.read(buffer, ec);
            }
        });
    }
    ~SelfSignedWssServer() {
        // Set before the waking connection: the other way round, the thread could take that
        // connection for a client and start a handshake. Clients must have left by then, as the
        // thread returns to the accept only when its current connection ends.
        stopping = true;
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket wake(ioc);
        wake.connect(acceptor.local_endpoint(), ignored);  // ends the blocking accept
        thread.join();
    }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws"; }
};

// The file name under which OpenSSL looks for a certificate in a directory: the hash of its
// subject in eight hex digits, then `.0` for the first certificate with that hash. With the
// closing zero this takes 11 of the 16 bytes.
std::string subject_hash_name(const std::string& cert_pem) {
    // The BIO reads straight from the string's memory, so `cert_pem` must stay unchanged until
    // `BIO_free`.
    BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    BIO_free(bio);
    return name;
}

}  // namespace

// "wss" trusts only the built-in public roots, like the network session: a server whose
// certificate the environment names as the system's store (SSL_CERT_FILE, SSL_CERT_DIR) is still
// refused, before anything is sent.
TEST(HeadlessBot, TheSystemStoreNamedByTheEnvironmentIsNotTrusted) {
    // The certificates live in a home of their own, so that the homes of the runs below can be
    // checked for being empty.
    TempHome store;
    SelfSignedWssServer server;
    const auto cert_file = store.root / "server.pem";
    std::ofstream(cert_file) << server.identity.cert_pem;
    const auto cert_dir = store.root / "certs";
    std::filesystem::create_directory(cert_dir);
    std::filesystem::copy_file(cert_file, cert_dir / subject_hash_name(server.identity.cert_pem));

    // The set-up is sound: a client that reads the system's store trusts this server under it.
    {
        namespace ssl = boost::asio::ssl;
        // Set only around `set_default_verify_paths`, which reads it, so the variable is gone from
        // this process before the client runs start.
        setenv("SSL_CERT_FILE", cert_file.c_str(), 1);
        ssl::context context(ssl::context::tls_client);
        context.set_default_verify_paths();
        unsetenv("SSL_CERT_FILE");
        context.set_verify_mode(ssl::verify_peer);
        boost::asio::io_context ioc;
        // Local to this block so that its connection closes at the end. The server handles one
        // connection at a time, and the runs below would otherwise wait behind this one.
        ssl::stream<boost::asio::ip::tcp::socket> client(ioc, context);
        client.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
        client.next_layer().connect(server.acceptor.local_endpoint());
        boost::system::error_code ec;
        client.handshake(ssl::stream_base::client, ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    // The file and the directory are tried apart, because OpenSSL looks certificates up in two
    // different ways for them.
    const std::vector<std::vector<std::string>> environments = {
        {"SSL_CERT_FILE=" + cert_file.string()},
        {"SSL_CERT_DIR=" + cert_dir.string()},
    };
    for (const auto& env : environments) {
        SCOPED_TRACE(env[0]);
        TempHome home;
        ProcessResult r = run_client({"--headless", "--server", server.url(), "--duration", "1"}, home, 30s, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // A verification error, and not a refused connection: the bot reached the server and
        // turned its certificate down.
        EXPECT_EQ(r.err, "headless: TLS handshake: certificate verify failed (SSL routines)\n");
        EXPECT_TRUE(home.files().empty());
    }
    EXPECT_EQ(server.tls_done, 1);  // the sound client's only
    // The first client left after its TLS handshake and the bot's runs never finished theirs, so
    // no WebSocket handshake was completed.
    EXPECT_EQ(server.joined, 0);
}
