/*
 * Parses JSON text into a flat tape of nodes, converts tapes to Json values and words the errors.
 * Parser moves one cursor through the text by recursive descent; a container's node goes on the
 * tape before its children, and its `next` is set once they are done, so it leads past the whole
 * subtree. Strings without escapes are stored as ranges of the source text, which must therefore
 * stay in place while the tape is read; decoded ones are ranges of a side buffer. The first
 * failure stores its message and unwinds as false. The public functions borrow a per-thread tape
 * and return copies.
 */
#include "tape.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace space_protocol::detail {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether any of the 8 bytes at `p` is a control character, a non-ASCII byte, a quotation mark or
// a backslash. It may say so of a plain byte that follows one of those, never miss one.
bool needs_look(const unsigned char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    std::uint64_t x;
    // Copying allows any alignment, but all 8 bytes must be readable; the caller checks that.
    std::memcpy(&x, p, 8);
    // Sets the high bit of a zero byte. XOR with a repeated character turns each match into zero,
    // so one test serves both the quotation mark and the backslash. A borrow into the next byte
    // causes the extra hits.
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // Subtracting 0x20 makes a smaller byte wrap: 0x0A becomes 0xEA, whose high bit is set, while
    // 0x41 becomes 0x21 and stays clear.
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return ((x & highs) | below_space | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) != 0;
}

// Most floats in protocol text have at most 15 or 16 significant digits and a small decimal exponent.
// Then the digits as an integer and the power of ten are both exact doubles, and one multiplication
// or division rounds correctly: the same value from_chars gives, far faster.
bool fast_float(std::string_view text, std::size_t int_start, std::size_t int_end, std::size_t frac_end,
                std::int64_t exponent, bool negative, double& out) {
    // 10^22 is the largest power of ten that a double holds exactly, so the table ends there.
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::uint64_t digits = 0;
    auto take = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) digits = digits * 10 + static_cast<std::uint64_t>(text[k] - '0');
    };
    // At most 19 digits cannot overflow.
    if (int_end - int_start + (frac_end > int_end ? frac_end - int_end - 1 : 0) > 19) return false;
    take(int_start, int_end);
    // Both digit runs form one integer, and the scale falls by the number of fraction digits:
    // 12.345e1 gives digits 12345 and scale 1 - 3 = -2, hence 12345 / 100 = 123.45.
    std::int64_t scale = exponent;
    if (frac_end > int_end) {
        take(int_end + 1, frac_end);
        scale -= static_cast<std::int64_t>(frac_end - int_end - 1);
    }
    // Past 2^53 the integer may not be exact as a double, and past 22 the power is not. Then `out`
    // is left untouched and the caller takes the slow path.
    if (digits > (std::uint64_t{1} << 53) || scale < -22 || scale > 22) return false;
    double value = static_cast<double>(digits);
    value = scale < 0 ? value / powers[-scale] : value * powers[scale];
    // Negating last keeps the sign of zero, so "-0" gives -0.0.
    out = negative ? -value : value;
    return true;
}

// Gives -1 for a character that is no hex digit, which parse_escape tests for.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `cp` must be a scalar value, since nothing is checked here; parse_escape refuses lone surrogates
// before calling. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_control(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
        out += "\\u{";
        if (c >= 0x10) out += hex[c >> 4];
        out += hex[c & 0xF];
        out += '}';
    }
}

// The way decoding errors quote a string: between double quotes, with \" \\ and escaped controls.
void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                append_control(out, c);
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

std::string describe_unsigned(std::uint64_t v) {
    std::string out = "integer `";
    append_json_unsigned(out, v);
    out += '`';
    return out;
}

std::string describe_signed(std::int64_t v) {
    if (v >= 0) return describe_unsigned(static_cast<std::uint64_t>(v));
    std::string out = "integer `-";
    // Negating in unsigned arithmetic also works for the smallest value, whose magnitude
    // 9223372036854775808 does not fit a signed 64-bit integer.
    append_json_unsigned(out, 0 - static_cast<std::uint64_t>(v));
    out += '`';
    return out;
}

std::string describe_float(double v) {
    std::string out = "floating point `";
    append_json_float(out, v);
    out += '`';
    return out;
}

