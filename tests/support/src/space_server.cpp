#include "test_support/space_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// Welcome and snapshot agree on the subscription, the entities, version 1 and seq 1. The first
// mutation echoed with this fixture is therefore numbered version 2, seq 2.
SpaceFixture default_fixture() {
    const json self_entity = {{"id", "self-entity"},
                              {"version", 1},
                              {"dimensions", {{"entity.kind", "participant"}, {"participant.name", "tester"}}}};
    const json box = {{"id", "box-1"},
                      {"version", 1},
                      {"dimensions",
                       {{"entity.kind", "box"}, {"space.position", {0.0, 0.5, -3.0}}, {"box.color", "#ff8800"}}}};
    const json filter = {{"all", {{{"dim", "session.id"}, {"eq", "main"}}}}};
    const json welcome = {
        {"type", "space_welcome"},
        {"self", {{"peerId", "peer-self"}, {"entityId", "self-entity"}, {"name", "tester"}, {"color", "#3366ff"}}},
        {"sessionId", "main"},
        {"templateId", "qelmor-3d"},
        {"schemaVersion", 1},
        {"scope",
         {{"sessionId", "main"},
          {"read", {{"dims", json::array()}, {"filter", filter}}},
          {"write",
           {{"dims", json::array()},
            {"filter", filter},
            {"canCreate", true},
            {"canDelete", true},
            {"maxEntities", 1000}}}}},
        {"dimensions", json::object()},
        {"subscriptionId", "sub-main"},
        {"version", 1},
        {"seq", 1},
        {"at", 1700000000000.0},
        {"entities", {self_entity, box}},
        {"ipfs", {{"peerId", "12D3KooWServer"}, {"wsPort", 4002}}},
        {"tickRate", 10}};
    const json snapshot = {{"type", "space_snapshot"}, {"subscriptionId", "sub-main"}, {"version", 1},
                           {"seq", 1},  {"at", 1700000000000.0},       {"entities", {self_entity, box}}};
    return {welcome.dump(), snapshot.dump()};
}

