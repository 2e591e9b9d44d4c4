// The bridge: serves WebSocket clients and gives each its own connection to the game server.
#include <google/protobuf/stubs/logging.h>
#include <sys/resource.h>
#include <unistd.h>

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
#include <string_view>
#include <vector>

#include "proxy/admission/listener.hpp"
#include "proxy/log.hpp"
#include "proxy/process/admin.hpp"
#include "proxy/process/certificate_reload.hpp"
#include "proxy/process/hand_over.hpp"
#include "proxy/process/io_threads.hpp"
#include "proxy/process/listen_sockets.hpp"
#include "proxy/process/next_command.hpp"
#include "proxy/process/service_manager.hpp"
#include "proxy/process/stopper.hpp"
#include "proxy/session/session.hpp"
#include "proxy/session/keep_alive.hpp"
#include "proxy/session/session_types.hpp"
#include "proxy/settings.hpp"

namespace {

using namespace proxy;

// Descriptors kept beside the connections': standard streams, the listeners, the signal pipe,
// the resolver's and the log's, with room to spare; every admin connection the admin listener
// keeps and a readiness probe's dial for each; each loop holds three more of its own. The
// connections never take these, so that a flood of them leaves the admin listener, its probes
// and the listener's spare descriptor what they need.
constexpr unsigned long RESERVED_DESCRIPTORS = 16 + 2 * MAX_ADMIN_CONNECTIONS;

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
    unsigned long maxConnections = 1;  // sessions and handshakes, two descriptors each
};

Capacity capacityFor(const Settings& settings) {
    const unsigned long hard = static_cast<unsigned long>(descriptorLimits().rlim_max);
    // One loop per core unless the operator chose how many.
    const unsigned wanted = settings.loops.value_or(usableCores());
    Capacity c;
    if (settings.maxSessions) {
        c.descriptors = raiseDescriptorLimit(2 * *settings.maxSessions + RESERVED_DESCRIPTORS +
                                             DESCRIPTORS_OF_A_LOOP * wanted);
    } else {
        c.descriptors = raiseDescriptorLimit(hard);
    }
    c.loops = loopCountFor(wanted, c.descriptors);
    // Sessions beyond what the descriptors hold would fail at accept or dial, and take the
    // admin listener's descriptors with them: --max-sessions is lowered to fit (main says so).
    const unsigned long reserved = RESERVED_DESCRIPTORS + DESCRIPTORS_OF_A_LOOP * c.loops;
    const unsigned long fitting =
        std::max(1ul, c.descriptors > reserved ? (c.descriptors - reserved) / 2 : 1);
    c.maxSessions = std::min(settings.maxSessions.value_or(fitting), fitting);
    c.maxConnections = fitting;
    return c;
}

std::string joined(const std::vector<std::string>& items, const char* none) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
    return text.empty() ? none : text;
}

std::string startLine(const Settings& settings, const std::vector<tcp::acceptor>& listeners,
                      const std::vector<tcp::acceptor>& admin, const Capacity& capacity,
                      const AddressLimits& perAddress) {
    const char* scheme = settings.tlsCertificate.empty() ? "ws" : "wss";
    std::string line = "listening on " + listenersText(listeners) + " (" + scheme +
                       "), game server " + settings.gameServer.text();
    if (!admin.empty()) {
        line += ", admin " + listenersText(admin);
        // /metrics and /readyz say much about the bridge: worth a word where anyone may ask.
        boost::system::error_code ec;
        const auto where = admin.front().local_endpoint(ec).address();
        if (!ec && !where.is_loopback()) line += " (not loopback: reachable from the network)";
    }
    line += ", " + std::to_string(capacity.loops) + (capacity.loops == 1 ? " loop" : " loops");
    line += ", descriptor limit " + std::to_string(capacity.descriptors) + ", at most " +
            std::to_string(capacity.maxSessions) + " sessions";
    if (perAddress.most() > 0) line += ", " + std::to_string(perAddress.most()) + " per address";
    line += ", ping interval " + settings.pingIntervalText;
    if (settings.drainTimeout.count() > 0) line += ", drain timeout " + settings.drainTimeoutText;
    line += ", stall timeout " + settings.stallTimeoutText;
    line += settings.resumeWindow.count() > 0 ? ", resume window " + settings.resumeWindowText
                                              : std::string(", no resumes");
    if (!settings.instance.empty()) line += ", instance " + settings.instance;
    if (settings.clientRate > 0) {
        line += ", client rate " + std::to_string(settings.clientRate) + " messages/s";
    }
    if (settings.reusePort) line += ", port shared";
    line += ", allowed origins " + joined(settings.allowedOrigins, "none (same host only)");
    line += ", trusted proxies " + joined(settings.trustedProxyTexts, "none");
    return line;
}

