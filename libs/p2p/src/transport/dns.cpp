/*
 * Resolves a host name to TCP endpoints through c-ares, blocking the calling thread until there is
 * an answer or the tries run out. Each call sets up its own channel for the configured server,
 * starts one lookup and drives it with select. The callback on_result copies the outcome into a
 * Query on the caller's stack, and its `done` flag ends the loop.
 */
#include "p2p/transport/dns.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <sys/select.h>

#include <cstring>
#include <mutex>

namespace p2p::transport {

const boost::system::error_category& dns_error_category() {
    static const detail::TableCategory cat("dns", {"dns: cannot initialise the resolver", "dns: invalid resolver address {}",
                                                   "dns: cannot resolve {}: {}", "dns: no address for {}"});
    return cat;
}

namespace {
struct Query {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

void on_result(void* arg, int status, int, struct ares_addrinfo* res) {
    auto* q = static_cast<Query*>(arg);
    // Set on failure as well, since the loop in resolve_blocking waits for this flag and not for
    // success.
    q->done = true;
    q->status = status;
    if (status != ARES_SUCCESS || !res) return;
    for (auto* n = res->nodes; n; n = n->ai_next) {
        if (n->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(n->ai_addr);
            boost::asio::ip::address_v4::bytes_type b;
            // Both sides hold the address in network byte order, so the bytes are copied as they
            // are. Only the port needs converting.
            std::memcpy(b.data(), &sa->sin_addr, 4);
            q->endpoints.emplace_back(boost::asio::ip::address_v4(b), ntohs(sa->sin_port));
        } else if (n->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(n->ai_addr);
            boost::asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, 16);
            q->endpoints.emplace_back(boost::asio::ip::address_v6(b), ntohs(sa->sin6_port));
        }
    }
    // The list belongs to this callback. The endpoints are copies, so they outlive it.
    ares_freeaddrinfo(res);
}
}  // namespace

Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_blocking(const DnsConfig& config,
                                                                         const std::string& host,
                                                                         std::uint16_t port, AddressFamily family) {
    static std::once_flag init;
    // The library's global setup must not run in two threads at once, so simultaneous first calls
    // wait for one of them to do it.
    std::call_once(init, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_channel channel = nullptr;
    ares_options opts{};
    opts.timeout = int(config.timeout.count());
    opts.tries = 2;
    // ARES_FLAG_NOSEARCH/NOALIASES keep the system's resolv.conf search list and host aliases out.
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    opts.lookups = const_cast<char*>("b");  // DNS only, no /etc/hosts
    // c-ares reads only the fields named in this mask, so setting another option means adding its
    // flag here. ARES_OPT_TIMEOUTMS makes the timeout milliseconds.
    if (ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_LOOKUPS) !=
        ARES_SUCCESS)
        return std::unexpected(dns_error::no_resolver);
    // Destroys the channel on every return from here on. It is declared only after the channel has
    // been created.
    struct Close {
        ares_channel c;
        ~Close() { ares_destroy(c); }
    } close{channel};
    // An IPv6 address contains colons itself, so it is put in brackets to keep the port after the
    // last colon distinct.
    const auto server = (config.server.find(':') != std::string::npos ? "[" + config.server + "]" : config.server) +
                        ":" + std::to_string(config.port);
    if (ares_set_servers_ports_csv(channel, server.c_str()) != ARES_SUCCESS)
        return std::unexpected(Error(dns_error::bad_resolver_address, {config.server}));
    ares_addrinfo_hints hints{};
    hints.ai_family = family == AddressFamily::v4 ? AF_INET : family == AddressFamily::v6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is the port written as digits, so no service name has to be looked up.
    hints.ai_flags = ARES_AI_NUMERICSERV;
    Query q;
    const auto service = std::to_string(port);
    ares_getaddrinfo(channel, host.c_str(), service.c_str(), &hints, on_result, &q);
    // c-ares may call on_result before ares_getaddrinfo returns, so the flag is tested before any
    // waiting.
    while (!q.done) {
        fd_set readers, writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        const int nfds = ares_fds(channel, &readers, &writers);
        // No sockets means that c-ares has nothing outstanding. Waiting on would never end; if the
        // callback has not run, the code below reports a timeout.
        if (nfds == 0) break;
        timeval tv{}, *tvp = ares_timeout(channel, nullptr, &tv);
        // The wait ends at c-ares's next deadline at the latest. ares_process then runs even if no
        // socket is ready, because it also handles retries and expiry.
        select(nfds, &readers, &writers, nullptr, tvp);
        ares_process(channel, &readers, &writers);
    }
    if (!q.done || q.status != ARES_SUCCESS)
        return std::unexpected(Error(dns_error::cannot_resolve, {host, ares_strerror(q.done ? q.status : ARES_ETIMEOUT)}));
    // A lookup can succeed and still yield no IPv4 or IPv6 address, so a successful result is
    // never an empty list.
    if (q.endpoints.empty()) return std::unexpected(Error(dns_error::no_address, {host}));
    return q.endpoints;
}

}  // namespace p2p::transport
