/*
 * Runs a swarm of DHT peers in a forked child and lets the test steer it over two pipes. The child
 * opens a listening socket for each peer, writes the addresses and then "ready", and the
 * constructor collects them until that line. From then on one child thread serves connections
 * while the other answers "counts" commands with a line of three numbers. Closing the command pipe
 * ends the child, which is how the destructor stops it.
 */
#include "dht_swarm.hpp"

#include "listening_peer.hpp"

#include "p2p/protocols/bitswap/bitswap.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/kad/message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace p2p::test {
namespace {
using tcp = asio::ip::tcp;

struct Peer {
    Peer(asio::io_context& ctx)
        : acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0}),
          key(*crypto::KeyPair::generate_ed25519()),
          id(crypto::PeerId::from_public_key(key.public_key())),
          address("/ip4/127.0.0.1/tcp/" + std::to_string(acceptor.local_endpoint().port()) + "/p2p/" + id.to_string()) {}
    tcp::acceptor acceptor;
    crypto::KeyPair key;
    crypto::PeerId id;
    std::string address;
};

// Runs in the child, on one thread.
class Swarm {
public:
    // The coroutines keep references to the swarm and its peers, so both must outlive the running
    // context. Each Peer sits behind a pointer, so its address stays the same as the vector grows.
    Swarm(asio::io_context& ctx, std::size_t n, bool providers) : providers_(providers) {
        for (std::size_t i = 0; i < n; ++i) peers_.push_back(std::make_unique<Peer>(ctx));
        for (auto& p : peers_) asio::co_spawn(ctx, accept_loop(*p), asio::detached);
    }
    const std::vector<std::unique_ptr<Peer>>& peers() const { return peers_; }

    // Atomic because the thread that runs the context changes them while run_child reads them from
    // another.
    std::atomic<std::size_t> open{0}, accepted{0}, requests{0};

private:
    Task<void> accept_loop(Peer& p) {
        for (;;) {
            auto [ec, socket] = co_await p.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Each connection gets its own coroutine, so a slow handshake does not hold up the
            // next accept.
            asio::co_spawn(p.acceptor.get_executor(), take(p, std::move(socket)), asio::detached);
        }
    }

    Task<void> take(Peer& p, tcp::socket socket) {
        ++accepted;
        ++open;
        // Takes the connection off the open count on every way out of the coroutine, a failed
        // handshake included. accepted is never lowered.
        struct Leave {
            std::atomic<std::size_t>& n;
            ~Leave() { --n; }
        } leave{open};
        auto session = co_await accept_secured(std::move(socket), p.key);
        if (!session) co_return;
        for (;;) {
            auto s = co_await session->accept_stream();
            if (!s) co_return;
            asio::co_spawn(p.acceptor.get_executor(), serve(p, std::move(*s)), asio::detached);
        }
    }

    Task<void> serve(Peer& p, StreamPtr s) {
        const std::vector<std::string> ids{std::string(identify::protocol_id), std::string(kad::protocol_id),
                                           std::string(bitswap::protocol_id)};
        // (Named: g++ 12 mishandles a braced temporary passed to a coroutine.)
        std::vector<Bytes> listen{multiformats::Multiaddr::parse(p.address)->without_peer().to_bytes()};
        auto proto = co_await take_stream(*s, ids, p.key, "dht-swarm", std::move(listen));
        if (!proto) co_return;
        if (*proto == kad::protocol_id) {
            auto request = co_await read_lp(*s, kad::max_message);
            if (!request) co_return;
            auto m = kad::decode(*request);
            if (!m) co_return;
            ++requests;
            kad::Message answer;
            answer.type = m->type;
            answer.key = m->key;
            // Only a get_providers request gets the two extra peers; for other types the loop
            // below ends at bucket_size.
            const std::size_t providers = providers_ && m->type == kad::MessageType::get_providers ? 2 : 0;
            // closer_peers fills first and provider_peers takes the rest: with a bucket of 20 and
            // 2 providers, picks 21 and 22 are the providers. A peer never names itself, so the
            // swarm needs at least two peers for this loop to end.
            while (answer.closer_peers.size() + answer.provider_peers.size() < kad::bucket_size + providers) {
                // The cursor is shared by the whole swarm and goes on from one request to the
                // next, whichever peer is asked. Among 300 peers, a cursor at 290 gives peers 290
                // to 299 and then starts again from 0.
                const Peer& next = *peers_[cursor_++ % peers_.size()];
                if (&next == &p) continue;
                auto& list = answer.closer_peers.size() < kad::bucket_size ? answer.closer_peers : answer.provider_peers;
                list.push_back({next.id, {*multiformats::Multiaddr::parse(next.address)}});
            }
            if (!co_await write_lp(*s, kad::encode(answer))) co_return;
            co_await s->close();
        }
        // Streams of the other protocols come straight here: what arrives is read and dropped
        // without an answer until a read fails. A DHT stream ends here too, after its one answer.
        std::array<std::uint8_t, 1024> sink{};
        while (co_await s->read_some(sink)) {
        }
    }

