// The test space server seen from a plain Beast client: its media endpoint, its echo of
// mutations, its script and fixture readers.
#include "test_support/ports.hpp"
#include "test_support/process.hpp"
#include "test_support/space_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace test_support;
using namespace std::chrono_literals;

namespace {

using test_support::TempDir;

void write(const TempDir& dir, const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete on
    // return. Binary mode keeps the bytes as given.
    std::ofstream(dir / name, std::ios::binary) << text;
}

// What came back for one request. The error stands beside the data instead of replacing it, so a
// response that broke off can still be examined; length stays empty when no Content-Length was
// sent.
struct Got {
    unsigned status = 0;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    std::string body;
    std::string error;
};

// Opens a new connection for each request. A failed connect or write throws and so fails the test,
// while a failed read is reported in Got::error.
Got get(std::uint16_t port, const std::string& target) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    Got got;
    got.error = ec ? ec.message() : "";
    // The status and the framing mean something only once the whole header has been parsed.
    if (parser.is_header_done()) {
        got.status = parser.get().result_int();
        got.chunked = parser.get().chunked();
        if (auto length = parser.content_length()) got.length = *length;
    }
    // Taken even after an error, so the part of a cut body that did arrive is kept.
    got.body = parser.get().body();
    return got;
}

using Ws = websocket::stream<tcp::socket>;

// A plain WebSocket client on the server's port that has written its join and read nothing yet.
std::unique_ptr<Ws> joined(asio::io_context& ioc, std::uint16_t port) {
    auto ws = std::make_unique<Ws>(ioc);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws->handshake("127.0.0.1", "/ws");
    ws->write(asio::buffer(std::string(R"({"type":"space_join","name":"t","templateId":"qelmor-3d","schemaVersion":1})")));
    return ws;
}

// Takes exactly one message. A closed connection or text that is not JSON throws, which GoogleTest
// reports as a failure.
nlohmann::json read_json(Ws& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
}

}  // namespace

// One server runs through all the modes, which shows that set_media_mode takes effect on the next
// request without a restart.
TEST(SpaceServer, ServesMediaInEachMode) {
    TempDir media;
    const std::string picture(10000, 'p');
    write(media, "abc", picture);
    auto server = SpaceServer::start({.media_dir = media.path()});
    ASSERT_TRUE(server) << server.error();
    auto& s = **server;

    auto whole = get(s.port(), "/media/abc");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.length, picture.size());
    EXPECT_FALSE(whole.chunked);
    EXPECT_EQ(whole.body, picture);

    // A file that does not exist, a path that climbs out of the media prefix, another prefix and
    // an empty name. The client sends the target exactly as written, so the dots do reach the
    // server.
    for (const char* target : {"/media/missing", "/media/../abc", "/other/abc", "/media/"})
        EXPECT_EQ(get(s.port(), target).status, 404u) << target;

    s.set_media_mode(MediaMode::Chunked);
    auto chunked = get(s.port(), "/media/abc");
    EXPECT_EQ(chunked.status, 200u);
    EXPECT_TRUE(chunked.chunked);
    EXPECT_EQ(chunked.body, picture);

    s.set_media_mode(MediaMode::CutBody);
    auto cut = get(s.port(), "/media/abc");
    EXPECT_EQ(cut.status, 200u);
    // The full length is announced but fewer bytes follow, which Beast reports as "partial
    // message".
    EXPECT_EQ(cut.length, picture.size());
    EXPECT_EQ(cut.error, "partial message");
    EXPECT_LT(cut.body.size(), picture.size());

    const auto requests = s.media_requests();
    // One whole answer, four refusals, one chunked and one cut make seven, so refused requests are
    // logged too, in order of arrival.
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[0].target, "/media/abc");
    EXPECT_EQ(requests[0].status, 200u);
    EXPECT_EQ(requests[1].status, 404u);
}

