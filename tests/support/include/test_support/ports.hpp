#pragma once
// A loopback port on which nothing answers, held for as long as the object lives. A port that is
// found free and released at once can be taken by any other socket before the test uses it (or
// become an outgoing connection's own port), and then something does answer there.
//
//   test_support::RefusingPort refused;                       // TCP: a connection is refused
//   test_support::RefusingPort silent_udp(RefusingPort::Udp);  // UDP: datagrams get port unreachable
//
// A test that stops a server and starts another on the same port holds the port for listeners
// (TCP only): a SpaceServer started there with `share_port` listens beside the holder, and while
// no server listens a connection is refused and no other socket can take the port.
//
//   test_support::RefusingPort held(RefusingPort::Tcp, RefusingPort::ForListeners);

#include <cstdint>

namespace test_support {

class RefusingPort {
public:
    enum Protocol { Tcp, Udp };
    enum Sharing { Alone, ForListeners };

    explicit RefusingPort(Protocol protocol = Tcp, Sharing sharing = Alone);
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace test_support
