// The bridge: serves WebSocket clients and gives each its own connection to the game server.
#include <google/protobuf/stubs/logging.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "proxy/admin.hpp"
#include "proxy/hangup.hpp"
#include "proxy/io_threads.hpp"
#include "proxy/keep_alive.hpp"
#include "proxy/listener.hpp"
#include "proxy/log.hpp"
#include "proxy/settings.hpp"
#include "proxy/stopper.hpp"

namespace {

using namespace proxy;

// Descriptors kept beside the sessions': standard streams, the listeners, the signal pipe, the
// resolver's and the log's, with room to spare; each loop holds three more of its own.
constexpr unsigned long RESERVED_DESCRIPTORS = 16;

rlimit descriptorLimits() {
    rlimit lim{1024, 1024};
    getrlimit(RLIMIT_NOFILE, &lim);
    return lim;
}

// Raises the soft descriptor limit to `wanted`, as far as the hard limit allows, never lowering
// it. The limit in force.
unsigned long raiseDescriptorLimit(unsigned long wanted) {
    rlimit lim = descriptorLimits();
    if (lim.rlim_cur < wanted) {
        const rlim_t old = lim.rlim_cur;
        lim.rlim_cur = std::min<rlim_t>(wanted, lim.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = old;
    }
    return static_cast<unsigned long>(lim.rlim_cur);
}

// What the bridge may serve: with --max-sessions, the descriptors that many sessions need (two
// each), raised to if the hard limit allows; without, every descriptor the hard limit allows,
// and as many sessions as they hold.
struct Capacity {
    unsigned long descriptors = 0;
    unsigned loops = 1;
    unsigned long maxSessions = 1;
};

Capacity capacityFor(const Settings& settings) {
    const unsigned long hard = static_cast<unsigned long>(descriptorLimits().rlim_max);
    // One loop per core unless the operator chose how many.
    const unsigned wanted = settings.loops.value_or(usableCores());
    Capacity c;
    if (settings.maxSessions) {
        c.descriptors = raiseDescriptorLimit(2 * *settings.maxSessions + RESERVED_DESCRIPTORS +
                                             DESCRIPTORS_OF_A_LOOP * wanted);
        c.maxSessions = *settings.maxSessions;
    } else {
        c.descriptors = raiseDescriptorLimit(hard);
    }
    c.loops = loopCountFor(wanted, c.descriptors);
    if (!settings.maxSessions) {
        const unsigned long reserved = RESERVED_DESCRIPTORS + DESCRIPTORS_OF_A_LOOP * c.loops;
        c.maxSessions = std::max(1ul, c.descriptors > reserved ? (c.descriptors - reserved) / 2 : 1);
    }
    return c;
}

// An empty host listens on every interface, IPv6 and IPv4 alike where the system allows.
bool openAcceptor(tcp::acceptor& acceptor, const HostPort& listen, bool reusePort,
                  beast::error_code& ec) {
    std::vector<tcp::endpoint> candidates;
    if (listen.host.empty()) {
        candidates = {tcp::endpoint(tcp::v6(), listen.port), tcp::endpoint(tcp::v4(), listen.port)};
    } else {
        const auto address = net::ip::make_address(listen.host, ec);
        if (ec) {
            tcp::resolver resolver(acceptor.get_executor());
            auto results = resolver.resolve(listen.host, std::to_string(listen.port), ec);
            if (ec) return false;
            for (const auto& r : results) candidates.push_back(r.endpoint());
        } else {
            candidates = {tcp::endpoint(address, listen.port)};
        }
    }
    for (const auto& endpoint : candidates) {
        beast::error_code ignored;
        acceptor.close(ignored);
        if (acceptor.open(endpoint.protocol(), ec)) continue;
        acceptor.set_option(net::socket_base::reuse_address(true), ignored);
        if (reusePort) {
            acceptor.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true),
                                ec);
            if (ec) continue;
        }
        if (endpoint.address().is_v6() && listen.host.empty()) {
            acceptor.set_option(net::ip::v6_only(false), ignored);
        }
        if (acceptor.bind(endpoint, ec)) continue;
        if (acceptor.listen(net::socket_base::max_listen_connections, ec)) continue;
        return true;
    }
    return false;
}

