#pragma once
// A parsed JSON text as a flat tape of nodes in text order, objects keeping every member (repeated
// keys included). Record readers walk the tape; free-form values are built from it on demand.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <space_protocol/json.hpp>

namespace space_protocol::detail {

enum class Kind : std::uint8_t { Null, True, False, Unsigned, Signed, Float, String, Array, Object };

struct Node {
    Kind kind = Kind::Null;
    bool decoded = false; // a string whose escapes were resolved into Tape::strings
    bool skipped = false; // a member value that was read but not built (Parser::build_only)
    std::size_t next = 0; // index just past this node and everything inside it
    union {
        std::uint64_t u;
        std::int64_t i;
        double f;
        struct {
            std::size_t offset;
            std::size_t length;
        } s;
    };
    Node() : u(0) {}
};

struct Tape {
    std::string_view text;
    std::vector<Node> nodes;
    std::string strings;

    std::string_view str(std::size_t index) const {
        const Node& n = nodes[index];
        return n.decoded ? std::string_view(strings).substr(n.s.offset, n.s.length)
                         : text.substr(n.s.offset, n.s.length);
    }
};

// This thread's tape for one parse, kept between parses so that its buffers are not allocated
// again for every message; a parse that grew it far past a usual message gives that memory back.
// A parse started while the thread's tape is taken gets a tape of its own.
class ScratchTape {
public:
    ScratchTape();
    ~ScratchTape();
    ScratchTape(const ScratchTape&) = delete;
    ScratchTape& operator=(const ScratchTape&) = delete;
    Tape& get() { return *tape_; }

private:
    Tape own_;
    Tape* tape_;
};

// Walks the members of an object node: calls f(key_index, value_index) in text order; f returns
// false to stop.
template <class F>
bool for_each_member(const Tape& tape, std::size_t object, F&& f) {
    for (std::size_t i = object + 1; i < tape.nodes[object].next;) {
        const std::size_t value = i + 1;
        if (!f(i, value)) return false;
        i = tape.nodes[value].next;
    }
    return true;
}

template <class F>
bool for_each_element(const Tape& tape, std::size_t array, F&& f) {
    for (std::size_t i = array + 1; i < tape.nodes[array].next; i = tape.nodes[i].next) {
        if (!f(i)) return false;
    }
    return true;
}

// How many elements an array node holds.
inline std::size_t element_count(const Tape& tape, std::size_t array) {
    std::size_t count = 0;
    for (std::size_t i = array + 1; i < tape.nodes[array].next; i = tape.nodes[i].next) ++count;
    return count;
}

// " at line L column C" for a problem found at byte `index` of `text` (index == size: the end).
std::string position_suffix(std::string_view text, std::size_t index);

// Appends received text to an error message with its control characters escaped, so that an
// error stays one line whatever the server sent.
void append_one_line(std::string& out, std::string_view s);

// The JSON value of one node.
Json to_json(const Tape& tape, std::size_t index);

// Adds the members of the object node `index` to `object`.
void fill_object(const Tape& tape, std::size_t index, Json::object_t& object);

// What a node is, in the words of decoding errors ("integer `5`", "map", ...).
std::string describe(const Tape& tape, std::size_t index);

// The parser over one text. Every parse_* leaves the cursor after what it read, or sets `error`
// (already carrying its position) and returns false.
class Parser {
public:
    Parser(std::string_view text, Tape& tape) : text_(text), tape_(tape) { tape_.text = text; }

    void skip_whitespace() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    std::size_t pos() const { return pos_; }
    void advance() { ++pos_; }

    // A value starting at the cursor (whitespace already skipped), at nesting `depth` outside it.
    bool parse_value(int depth);
    // A string at the cursor (which is at the quotation mark), pushed as a String node.
    bool parse_string();
    // After a complete top-level value: only whitespace may follow.
    bool expect_end();

    // Members of the outermost object whose key is not among `keys` are read as strictly as the
    // others, but nothing of their value goes on the tape except one Null node marked `skipped`.
    // `keys` must outlive the parse.
    void build_only(std::span<const std::string_view> keys) {
        wanted_ = keys;
        filtered_ = true;
    }

    bool fail(std::string_view message, std::size_t at);
    std::string& error() { return error_; }
    Tape& tape() { return tape_; }

private:
    bool parse_number();
    bool expect_digit();
    bool parse_literal(std::string_view word, Kind kind);
    bool parse_array(int depth);
    bool parse_object(int depth);
    bool parse_escape(std::string& out);
    bool parse_member_value(int depth);
    // Appends a scalar node, unless the value is only being read.
    void emit(const Node& n);

    std::string_view text_;
    Tape& tape_;
    std::size_t pos_ = 0;
    std::string error_;
    bool building_ = true;
    bool filtered_ = false;
    std::span<const std::string_view> wanted_;
    std::string scratch_; // the decoded text of a string that is not built

};

} // namespace space_protocol::detail