// Follows one client through the join, a ping and three mutations. The reads depend on the order
// of the server's messages: welcome, snapshot, then the answers to each request in turn.
TEST(SpaceServer, AnswersTheJoinAndEchoesMutations) {
    auto server = SpaceServer::start({.echo_mutations = true, .answer_pings = true});
    ASSERT_TRUE(server) << server.error();
    auto& s = **server;
    asio::io_context ioc;
    auto client = joined(ioc, s.port());
    auto& ws = *client;
    auto read = [&ws] { return read_json(ws); };
    EXPECT_EQ(read()["type"], "space_welcome");
    EXPECT_EQ(read()["type"], "space_snapshot");

    ws.write(asio::buffer(std::string(R"({"type":"space_ping","id":77})")));
    EXPECT_EQ(read(), (nlohmann::json{{"type", "space_pong"}, {"id", 77}}));

    ws.write(asio::buffer(std::string(
        R"({"type":"space_mutate","mutation":{"op":"create","commandId":"c1","entityId":"e1","dimensions":{"entity.kind":"box"}}})")));
    // A mutation that succeeds gives two messages, first the ack with its commandId and then the
    // delta.
    auto ack = read();
    EXPECT_EQ(ack["type"], "space_ack");
    EXPECT_EQ(ack["commandId"], "c1");
    auto delta = read();
    EXPECT_EQ(delta["type"], "space_delta");
    EXPECT_EQ(delta["subscriptionId"], "sub-main");
    // The first delta after the join is number 2 and the next one 3, although an ack lies between
    // them: acks use up no sequence number.
    EXPECT_EQ(delta["seq"], 2);
    EXPECT_EQ(delta["changes"][0]["entity"],
              (nlohmann::json{{"id", "e1"}, {"version", 1}, {"dimensions", {{"entity.kind", "box"}}}}));

    ws.write(asio::buffer(std::string(
        R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"c2","entityId":"e1","set":{"box.color":"#fff"}}})")));
    // Skips the message in the ack's place, so that the next read gets the delta.
    read();
    delta = read();
    EXPECT_EQ(delta["seq"], 3);
    // A patch raises the entity's version from 1 to 2, and the delta carries the entity as it is
    // after the change.
    EXPECT_EQ(delta["changes"][0]["entity"]["version"], 2);
    EXPECT_EQ(delta["changes"][0]["entity"]["dimensions"]["box.color"], "#fff");

    ws.write(asio::buffer(std::string(
        R"({"type":"space_mutate","mutation":{"op":"delete","commandId":"c3","entityId":"nope"}})")));
    // Deleting an unknown entity is answered by an error that carries the commandId, so the client
    // can tell which command failed.
    auto error = read();
    EXPECT_EQ(error["type"], "space_error");
    EXPECT_EQ(error["commandId"], "c3");

    auto frames = s.frames();
    // The join, the ping and three mutations. The join is recorded at index 0, which puts the ping
    // at 1.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[1].data, R"({"type":"space_ping","id":77})");
}

