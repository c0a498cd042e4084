/*
 * Takes URLs apart in two independent ways. `parse` is lenient in the manner of browsers: it
 * trims, drops tabs and newlines, lower-cases the scheme, and sends the authority through
 * `parse_authority` and `parse_host`, which rewrite IPv4 and IPv6 hosts in canonical form;
 * `set_scheme`, `origin` and `http_origin` build on its `Url`. `parse_target` uses none of those
 * helpers: it returns an error text instead of an empty optional, and yields what a connection
 * needs, such as host, port and request target.
 */
#include "client_core/url.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace client_core::url {

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// "file" is listed apart because it has no default port; `origin` relies on that to answer "null"
// for it.
bool is_special(std::string_view scheme) {
    return scheme == "file" || default_port(scheme).has_value();
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed `is_hex`. Setting bit 0x20 folds upper case to lower: 'F' becomes
// 'f', giving 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

bool is_forbidden_host(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Applied after percent-decoding, so a '%' seen here is left from a malformed escape or came from
// "%25".
bool is_forbidden_domain(unsigned char c) {
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' without two hex digits after it is copied as it is: "%41" gives "A", "%4" stays
        // "%4".
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// One part of an IPv4 address: decimal, 0x-prefixed hexadecimal or 0-prefixed octal. Values past
// 2^32 are capped, which is enough to fail every range check that follows.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (is_digit(c) && c - '0' < radix) d = c - '0';
        else return std::nullopt;
        // The cap keeps `v * radix + d` far from 64-bit overflow however many digits follow, and
        // 2^40 still exceeds the largest limit in `parse_ipv4`, 2^32.
        v = std::min<std::uint64_t>(v * radix + d, std::uint64_t{1} << 40);
    }
    return v;
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool digits = !last.empty();
    for (char c : last) digits = digits && is_digit(c);
    return digits || ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

// Fills eight 16-bit pieces from the text between the brackets and returns the shortened form with
// brackets added. `index` is the next piece to fill and `compress` the index just after the zero
// piece that stands for "::".
std::optional<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> pieces{};
    int index = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++index;
    }
    while (p < in.size()) {
        if (index == 8) return std::nullopt;
        // The colon after a piece is already consumed, so another one here means "::", which may
        // occur only once.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && p < in.size() && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits were read as hexadecimal; step back and read them again as the decimal
            // start of an embedded IPv4 address, which needs two free pieces.
            p -= length;
            if (index > 6) return std::nullopt;
            int seen = 0;
            while (p < in.size()) {
                int v = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    const int d = at(p) - '0';
                    if (v == -1) v = d;
                    else if (v == 0) return std::nullopt;
                    else v = v * 10 + d;
                    if (v > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share a piece: 192 and 168 give 0xC0 * 0x100 + 0xA8 =
                // 0xC0A8.
                pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + v);
                ++seen;
                if (seen == 2 || seen == 4) ++index;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (p >= in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        pieces[index++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces read after "::" to the end, leaving zeros between. For "1::2", `index`
        // is 3 and `compress` is 2, so one swap exchanges pieces 2 and 7 and the 2 lands in the
        // last piece.
        int swaps = index - *compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[index], pieces[*compress + swaps - 1]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return std::nullopt;
    }

    // The first longest run of two or more zero pieces is written as "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // Strictly greater keeps the first of equal runs, and the starting length of 1 leaves a
        // single zero written out as "0".
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // An earlier piece has already written its own ':', so one more completes the "::"; at
            // position 0 both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        for (unsigned v = pieces[i]; v || hex.empty(); v >>= 4) hex.insert(hex.begin(), digits[v & 0xF]);
        out += hex;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// The host parser for a URL with a special scheme, or an opaque host for any other scheme.
std::optional<std::string> parse_host(std::string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return std::nullopt;
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (!special) {
        for (unsigned char c : in)
            if (is_forbidden_host(c)) return std::nullopt;
        return std::string(in);
    }
    // Decoded before the checks, so an escaped character is judged as the character it stands for:
    // "%41b" becomes "ab", while "a%2Fb" fails on the '/'. Bytes from 0x80 up are refused, so
    // international names must arrive already in their ASCII form.
    std::string domain = percent_decode(in);
    if (domain.empty()) return std::nullopt;
    for (char& c : domain) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || is_forbidden_domain(u)) return std::nullopt;
        c = lower(c);
    }
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

// Host and port from the text between "//" and the path; `host` holds the serialised host.
bool parse_authority(std::string_view authority, bool special, Url& url) {
    const std::size_t at_sign = authority.rfind('@');
    if (at_sign != std::string_view::npos) {
        authority.remove_prefix(at_sign + 1);
        if (authority.empty()) return false;
    }
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        else if (authority[i] == ']') in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos)) return false;
    auto host = parse_host(host_text, special);
    if (!host) return false;
    url.host = std::move(*host);
    if (colon == std::string_view::npos) return true;

    const std::string_view port_text = authority.substr(colon + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
        if (!is_digit(c)) return false;
        // Capped above 65535 so that a long run of digits cannot wrap around into a valid port.
        port = std::min<std::uint32_t>(port * 10 + (c - '0'), 70000);
    }
    if (port > 65535) return false;
    // The default port of the scheme is not stored, so a URL with "http" and port 80 has the same
    // origin as one without a port.
    if (!port_text.empty() && default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    return true;
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

std::optional<Url> parse(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    Url url;
    std::size_t i = 0;
    if (text.empty() || !is_alpha(text[0])) return std::nullopt;
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                               text[i] == '.'))
        url.scheme += lower(text[i++]);
    if (i == text.size() || text[i] != ':') return std::nullopt;
    std::string_view rest = std::string_view(text).substr(i + 1);
    const bool special = is_special(url.scheme);

    auto authority_end = [&](std::string_view s) {
        std::size_t end = 0;
        while (end < s.size() && !is_slash(s[end], special) && s[end] != '?' && s[end] != '#') ++end;
        return end;
    };

    if (url.scheme == "file") {
        url.host = "";
        if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
            rest.remove_prefix(2);
            const std::string_view host_text = rest.substr(0, authority_end(rest));
            if (!host_text.empty() && !is_windows_drive_letter(host_text)) {
                auto host = parse_host(host_text, true);
                if (!host) return std::nullopt;
                url.host = *host == "localhost" ? "" : std::move(*host);
            }
        }
        return url;
    }
    if (special) {
        while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
        if (!parse_authority(rest.substr(0, authority_end(rest)), true, url)) return std::nullopt;
        return url;
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        if (!parse_authority(rest.substr(0, authority_end(rest)), false, url)) return std::nullopt;
    }
    return url;
}