// Both messages are parsed and written out again, so the layout of the file is not what a client
// receives. A missing snapshot leaves that string empty, and answer() then sends the welcome
// alone.
std::expected<SpaceFixture, std::string> load_fixture(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("cannot read fixture " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, a syntax error gives a discarded value. Valid JSON that is no
    // object, such as a list, is refused by the same test.
    const json doc = json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::unexpected("fixture " + file.string() + " is not a JSON object");
    if (!doc.contains("welcome") || !doc["welcome"].is_object())
        return std::unexpected("fixture " + file.string() + " has no \"welcome\" object");
    SpaceFixture fixture{doc["welcome"].dump(), ""};
    if (doc.contains("snapshot")) {
        if (!doc["snapshot"].is_object())
            return std::unexpected("fixture " + file.string() + ": \"snapshot\" is not an object");
        fixture.snapshot = doc["snapshot"].dump();
    }
    return fixture;
}

namespace {

// Spaces are skipped wherever they stand, so "81 0a" and "8 10a" both give the bytes 0x81 0x0a.
// Any other character or an odd number of digits gives no result.
std::optional<std::string> from_hex(std::string_view hex) {
    std::string out;
    // Holds the first digit of a pair, or -1 between pairs.
    int high = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

}  // namespace

// Reads one action per line and stops at the first bad one, so a script is taken whole or not at
// all. "close 1000 bye now" becomes a Close with code 1000 and reason "bye now".
std::expected<std::vector<Action>, std::string> parse_script(const std::string& text) {
    std::vector<Action> actions;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Counts blank lines and comments too, so that an error names the line as an editor shows
        // it.
        ++number;
        // getline leaves the carriage return of a CRLF file in place, and it would become part of
        // a payload.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        const auto space = line.find(' ');
        const std::string word = line.substr(0, space);
        // Only the first space separates; further ones belong to the argument. "text" alone sends
        // an empty message.
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        auto bad = [&](const std::string& why) {
            return std::unexpected("script line " + std::to_string(number) + ": " + why);
        };
        if (word == "text") {
            actions.push_back(SendText{rest});
        } else if (word == "binary") {
            auto bytes = from_hex(rest);
            if (!bytes) return bad("bad hex bytes");
            actions.push_back(SendBinary{*bytes});
        } else if (word == "ping") {
            actions.push_back(SendPing{rest});
        } else if (word == "close") {
            const auto gap = rest.find(' ');
            const std::string code = rest.substr(0, gap);
            unsigned long value = 0;
            try {
                std::size_t used = 0;
                value = std::stoul(code, &used);
                // stoul stops at the first character it cannot use, so "1000x" is caught by the
                // length it used (4 of 5). "-1" wraps to a huge value and fails the range test.
                // The exception lands in the handler below, together with those stoul throws
                // itself.
                if (used != code.size() || value > 65535) throw std::out_of_range("code");
            } catch (const std::exception&) {
                return bad("bad close code");
            }
            actions.push_back(Close{static_cast<std::uint16_t>(value),
                                    gap == std::string::npos ? "" : rest.substr(gap + 1)});
        } else if (word == "close-empty") {
            actions.push_back(CloseNoPayload{});
        } else if (word == "close-keep-tcp") {
            actions.push_back(CloseKeepTcp{rest});
        } else if (word == "drop") {
            actions.push_back(DropTcp{});
        } else if (word == "raw") {
            auto bytes = from_hex(rest);
            if (!bytes) return bad("bad hex bytes");
            actions.push_back(SendRaw{*bytes});
        } else if (word == "flood") {
            // Takes a count, a duration in milliseconds and an optional padding size. A missing
            // count or duration stays an empty string, on which the conversion throws; a fourth
            // word ends up in more and is refused.
            std::istringstream words(rest);
            std::string count, ms, padding, more;
            words >> count >> ms >> padding >> more;
            try {
                std::size_t used_count = 0, used_ms = 0, used_padding = 0;
                Flood flood{std::stoull(count, &used_count), std::chrono::milliseconds(std::stoll(ms, &used_ms)),
                            padding.empty() ? 0 : std::stoull(padding, &used_padding)};
                // The sign has to be looked for in the text, because stoull accepts "-1" and wraps
                // it to a large positive number.
                if (used_count != count.size() || used_ms != ms.size() || used_padding != padding.size() ||
                    flood.duration.count() < 0 || !more.empty() || count.starts_with('-') || padding.starts_with('-'))
                    throw std::out_of_range("flood");
                actions.push_back(flood);
            } catch (const std::exception&) {
                return bad("bad flood");
            }
        } else if (word == "delay") {
            try {
                std::size_t used = 0;
                const long ms = std::stol(rest, &used);
                // The whole argument must be the number, so "10 ms" is refused.
                if (used != rest.size() || ms < 0) throw std::out_of_range("delay");
                actions.push_back(Delay{std::chrono::milliseconds(ms)});
            } catch (const std::exception&) {
                return bad("bad delay");
            }
        } else {
            return bad("unknown action `" + word + "`");
        }
    }
    return actions;
}

// Complete frames as raw bytes for SendRaw, each breaking one rule. In the first byte 0x80 marks
// the final fragment, 0x40 is RSV1 and the low four bits are the opcode: 0xc1 is a final text
// frame with RSV1 set. Frames containing zero bytes are built with an explicit length, since a
// plain literal would end at the first zero.
std::vector<BadFrame> protocol_breaking_frames() {
    // Kept apart from the literals because a hex escape takes every hex digit that follows:
    // "\x01a" would be the single byte 0x1a.
    const std::string a = "a";
    return {
        {"continuation without a start", "\x80\x01" + a},
        {"text that is not UTF-8", std::string("\x81\x02\xc3\x28", 4)},
        {"reserved bit set", "\xc1\x01" + a},  // RSV1 without a negotiated extension
        {"control frame over 125 bytes", "\x89\x7e" + std::string("\x00\x7e", 2) + std::string(126, 'p')},
        {"fragmented ping", std::string("\x09\x00", 2)},
        {"text frame inside a fragmented message", "\x01\x01" + a + "\x81\x01" + a},
        {"masked frame", std::string("\x81\x81\x00\x00\x00\x00", 6) + a},
        {"reserved opcode", std::string("\x83\x00", 2)},
    };
}

namespace {

// Frames taken from the raw bytes of a client (masked, as clients write them).
struct RawFrames {
    // Bytes of a frame that has not arrived completely; they wait here for the next call.
    std::string pending;

    // Appends bytes; returns every frame that is now complete (continuation frames are skipped).
    std::vector<std::pair<FrameKind, std::string>> add(std::string_view bytes) {
        pending.append(bytes);
        std::vector<std::pair<FrameKind, std::string>> done;
        for (;;) {
            if (pending.size() < 2) break;
            // Read as unsigned, so that a byte of 0x80 or more does not turn negative in the
            // arithmetic.
            const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending[i]); };
            std::uint64_t length = byte(1) & 0x7f;
            std::size_t at = 2;
            // A 7-bit length of 126 or 127 announces the real length in the next 2 or 8 bytes,
            // highest byte first: 7e 01 00 means 256.
            const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (pending.size() < at + extra) break;
            if (extra) {
                length = 0;
                for (std::size_t i = 0; i < extra; ++i) length = length << 8 | byte(at + i);
                at += extra;
            }
            const bool masked = byte(1) & 0x80;
            const std::size_t key_at = at;
            if (masked) at += 4;
            // Compared by subtraction, as adding a 64-bit length to the offset could wrap around
            // and make an incomplete frame look complete.
            if (pending.size() < at || pending.size() - at < length) break;
            // With a mask, payload byte i is restored by XOR with key byte i modulo 4. A masked
            // frame of 2 payload bytes has its key at 2 and its payload at 6, and takes 8 bytes in
            // all.
            std::string payload = pending.substr(at, static_cast<std::size_t>(length));
            if (masked)
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ pending[key_at + i % 4]);
            // The final-fragment bit is not looked at, so the first fragment of a split message is
            // recorded with just the part it carries.
            switch (byte(0) & 0x0f) {
                case 1: done.emplace_back(FrameKind::Text, std::move(payload)); break;
                case 2: done.emplace_back(FrameKind::Binary, std::move(payload)); break;
                case 8: done.emplace_back(FrameKind::Close, std::move(payload)); break;
                case 9: done.emplace_back(FrameKind::Ping, std::move(payload)); break;
                case 10: done.emplace_back(FrameKind::Pong, std::move(payload)); break;
                default: break;
            }
            // Removes the frame whether it was recorded or skipped, so the next round starts at a
            // frame boundary.
            pending.erase(0, at + static_cast<std::size_t>(length));
        }
        return done;
    }
};