// --check: what a start would find wrong with the settings, short of binding. With
// --hand-over-command, settings that pass are saved for the next hand-over.
int checkSettings(const std::string& program, const Settings& settings, int argc, char** argv) {
    const auto refuse = [&](const std::string& what) {
        std::fputs((program + ": " + what + "\n").c_str(), stderr);
        return 2;
    };
    if (!settings.tlsCertificate.empty()) {
        std::string error;
        if (!loadTlsContext({settings.tlsCertificate, settings.tlsKey}, error)) return refuse(error);
    }
    net::io_context ioc;
    std::string error;
    std::string where;
    for (const HostPort* listen : {&settings.listen, settings.adminListen ? &*settings.adminListen
                                                                          : nullptr}) {
        if (listen == nullptr) continue;
        const std::vector<tcp::endpoint> endpoints = listenEndpoints(ioc, *listen, error);
        if (endpoints.empty()) return refuse("listen " + error);
    }
    boost::system::error_code ec;
    tcp::resolver resolver(ioc);
    resolver.resolve(settings.gameServer.host, std::to_string(settings.gameServer.port), ec);
    if (ec) return refuse("--game-server " + settings.gameServer.text() + ": " + ec.message());
    std::string line = program + ": settings ok: listen " + settings.listen.text() + " (" +
                       (settings.tlsCertificate.empty() ? "ws" : "wss") + "), game server " +
                       settings.gameServer.text();
    if (settings.adminListen) line += ", admin " + settings.adminListen->text();
    if (!settings.handOverCommand.empty()) {
        NextCommand next;
        for (int i = 1; i < argc; ++i) {
            if (std::string_view(argv[i]) != "--check") next.args.emplace_back(argv[i]);
        }
        if (const char* origins = std::getenv("ALLOWED_ORIGINS")) next.allowedOrigins = origins;
        if (const std::string failed = saveNextCommand(settings.handOverCommand, next);
            !failed.empty()) {
            return refuse("--hand-over-command " + failed);
        }
        line += "; saved for the next hand-over";
    }
    std::fputs((line + "\n").c_str(), stdout);
    return 0;
}

// The program a hand-over starts: the path this process was started under, so that a newer
// binary installed there serves next; found on PATH now if it was started by name alone.
std::vector<std::string> commandOf(int argc, char** argv) {
    std::vector<std::string> command(argv, argv + argc);
    if (command.empty()) command.emplace_back();
    if (command.front().find('/') == std::string::npos) {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) command.front().assign(self, static_cast<std::size_t>(n));
    }
    return command;
}

}  // namespace

