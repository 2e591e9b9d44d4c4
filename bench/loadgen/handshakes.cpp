#include "bench/loadgen/handshakes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "bench/loadgen/cores_apart.hpp"
#include "bench/loadgen/nginx_server.hpp"
#include "bench/loadgen/proc_stats.hpp"

namespace loadgen {
namespace {

// Long enough for any handshake on a loaded machine; a server that keeps a connection open
// past it after the client's closing alert is at fault.
constexpr timeval SOCKET_TIMEOUT{5, 0};
// The first few failures are kept, with the count of all of them.
constexpr std::size_t KEPT_FAILURES = 5;
constexpr const char* CLIENT_GROUPS = "X25519:P-256:P-384";
// Most client threads by default, whatever the machine.
constexpr std::size_t MAX_DEFAULT_CLIENTS = 128;

class HandshakeLoad {
public:
    HandshakeLoad(TlsClient& tls, std::uint16_t port, std::size_t clients)
        : tls_(tls), port_(port) {
        for (std::size_t i = 0; i < clients; ++i) threads_.emplace_back([this] { loop(); });
    }
    ~HandshakeLoad() { stop(); }

    // Every thread ends once its handshake in flight has.
    void stop() {
        stopping_ = true;
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

    std::uint64_t completed() const { return completed_.load(std::memory_order_relaxed); }

    // After stop().
    std::vector<std::string> problems() const {
        std::vector<std::string> p = failures_;
        if (failed_ > failures_.size()) {
            p.push_back(std::to_string(failed_) + " handshakes failed in all");
        }
        return p;
    }
    std::vector<std::string> settled() const { return {settled_.begin(), settled_.end()}; }

private:
    void loop() {
        bool recorded = false;
        while (!stopping_.load(std::memory_order_relaxed)) {
            std::string settled;
            if (std::string failure = once(recorded ? nullptr : &settled); !failure.empty()) {
                fail(failure);
                continue;
            }
            completed_.fetch_add(1, std::memory_order_relaxed);
            if (!recorded) {
                const std::lock_guard<std::mutex> lock(mutex_);
                settled_.insert(settled);
                recorded = true;
            }
        }
    }

    // One connection: empty when its handshake completed and the server then closed.
    std::string once(std::string* settled) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::string("socket: ") + std::strerror(errno);
        const std::string failure = handshake(fd, settled);
        ::close(fd);
        return failure;
    }

    std::string handshake(int fd, std::string* settled) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &SOCKET_TIMEOUT, sizeof SOCKET_TIMEOUT);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &SOCKET_TIMEOUT, sizeof SOCKET_TIMEOUT);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            return std::string("connect: ") + std::strerror(errno);
        }
        // A fresh SSL object offers no session, and with no ticket asked for over TLS 1.2 each
        // handshake is full, at both ends.
        const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(
            SSL_new(tls_.context()->native_handle()), &SSL_free);
        if (!ssl) return sslReason("SSL_new");
        SSL_set_options(ssl.get(), SSL_OP_NO_TICKET);
        // The key share a browser offers first, whatever this machine's OpenSSL configuration
        // puts first: the group decides most of a handshake's cost, at both ends.
        if (SSL_set1_groups_list(ssl.get(), CLIENT_GROUPS) != 1) {
            return sslReason("key exchange groups");
        }
        if (Error e = tls_.prepare(ssl.get())) return e.text;
        SSL_set_fd(ssl.get(), fd);
        if (SSL_connect(ssl.get()) != 1) return sslReason("handshake");
        if (SSL_session_reused(ssl.get()) == 1) return "a session was resumed";
        if (settled != nullptr) *settled = settledOn(ssl.get());
        // The closing alert, then whatever the server still sends (TLS 1.3's tickets, its own
        // alert) until it closes: the server closes first, and the client's close then finds
        // nothing unread, which would turn it into a reset.
        SSL_shutdown(ssl.get());
        char sink[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n > 0) continue;
            if (n == 0 || errno == ECONNRESET) return {};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return "the server kept the connection open 5 s after the closing alert";
            }
            return std::string("reading after the handshake: ") + std::strerror(errno);
        }
    }

    void fail(const std::string& failure) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++failed_;
        if (failures_.size() < KEPT_FAILURES) failures_.push_back(failure);
    }

    TlsClient& tls_;
    const std::uint16_t port_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> completed_{0};
    std::mutex mutex_;
    std::size_t failed_ = 0;
    std::vector<std::string> failures_;
    std::set<std::string> settled_;
    std::vector<std::thread> threads_;
};

