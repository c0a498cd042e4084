/*
 * Fetches one piece of content by key over HTTP or HTTPS, either into a file or into memory. The
 * entry point checks the key, builds the URL and opens a plain or TLS stream; both kinds then go
 * through the same exchange, which sends the request, checks the status and reads the body piece
 * by piece. Success is reported through events, while a failure is only returned, for the caller
 * to report.
 */
#include "client_core/content/http.hpp"

#include "client_core/content/key.hpp"
#include "client_core/net/connect.hpp"
#include "client_core/net/tls.hpp"
#include "client_core/url.hpp"
#include "content/cancel.hpp"
#include "content/files.hpp"
#include "content/progress.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>

namespace client_core::content {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using Result = std::expected<void, std::string>;

namespace {

// Errors come back as values beside the result, so each await checks its own `ec`.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string fetch_error(std::string_view detail) { return "取得できません: " + std::string(detail); }

// A known code gives "HTTP 404 Not Found"; one that the library does not know gives the number
// alone.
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
asio::awaitable<Result> exchange(Stream& stream, const url::Target& url, Download& job) {
    http::request<http::empty_body> request(http::verb::get, url.target, 11);
    request.set(http::field::host, url.host_header);
    if (auto [ec, n] = co_await http::async_write(stream, request, use_tuple); ec)
        co_return std::unexpected(fetch_error(ec.message()));

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // The parser's default limit would stop large downloads. Fetches into memory are held to
    // `in_memory_limit` below instead.
    parser.body_limit(boost::none);
    if (co_await detail::cancelled()) co_return std::unexpected(fetch_error("cancelled"));
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple); ec)
        co_return std::unexpected(fetch_error(ec.message()));
    const unsigned status = parser.get().result_int();
    // Redirects are not followed: a 3xx answer is a failure like any other outside 200 to 299.
    if (status < 200 || status > 299) co_return std::unexpected(fetch_error(status_text(status)));

    std::optional<std::uint64_t> total;
    if (!parser.chunked() && parser.content_length()) total = *parser.content_length();
    // Refuses by the declared length before any of the body is stored. A chunked answer has no
    // such length and is caught while reading.
    if (!job.dest && total && *total > in_memory_limit) co_return std::unexpected(too_large_text());

    std::optional<detail::PartFile> file;
    std::vector<std::uint8_t> bytes;
    if (job.dest) {
        // Created only after a good status, so a refused request leaves no file behind.
        auto created = detail::PartFile::create(part_path(*job.dest));
        if (!created) co_return std::unexpected(created.error());
        file.emplace(std::move(*created));
    }

    detail::ProgressGate gate;
    gate.begin();
    std::uint64_t received = 0;
    // The coroutine uses its captures through this lambda object, which therefore has to stay a
    // named local until the await below ends.
    auto read_body = [&]() -> asio::awaitable<Result> {
        std::array<char, 64 * 1024> piece;
        while (!parser.is_done()) {
            // A cancellation that came between two reads reached no operation (see cancel.hpp).
            if (co_await detail::cancelled()) co_return std::unexpected(fetch_error("cancelled"));
            // The parser moves this pointer and shrinks this size as it fills the buffer, so both
            // are set anew for each read.
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            // This means that the piece is full, not that the read failed; the next pass offers an
            // empty one.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return std::unexpected("受信中に失敗: " + ec.message());
            // The size now holds the room left over: 65536 offered with 5536 left means 60000
            // bytes arrived.
            const std::size_t got = piece.size() - parser.get().body().size;
            received += got;
            if (file) {
                if (auto written = file->write(piece.data(), got); !written) co_return written;
            } else {
                // Tested before the bytes are added, so the vector never grows past the limit.
                if (received > in_memory_limit) co_return std::unexpected(too_large_text());
                bytes.insert(bytes.end(), piece.data(), piece.data() + got);
            }
            if (gate.due()) job.events.send({ContentEvent::Progress{job.key, received, total}});
        }
        // The file has to be flushed and closed before it is moved, and an error from either must
        // still fail the transfer.
        if (file) co_return file->finish();
        co_return Result{};
    };
    // A failure takes the ".part" file with it.
    if (auto body = co_await read_body(); !body) co_return body;

    if (job.dest) {
        auto moved = file->move_to(*job.dest);
        if (!moved) co_return std::unexpected(moved.error());
        // Carries the path the file really got, which may be a numbered one rather than `dest`.
        job.events.send({ContentEvent::Saved{job.key, std::move(*moved)}});
    } else {
        job.events.send({ContentEvent::Data{job.key, std::move(bytes)}});
    }
    // Sent whatever the gate says, so that the last report holds the full count.
    job.events.send({ContentEvent::Progress{job.key, received, total}});
    co_return Result{};
}

}  // namespace

std::string too_large_text() {
    return "content is larger than " + std::to_string(in_memory_limit >> 20) + " MiB, too large to fetch into memory";
}

// "a/b.txt" gives "a/b.txt.part", and "a/" gives "a/.part". The actor queues fetches by this same
// path, so both must keep using this function.
fs::path part_path(const fs::path& dest) {
    const fs::path name = dest.filename();
    if (name.empty() || name == "." || name == "..") return dest / ".part";
    fs::path part = dest;
    part.replace_filename(name.native() + ".part");
    return part;
}

// Expects the caller to have turned cancellation into error values, as `http_fetch_task` does; the
// explicit checks in the exchange rely on that.
asio::awaitable<Result> fetch_http(std::string http_base, std::string key, std::optional<fs::path> dest,
                                   EventSender events) {
    if (!is_content_key(key)) co_return std::unexpected(fetch_error(invalid_key_text));
    while (!http_base.empty() && http_base.back() == '/') http_base.pop_back();
    const std::string target = http_base + "/media/" + key;
    auto url = url::parse_target(target, {"http", "https"});
    if (!url) co_return std::unexpected(fetch_error(url.error() + " in URL " + target));

    auto executor = co_await asio::this_coro::executor;
    net::Connector connector(executor);
    Download job{std::move(key), std::move(dest), std::move(events)};
    if (!url->tls) {
        beast::tcp_stream stream(executor);
        if (auto opened = co_await connector.open(stream, *url); !opened)
            co_return std::unexpected(fetch_error(opened.error().detail));
        co_return co_await exchange(stream, *url, job);
    }
    // Declared before the stream that uses it, so it is destroyed after that stream.
    auto context = net::tls_context();
    if (!context) co_return std::unexpected(fetch_error(context.error()));
    beast::ssl_stream<beast::tcp_stream> stream(executor, **context);
    if (auto opened = co_await connector.open(stream, *url); !opened)
        co_return std::unexpected(fetch_error(opened.error().detail));
    co_return co_await exchange(stream, *url, job);
}

}  // namespace client_core::content