int main(int argc, char** argv) {
    // Taken first, before anything can open a descriptor over them or start a thread.
    PassedSockets passed = PassedSockets::fromEnvironment();
    const int predecessor = takePredecessorPipe();
    SettingsResult parsed = parseSettings(argc, argv, std::getenv("ALLOWED_ORIGINS"),
                                          std::getenv("CREDENTIALS_DIRECTORY"));
    if (!parsed.settings) {
        std::fputs(parsed.output.c_str(), parsed.exitStatus == 0 ? stdout : stderr);
        return parsed.exitStatus;
    }
    const Settings settings = std::move(*parsed.settings);
    const std::string program = programName(argv[0]);
    if (settings.check) return checkSettings(program, settings, argc, argv);
    setLogFormat(settings.jsonLog ? LogFormat::Json : LogFormat::Text);
    // The process log has a fixed line format; the protobuf runtime's own lines would break it.
    google::protobuf::SetLogHandler(nullptr);
    std::optional<TlsSetting> tls;
    if (!settings.tlsCertificate.empty()) {
        const TlsFiles files{settings.tlsCertificate, settings.tlsKey};
        std::string error;
        auto loaded = loadTlsContext(files, error);
        if (!loaded) {
            std::fputs((program + ": " + error + "\n").c_str(), stderr);
            return 2;
        }
        tls.emplace(files, std::move(loaded));
        if (const std::string exposed = keyExposure(files.privateKey); !exposed.empty()) {
            LOG_WARNING(exposed);
        }
    }
    const Capacity capacity = capacityFor(settings);

    // Declared ahead of the io_context: a session still running when shutdown cuts it off refers
    // to them while the io_context destroys it.
    ConnectionRegistry registry;
    AddressLimits perAddress(settings.maxSessionsPerAddress);
    HandshakeLimits handshakes;
    ResumeSettings resume{settings.resumeWindow, settings.instance};
    EndpointContext ctx{settings,
                        registry,
                        perAddress,
                        handshakes,
                        capacity.maxSessions,
                        capacity.maxConnections,
                        {},
                        tls ? &*tls : nullptr,
                        settings.resumeWindow.count() > 0 ? &resume : nullptr};
    AdminState admin;
    admin.gameServer.emplace(GameServerReachability::process(), settings.gameServer);
    admin.facts.version = PROXY_VERSION;
    admin.facts.handshakesInProgress = [&handshakes] { return handshakes.inProgress(); };
    admin.facts.startTimeSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    IoThreads loops(capacity.loops, TIME_OUT,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(settings.pingInterval) /
                        KEEPALIVE_TICKS,
                    settings.stallTimeout);
    net::io_context& ioc = loops.main();
    std::vector<tcp::acceptor> listeners;
    std::string error;
    if (!openListeners(ioc, settings.listen, settings.reusePort, passed, CLIENT_LISTENER, listeners,
                       error)) {
        LOG_ERROR("listen tcp " + error);
        return 1;
    }
    std::vector<tcp::acceptor> adminListeners;
    if (settings.adminListen &&
        !openListeners(ioc, *settings.adminListen, false, passed, ADMIN_LISTENER, adminListeners,
                       error)) {
        LOG_ERROR("listen tcp " + error);
        return 1;
    }
    const std::size_t takenOver = passed.claimed();
    passed.closeUnclaimed();
    // The admin listener is one socket: the first address of its name.
    while (adminListeners.size() > 1) adminListeners.pop_back();
    if (!adminListeners.empty()) {
        net::co_spawn(ioc, adminLoop(adminListeners.front(), admin), net::detached);
    }
    if (settings.maxSessions && capacity.maxSessions < *settings.maxSessions) {
        LOG_WARNING("--max-sessions", *settings.maxSessions, "lowered to", capacity.maxSessions,
            "sessions: the descriptor limit is", capacity.descriptors);
    }
    LOG(startLine(settings, listeners, adminListeners, capacity, perAddress) +
        (takenOver > 0 ? ", " + std::to_string(takenOver) + " listening sockets taken over" : ""));

    ctx.wsUrl = std::string(tls ? "wss" : "ws") + "://localhost:" +
                std::to_string(listeners.front().local_endpoint().port());
    for (tcp::acceptor& listener : listeners) {
        net::co_spawn(ioc, acceptLoop(loops, listener, setupRoutes(), ctx), net::detached);
    }
    tcp::acceptor* adminListener = adminListeners.empty() ? nullptr : &adminListeners.front();
    Stopper stopper(loops, listeners, adminListener, registry, admin, settings.drainTimeout);
    // A resume reaches only this process's listeners: once they close, holding is for nothing.
    stopper.onListenersClosed(
        [&resume] { resume.seats.closeAll([](Session& s) { s.noMoreResumes(); }); });
    CertificateReload certificateReload(ioc, tls ? &*tls : nullptr);
    const auto sessionCount = [&registry] {
        const std::size_t n = registry.size();
        return std::to_string(n) + (n == 1 ? " session" : " sessions");
    };
    StatusReporter status(ioc, sessionCount);
    HandOver handOver(
        ioc, commandOf(argc, argv), settings.handOverCommand, {&listeners, adminListener},
        [&stopper] { return !stopper.stopping(); },
        [&](pid_t successor) {
            notifyMainPid(successor);
            status.silence();
            stopper.handedOver();
        });
    if (predecessor >= 0) {
        reportReady(predecessor);  // the predecessor tells the service manager
    } else {
        notifyReady(sessionCount());
    }

    loops.run();
    return 0;
}
