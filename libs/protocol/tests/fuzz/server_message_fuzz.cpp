// Fuzz entry for the server-message decoder and the JSON reader and writer behind it.
// scripts/fuzz builds it with libFuzzer and runs it for a bounded time over corpus/server_message/;
// the CTest test protocol_fuzz_corpus_test drives the same entry with seeded mutations.

#include <space_protocol/json.hpp>
#include <space_protocol/server_messages.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// An error is one non-empty line.
void check_error_text(const std::string& error) {
    if (error.empty() || error.find('\n') != std::string::npos || error.find('\r') != std::string::npos) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Any bytes written as a string literal read back as a string: the same bytes when they were
    // ASCII, and in every case a text that writes and reads again unchanged.
    std::string quoted;
    space_protocol::append_json_string(quoted, text);
    auto reread = space_protocol::parse_json(quoted);
    if (!reread || !reread->is_string()) __builtin_trap();
    const auto& bytes = reread->get_ref<const std::string&>();
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && bytes != text) __builtin_trap();
    std::string requoted;
    space_protocol::append_json_string(requoted, bytes);
    auto again_string = space_protocol::parse_json(requoted);
    if (!again_string || again_string->get_ref<const std::string&>() != bytes) __builtin_trap();

    auto message = space_protocol::messages::ServerMessage::from_json(text);
    if (!message) check_error_text(message.error());

    // Whatever the reader takes, the writer writes as text that reads back to the same text.
    auto value = space_protocol::parse_json(text);
    if (!value) {
        check_error_text(value.error());
        return 0;
    }
    const std::string written = space_protocol::json_text(*value);
    auto again = space_protocol::parse_json(written);
    if (!again || space_protocol::json_text(*again) != written) __builtin_trap();
    return 0;
}