TEST(SpaceServer, AFloodNumbersItsDeltasOnEndsWithTheGreenBoxAndLetsAnswersThrough) {
    constexpr std::size_t count = 100000;  // far more than the sockets hold: the flood waits for the reader
    SpaceServerOptions options;
    // The fields are count, duration and padding: 100000 deltas, at most 60 seconds, 100 padding
    // characters in each.
    options.after_join = {Flood{count, 60s, 100}};
    options.answer_pings = true;
    auto server = SpaceServer::start(options);
    ASSERT_TRUE(server) << server.error();
    auto& s = **server;
    asio::io_context ioc;
    auto client = joined(ioc, s.port());
    auto& ws = *client;
    // Sent before anything is read, so the answer has to find its way between the deltas of a
    // flood that is already under way or about to start.
    ws.write(asio::buffer(std::string(R"({"type":"space_ping","id":5})")));
    auto read = [&ws] { return read_json(ws); };
    EXPECT_EQ(read()["type"], "space_welcome");
    EXPECT_EQ(read()["type"], "space_snapshot");
    std::uint64_t seq = 1;
    bool ponged = false;
    // The flood sends count deltas and then a closing one, so count + 1 are read.
    for (std::size_t n = 1; n <= count + 1; ++n) {
        auto frame = read();
        // The pong may turn up before any of the deltas. It is replaced by the following message,
        // so n goes on counting deltas only. A pong held back until after the last delta would
        // leave ponged false.
        if (frame["type"] == "space_pong") {
            EXPECT_EQ(frame["id"], 5);
            ponged = true;
            frame = read();
        }
        ASSERT_EQ(frame["type"], "space_delta");
        // Numbering goes on from 1 without gaps: the first delta is 2 and the closing one 100002.
        ASSERT_EQ(frame["seq"], ++seq);
        const bool last = n == count + 1;
        const auto& changes = frame["changes"];
        // The closing delta removes flood-box and brings in flood-end; the others carry a single
        // change. In both cases the entity is in the last change, which is why back() is used
        // below.
        ASSERT_EQ(changes.size(), last ? 2u : 1u);
        if (last) {
            ASSERT_EQ(changes[0], (nlohmann::json{{"op", "remove"}, {"id", "flood-box"}}));
        }
        const auto& box = changes.back()["entity"];
        ASSERT_EQ(box["id"], last ? "flood-end" : "flood-box");
        ASSERT_EQ(box["dimensions"]["flood.n"], n);
        ASSERT_EQ(box["dimensions"]["flood.pad"], std::string(100, 'p'));
        ASSERT_EQ(box["dimensions"]["box.color"], last ? "#00ff00" : "#ff0000") << n;
        ASSERT_EQ(box["dimensions"]["space.position"], (nlohmann::json{last ? 2.0 : -2.0, 0.5, -4.0})) << n;
    }
    EXPECT_TRUE(ponged) << "the answer waited for the whole flood";
    // Welcome and snapshot, the flood's deltas, its closing delta and the pong: 100004 in all.
    EXPECT_EQ(s.sent_messages(), 2 + count + 1 + 1);

    // A flood ends when its time is up, whatever its count.
    options.after_join = {Flood{std::size_t(-1), 300ms, 0}};
    auto timed = SpaceServer::start(options);
    ASSERT_TRUE(timed) << timed.error();
    // Taken before the join, so it lies before the start of the flood and the measured time cannot
    // come out shorter than the flood itself.
    const auto start = std::chrono::steady_clock::now();
    auto second = joined(ioc, (*timed)->port());
    for (;;) {
        const auto frame = read_json(*second);
        // Two changes in one delta mark the end of the flood, as checked above; all other messages
        // are skipped.
        if (frame["type"] == "space_delta" && frame["changes"].size() == 2) break;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(SpaceServer, RawBytesReachTheClientUntouchedAndItsLaterFramesAreRecorded) {
    SpaceServerOptions options;
    // Complete WebSocket frames written by hand: 0x81 starts a final text frame and 0x82 a final
    // binary one, each followed by the payload length and the payload.
    options.after_join = {SendRaw{"\x81\x02hi"}, Delay{50ms}, SendRaw{"\x82\x01!"}};
    auto server = SpaceServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error();
    auto& s = **server;
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
    ws.handshake("127.0.0.1", "/ws");
    ws.write(asio::buffer(std::string(R"({"type":"space_join","name":"t","templateId":"qelmor-3d","schemaVersion":1})")));
    // Unlike read_json this keeps the text or binary flag, which is what tells the two raw frames
    // apart.
    auto read = [&ws] {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return std::pair{ws.got_text(), beast::buffers_to_string(buffer.data())};
    };
    EXPECT_NE(read().second.find("space_welcome"), std::string::npos);
    EXPECT_NE(read().second.find("space_snapshot"), std::string::npos);
    EXPECT_EQ(read(), (std::pair{true, std::string("hi")}));
    EXPECT_EQ(read(), (std::pair{false, std::string("!")}));

    // The server's WebSocket layer has stopped: a ping gets no pong, a close no answer.
    ws.write(asio::buffer(std::string("after")));
    ws.ping("p");
    const std::string key = "\x01\x02\x03\x04", payload = "\x03\xeax";  // code 1002, reason "x"
    // A close frame built by hand: 0x88 is a final close, 0x83 the mask bit plus length 3. Frames
    // from a client must be masked, so each payload byte is XORed with the key in turn; the first
    // becomes 0x03 ^ 0x01 = 0x02.
    std::string close = "\x88\x83" + key;
    for (std::size_t i = 0; i < payload.size(); ++i) close.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    // Goes straight to the socket, so the client's own WebSocket stream does not begin a closing
    // handshake and wait for an answer.
    asio::write(ws.next_layer(), asio::buffer(close));
    // TCP keeps the order, so once the close has been recorded the text and the ping before it
    // have been as well.
    auto closed = s.wait_for([](const Frame& f) { return f.kind == FrameKind::Close; }, 2s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->data, "\x03\xeax");
    // The close frame alone does not end connection 0. Only when the client shuts its socket
    // further down does wait_closed succeed.
    EXPECT_FALSE(s.wait_closed(0, 200ms));
    std::vector<std::pair<FrameKind, std::string>> seen;
    for (const auto& f : s.frames()) seen.emplace_back(f.kind, f.data);
    // The join, the text, the ping and the close. The recorded close payload is already unmasked,
    // as the comparison above shows.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1], (std::pair{FrameKind::Text, std::string("after")}));
    EXPECT_EQ(seen[2], (std::pair{FrameKind::Ping, std::string("p")}));
    ws.next_layer().close();
    EXPECT_TRUE(s.wait_closed(0, 2s));

    const auto bad = protocol_breaking_frames();
    EXPECT_EQ(bad.size(), 8u);
    for (const auto& frame : bad) EXPECT_FALSE(frame.bytes.empty()) << frame.name;
}

// A server stopped and started again where a client keeps dialling: while none listens the port
// refuses and nobody else can bind it; a server sharing it answers there.
TEST(SpaceServer, APortHeldForListenersRefusesBetweenServersAndTakesNoOtherSocket) {
    const RefusingPort held(RefusingPort::Tcp, RefusingPort::ForListeners);
    // Returns the error of one connection attempt; an empty code means that something accepted it,
    // so EXPECT_FALSE below stands for success.
    auto connects = [&] {
        asio::io_context ioc;
        tcp::socket socket(ioc);
        beast::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), held.port()), ec);
        return ec;
    };
    // Tries to take the port as a stranger would. Reusing the address is tried as well, because
    // that option can allow a bind which would otherwise fail. The code returned is that of the
    // bind.
    auto other_binds = [&](bool reuse_address) {
        asio::io_context ioc;
        tcp::acceptor other(ioc);
        beast::error_code ec;
        other.open(tcp::v4(), ec);
        if (reuse_address) other.set_option(asio::socket_base::reuse_address(true), ec);
        other.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), held.port()), ec);
        return ec;
    };
    SpaceServerOptions options;
    options.port = held.port();
    options.share_port = true;
    // The server goes out of scope at the end of each round, so the second round checks that the
    // port refuses and stays reserved again after a server has listened on it.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(connects(), asio::error::connection_refused) << round;
        EXPECT_EQ(other_binds(false), asio::error::address_in_use) << round;
        EXPECT_EQ(other_binds(true), asio::error::address_in_use) << round;
        auto server = SpaceServer::start(options);
        ASSERT_TRUE(server) << server.error();
        EXPECT_EQ((*server)->port(), held.port());
        EXPECT_FALSE(connects()) << round;
    }
    // Without sharing, the held port is taken.
    options.share_port = false;
    // The holder still has the port, so a server that does not share it must fail to start and
    // give the system's reason.
    auto alone = SpaceServer::start(options);
    ASSERT_FALSE(alone);
    EXPECT_NE(alone.error().find("Address already in use"), std::string::npos) << alone.error();
}