// State of one WebSocket connection. The reader, the writer and the server's list share ownership,
// so it outlives whichever coroutine ends first.
struct Connection {
    Connection(std::size_t index, tcp::socket socket)
        : index(index), ws(std::move(socket)), wake(ws.get_executor()) {
        // The timer is never meant to expire: it serves as a signal, and cancelling it wakes the
        // writer.
        wake.expires_at(asio::steady_timer::time_point::max());
    }

    std::size_t index;
    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer wake;
    std::deque<Action> pending;
    bool joined = false;
    bool ended = false;          // the reader has stopped
    struct Flooding {
        Flood flood;
        std::chrono::steady_clock::time_point start;
        // Frames handed to the writer so far, which is also the basis for the number each frame
        // carries.
        std::size_t sent = 0;
    };
    std::optional<Flooding> flooding;
    bool raw_after_close = false;  // CloseKeepTcp, SendRaw: no more WebSocket reading
    bool record_raw = false;       // SendRaw: frames are recorded from the raw bytes

    // Must run on the server thread, as the queue has no lock. If the writer is busy the cancel
    // wakes nobody, and nothing is lost: the writer looks at the queue again before it waits.
    void push(Action action) {
        pending.push_back(std::move(action));
        wake.cancel();
    }
};

// The server's own view of the space, for echoed mutations.
struct Echo {
    std::string subscription;
    // Both counters start from the fixture, so deltas continue its numbering.
    std::uint64_t version = 0;
    std::uint64_t seq = 0;
    std::string self_entity;
    std::map<std::string, json> entities;
};

}  // namespace

// A process that a test starts must not inherit the server's sockets: it would hold the port (and
// its connections) open after the server has gone.
static void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

struct SpaceServer::Impl {
    // Declared before the acceptor and the connections, so it is destroyed after them; their
    // sockets and timers need it until then.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    SpaceServerOptions options;
    std::uint16_t port = 0;
    // One state for the whole server: a change made over one connection is still there for the
    // next, though only the sender gets the frames about it.
    Echo echo;

    // Shared with the test thread.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Frame> frames;
    std::vector<std::shared_ptr<Connection>> connections;  // only touched on the server thread
    std::size_t connection_total = 0;
    // Runs parallel to connections, one flag per index. It is kept separately because the test
    // thread may read it under the mutex, while the connections belong to the server thread.
    std::vector<bool> closed;
    std::vector<MediaRequest> media;
    MediaMode media_mode = MediaMode::Normal;
    // Atomic, so that sent_messages can read it without the mutex.
    std::atomic<std::size_t> sent{0};
    std::string flood_padding;

    // Frames of all connections form one list in the order they were recorded. Nothing is ever
    // removed, so a position seen once stays valid for wait_frame.
    void record(std::size_t connection, FrameKind kind, std::string data) {
        std::lock_guard lock(mutex);
        frames.push_back({connection, kind, std::move(data), std::chrono::steady_clock::now()});
        changed.notify_all();
    }

