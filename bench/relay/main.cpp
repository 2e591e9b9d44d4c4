// relay: the floor that the load tool measures the bridge against. It accepts TCP connections,
// dials the game server for each and copies bytes both ways with plain non-blocking reads and
// writes over epoll: no WebSocket, no translation, nothing parsed. Whatever a bridge spends
// beyond this per message is its own work; this much any process in the middle pays.
//
// The main thread accepts and dials; each connection pair then lives on one of --threads loops,
// handed out in turn, as the bridge places its sessions. SIGTERM or SIGINT stops it with status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench/relay/relay_loop.hpp"

namespace {

using relay::Error;
using relay::RelayLoop;

constexpr int BACKLOG = 4096;

Error systemError(const std::string& what) { return {what + ": " + std::strerror(errno)}; }

std::optional<sockaddr_in> parseAddress(const std::string& hostPort) {
    const auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const std::string host = hostPort.substr(0, colon);
    if (::inet_pton(AF_INET, host.empty() ? "0.0.0.0" : host.c_str(), &a.sin_addr) != 1) {
        return std::nullopt;
    }
    try {
        const int port = std::stoi(hostPort.substr(colon + 1));
        if (port <= 0 || port > 65535) return std::nullopt;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return a;
}

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void noDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::pair<int, Error> listenOn(const sockaddr_in& where) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {-1, systemError("socket")};
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(fd, BACKLOG) != 0) {
        const Error e = systemError("listening");
        ::close(fd);
        return {-1, e};
    }
    return {fd, {}};
}

// The connect completes later; the loop learns of it from the socket's first EPOLLOUT.
std::pair<int, Error> dial(const sockaddr_in& upstream) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {-1, systemError("socket")};
    noDelay(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0 &&
        errno != EINPROGRESS) {
        const Error e = systemError("connecting to the game server");
        ::close(fd);
        return {-1, e};
    }
    return {fd, {}};
}

// Accepts until the stop signal; each connection and its dialled peer go to the next loop.
Error acceptUntilStopped(int listener, int signals, const sockaddr_in& upstream,
                         std::vector<std::unique_ptr<RelayLoop>>& loops) {
    std::size_t next = 0;
    pollfd watched[2] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
    while (true) {  // bounded by the stop signal
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return systemError("poll");
        }
        if (watched[1].revents != 0) return {};
        while (true) {  // bounded: the listener runs dry
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                // Out of descriptors and the like: the connections already relayed go on.
                std::cerr << "relay: accept: " << std::strerror(errno) << std::endl;
                break;
            }
            noDelay(client);
            auto [up, err] = dial(upstream);
            if (err) {
                std::cerr << "relay: " << err.text << std::endl;
                ::close(client);
                continue;
            }
            loops[next++ % loops.size()]->adopt(client, up);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen;
    int listenFd = -1;
    std::string upstreamText;
    unsigned threads = usableCores();
    CLI::App app{
        "Copies bytes between each accepted connection and one it dials to the game server."};
    auto* listenOpt = app.add_option("--listen", listen, "HOST:PORT to accept connections on");
    app.add_option("--listen-fd", listenFd,
                   "an inherited socket that is listening already, instead of --listen")
        ->excludes(listenOpt);
    app.add_option("--upstream", upstreamText, "HOST:PORT of the game server")->required();
    app.add_option("--threads", threads, "event loops (default: one per usable core)")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    const auto upstream = parseAddress(upstreamText);
    if (!upstream) {
        std::cerr << "relay: --upstream: not an IPv4 HOST:PORT: " << upstreamText << std::endl;
        return 2;
    }
    if (threads == 0) threads = 1;
    int listener = listenFd;
    if (listenFd < 0) {
        const auto where = parseAddress(listen);
        if (!where) {
            std::cerr << "relay: --listen or --listen-fd is needed, --listen as IPv4 HOST:PORT"
                      << std::endl;
            return 2;
        }
        auto [fd, err] = listenOn(*where);
        if (err) {
            std::cerr << "relay: " << err.text << std::endl;
            return 1;
        }
        listener = fd;
    } else if (::fcntl(listener, F_SETFL, O_NONBLOCK) != 0) {
        std::cerr << "relay: --listen-fd " << listenFd << ": " << std::strerror(errno) << std::endl;
        return 2;
    }

    // A peer that has gone shows as a failed write, not as the end of the process. The stop
    // signals are taken by the acceptor only: blocked here, before any loop thread inherits
    // the mask.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
    if (signals < 0) {
        std::cerr << "relay: signalfd: " << std::strerror(errno) << std::endl;
        return 1;
    }

    std::vector<std::unique_ptr<RelayLoop>> loops;
    for (unsigned i = 0; i < threads; ++i) {
        auto [loop, err] = RelayLoop::make();
        if (err) {
            std::cerr << "relay: " << err.text << std::endl;
            return 1;
        }
        loops.push_back(std::move(loop));
    }
    std::vector<std::thread> running;
    for (auto& loop : loops) {
        running.emplace_back([&loop] {
            if (Error e = loop->run()) std::cerr << "relay: " << e.text << std::endl;
        });
    }
    std::cerr << "relay: " << threads << " loops toward " << upstreamText << std::endl;
    const Error e = acceptUntilStopped(listener, signals, *upstream, loops);
    for (auto& loop : loops) loop->stop();
    for (auto& t : running) t.join();
    if (e) {
        std::cerr << "relay: " << e.text << std::endl;
        return 1;
    }
    return 0;
}
