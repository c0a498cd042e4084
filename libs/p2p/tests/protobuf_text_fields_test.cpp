// Text fields of the messages peers send (identify, AutoNAT, the DHT's records): malformed UTF-8
// refuses the message with our own text, and libprotobuf writes nothing on standard error.
#include "interop_support.hpp"
#include "run_async.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/protocols/autonat/autonat.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/kad/message.hpp"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>
#include <test_support/process.hpp>

#include <functional>

namespace p2p::test {
namespace {

Bytes identify_with(std::string agent, std::string protocol) {
    return identify::encode({"ipfs/0.1.0", std::move(agent), Bytes{1, 2, 3}, {}, {"/ipfs/id/1.0.0", std::move(protocol)}, {}});
}

Bytes autonat_with(std::string status_text) {
    return autonat::encode_response({autonat::Status::dial_error, std::move(status_text), std::nullopt});
}

// A FIND_NODE answer that carries a record, whose time field is text.
Bytes kad_with(std::string_view time_received) {
    Bytes record{0x2a};
    multiformats::append_varint(record, time_received.size());
    record.insert(record.end(), time_received.begin(), time_received.end());
    Bytes m{0x08, 0x04, 0x1a};
    multiformats::append_varint(m, record.size());
    m.insert(m.end(), record.begin(), record.end());
    return m;
}

template <class T>
std::string outcome(const Result<T>& r) {
    return r ? std::string("ok") : r.error().message();
}

TEST(ProtobufTextFields, MalformedTextIsRefusedOnceAndNothingIsLogged) {
    struct Case {
        const char* name;
        Bytes message;
        std::function<std::string(ByteView)> decode;
        std::string expected;
    };
    const auto identify = [](ByteView b) { return outcome(identify::decode(b)); };
    const auto autonat = [](ByteView b) { return outcome(autonat::decode_response(b)); };
    const auto kad = [](ByteView b) { return outcome(kad::decode(b)); };
    const std::string bad_identify = "invalid identify message: a text field is not UTF-8";
    const std::string bad_autonat = "invalid autonat message: a text field is not UTF-8";
    const std::string bad_kad = "invalid kad message: a text field is not UTF-8";
    const std::vector<Case> cases{
        {"identify, text in several scripts", identify_with("ノード/1.0 ünïcode 🛰", "/x/1.0.0"), identify, "ok"},
        {"identify, an agent cut inside a character", identify_with("agent\xe3\x83", "/x/1.0.0"), identify, bad_identify},
        {"identify, an overlong slash in a protocol", identify_with("agent", "/x\xc0\xaf"), identify, bad_identify},
        {"identify, every field bad: one refusal", identify_with("\xff", "\xfe"), identify, bad_identify},
        {"autonat, plain text", autonat_with("dial failed"), autonat, "ok"},
        {"autonat, a stray continuation byte", autonat_with("dial \x80 failed"), autonat, bad_autonat},
        {"autonat, past U+10FFFF", autonat_with("\xf4\x90\x80\x80"), autonat, bad_autonat},
        {"kad, a time as text", kad_with("2024-05-01T10:00:00Z"), kad, "ok"},
        {"kad, a surrogate", kad_with("\xed\xa0\x80"), kad, bad_kad},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const auto got = c.decode(c.message);
        const auto logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(logged, "") << c.name;
    }
}

// Whatever libprotobuf would still say of its own, it says nowhere once a node has started.
TEST(ProtobufTextFields, LibprotobufLogsNothingOnceANodeRuns) {
    test_support::TempDir dir;
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        co_await node->stop();
    });
    testing::internal::CaptureStderr();
    GOOGLE_LOG(ERROR) << "a line libprotobuf would write";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace p2p::test