    void mark_closed(std::size_t index) {
        std::lock_guard lock(mutex);
        closed[index] = true;
        changed.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            // as_tuple returns an error as a value instead of throwing it. Any accept error ends
            // the loop, and no further connections are taken.
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            keep_from_children(socket.native_handle());
            // Each connection runs detached, so a slow or silent client does not hold up the next
            // accept.
            asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // Lives across requests, because a read may already have taken in the beginning of the
        // next one.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // The target is not looked at, so an upgrade is taken on any path. The socket moves to
            // the WebSocket side and this coroutine sends no more HTTP on it.
            if (websocket::is_upgrade(request)) {
                co_await run_websocket(std::move(stream).release_socket(), std::move(request));
                co_return;
            }
            if (!co_await serve_media(stream, request)) co_return;
            if (!request.keep_alive()) {
                beast::error_code ignored;
                // Ends the sending side, so the client sees the end of the stream after the last
                // response.
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    // Returns false when the connection must end.
    asio::awaitable<bool> serve_media(beast::tcp_stream& stream, const http::request<http::string_body>& request) {
        const std::string target(request.target());
        const std::string prefix = "/media/";
        std::optional<std::string> body;
        if (request.method() == http::verb::get && target.starts_with(prefix) && !options.media_dir.empty()) {
            // The rest of the target is used literally: /media/a?x=1 looks for a file named
            // "a?x=1", and percent signs are not decoded.
            const std::string key = target.substr(prefix.size());
            // A key must name an entry directly in the media directory; anything with a slash, "."
            // and ".." fall through to 404.
            if (!key.empty() && key.find('/') == std::string::npos && key != "." && key != "..") {
                std::ifstream in(options.media_dir / key, std::ios::binary);
                if (in) {
                    std::stringstream text;
                    text << in.rdbuf();
                    body = text.str();
                }
            }
        }
        MediaMode mode;
        {
            // Recorded before the response goes out, so a test that has the response also finds
            // the request. The mode is copied here: a later change counts from the next request,
            // and the lock is released before the coroutine suspends.
            std::lock_guard lock(mutex);
            media.push_back({target, body ? 200u : 404u});
            mode = media_mode;
            changed.notify_all();
        }
        http::response<http::string_body> response{body ? http::status::ok : http::status::not_found,
                                                   request.version()};
        response.set(http::field::content_type, "application/octet-stream");
        response.keep_alive(request.keep_alive());
        if (!body) {
            response.body() = "not found";
            response.prepare_payload();
            auto [ec, n] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
            co_return !ec;
        }
        if (mode == MediaMode::CutBody) {
            // Announces the full length, sends half and closes. A file of 10 bytes is promised as
            // 10, and the client gets 5 before the connection ends.
            response.content_length(body->size());
            http::response_serializer<http::string_body> serializer(response);
            auto [ec, n] =
                co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                auto half = asio::buffer(body->data(), body->size() / 2);
                co_await asio::async_write(stream.socket(), half, asio::as_tuple(asio::use_awaitable));
            }
            beast::error_code ignored;
            stream.socket().close(ignored);
            co_return false;
        }
        response.body() = std::move(*body);
        // A chunked response carries no Content-Length. Otherwise prepare_payload derives it from
        // the body, which must be in place by then.
        if (mode == MediaMode::Chunked) response.chunked(true);
        else response.prepare_payload();
        auto [ec, n] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    asio::awaitable<void> run_websocket(tcp::socket socket, http::request<http::string_body> request) {
        // The index 0 is provisional; the real one is given after the handshake, so a failed
        // handshake uses up no number.
        auto conn = std::make_shared<Connection>(0, std::move(socket));
        auto [ec] = co_await conn->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const std::size_t index = connections.size();
        conn->index = index;
        connections.push_back(conn);
        {
            std::lock_guard lock(mutex);
            // Grows together with the list of connections, before the reader starts, so
            // mark_closed always finds its entry. Nothing suspends in between, so the indexes
            // cannot get mixed up.
            closed.push_back(false);
            connection_total = connections.size();
            changed.notify_all();
        }
        // Beast calls this from within a read, so control frames are seen only while read_loop is
        // reading. The callback holds a plain pointer: it is stored inside the connection, and a
        // shared one would keep the connection alive for good.
        conn->ws.control_callback([this, index, raw = conn.get()](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close) {
                const auto& reason = raw->ws.reason();
                std::string data;
                if (reason.code != websocket::close_code::none) {
                    // Puts the reason back into its wire form, the code in two bytes with the high
                    // one first, so 1000 becomes 03 e8. RawFrames yields close frames in the same
                    // form. A close without a code is recorded as empty.
                    data.push_back(static_cast<char>(reason.code >> 8));
                    data.push_back(static_cast<char>(reason.code & 0xff));
                    data.append(reason.reason.data(), reason.reason.size());
                }
                record(index, FrameKind::Close, std::move(data));
            } else {
                record(index, kind == websocket::frame_type::ping ? FrameKind::Ping : FrameKind::Pong,
                       std::string(payload));
            }
        });
        // The writer runs beside the reader; both hold a share of the connection, and serve waits
        // for the reader alone.
        asio::co_spawn(ioc, write_loop(conn), asio::detached);
        co_await read_loop(conn);
    }

    asio::awaitable<void> read_loop(std::shared_ptr<Connection> conn) {
        beast::flat_buffer buffer;
        while (!conn->raw_after_close) {
            auto [ec, n] = co_await conn->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            // Ends on the client's close, on a lost connection, and also when the writer cancels
            // the read to take over the raw socket.
            if (ec) break;
            std::string data = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            const bool text = conn->ws.got_text();
            // Recorded before it is answered, so a test that sees an answer also finds the message
            // that caused it.
            record(conn->index, text ? FrameKind::Text : FrameKind::Binary, data);
            if (text) {
                try {
                    answer(*conn, data);
                } catch (const std::exception&) {
                    // A message of unexpected shape is recorded and otherwise left unanswered.
                }
            }
        }
        if (conn->raw_after_close) {
            // Keep the TCP connection until the client drops it; whatever it sends is not read as WebSocket.
            std::array<char, 512> sink;
            RawFrames raw;
            for (;;) {
                auto [ec, n] = co_await beast::get_lowest_layer(conn->ws).socket().async_read_some(
                    asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                // After CloseKeepTcp the bytes are thrown away; after SendRaw they are split into
                // frames here, since Beast no longer does it.
                if (conn->record_raw)
                    for (auto& [kind, data] : raw.add({sink.data(), n})) record(conn->index, kind, std::move(data));
            }
        }
        // Set before the cancel, so the woken writer finds it and returns instead of waiting for
        // ever on a connection without a reader.
        conn->ended = true;
        conn->wake.cancel();
        mark_closed(conn->index);
    }

    void answer(Connection& conn, const std::string& text) {
        // Invalid JSON and messages without a string type are ignored; they have been recorded
        // already.
        const json message = json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("type") ||
            !message["type"].is_string())
            return;
        const std::string type = message["type"];
        if (type == "space_join" && !conn.joined) {
            // Only the first join of a connection counts. It is used up even when the welcome is
            // switched off, and in that case the snapshot and the after_join actions are left out
            // too.
            conn.joined = true;
            if (!options.welcome_on_join) return;
            conn.push(SendText{options.fixture.welcome});
            if (!options.fixture.snapshot.empty()) conn.push(SendText{options.fixture.snapshot});
            // Copied rather than moved, as the same actions serve every connection that joins.
            for (const auto& action : options.after_join) conn.push(action);
        } else if (type == "space_ping" && options.answer_pings && message.contains("id")) {
            // The id goes back as it came, whether number, string or anything else.
            conn.push(SendText{json{{"type", "space_pong"}, {"id", message["id"]}}.dump()});
        } else if (type == "space_mutate" && options.echo_mutations) {
            for (auto& frame : echo_mutation(message.value("mutation", json::object()))) conn.push(SendText{frame});
        }
    }

    // Applies a mutation to the stored space and returns the answer: an ack followed by a delta,
    // or a single error frame that leaves the state and the numbering as they were.
    std::vector<std::string> echo_mutation(const json& mutation) {
        if (!mutation.is_object()) return {};
        const std::string op = mutation.value("op", "");
        const std::string command = mutation.value("commandId", "");
        const std::string entity_id = mutation.value("entityId", "");
        json changes = json::array();
        auto upsert = [&](const std::string& id, json dimensions) {
            json& stored = echo.entities[id];
            // Each entity counts its own versions, apart from that of the space. A new id starts
            // at 1; an entity stored with version 1 gets 2. Looking up an unknown id creates a
            // null entry, hence the test for an object.
            const std::uint64_t next = stored.is_object() ? stored.value("version", std::uint64_t{0}) + 1 : 1;
            stored = {{"id", id}, {"version", next}, {"dimensions", std::move(dimensions)}};
            changes.push_back({{"op", "upsert"}, {"entity", stored}});
        };
        // Returns a copy, so the operations below edit freely and the stored entity changes only
        // through upsert.
        auto stored_dimensions = [&](const std::string& id) -> std::optional<json> {
            auto found = echo.entities.find(id);
            if (found == echo.entities.end()) return std::nullopt;
            return found->second.value("dimensions", json::object());
        };
        if (op == "create") {
            upsert(entity_id, mutation.value("dimensions", json::object()));
        } else if (op == "patch") {
            auto dims = stored_dimensions(entity_id);
            if (!dims) return {error_frame(command, "not_found", "entity not found")};
            const json set = mutation.value("set", json::object());
            // Merges key by key and leaves other dimensions alone. Removal comes after it, so a
            // key named in both set and unset ends up absent.
            for (const auto& [key, value] : set.items()) (*dims)[key] = value;
            const json unset = mutation.value("unset", json::array());
            for (const auto& key : unset)
                if (key.is_string()) dims->erase(key.get<std::string>());
            upsert(entity_id, std::move(*dims));
        } else if (op == "delete") {
            if (!echo.entities.erase(entity_id)) return {error_frame(command, "not_found", "entity not found")};
            changes.push_back({{"op", "remove"}, {"id", entity_id}});
        } else if (op == "duplicate") {
            auto dims = stored_dimensions(entity_id);
            if (!dims) return {error_frame(command, "not_found", "entity not found")};
            // The copy is stored under newEntityId, but the ack below still names the entity it
            // was copied from.
            upsert(mutation.value("newEntityId", ""), std::move(*dims));
        } else if (op == "claim" || op == "release") {
            auto dims = stored_dimensions(entity_id);
            if (!dims) return {error_frame(command, "not_found", "entity not found")};
            // A claim puts in the server's own participant from the welcome and replaces an
            // earlier holder; a release drops the dimension altogether.
            if (op == "claim") (*dims)["interaction.heldBy"] = echo.self_entity;
            else dims->erase("interaction.heldBy");
            upsert(entity_id, std::move(*dims));
        } else {
            return {error_frame(command, "bad_request", "unknown mutation")};
        }
        // Reached only after success. Both counters rise by one for each mutation, so ack and
        // delta carry the same version.
        ++echo.version;
        ++echo.seq;
        const json ack = {{"type", "space_ack"}, {"commandId", command}, {"version", echo.version},
                          {"entityId", entity_id}};
        const json delta = {{"type", "space_delta"}, {"subscriptionId", echo.subscription},
                            {"version", echo.version},  {"seq", echo.seq},
                            {"at", 1700000000000.0},     {"changes", changes}};
        return {ack.dump(), delta.dump()};
    }

    // The next frame of a flood, numbered on with the echoed mutations.
    std::string flood_frame(std::size_t n, bool last, std::size_t padding) {
        // Uses the same counters as the mutations, so the two kinds of delta can alternate without
        // a gap. The flood's entities are not stored, and a patch of flood-box is answered with
        // not_found.
        ++echo.version;
        ++echo.seq;
        // Rebuilt only when the size changes, which spares the work for each frame of a long
        // flood.
        if (flood_padding.size() != padding) flood_padding.assign(padding, 'p');
        const std::string version = std::to_string(echo.version);
        const auto box = [&](const char* id, const char* x, const char* color) {
            return R"({"op":"upsert","entity":{"id":")" + std::string(id) + R"(","version":)" + version +
                   R"(,"dimensions":{"entity.kind":"box","space.position":[)" + x + R"(,0.5,-4.0],"box.color":")" +
                   color + R"(","flood.n":)" + std::to_string(n) + R"(,"flood.pad":")" + flood_padding + R"("}}})";
        };
        // The last frame removes flood-box and adds flood-end in its place, by which a client can
        // tell that the flood is over.
        const std::string changes =
            last ? R"({"op":"remove","id":"flood-box"},)" + box("flood-end", "2.0", "#00ff00") : box("flood-box", "-2.0", "#ff0000");
        return R"({"type":"space_delta","subscriptionId":")" + echo.subscription + R"(","version":)" + version +
               R"(,"seq":)" + std::to_string(echo.seq) + R"(,"at":1700000000000.0,"changes":[)" + changes + "]}";
    }

    static std::string error_frame(const std::string& command, const std::string& code, const std::string& text) {
        return json{{"type", "space_error"}, {"commandId", command}, {"code", code}, {"message", text}}.dump();
    }

    // The one place that writes to an upgraded connection. Beast allows a single write at a time,
    // so answers, scripts and floods all pass through this loop, and their order is that of the
    // queue.
    asio::awaitable<void> write_loop(std::shared_ptr<Connection> conn) {
        auto& ws = conn->ws;
        auto& socket = beast::get_lowest_layer(ws).socket();
        for (;;) {
            // The condition is tested again after every wake-up, as the cancelled timer does not
            // say what happened.
            while (conn->pending.empty() && !conn->flooding && !conn->ended) {
                conn->wake.expires_at(asio::steady_timer::time_point::max());
                co_await conn->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            // Whatever is still queued is dropped once the reader has stopped.
            if (conn->ended) co_return;
            if (conn->raw_after_close) conn->flooding.reset();  // the WebSocket layer has stopped
            // The flood runs only while the queue is empty, so a pong or an echo goes out between
            // two of its frames and not after the last.
            if (conn->pending.empty() && conn->flooding) {
                auto& f = *conn->flooding;
                // The closing frame comes on top of the count: a count of 3 sends three ordinary
                // frames and a fourth as the last. A duration of 0 makes the very first frame the
                // last one.
                const bool last =
                    f.sent >= f.flood.count || std::chrono::steady_clock::now() - f.start >= f.flood.duration;
                const std::string frame = flood_frame(++f.sent, last, f.flood.padding);
                if (last) conn->flooding.reset();
                ws.text(true);
                auto [ec, n] = co_await ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                ++sent;
                continue;
            }
            if (conn->pending.empty()) continue;
            Action action = std::move(conn->pending.front());
            conn->pending.pop_front();
            // Only raw bytes, pauses and the drop still make sense now; other actions are taken
            // off the queue unsent.
            if (conn->raw_after_close && !std::holds_alternative<SendRaw>(action) &&
                !std::holds_alternative<Delay>(action) && !std::holds_alternative<DropTcp>(action))
                continue;  // the WebSocket layer has stopped
            beast::error_code ec;
            if (auto* text = std::get_if<SendText>(&action)) {
                ws.text(true);
                std::tie(ec, std::ignore) =
                    co_await ws.async_write(asio::buffer(text->text), asio::as_tuple(asio::use_awaitable));
                // Counts text, binary and flood messages whose write succeeded; pings, closes and
                // raw bytes are left out.
                if (!ec) ++sent;
            } else if (auto* binary = std::get_if<SendBinary>(&action)) {
                ws.binary(true);
                std::tie(ec, std::ignore) =
                    co_await ws.async_write(asio::buffer(binary->bytes), asio::as_tuple(asio::use_awaitable));
                if (!ec) ++sent;
            } else if (auto* flood = std::get_if<Flood>(&action)) {
                // Only starts the flood, and its frames follow in later rounds. A second flood
                // action replaces one that is still running.
                conn->flooding = Connection::Flooding{*flood, std::chrono::steady_clock::now()};
            } else if (auto* ping = std::get_if<SendPing>(&action)) {
                // ping_data holds at most 125 bytes, the limit for the payload of a control frame.
                std::tie(ec) = co_await ws.async_ping(websocket::ping_data(ping->payload),
                                                      asio::as_tuple(asio::use_awaitable));
            } else if (auto* close = std::get_if<Close>(&action)) {
                std::tie(ec) = co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(close->code), close->reason),
                                                       asio::as_tuple(asio::use_awaitable));
                // A close ends the writer, so actions queued behind it are not sent.
                co_return;
            } else if (std::holds_alternative<CloseNoPayload>(action)) {
                std::tie(ec) =
                    co_await ws.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
                co_return;
            } else if (auto* keep = std::get_if<CloseKeepTcp>(&action)) {
                // Stop Beast from answering the client's close (which would end the TCP connection),
                // then write the close frame by hand: unmasked, code 1000.
                conn->raw_after_close = true;
                // Aborts the pending read; read_loop then finds the flag set and goes on with the
                // raw socket, which keeps the connection open.
                socket.cancel();
                std::string frame;
                // A control frame carries at most 125 bytes and the code takes two, which leaves
                // 123 for the reason. The length then always fits into the single byte below:
                // "bye" gives 5.
                const std::string reason = keep->reason.substr(0, 123);
                // 0x88 is a final frame with the close opcode, and 03 e8 is 1000 with the high
                // byte first.
                frame.push_back(static_cast<char>(0x88));
                frame.push_back(static_cast<char>(2 + reason.size()));
                frame.push_back(static_cast<char>(0x03));
                frame.push_back(static_cast<char>(0xE8));
                frame += reason;
                co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
                co_return;
            } else if (auto* raw = std::get_if<SendRaw>(&action)) {
                // As for CloseKeepTcp: Beast stops reading, so it neither answers nor ends anything.
                if (!conn->raw_after_close) {
                    // Done for the first raw action only. Another cancel would hit the raw read
                    // that read_loop is now waiting on and end the connection.
                    conn->raw_after_close = true;
                    conn->record_raw = true;
                    socket.cancel();
                }
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(socket, asio::buffer(raw->bytes), asio::as_tuple(asio::use_awaitable));
            } else if (std::holds_alternative<DropTcp>(action)) {
                beast::error_code ignored;
                // Closes without a WebSocket close frame. The reader's pending read fails, which
                // marks the connection as closed.
                socket.close(ignored);
                co_return;
            } else if (auto* delay = std::get_if<Delay>(&action)) {
                // Holds up everything queued behind it as well as a running flood; the reader goes
                // on recording meanwhile.
                asio::steady_timer timer(ioc, delay->duration);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            // A failed write ends the writer alone; read_loop finds out by its own read and does
            // the marking.
            if (ec) co_return;
        }
    }
};