std::string describe_string(std::string_view s) {
    std::string out = "string ";
    append_quoted(out, s);
    return out;
}

} // namespace

// Escapes only control characters, so the result has no line break. Quotation marks and
// backslashes pass unchanged, unlike in append_quoted.
void append_one_line(std::string& out, std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            append_control(out, c);
        } else {
            out += ch;
        }
    }
}

// Scans from the start of the text, a cost the parser pays only when it fails. Columns count
// bytes, not characters.
std::string position_suffix(std::string_view text, std::size_t index) {
    // Line and column after taking in the character at `index` (all of the text at its end).
    const std::size_t consumed = index < text.size() ? index + 1 : text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < consumed; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    std::string out = " at line ";
    append_json_unsigned(out, line);
    out += " column ";
    append_json_unsigned(out, consumed - line_start);
    return out;
}

// Returns false so that a caller can fail and unwind in one statement. `at` may equal the text's
// size, which stands for the end.
bool Parser::fail(std::string_view message, std::size_t at) {
    error_.assign(message);
    error_ += position_suffix(text_, at);
    return false;
}

bool Parser::expect_end() {
    skip_whitespace();
    if (!at_end()) return fail("trailing characters", pos_);
    return true;
}

// For nodes without children only: `next` is simply the following index. While building is off
// nothing is stored, yet the calling code still checks the syntax.
void Parser::emit(const Node& n) {
    if (!building_) return;
    tape_.nodes.push_back(n);
    tape_.nodes.back().next = tape_.nodes.size();
}

// The cursor must already be on the value's first character, as leading whitespace is not skipped
// here. `depth` is the number of containers open around the value.
bool Parser::parse_value(int depth) {
    if (at_end()) return fail("EOF while parsing a value", pos_);
    switch (text_[pos_]) {
    case '"': return parse_string();
    case '{': return parse_object(depth);
    case '[': return parse_array(depth);
    case 't': return parse_literal("true", Kind::True);
    case 'f': return parse_literal("false", Kind::False);
    case 'n': return parse_literal("null", Kind::Null);
    default:
        if (text_[pos_] == '-' || is_digit(text_[pos_])) return parse_number();
        return fail("expected value", pos_);
    }
}

// Comparing one character at a time puts the error on the first wrong one: "trap" fails at the
// "a". What follows the word is left to the caller, so the "x" of "truex" is refused there.
bool Parser::parse_literal(std::string_view word, Kind kind) {
    for (char expected : word) {
        if (at_end()) return fail("EOF while parsing a value", pos_);
        if (text_[pos_] != expected) return fail("expected ident", pos_);
        ++pos_;
    }
    Node n;
    n.kind = kind;
    emit(n);
    return true;
}

// A digit must follow: the end of the text there is an early end, anything else a malformed number.
bool Parser::expect_digit() {
    if (at_end()) return fail("EOF while parsing a value", pos_);
    if (!is_digit(text_[pos_])) return fail("invalid number", pos_);
    return true;
}

