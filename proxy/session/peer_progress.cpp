// Apart from the rest of the bridge: the kernel's struct tcp_info, which has the acknowledged
// bytes, cannot share a translation unit with the C library's shorter one that Asio includes.
#include "proxy/session/peer_progress.hpp"

#include <poll.h>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace proxy {

std::optional<std::uint64_t> bytesTakenBy(int fd, std::uint64_t written) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // An older kernel fills in less of the structure, and says how much.
    constexpr socklen_t WITH_ACKED =
        offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && length >= WITH_ACKED) {
        return info.tcpi_bytes_acked;
    }
    return bytesTakenByHeld(fd, written);
}

std::optional<std::uint64_t> bytesTakenByHeld(int fd, std::uint64_t written) {
    int held = 0;
    if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return std::nullopt;
    return written - static_cast<std::uint64_t>(held);
}

std::size_t bytesHeldFor(int fd) {
    int held = 0;
    if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return 0;
    return static_cast<std::size_t>(held);
}

bool peerHasHungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace proxy