    bool providers_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::size_t cursor_ = 0;
};

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, so the rest is offered again. An error ends the
        // writing silently, and the reader notices by its own time limit or the end of the pipe.
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

// The next line from `fd` without its line feed; empty at the end or after `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Worked out again for each byte, so the limit covers the whole line and not each wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return {};
        // One byte at a time, so that nothing after the line feed is taken from the pipe and lost
        // to the next call.
        char c = 0;
        if (::read(fd, &c, 1) != 1) return {};
        if (c == '\n') return line;
        line += c;
    }
}

[[noreturn]] void run_child(std::size_t n, bool providers, int commands, int answers) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test may lower its own limit later; the swarm takes what the hard limit allows.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Every peer needs a listening socket and every connection another descriptor, and accept_loop
    // ends on an error such as running out of them.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    Swarm swarm(ctx, n, providers);
    std::string listing;
    for (const auto& p : swarm.peers()) listing += p->address + "\n";
    // The contexts's thread has not started yet, but the sockets already listen, so the parent may
    // connect as soon as it reads "ready".
    write_all(answers, listing + "ready\n");
    std::thread io([&] { ctx.run(); });
    for (;;) {
        const std::string command = read_line(commands, std::chrono::hours(1));
        // An empty line ends the child as well: the parent has closed its end, or an hour went by
        // without a command.
        if (command != "counts") break;
        // The order must match the extraction in DhtSwarm::counts. The three are read one after
        // another, so they need not belong to the same instant.
        write_all(answers, std::to_string(swarm.open) + " " + std::to_string(swarm.accepted) + " " +
                               std::to_string(swarm.requests) + "\n");
    }
    // Whatever still runs goes with the process.
    ::_exit(0);
}

}  // namespace

DhtSwarm::DhtSwarm(std::size_t peers, bool providers) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("dht swarm: no pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("dht swarm: cannot fork");
    // Each side closes the pipe ends it does not use. If the child kept its copy of the command
    // pipe's write end, it would never see the end of that pipe when the parent closes its own.
    if (pid_ == 0) {
        ::close(down[1]);
        ::close(up[0]);
        run_child(peers, providers, down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
    for (;;) {
        // The 30 seconds apply to each line, not to the whole start.
        auto line = read_line(from_child_, std::chrono::seconds(30));
        if (line == "ready") break;
        if (line.empty()) throw std::runtime_error("dht swarm: the child did not start");
        addresses_.push_back(std::move(line));
    }
}

DhtSwarm::~DhtSwarm() {
    ::close(to_child_);
    ::close(from_child_);
    // Closing the command pipe has told the child to leave. It gets 200 waits of 10 ms, about 2
    // seconds, before it is killed; either way it is waited for, so no zombie stays behind.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

DhtSwarm::Counts DhtSwarm::counts() {
    write_all(to_child_, "counts\n");
    // Without a reply in 10 seconds the line is empty, the extraction fails and all three counts
    // stay 0.
    std::istringstream in(read_line(from_child_, std::chrono::seconds(10)));
    Counts c;
    in >> c.open >> c.accepted >> c.requests;
    return c;
}

}  // namespace p2p::test
