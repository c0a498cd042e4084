#include "client_core/content/http.hpp"

#include "client_core/content/key.hpp"
#include "client_core/net/ws_url.hpp"
#include "content/files.hpp"
#include "content/progress.hpp"
#include "net/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cctype>

namespace client_core::content {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using Result = std::expected<void, std::string>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string fetch_error(std::string_view detail) { return "取得できません: " + std::string(detail); }

// The HTTP base in the form the URL parser knows: "http" becomes "ws", "https" becomes "wss".
std::expected<net::WsUrl, std::string> parse_http_url(const std::string& url) {
    const auto colon = url.find("://");
    std::string scheme = url.substr(0, colon == std::string::npos ? 0 : colon);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (colon == std::string::npos) return std::unexpected("no scheme in URL " + url);
    if (scheme != "http" && scheme != "https") return std::unexpected("unsupported URL scheme `" + scheme + "`");
    auto parsed = net::parse_ws_url((scheme == "https" ? "wss" : "ws") + url.substr(colon));
    if (!parsed) return std::unexpected(parsed.error() + " in URL " + url);
    return parsed;
}

std::string status_text(unsigned code) {
    const auto reason = http::obsolete_reason(http::int_to_status(code));
    std::string text = "HTTP " + std::to_string(code);
    if (http::int_to_status(code) != http::status::unknown) text += " " + std::string(reason);
    return text;
}

struct Download {
    std::string key;
    std::optional<fs::path> dest;
    EventSender events;
};

// The request and the body, over a connected (and, for https, handshaken) stream.
template <class Stream>
asio::awaitable<Result> exchange(Stream& stream, const net::WsUrl& url, Download& job) {
    http::request<http::empty_body> request(http::verb::get, url.target, 11);
    request.set(http::field::host, url.host_header);
    if (auto [ec, n] = co_await http::async_write(stream, request, use_tuple); ec)
        co_return std::unexpected(fetch_error(ec.message()));

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple); ec)
        co_return std::unexpected(fetch_error(ec.message()));
    const unsigned status = parser.get().result_int();
    if (status < 200 || status > 299) co_return std::unexpected(fetch_error(status_text(status)));

    std::optional<std::uint64_t> total;
    if (!parser.chunked() && parser.content_length()) total = *parser.content_length();

    std::optional<fs::path> part;
    std::optional<detail::PartFile> file;
    std::vector<std::uint8_t> bytes;
    if (job.dest) {
        part = part_path(*job.dest);
        auto created = detail::PartFile::create(*part);
        if (!created) co_return std::unexpected(created.error());
        file.emplace(std::move(*created));
    }

    detail::ProgressGate gate;
    gate.begin();
    std::uint64_t received = 0;
    auto read_body = [&]() -> asio::awaitable<Result> {
        std::array<char, 64 * 1024> piece;
        while (!parser.is_done()) {
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return std::unexpected("受信中に失敗: " + ec.message());
            const std::size_t got = piece.size() - parser.get().body().size;
            received += got;
            if (file) {
                if (auto written = file->write(piece.data(), got); !written) co_return written;
            } else {
                bytes.insert(bytes.end(), piece.data(), piece.data() + got);
            }
            if (gate.due()) job.events.send({ContentEvent::Progress{job.key, received, total}});
        }
        if (file) co_return file->finish();
        co_return Result{};
    };
    if (auto body = co_await read_body(); !body) {
        file.reset();
        if (part) detail::remove_quietly(*part);
        co_return body;
    }

    if (job.dest) {
        // A failed move leaves the ".part" file for the actor's clean-up.
        auto moved = detail::move_into_place(*part, *job.dest);
        if (!moved) co_return std::unexpected(moved.error());
        job.events.send({ContentEvent::Saved{job.key, std::move(*moved)}});
    } else {
        job.events.send({ContentEvent::Data{job.key, std::move(bytes)}});
    }
    job.events.send({ContentEvent::Progress{job.key, received, total}});
    co_return Result{};
}

}  // namespace

fs::path part_path(const fs::path& dest) {
    const fs::path name = dest.filename();
    if (name.empty() || name == "." || name == "..") return dest / ".part";
    fs::path part = dest;
    part.replace_filename(name.native() + ".part");
    return part;
}

asio::awaitable<Result> fetch_http(std::string http_base, std::string key, std::optional<fs::path> dest,
                                   EventSender events) {
    if (!is_content_key(key)) co_return std::unexpected(fetch_error(invalid_key_text));
    while (!http_base.empty() && http_base.back() == '/') http_base.pop_back();
    const std::string target = http_base + "/media/" + key;
    auto url = parse_http_url(target);
    if (!url) co_return std::unexpected(fetch_error(url.error()));

    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url->host, url->port, use_tuple);
    if (resolve_ec) co_return std::unexpected(fetch_error(resolve_ec.message()));

    Download job{std::move(key), std::move(dest), std::move(events)};
    if (!url->tls) {
        beast::tcp_stream stream(executor);
        if (auto [ec, ep] = co_await stream.async_connect(endpoints, use_tuple); ec)
            co_return std::unexpected(fetch_error(ec.message()));
        co_return co_await exchange(stream, *url, job);
    }

    auto context = net::detail::tls_context();
    if (!context) co_return std::unexpected(fetch_error(context.error()));
    asio::ssl::stream<beast::tcp_stream> stream(executor, **context);
    if (!url->host_is_ip && !SSL_set_tlsext_host_name(stream.native_handle(), url->host.c_str()))
        co_return std::unexpected(fetch_error("TLS server name " + url->host));
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
    if (auto [ec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, use_tuple); ec)
        co_return std::unexpected(fetch_error(ec.message()));
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple); ec)
        co_return std::unexpected(fetch_error(ec.message()));
    co_return co_await exchange(stream, *url, job);
}

}  // namespace client_core::content
