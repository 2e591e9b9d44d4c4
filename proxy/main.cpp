// The bridge: serves WebSocket clients and gives each its own connection to the game server.
#include <google/protobuf/stubs/logging.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "proxy/io_threads.hpp"
#include "proxy/keep_alive.hpp"
#include "proxy/listener.hpp"
#include "proxy/log.hpp"
#include "proxy/settings.hpp"

namespace {

using namespace proxy;

constexpr std::chrono::milliseconds SHUTDOWN_LIMIT{1500};

// Two descriptors per session: take every descriptor the hard limit allows. Returns the limit
// in force.
unsigned long raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        const rlim_t old = lim.rlim_cur;
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = old;
    }
    return static_cast<unsigned long>(lim.rlim_cur);
}

// An empty host listens on every interface, IPv6 and IPv4 alike where the system allows.
bool openAcceptor(tcp::acceptor& acceptor, const HostPort& listen, beast::error_code& ec) {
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
        if (endpoint.address().is_v6() && listen.host.empty()) {
            acceptor.set_option(net::ip::v6_only(false), ignored);
        }
        if (acceptor.bind(endpoint, ec)) continue;
        if (acceptor.listen(net::socket_base::max_listen_connections, ec)) continue;
        return true;
    }
    return false;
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
    const unsigned long descriptorLimit = raiseDescriptorLimit();

    // Declared ahead of the io_context: a session still running when shutdown cuts it off refers
    // to them while the io_context destroys it.
    ConnectionRegistry registry;
    EndpointContext ctx{settings, registry, {}};

    IoThreads loops(loopCountFor(usableCores(), descriptorLimit), TIME_OUT,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(settings.pingInterval) /
                        KEEPALIVE_TICKS);
    net::io_context& ioc = loops.main();
    tcp::acceptor acceptor(ioc);
    beast::error_code ec;
    if (!openAcceptor(acceptor, settings.listen, ec)) {
        LOG("listen tcp " + settings.listen.text() + ": " + ec.message());
        return 1;
    }

    ctx.wsUrl = "ws://localhost:" + std::to_string(acceptor.local_endpoint().port());
    net::co_spawn(ioc, acceptLoop(loops, acceptor, setupRoutes(), ctx), net::detached);

    net::signal_set signals(ioc, SIGINT, SIGTERM);
    net::steady_timer shutdownTimer(ioc);
    signals.async_wait([&](const beast::error_code& sigEc, int signal) {
        if (sigEc) return;
        LOG("signal", signal, "received: closing every session");
        beast::error_code ignored;
        acceptor.close(ignored);
        registry.shutdownAll();
        // Sessions close within their grace; whatever is left then is cut off.
        shutdownTimer.expires_after(SHUTDOWN_LIMIT);
        shutdownTimer.async_wait([&](const beast::error_code&) { loops.stop(); });
        net::co_spawn(
            ioc,
            [&]() -> net::awaitable<void> {
                net::steady_timer poll(ioc);
                while (registry.size() > 0) {
                    poll.expires_after(std::chrono::milliseconds(20));
                    co_await poll.async_wait(net::as_tuple(net::use_awaitable));
                }
                loops.stop();
            },
            net::detached);
    });

    loops.run();
    return 0;
}