struct Moment {
    Clock::time_point at;
    std::uint64_t completed = 0;
    std::optional<double> serverCpu;
    double ownCpu = 0;
};

// The load on `port` for the warm-up and the window; `serverCpu` reads the server's CPU time.
void measure(Context& ctx, std::uint16_t port,
             const std::function<std::optional<double>()>& serverCpu, Handshakes& r) {
    const Options& o = ctx.options;
    r.clients = handshakeClients(o);
    // Moved only once the server has started on the cores it was given.
    const CoresApart apart(o.handshakeCores);
    HandshakeLoad load(*ctx.tls->client, port, r.clients);
    const auto now = [&] {
        return Moment{Clock::now(), load.completed(), serverCpu(), ownCpuSeconds()};
    };
    std::this_thread::sleep_for(std::chrono::duration<double>(o.handshakeWarmUpSeconds));
    const Moment start = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.handshakeSeconds));
    const Moment end = now();
    load.stop();
    r.completed = end.completed - start.completed;
    r.windowSeconds = std::chrono::duration<double>(end.at - start.at).count();
    if (start.serverCpu && end.serverCpu) r.serverCpuSeconds = *end.serverCpu - *start.serverCpu;
    r.ownCpuSeconds = end.ownCpu - start.ownCpu;
    r.settled = load.settled();
    for (std::string& p : load.problems()) r.problems.push_back(std::move(p));
    if (r.completed == 0) r.problems.push_back("no handshake completed in the window");
}

}  // namespace

std::optional<double> Handshakes::perSecond() const {
    if (windowSeconds <= 0 || completed == 0) return std::nullopt;
    return static_cast<double>(completed) / windowSeconds;
}

std::optional<double> Handshakes::perCpuSecond() const {
    if (!serverCpuSeconds || *serverCpuSeconds <= 0) return std::nullopt;
    return static_cast<double>(completed) / *serverCpuSeconds;
}

std::size_t handshakeClients(const Options& o) {
    if (o.handshakeClients > 0) return o.handshakeClients;
    const unsigned usable = usableCores();
    const unsigned left = usable > o.handshakeCores ? usable - o.handshakeCores : 1;
    return std::clamp<std::size_t>(4 * std::size_t{left}, 4, MAX_DEFAULT_CLIENTS);
}

Handshakes runHandshakesOnBridge(Context& ctx) {
    const Options& o = ctx.options;
    Handshakes r;
    auto [rig, err] = Rig::start(ctx, Route::BridgeTls, {ServerRole::Lobby, 0}, o.handshakeCores,
                                 o.handshakeCores);
    if (err) {
        r.problems.push_back(err.text);
        return r;
    }
    r.serverProcesses = 1;
    const pid_t pid = rig->bridge()->pid();
    measure(
        ctx, rig->bridge()->port(),
        [pid]() -> std::optional<double> {
            auto [cpu, cpuErr] = cpuSeconds(pid);
            if (cpuErr) return std::nullopt;
            return cpu;
        },
        r);
    // No client ever upgraded: the game server saw no connection.
    rig->finish(0, r.problems);
    return r;
}

Handshakes runHandshakesOnNginx(Context& ctx, const std::string& nginx) {
    const Options& o = ctx.options;
    Handshakes r;
    auto [server, err] =
        NginxServer::start(nginx, ctx.tls->files, o.tlsVersion, o.handshakeCores, ctx.bridgeLog);
    if (err) {
        r.problems.push_back("nginx: " + err.text);
        return r;
    }
    r.serverProcesses = server->pids().size();
    measure(
        ctx, server->port(), [&server]() { return server->cpuSeconds(); }, r);
    server->finish(r.problems);
    return r;
}

}  // namespace loadgen
