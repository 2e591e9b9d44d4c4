#include "proxy/admission/reads_only.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;

// The events the process's epoll sets watch `fd` for, as the kernel tells them in the set's
// fdinfo ("tfd: FD events: HEX ..."): the first set that holds it; nullopt where none does or
// the kernel tells nothing.
std::optional<unsigned> watchedEvents(int fd) {
    std::error_code ec;
    for (const fs::directory_entry& link : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkEc;
        if (fs::read_symlink(link.path(), linkEc) != "anon_inode:[eventpoll]") continue;
        std::ifstream info("/proc/self/fdinfo/" + link.path().filename().string());
        std::string line;
        while (std::getline(info, line)) {
            std::istringstream in(line);
            std::string tfd, eventsLabel;
            int watched = -1;
            unsigned events = 0;
            if (in >> tfd >> watched >> eventsLabel >> std::hex >> events && tfd == "tfd:" &&
                eventsLabel == "events:" && watched == fd) {
                return events;
            }
        }
    }
    return std::nullopt;
}

// Runs the loop until `done` or a generous bound.
template <class Done>
void runUntil(net::io_context& loop, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (loop.stopped()) loop.restart();
        loop.run_one_for(std::chrono::milliseconds(50));
    }
}

// A connected game-server socket stays watched for writability, and would wake its loop at every
// wait for nothing; once registered anew, a wait for reads watches for reads alone.
TEST(WatchForReadsOnly, AReadWaitAfterItWatchesForReadsAlone) {
    net::io_context loop(1);
    tcp::acceptor acceptor(loop, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    tcp::socket peer(loop);
    proxy::Socket socket(loop);
    bool connected = false;
    bool accepted = false;
    socket.async_connect(acceptor.local_endpoint(), [&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec) << ec.message();
        connected = true;
    });
    acceptor.async_accept(peer, [&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec) << ec.message();
        accepted = true;
    });
    runUntil(loop, [&] { return connected && accepted; });
    ASSERT_TRUE(connected && accepted);

    const std::optional<unsigned> afterConnect = watchedEvents(socket.native_handle());
    if (!afterConnect) GTEST_SKIP() << "the kernel does not tell an epoll set's registrations";
    ASSERT_NE(*afterConnect & EPOLLOUT, 0u)
        << "the connect left the socket watched for writability: events " << std::hex
        << *afterConnect;

    proxy::watchForReadsOnly(socket);
    ASSERT_TRUE(socket.is_open());
    bool readable = false;
    socket.async_wait(tcp::socket::wait_read, [&](const boost::system::error_code&) {
        readable = true;
    });
    loop.poll();
    ASSERT_FALSE(readable) << "nothing was sent, so the wait is pending";
    const std::optional<unsigned> afterWait = watchedEvents(socket.native_handle());
    ASSERT_TRUE(afterWait) << "the socket is registered anew";
    EXPECT_EQ(*afterWait & EPOLLOUT, 0u) << "events " << std::hex << *afterWait;
    EXPECT_NE(*afterWait & EPOLLIN, 0u) << "events " << std::hex << *afterWait;

    // The registration still serves: what the peer sends ends the wait.
    const char byte = 'x';
    peer.write_some(net::buffer(&byte, 1));
    runUntil(loop, [&] { return readable; });
    EXPECT_TRUE(readable);
}

}  // namespace
