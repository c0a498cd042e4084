#pragma once
// A scripted space server for tests: WebSocket on "/ws" and HTTP "/media/<key>" on one
// port of 127.0.0.1 (chosen by the system).
//
// Use:
//   auto server = test_support::SpaceServer::start({.fixture = test_support::default_fixture()});
//   if (!server) FAIL() << server.error();
//   connect a client to (*server)->ws_url() ...
//   auto join = (*server)->wait_frame(0, 5s);            // the first frame received, or nullopt
//   (*server)->send({test_support::SendText{R"({"type":"space_pong","id":1})"}});
//   (*server)->send({test_support::Close{1000, "bye"}});
//
// Every WebSocket connection is numbered from 0 in the order its handshake completed. On the
// first "space_join" text frame of a connection the server sends the fixture's welcome, then its
// snapshot (when not empty), then runs the `after_join` script. `send` runs actions on the latest
// connection. Every frame received is recorded byte for byte, in arrival order.
//
// Thread-safety: all member functions may be called from any thread. The server runs on its own
// thread; the destructor stops it and closes every socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace test_support {

// The frames the server answers a join with: complete JSON texts, sent verbatim.
struct SpaceFixture {
    std::string welcome;
    std::string snapshot;  // empty: no snapshot is sent
};

// A welcome for session "main" naming subscription "sub-main" at version 1, seq 1, with the
// participant's entity "self-entity" and one box "box-1"; the snapshot repeats them at seq 1.
SpaceFixture default_fixture();

// Reads a fixture file: a JSON object with "welcome" (object, required) and "snapshot"
// (object, optional). Errors name the file.
std::expected<SpaceFixture, std::string> load_fixture(const std::filesystem::path& file);

// Script actions. Each runs on one connection, in order.
struct SendText {
    std::string text;  // any bytes, valid JSON or not
};
struct SendBinary {
    std::string bytes;
};
struct SendPing {
    std::string payload;
};
// A close frame; the server then waits for the client's answer and closes the TCP connection.
struct Close {
    std::uint16_t code = 1000;
    std::string reason;
};
// A close frame without any payload (no code, no reason).
struct CloseNoPayload {};
// Writes a close frame (code 1000 and `reason`) and then keeps the TCP connection open,
// reading and answering nothing more.
struct CloseKeepTcp {
    std::string reason;
};
// Cuts the TCP connection without a close frame.
struct DropTcp {};
struct Delay {
    std::chrono::milliseconds duration;
};
// Stops the server's WebSocket layer on this connection and writes `bytes` straight to the TCP
// connection, so that any frame can be sent, one that breaks RFC 6455 included
// (`protocol_breaking_frames`). From then on the server answers nothing and keeps the TCP
// connection open until the client ends it; the frames that the client still sends are recorded
// from the raw bytes. After it only SendRaw, Delay and DropTcp act.
struct SendRaw {
    std::string bytes;
};
// Sends "space_delta" frames as fast as the connection takes them, numbered on from the space's
// seq (as echoed mutations are), until `count` have gone or `duration` has passed: each an upsert
// of the red box "flood-box" at (-2, 0.5, -4) whose "flood.n" counts the frames from 1 and whose
// "flood.pad" holds `padding` bytes. Then one more removes that box and adds the green ("#00ff00")
// box "flood-end" at (2, 0.5, -4), so a client's picture shows when it has caught up. Actions
// queued meanwhile (answers to pings, the script's later lines) go out between the frames.
struct Flood {
    std::size_t count = 0;
    std::chrono::milliseconds duration{0};
    std::size_t padding = 0;
};
using Action =
    std::variant<SendText, SendBinary, SendPing, Close, CloseNoPayload, CloseKeepTcp, DropTcp, Delay, SendRaw, Flood>;