bool Parser::parse_number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (!expect_digit()) return false;
    const std::size_t int_start = pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused.
    if (text_[pos_] == '0') {
        ++pos_;
        if (!at_end() && is_digit(text_[pos_])) return fail("invalid number", pos_);
    } else {
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (!at_end() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (!expect_digit()) return false;
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    const std::size_t frac_end = pos_;
    std::int64_t exponent = 0;
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        bool exp_negative = false;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) {
            exp_negative = text_[pos_] == '-';
            ++pos_;
        }
        if (!expect_digit()) return false;
        while (!at_end() && is_digit(text_[pos_])) {
            // Growth stops once the value reaches 10^9, so it stays below 10^10 and a long run of
            // digits cannot overflow. The remaining digits are still consumed.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        if (exp_negative) exponent = -exponent;
    }
    const std::size_t end = pos_;

    Node n;
    if (!is_float) {
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (std::size_t k = int_start; k < int_end; ++k) {
            const auto d = static_cast<std::uint64_t>(text_[k] - '0');
            // Tests before multiplying, because unsigned overflow would wrap silently. With
            // magnitude 1844674407370955161 a final 5 still fits, giving the largest 64-bit value,
            // and a final 6 does not.
            if (magnitude > (UINT64_MAX - d) / 10) {
                overflow = true;
                break;
            }
            magnitude = magnitude * 10 + d;
        }
        if (!overflow && !negative) {
            n.kind = Kind::Unsigned;
            n.u = magnitude;
            emit(n);
            return true;
        }
        // Negative integers reach down to -2^63, hence the inclusive bound. Integers outside the
        // 64-bit ranges, and "-0", fall through to the float code.
        if (!overflow && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
            n.kind = Kind::Signed;
            n.i = static_cast<std::int64_t>(0 - magnitude);
            emit(n);
            return true;
        }
    }
    // Every other number is a float; "-0" is negative zero.
    n.kind = Kind::Float;
    if (fast_float(text_, int_start, int_end, frac_end, exponent, negative, n.f)) {
        emit(n);
        return true;
    }
    double value = 0.0;
    // Reads from `start`, so the sign is included. The grammar has been checked by now, and only
    // the range can still be a problem.
    const auto res = std::from_chars(text_.data() + start, text_.data() + end, value);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars reports underflow as out of range too: only a large magnitude is an error.
        std::int64_t magnitude_exponent = exponent;
        // Finds the decimal exponent of the first non-zero digit. 123e400 gives 400 + 3 - 1 = 402,
        // too large, so it is an error. 0.001e-400 gives -400 - 3 = -403, too small, so it becomes
        // zero.
        std::size_t k = int_start;
        while (k < int_end && text_[k] == '0') ++k;
        if (k < int_end) {
            magnitude_exponent += static_cast<std::int64_t>(int_end - k) - 1;
        } else {
            std::size_t f = int_end + 1;
            while (f < frac_end && text_[f] == '0') ++f;
            magnitude_exponent -= static_cast<std::int64_t>(f - int_end);
        }
        // `end - 1` is the number's last character, so the reported position lies inside the
        // number.
        if (magnitude_exponent >= 0) return fail("number out of range", end - 1);
        value = negative ? -0.0 : 0.0;
    }
    n.f = value;
    emit(n);
    return true;
}