SpaceServer::SpaceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Fills in all state before the thread starts, which is why none of it needs the lock here.
// Failing to listen is returned as text, and no thread has been started by then.
std::expected<std::unique_ptr<SpaceServer>, std::string> SpaceServer::start(SpaceServerOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->media_mode = options.media_mode;
    // Read only to start the echoed state. A welcome that is not valid JSON leaves that state
    // blank and is still sent to clients as it stands.
    const json welcome = json::parse(options.fixture.welcome, nullptr, false);
    if (welcome.is_object()) {
        impl->echo.subscription = welcome.value("subscriptionId", "");
        impl->echo.version = welcome.value("version", std::uint64_t{0});
        impl->echo.seq = welcome.value("seq", std::uint64_t{0});
        if (welcome.contains("self") && welcome["self"].is_object())
            impl->echo.self_entity = welcome["self"].value("entityId", "");
        if (welcome.contains("entities") && welcome["entities"].is_array())
            for (const auto& entity : welcome["entities"])
                if (entity.is_object() && entity.contains("id") && entity["id"].is_string())
                    impl->echo.entities[entity["id"]] = entity;
    }
    const json snapshot = json::parse(options.fixture.snapshot, nullptr, false);
    // Later deltas must follow whichever message has the higher number: with seq 1 in the welcome
    // and 5 in the snapshot, the first delta gets 6.
    if (snapshot.is_object()) impl->echo.seq = std::max(impl->echo.seq, snapshot.value("seq", std::uint64_t{0}));
    impl->options = std::move(options);

    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl->options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first error. Address reuse
    // allows binding while old connections on the port are still in TIME_WAIT.
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Lets the server bind to a port that a RefusingPort holds for listeners, as that socket sets
    // the same option.
    if (!ec && impl->options.share_port)
        impl->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) keep_from_children(impl->acceptor.native_handle());
    if (ec) return std::unexpected("test space server: listen on 127.0.0.1: " + ec.message());
    // Asked from the socket, since with port 0 the kernel chooses the number.
    impl->port = impl->acceptor.local_endpoint().port();
    // Queued before the thread starts, because run returns at once when there is nothing to do.
    asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
    // The plain pointer stays valid when impl is moved into the server below, as only the
    // ownership moves.
    impl->thread = std::thread([raw = impl.get()] { raw->ioc.run(); });
    return std::unique_ptr<SpaceServer>(new SpaceServer(std::move(impl)));
}