// Frames from a server that break RFC 6455, one of each kind, unmasked as a server writes them
// unless the kind is the mask. Names: "continuation without a start", "text that is not UTF-8",
// "reserved bit set", "control frame over 125 bytes", "fragmented ping",
// "text frame inside a fragmented message", "masked frame", "reserved opcode".
struct BadFrame {
    std::string name;
    std::string bytes;
};
std::vector<BadFrame> protocol_breaking_frames();

// Parses a script text: one action per line, blank lines and lines starting with '#' skipped.
//   text <rest of line>          binary <hex bytes>       ping <rest of line>
//   close <code> [<reason>]      close-empty              close-keep-tcp [<reason>]
//   drop                         delay <milliseconds>     raw <hex bytes>
//   flood <count> <milliseconds> [<padding bytes>]
std::expected<std::vector<Action>, std::string> parse_script(const std::string& text);

enum class MediaMode {
    Normal,   // 200 with Content-Length
    Chunked,  // 200 with chunked transfer encoding
    CutBody,  // 200 with the full Content-Length, then the connection is cut after half the body
};

struct SpaceServerOptions {
    SpaceFixture fixture = default_fixture();
    std::vector<Action> after_join{};
    // Answer "space_mutate" with "space_ack" and a "space_delta" carrying the change, numbered
    // after the fixture's seq. Create, patch, delete, duplicate, claim and release are known.
    bool echo_mutations = false;
    // Answer "space_ping" with "space_pong" carrying the same id.
    bool answer_pings = false;
    // Folder served under "/media/<key>"; empty: every media request gets 404.
    std::filesystem::path media_dir{};
    MediaMode media_mode = MediaMode::Normal;
    // The port to listen on; 0 lets the system choose. A given port lets a test stop the server
    // and start another where the client keeps reconnecting: hold it with a RefusingPort for
    // listeners and set `share_port`, or any other socket may take it while no server is there.
    std::uint16_t port = 0;
    // Listen with SO_REUSEPORT, beside the test's RefusingPort held for listeners on `port`.
    bool share_port = false;
    // false: a join gets no answer (neither the fixture nor `after_join`) until the test sends it.
    bool welcome_on_join = true;
};

enum class FrameKind { Text, Binary, Ping, Pong, Close };

struct Frame {
    std::size_t connection = 0;
    FrameKind kind = FrameKind::Text;
    // Text and binary: the message payload. Ping and pong: the payload. Close: the close
    // frame's payload (big-endian code followed by the reason), empty when it had none.
    std::string data;
    std::chrono::steady_clock::time_point at;
};

struct MediaRequest {
    std::string target;  // request target as sent, e.g. "/media/abc"
    unsigned status = 0;
};

class SpaceServer {
public:
    static std::expected<std::unique_ptr<SpaceServer>, std::string> start(SpaceServerOptions options = {});

    ~SpaceServer();
    SpaceServer(const SpaceServer&) = delete;
    SpaceServer& operator=(const SpaceServer&) = delete;

    std::uint16_t port() const;
    std::string ws_url() const;      // "ws://127.0.0.1:<port>/ws"
    std::string http_base() const;   // "http://127.0.0.1:<port>"

    // Queues actions on the latest connection (no-op when there is none yet).
    void send(std::vector<Action> actions);
    void set_media_mode(MediaMode mode);

    std::vector<Frame> frames() const;
    // Text and binary messages written so far, over all connections.
    std::size_t sent_messages() const;
    // Waits until frame `index` (from 0, over all connections) has arrived.
    std::optional<Frame> wait_frame(std::size_t index, std::chrono::milliseconds timeout) const;
    // Waits for the first recorded frame, from the oldest, for which `match` is true.
    std::optional<Frame> wait_for(const std::function<bool(const Frame&)>& match,
                                  std::chrono::milliseconds timeout) const;

    // Completed WebSocket handshakes so far.
    std::size_t connection_count() const;
    bool wait_connections(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until connection `index` has ended (closed by either side, or its TCP dropped).
    bool wait_closed(std::size_t index, std::chrono::milliseconds timeout) const;

    std::vector<MediaRequest> media_requests() const;

    struct Impl;

private:
    explicit SpaceServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
