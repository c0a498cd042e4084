#include "test_support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {

RefusingPort::RefusingPort(Protocol protocol, Sharing sharing) {
    // TCP: bound without listening, so a connection attempt is answered with a reset. UDP: bound and
    // connected to itself, so that a datagram from anyone else finds no socket and the kernel answers
    // port unreachable. Neither sets SO_REUSEADDR, so no other socket can share the port; held for
    // listeners, SO_REUSEPORT lets only sockets that set it too (a server of this test) bind there.
    if (sharing == ForListeners && protocol != Tcp) throw std::invalid_argument("only a TCP port is held for listeners");
    fd_ = ::socket(AF_INET, (protocol == Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    if (sharing == ForListeners && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        const std::string error = std::strerror(errno);
        ::close(fd_);
        throw std::runtime_error("holding a port for listeners: " + error);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (protocol == Udp && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)) {
        const std::string error = std::strerror(errno);
        ::close(fd_);
        throw std::runtime_error("holding a refusing port: " + error);
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace test_support