// Appends the decoded character to `out` and leaves the cursor after the escape. On failure `out`
// may already hold earlier parts of the string.
bool Parser::parse_escape(std::string& out) {
    // The cursor is at the character after the backslash.
    if (at_end()) return fail("EOF while parsing a string", pos_);
    const char c = text_[pos_];
    switch (c) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
        auto read_hex = [&](std::uint32_t& cp) {
            cp = 0;
            for (int k = 0; k < 4; ++k) {
                // Advancing first suits a cursor standing on the "u". It ends on the fourth digit,
                // and the shared increment after the switch steps past that.
                ++pos_;
                if (at_end()) return fail("EOF while parsing a string", pos_);
                const int h = hex_value(text_[pos_]);
                if (h < 0) return fail("invalid escape", pos_);
                cp = cp * 16 + static_cast<std::uint32_t>(h);
            }
            return true;
        };
        std::uint32_t cp = 0;
        if (!read_hex(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate is only half a character: a backslash and "u" must follow at once,
            // checked here one by one so the error names the exact place.
            for (std::size_t k = 1; k <= 2; ++k) {
                if (pos_ + k >= text_.size()) return fail("EOF while parsing a string", pos_ + k);
                if (text_[pos_ + k] != "\\u"[k - 1]) return fail("unexpected end of hex escape", pos_ + k);
            }
            // Puts the cursor on the second "u", where read_hex expects it.
            pos_ += 2;
            std::uint32_t low = 0;
            if (!read_hex(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
    }
    default: return fail("invalid escape", pos_);
    }
    ++pos_;
    return true;
}

bool Parser::parse_string() {
    ++pos_; // opening quotation mark
    const std::size_t start = pos_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    // Start of the plain bytes not yet copied to the side buffer. It matters only once an escape
    // has been seen.
    std::size_t run = start;
    bool decoded = false;
    std::size_t offset = 0;
    // A string that is only read still has its escapes checked, in a buffer that is reused.
    std::string& sink = building_ ? tape_.strings : scratch_;
    while (true) {
        // Plain bytes need no work: eight at a time while no byte among them may need any.
        while (pos_ + 8 <= size && !needs_look(bytes + pos_)) pos_ += 8;
        while (pos_ < size && bytes[pos_] >= 0x20 && bytes[pos_] < 0x80 && bytes[pos_] != '"' && bytes[pos_] != '\\') ++pos_;
        if (pos_ >= size) return fail("EOF while parsing a string", pos_);
        const unsigned char c = bytes[pos_];
        if (c == '"') break;
        if (c >= 0x80) {
            // Gives the length of a well-formed sequence, which is stepped over whole, or 0.
            const std::size_t len = utf8_sequence(bytes + pos_, size - pos_);
            // Bytes that are not UTF-8 are as unacceptable in a string as raw control characters.
            if (len == 0) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
            pos_ += len;
            continue;
        }
        if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
        // A backslash: from here on the string is built in the side buffer.
        if (!decoded) {
            decoded = true;
            if (!building_) scratch_.clear();
            // The side buffer already holds earlier strings of the tape, so this string's start
            // must be noted before anything is appended.
            offset = sink.size();
        }
        // Copies the plain bytes before the backslash. For `ab\ncd` this appends "ab",
        // parse_escape adds the newline, and "cd" follows after the loop.
        sink.append(text_.data() + run, pos_ - run);
        ++pos_;
        if (!parse_escape(sink)) return false;
        run = pos_;
    }
    if (!building_) {
        ++pos_; // closing quotation mark
        return true;
    }
    // The node is added only now, when the string is known to be good. No other node is pushed
    // while the reference is in use.
    Node& n = tape_.nodes.emplace_back();
    n.kind = Kind::String;
    n.next = tape_.nodes.size();
    if (decoded) {
        tape_.strings.append(text_.data() + run, pos_ - run);
        n.decoded = true;
        n.s.offset = offset;
        n.s.length = tape_.strings.size() - offset;
    } else {
        // Without escapes nothing is copied: the node is the range between the quotation marks in
        // the source text.
        n.s.offset = start;
        n.s.length = pos_ - start;
    }
    ++pos_; // closing quotation mark
    return true;
}

bool Parser::parse_array(int depth) {
    // Checked before going deeper, which bounds the recursion here and in code that later walks
    // the tape recursively.
    if (depth + 1 > json_depth_limit) return fail("recursion limit exceeded", pos_);
    // An index and not a reference, because adding children may move the vector's storage.
    const std::size_t index = tape_.nodes.size();
    if (building_) tape_.nodes.emplace_back().kind = Kind::Array;
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a list", pos_);
    if (text_[pos_] != ']') {
        while (true) {
            if (!parse_value(depth + 1)) return false;
            skip_whitespace();
            if (at_end()) return fail("EOF while parsing a list", pos_);
            const char c = text_[pos_];
            if (c == ']') break;
            if (c != ',') return fail("expected `,` or `]`", pos_);
            ++pos_;
            skip_whitespace();
            if (at_end()) return fail("EOF while parsing a value", pos_);
            // Caught here because parse_value would report the bracket as "expected value"
            // instead.
            if (text_[pos_] == ']') return fail("trailing comma", pos_);
        }
    }
    ++pos_;
    // For [1,2] at index 0 the children take 1 and 2, and `next` becomes 3.
    if (building_) tape_.nodes[index].next = tape_.nodes.size();
    return true;
}

bool Parser::parse_object(int depth) {
    if (depth + 1 > json_depth_limit) return fail("recursion limit exceeded", pos_);
    const std::size_t index = tape_.nodes.size();
    if (building_) tape_.nodes.emplace_back().kind = Kind::Object;
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing an object", pos_);
    if (text_[pos_] != '}') {
        while (true) {
            if (text_[pos_] != '"') return fail("key must be a string", pos_);
            // Puts the key on the tape directly before its value; parse_member_value and the
            // member walks rely on that pairing.
            if (!parse_string()) return false;
            skip_whitespace();
            if (at_end()) return fail("EOF while parsing an object", pos_);
            if (text_[pos_] != ':') return fail("expected `:`", pos_);
            ++pos_;
            skip_whitespace();
            // Filtering applies to the outermost object alone. A wanted member's nested objects
            // are built in full.
            if (!(depth == 0 && filtered_ ? parse_member_value(depth) : parse_value(depth + 1))) return false;
            skip_whitespace();
            if (at_end()) return fail("EOF while parsing an object", pos_);
            const char c = text_[pos_];
            if (c == '}') break;
            if (c != ',') return fail("expected `,` or `}`", pos_);
            ++pos_;
            skip_whitespace();
            if (at_end()) return fail("EOF while parsing a value", pos_);
            if (text_[pos_] == '}') return fail("trailing comma", pos_);
        }
    }
    ++pos_;
    if (building_) tape_.nodes[index].next = tape_.nodes.size();
    return true;
}

// The value of a member of the outermost object, its key the last node on the tape.
bool Parser::parse_member_value(int depth) {
    // Use this view before parsing the value: a decoded key lies in the tape's string buffer,
    // which may move as it grows.
    const std::string_view key = tape_.str(tape_.nodes.size() - 1);
    if (std::find(wanted_.begin(), wanted_.end(), key) != wanted_.end()) return parse_value(depth + 1);
    // An unwanted value is still parsed and checked, so bad syntax inside it fails the whole text,
    // but it adds no nodes.
    building_ = false;
    const bool ok = parse_value(depth + 1);
    // Setting true is right because this code is reached only at depth 0, where building is on. It
    // is restored before the result is tested.
    building_ = true;
    if (!ok) return false;
    // A single placeholder keeps keys and values paired on the tape. Readers must test `skipped`
    // before using its content.
    Node n;
    n.skipped = true;
    emit(n);
    return true;
}

namespace {
// Kept between parses so that each thread reuses its allocations.
thread_local Tape kept_tape;
thread_local bool kept_tape_taken = false;
} // namespace

// If the thread's tape is already taken, as when one ScratchTape is created while another lives,
// the new one uses its own. The flag is read in the initializer, before the body sets it.
ScratchTape::ScratchTape() : tape_(kept_tape_taken ? &own_ : &kept_tape) { kept_tape_taken = true; }

ScratchTape::~ScratchTape() {
    // An instance with its own tape must not touch the flag, which belongs to the holder of the
    // kept one.
    if (tape_ != &kept_tape) return;
    constexpr std::size_t kept_nodes = std::size_t{1} << 16, kept_bytes = std::size_t{1} << 20;
    kept_tape.text = {};
    kept_tape.nodes.clear();
    kept_tape.strings.clear();
    // clear() keeps the capacity, so one huge message would hold its memory for the thread's life.
    // Above 65,536 nodes or 1,048,576 bytes, swapping with an empty container releases it.
    if (kept_tape.nodes.capacity() > kept_nodes) std::vector<Node>().swap(kept_tape.nodes);
    if (kept_tape.strings.capacity() > kept_bytes) std::string().swap(kept_tape.strings);
    kept_tape_taken = false;
}

// Adds to `object` without emptying it; a caller reusing a map must clear it first, as read_map
// does.
void fill_object(const Tape& tape, std::size_t index, Json::object_t& object) {
    // Servers usually send sorted keys: hinting at the end makes each insertion one comparison.
    // A repeated key keeps its later value.
    for_each_member(tape, index, [&](std::size_t k, std::size_t v) {
        const std::size_t before = object.size();
        auto at = object.emplace_hint(object.end(), tape.str(k), to_json(tape, v));
        // An unchanged size means the key was there already and its old value was kept. The value
        // is converted again because the first result went into the failed insertion.
        // {"a":1,"a":2} ends with 2.
        if (object.size() == before) at->second = to_json(tape, v);
        return true;
    });
}

// Copies strings and children, so the result does not depend on the tape. Recursion goes as deep
// as the nesting, which the parser limits.
Json to_json(const Tape& tape, std::size_t index) {
    const Node& n = tape.nodes[index];
    switch (n.kind) {
    case Kind::Null: return Json(nullptr);
    case Kind::True: return Json(true);
    case Kind::False: return Json(false);
    case Kind::Unsigned: return Json(static_cast<Json::number_unsigned_t>(n.u));
    case Kind::Signed: return Json(static_cast<Json::number_integer_t>(n.i));
    case Kind::Float: return Json(static_cast<Json::number_float_t>(n.f));
    case Kind::String: return Json(std::string(tape.str(index)));
    case Kind::Array: {
        Json out(Json::value_t::array);
        auto& array = *out.get_ptr<Json::array_t*>();
        array.reserve(element_count(tape, index));
        for_each_element(tape, index, [&](std::size_t e) {
            array.push_back(to_json(tape, e));
            return true;
        });
        return out;
    }
    case Kind::Object: {
        Json out(Json::value_t::object);
        fill_object(tape, index, *out.get_ptr<Json::object_t*>());
        return out;
    }
    }
    return Json(nullptr);
}

std::string describe(const Tape& tape, std::size_t index) {
    const Node& n = tape.nodes[index];
    switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::True: return "boolean `true`";
    case Kind::False: return "boolean `false`";
    case Kind::Unsigned: return describe_unsigned(n.u);
    case Kind::Signed: return describe_signed(n.i);
    case Kind::Float: return describe_float(n.f);
    case Kind::String: return describe_string(tape.str(index));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return {};
}

} // namespace space_protocol::detail

namespace space_protocol {

// The root is node 0, since a container is added before its children. The conversion finishes
// before `scratch` gives the tape back.
std::expected<Json, std::string> parse_json(std::string_view text) {
    detail::ScratchTape scratch;
    detail::Tape& tape = scratch.get();
    detail::Parser parser(text, tape);
    parser.skip_whitespace();
    if (!parser.parse_value(0) || !parser.expect_end()) return std::unexpected(std::move(parser.error()));
    return detail::to_json(tape, 0);
}

namespace {

// A null `wanted` builds each member; otherwise the filter must be set before parsing starts.
std::expected<std::vector<JsonMember>, std::string> read_members(
    std::string_view text, const std::span<const std::string_view>* wanted) {
    detail::ScratchTape scratch;
    detail::Tape& tape = scratch.get();
    detail::Parser parser(text, tape);
    if (wanted) parser.build_only(*wanted);
    parser.skip_whitespace();
    if (!parser.parse_value(0)) return std::unexpected(std::move(parser.error()));
    if (tape.nodes[0].kind != detail::Kind::Object) {
        parser.fail("invalid type: " + detail::describe(tape, 0) + ", expected a map", parser.pos() - 1);
        return std::unexpected(std::move(parser.error()));
    }
    if (!parser.expect_end()) return std::unexpected(std::move(parser.error()));
    std::vector<JsonMember> members;
    detail::for_each_member(tape, 0, [&](std::size_t k, std::size_t v) {
        const bool skipped = tape.nodes[v].skipped;
        // A skipped member keeps its key, with a null value and the flag set. Repeated keys stay
        // separate entries in text order, unlike in fill_object.
        members.push_back({std::string(tape.str(k)), skipped ? Json() : detail::to_json(tape, v), skipped});
        return true;
    });
    return members;
}

} // namespace

std::expected<std::vector<JsonMember>, std::string> parse_json_object(std::string_view text) {
    return read_members(text, nullptr);
}

// An empty `wanted` still filters: the members come back skipped, whereas the other overload
// builds them.
std::expected<std::vector<JsonMember>, std::string> parse_json_object(std::string_view text,
                                                                      std::span<const std::string_view> wanted) {
    return read_members(text, &wanted);
}

// Words a Json value as detail::describe words a tape node, so both sources give the same error
// text. Binary counts as a sequence, and kinds not listed read as null.
std::string describe_unexpected(const Json& value) {
    using detail::describe_float, detail::describe_signed, detail::describe_string, detail::describe_unsigned;
    switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return describe_unsigned(value.get<std::uint64_t>());
    // This kind can also hold non-negative values; describe_signed words those like unsigned ones.
    case Json::value_t::number_integer: return describe_signed(value.get<std::int64_t>());
    case Json::value_t::number_float: return describe_float(value.get<double>());
    case Json::value_t::string: return describe_string(value.get_ref<const Json::string_t&>());
    case Json::value_t::array:
    case Json::value_t::binary: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
    }
}

} // namespace space_protocol