// The thread must be gone before the connections are cleared, since only it may touch them until
// then; the io_context still exists while their sockets and timers go.
SpaceServer::~SpaceServer() {
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->connections.clear();
}

std::uint16_t SpaceServer::port() const { return impl_->port; }
std::string SpaceServer::ws_url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/ws"; }
std::string SpaceServer::http_base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Goes to the newest WebSocket connection at the time the server thread gets to it, even one that
// has closed. Without any connection the actions are dropped, so call wait_connections first.
void SpaceServer::send(std::vector<Action> actions) {
    asio::post(impl_->ioc, [impl = impl_.get(), actions = std::move(actions)]() mutable {
        if (impl->connections.empty()) return;
        auto& conn = impl->connections.back();
        for (auto& action : actions) conn->push(std::move(action));
    });
}

void SpaceServer::set_media_mode(MediaMode mode) {
    std::lock_guard lock(impl_->mutex);
    impl_->media_mode = mode;
}

std::size_t SpaceServer::sent_messages() const { return impl_->sent.load(); }

// Returns a copy, as the server thread may add to the list once the lock is released.
std::vector<Frame> SpaceServer::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

// The index counts from 0 over all connections together. A frame that is already there is returned
// without waiting.
std::optional<Frame> SpaceServer::wait_frame(std::size_t index, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->frames.size() > index; })) return std::nullopt;
    return impl_->frames[index];
}

// Considers everything recorded since the start, not just new frames. match runs with the mutex
// held, so it must not call back into methods of this server that take it.
std::optional<Frame> SpaceServer::wait_for(const std::function<bool(const Frame&)>& match,
                                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    std::optional<Frame> found;
    // Kept across wake-ups, so each frame is shown to match only once.
    std::size_t checked = 0;
    impl_->changed.wait_for(lock, timeout, [&] {
        for (; checked < impl_->frames.size(); ++checked) {
            if (match(impl_->frames[checked])) {
                found = impl_->frames[checked];
                return true;
            }
        }
        return false;
    });
    return found;
}

// Counts every WebSocket connection made so far; closing one does not lower it, and plain HTTP
// requests are not included.
std::size_t SpaceServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connection_total;
}

bool SpaceServer::wait_connections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connection_total >= count; });
}

// An index that does not exist yet is waited for as well: the test holds only once that connection
// has been made and its reader has stopped.
bool SpaceServer::wait_closed(std::size_t index, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout,
                                   [&] { return index < impl_->closed.size() && impl_->closed[index]; });
}

std::vector<MediaRequest> SpaceServer::media_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->media;
}

}  // namespace test_support