// Returns false and changes nothing for a non-special scheme or a file URL with an empty host. The
// new scheme is not checked, and a stored port that is its default is removed: "ftp" with port 80
// turned into "http" loses the port.
bool set_scheme(Url& url, std::string_view scheme) {
    if (!is_special(url.scheme)) return false;
    if (url.scheme == "file" && url.host && url.host->empty()) return false;
    url.scheme = std::string(scheme);
    if (url.port && default_port(url.scheme) == url.port) url.port.reset();
    return true;
}

// The text "null", not an empty string, marks a URL with no usable origin: a scheme without a
// default port, or no host.
std::string origin(const Url& url) {
    if (!default_port(url.scheme) || !url.host) return "null";
    std::string out = url.scheme + "://" + *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
    return out;
}

std::optional<std::string> http_origin(std::string_view server) {
    auto parsed = parse(server);
    if (!parsed) return std::nullopt;
    // A secure server stays secure: "https" as well as "wss" keeps TLS for the media downloads.
    (void)set_scheme(*parsed, parsed->scheme == "wss" || parsed->scheme == "https" ? "https" : "http");
    // The result of `set_scheme` can be ignored: where it refuses, the scheme has no default port
    // and `origin` gives "null".
    return origin(*parsed);
}

std::expected<Target, std::string> parse_target(std::string_view url, std::initializer_list<std::string_view> schemes) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return std::unexpected("no scheme");
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end())
        return std::unexpected("unsupported scheme `" + scheme + "`");
    Target out;
    out.tls = scheme == "wss" || scheme == "https";

    std::string_view rest = url.substr(colon + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    std::string_view host_text;
    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("unclosed IPv6 address");
        // `host_text` keeps the brackets for the Host header, while `out.host` is stored without
        // them, as the address parser needs it.
        host_text = authority.substr(0, close + 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("bad character after IPv6 address");
            port_text = after.substr(1);
            has_port = true;
        }
        out.host = std::string(host_text.substr(1, host_text.size() - 2));
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(out.host, ec);
        if (ec) return std::unexpected("bad IPv6 address");
        out.host_is_ip = true;
    } else {
        const auto port_colon = authority.find(':');
        host_text = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            port_text = authority.substr(port_colon + 1);
            has_port = true;
        }
        out.host = std::string(host_text);
        if (out.host.empty()) return std::unexpected("empty host");
        // The host is copied into `host_header` unescaped, so blanks, line breaks and delimiters
        // must not get through.
        if (out.host.find_first_of(" \t\r\n<>\\^|%") != std::string::npos) return std::unexpected("bad host");
        boost::system::error_code ec;
        boost::asio::ip::make_address_v4(out.host, ec);
        out.host_is_ip = !ec;
    }

    if (has_port && !port_text.empty()) {
        // At most five digits, so `std::stoul` below can neither throw nor overflow.
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) {
                return std::isdigit(c);
            }))
            return std::unexpected("bad port");
        if (std::stoul(std::string(port_text)) > 65535) return std::unexpected("bad port");
        out.port = std::string(port_text);
    } else {
        out.port = out.tls ? "443" : "80";
        // An empty port, as in "h:", counts as none, so `host_header` is the bare host; a written
        // port is kept there even when it is the default.
        has_port = false;
    }
    out.host_header = std::string(host_text) + (has_port ? ":" + out.port : "");

    tail = tail.substr(0, tail.find('#'));
    // The fragment is not part of the target. A tail of "?a=1#x" becomes "/?a=1", and an empty one
    // becomes "/".
    out.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
    return out;
}


}  // namespace client_core::url