TEST(SpaceServer, ScriptLines) {
    // Fourteen lines, of which the comment and the blank one give no action, leaving twelve. The
    // delay line ends in a carriage return as well, which must not become part of the number.
    auto script = parse_script(
        "# comment\n"
        "text {\"type\":\"space_pong\",\"id\":1}\n"
        "\n"
        "binary 00 ff10\n"
        "ping hello there\n"
        "close 4000 going away\n"
        "close 1000\n"
        "close-empty\n"
        "close-keep-tcp bye\n"
        "drop\n"
        "delay 250\r\n"
        "raw 80 01 61\n"
        "flood 1000 60000\n"
        "flood 5 0 64\n");
    ASSERT_TRUE(script) << script.error();
    ASSERT_EQ(script->size(), 12u);
    EXPECT_EQ(std::get<SendText>((*script)[0]).text, R"({"type":"space_pong","id":1})");
    // Hex digits may be grouped freely. The length is given because the bytes start with a zero,
    // where a plain literal would end.
    EXPECT_EQ(std::get<SendBinary>((*script)[1]).bytes, std::string("\x00\xff\x10", 3));
    EXPECT_EQ(std::get<SendPing>((*script)[2]).payload, "hello there");
    EXPECT_EQ(std::get<Close>((*script)[3]).code, 4000);
    EXPECT_EQ(std::get<Close>((*script)[3]).reason, "going away");
    EXPECT_EQ(std::get<Close>((*script)[4]).reason, "");
    EXPECT_TRUE(std::holds_alternative<CloseNoPayload>((*script)[5]));
    EXPECT_EQ(std::get<CloseKeepTcp>((*script)[6]).reason, "bye");
    EXPECT_TRUE(std::holds_alternative<DropTcp>((*script)[7]));
    EXPECT_EQ(std::get<Delay>((*script)[8]).duration, 250ms);
    EXPECT_EQ(std::get<SendRaw>((*script)[9]).bytes, "\x80\x01\x61");
    // The padding is optional: the flood at index 10 leaves it out and gets 0, the one at index 11
    // sets 64. A duration of 0 is accepted.
    for (auto [at, count, ms, padding] : {std::tuple{10, 1000, 60000, 0}, std::tuple{11, 5, 0, 64}}) {
        const auto& flood = std::get<Flood>((*script)[at]);
        EXPECT_EQ(flood.count, std::size_t(count));
        EXPECT_EQ(flood.duration, std::chrono::milliseconds(ms));
        EXPECT_EQ(flood.padding, std::size_t(padding));
    }

    // Errors name the line, counted from 1, as the second entry shows. Hex needs whole bytes, a
    // close code has to fit in 16 bits (70000 does not), and numbers may be neither negative nor
    // followed by a unit.
    const std::pair<const char*, const char*> bad[] = {
        {"jump\n", "script line 1: unknown action `jump`"},
        {"text a\nbinary 0g\n", "script line 2: bad hex bytes"},
        {"binary 012\n", "script line 1: bad hex bytes"},
        {"raw 8\n", "script line 1: bad hex bytes"},
        {"close 70000\n", "script line 1: bad close code"},
        {"close x\n", "script line 1: bad close code"},
        {"delay -1\n", "script line 1: bad delay"},
        {"delay 5ms\n", "script line 1: bad delay"},
        {"flood 10\n", "script line 1: bad flood"},
        {"flood x 10\n", "script line 1: bad flood"},
        {"flood -1 10\n", "script line 1: bad flood"},
        {"flood 1 -10\n", "script line 1: bad flood"},
        {"flood 1 10 -2\n", "script line 1: bad flood"},
        {"flood 1 10 2 3\n", "script line 1: bad flood"},
    };
    for (const auto& [text, error] : bad) {
        auto parsed = parse_script(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), error);
    }
}