std::string startLine(const Settings& settings, const tcp::acceptor& acceptor,
                      const tcp::acceptor* admin, const Capacity& capacity,
                      const AddressLimits& perAddress) {
    const auto listening = [](const tcp::acceptor& a) {
        const tcp::endpoint e = a.local_endpoint();
        return HostPort{e.address().to_string(), e.port()}.text();
    };
    const char* scheme = settings.tlsCertificate.empty() ? "ws" : "wss";
    std::string line = "listening on " + listening(acceptor) + " (" + scheme + "), game server " +
                       settings.gameServer.text();
    if (admin != nullptr) line += ", admin " + listening(*admin);
    line += ", " + std::to_string(capacity.loops) + (capacity.loops == 1 ? " loop" : " loops");
    line += ", descriptor limit " + std::to_string(capacity.descriptors) + ", at most " +
            std::to_string(capacity.maxSessions) + " sessions";
    if (perAddress.most() > 0) line += ", " + std::to_string(perAddress.most()) + " per address";
    line += ", ping interval " + settings.pingIntervalText;
    if (settings.drainTimeout.count() > 0) line += ", drain timeout " + settings.drainTimeoutText;
    if (settings.reusePort) line += ", port shared";
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    SettingsResult parsed = parseSettings(argc, argv, std::getenv("ALLOWED_ORIGINS"));
    if (!parsed.settings) {
        std::fputs(parsed.output.c_str(), parsed.exitStatus == 0 ? stdout : stderr);
        return parsed.exitStatus;
    }
    const Settings settings = std::move(*parsed.settings);
    // The process log has a fixed line format; the protobuf runtime's own lines would break it.
    google::protobuf::SetLogHandler(nullptr);
    std::optional<TlsSetting> tls;
    if (!settings.tlsCertificate.empty()) {
        const TlsFiles files{settings.tlsCertificate, settings.tlsKey};
        std::string error;
        auto loaded = loadTlsContext(files, error);
        if (!loaded) {
            std::fputs((programName(argv[0]) + ": " + error + "\n").c_str(), stderr);
            return 2;
        }
        tls.emplace(files, std::move(loaded));
    }
    const Capacity capacity = capacityFor(settings);

    // Declared ahead of the io_context: a session still running when shutdown cuts it off refers
    // to them while the io_context destroys it.
    ConnectionRegistry registry;
    AddressLimits perAddress(settings.maxSessionsPerAddress);
    EndpointContext ctx{settings, registry, perAddress, capacity.maxSessions, {},
                        tls ? &*tls : nullptr};
    AdminState admin;
    admin.facts.version = PROXY_VERSION;
    admin.facts.startTimeSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    IoThreads loops(capacity.loops, TIME_OUT,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(settings.pingInterval) /
                        KEEPALIVE_TICKS);
    net::io_context& ioc = loops.main();
    tcp::acceptor acceptor(ioc);
    beast::error_code ec;
    if (!openAcceptor(acceptor, settings.listen, settings.reusePort, ec)) {
        LOG("listen tcp " + settings.listen.text() + ": " + ec.message());
        return 1;
    }
    std::optional<tcp::acceptor> adminAcceptor;
    if (settings.adminListen) {
        adminAcceptor.emplace(ioc);
        if (!openAcceptor(*adminAcceptor, *settings.adminListen, false, ec)) {
            LOG("listen tcp " + settings.adminListen->text() + ": " + ec.message());
            return 1;
        }
        net::co_spawn(ioc, adminLoop(*adminAcceptor, admin), net::detached);
    }
    LOG(startLine(settings, acceptor, adminAcceptor ? &*adminAcceptor : nullptr, capacity,
                  perAddress));

    ctx.wsUrl = std::string(tls ? "wss" : "ws") + "://localhost:" +
                std::to_string(acceptor.local_endpoint().port());
    net::co_spawn(ioc, acceptLoop(loops, acceptor, setupRoutes(), ctx), net::detached);
    Stopper stopper(loops, acceptor, registry, admin, settings.drainTimeout);
    Hangup hangup(ioc, tls ? &*tls : nullptr);

    loops.run();
    return 0;
}