// The welcome object is required and the snapshot optional, but a snapshot that is present has to
// be an object.
TEST(SpaceServer, FixtureFiles) {
    TempDir dir;
    write(dir, "good.json", R"({"welcome":{"type":"space_welcome","seq":4},"snapshot":{"type":"space_snapshot"}})");
    write(dir, "welcome-only.json", R"({"welcome":{"type":"space_welcome"}})");
    write(dir, "broken.json", R"({"welcome":)");
    write(dir, "no-welcome.json", R"({"snapshot":{}})");
    write(dir, "bad-snapshot.json", R"({"welcome":{},"snapshot":[]})");

    auto good = load_fixture(dir / "good.json");
    ASSERT_TRUE(good) << good.error();
    // The text is written out anew from the parsed JSON, whose objects keep their keys sorted, so
    // "seq" now comes before "type" although the file has them the other way round.
    EXPECT_EQ(good->welcome, R"({"seq":4,"type":"space_welcome"})");
    EXPECT_EQ(good->snapshot, R"({"type":"space_snapshot"})");
    auto only = load_fixture(dir / "welcome-only.json");
    ASSERT_TRUE(only);
    // A missing snapshot is no error; it loads as an empty string.
    EXPECT_EQ(only->snapshot, "");

    // The messages contain the full path, which changes with each temporary directory, so the
    // expected text is put together at run time.
    const auto name = [&](const char* file) { return (dir / file).string(); };
    const std::pair<const char*, std::string> bad[] = {
        {"missing.json", "cannot read fixture " + name("missing.json")},
        {"broken.json", "fixture " + name("broken.json") + " is not a JSON object"},
        {"no-welcome.json", "fixture " + name("no-welcome.json") + " has no \"welcome\" object"},
        {"bad-snapshot.json", "fixture " + name("bad-snapshot.json") + ": \"snapshot\" is not an object"},
    };
    for (const auto& [file, error] : bad) {
        auto loaded = load_fixture(dir / file);
        ASSERT_FALSE(loaded) << file;
        EXPECT_EQ(loaded.error(), error);
    }
}
