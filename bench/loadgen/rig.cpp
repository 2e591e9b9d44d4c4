/*
 * Puts together, measures and tears down what one workload runs against. Rig::start() brings up
 * the fake game server first, because the process in front of it has to be given its port, and
 * then launches whatever the route calls for. On the direct route nothing is launched and bridge_
 * stays null, which is how target(), sample(), bridgeKib() and finish() know to use the server
 * alone or skip the process.
 */
#include "bench/loadgen/rig.hpp"

#include <thread>

#include "bench/loadgen/proc_stats.hpp"

namespace loadgen {

namespace {

// A null process with an empty Error is the direct route's success, so a caller has to test the
// Error and not the pointer.
std::pair<std::unique_ptr<BridgeProcess>, Error> startBetween(Context& ctx, Route route,
                                                              std::uint16_t gamePort,
                                                              unsigned cores,
                                                              unsigned loops) {
    switch (route) {
        case Route::Direct:
            return {nullptr, Error{}};
        case Route::Bridge:
            return BridgeProcess::start(ctx.bridgePath, gamePort, ctx.bridgeLog, cores, nullptr,
                                        loops);
        case Route::BridgeTls:
            if (ctx.tls == nullptr)
                return {nullptr, Error{"no certificate made for the wss route"}};
            return BridgeProcess::start(ctx.bridgePath, gamePort, ctx.bridgeLog, cores,
                                        &ctx.tls->files, loops);
        case Route::Relay: {
            std::vector<std::string> command = {
                testsupport::besideThisExecutable("relay"), "--listen-fd",
                std::to_string(BridgeProcess::INHERITED_SOCKET), "--upstream",
                "127.0.0.1:" + std::to_string(gamePort)};
            // With loops at 0 the flag is left off and the relay settles its own thread count.
            if (loops > 0)
                command.insert(command.end(), {"--threads", std::to_string(loops)});
            return BridgeProcess::startOnSocket(command, ctx.bridgeLog, cores);
        }
        case Route::NodeBridge: {
            if (ctx.node == nullptr) return {nullptr, Error{"no Node bridge found for its route"}};
            const NodeBridge& node = *ctx.node;
            // The command is built in a callback because the port to listen on is known only when
            // startListening hands it over. loops is not passed on: the Node bridge is one thread
            // whatever K is.
            return BridgeProcess::startListening(
                [&node, gamePort](std::uint16_t port) { return node.command(port, gamePort); },
                ctx.bridgeLog, cores);
        }
    }
    return {nullptr, Error{"no such route"}};
}

const char* betweenName(Route route) {
    switch (route) {
        case Route::Relay:
            return "the relay";
        case Route::NodeBridge:
            return "the Node bridge";
        default:
            return "the bridge";
    }
}

}  // namespace

std::pair<std::unique_ptr<Rig>, Error> Rig::start(Context& ctx, Route route, ServerPlan plan,
                                                  unsigned bridgeCores, unsigned loops) {
    // The constructor is private, so std::make_unique could not reach it. From here on an early
    // return destroys the rig, and with it a server already started.
    std::unique_ptr<Rig> rig(new Rig());
    auto [server, err] = FakeServer::start(ctx.pool, plan);
    if (err) return {nullptr, err};
    rig->server_ = std::move(server);
    // Borrowed, not owned: the TlsSetup behind ctx.tls must outlive the rig.
    if (route == Route::BridgeTls && ctx.tls != nullptr) rig->tlsClient_ = ctx.tls->client.get();
    auto [between, betweenErr] =
        startBetween(ctx, route, rig->server_->port(), bridgeCores, loops);
    if (betweenErr)
        return {nullptr, Error{std::string(betweenName(route)) + ": " + betweenErr.text}};
    rig->bridge_ = std::move(between);
    return {std::move(rig), Error{}};
}

tcp::endpoint Rig::target() const {
    const std::uint16_t port = bridge_ ? bridge_->port() : server_->port();
    return {net::ip::address_v4::loopback(), port};
}

// The count is tested before the deadline, so a count already reached, or n of 0, gives true even
// when the deadline has passed.
bool Rig::waitAccepted(std::size_t n, Clock::time_point deadline) {
    // Bounded by the deadline; a poll is finer than any figure that depends on it.
    while (server_->accepted() < n) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

Sample Rig::sample() {
    Sample s;
    s.at = Clock::now();
    s.ownCpu = ownCpuSeconds();
    if (bridge_) {
        auto [cpu, err] = cpuSeconds(bridge_->pid());
        // A failed read leaves bridgeCpu empty rather than 0, so it can't pass for a process that
        // used no CPU.
        if (!err) s.bridgeCpu = cpu;
    }
    return s;
}

std::optional<long> Rig::bridgeKib(const char* field, std::vector<std::string>& problems) {
    if (!bridge_) return std::nullopt;
    auto [kib, err] = statusKib(bridge_->pid(), field);
    if (err) {
        problems.push_back(err.text);
        return std::nullopt;
    }
    return kib;
}

// Entries are appended and earlier ones stay in front; the bridge's ending goes in before the game
// server's findings.
void Rig::finish(std::size_t clients, std::vector<std::string>& problems) {
    if (bridge_) {
        const BridgeProcess::Ending ending = bridge_->stop();
        if (!ending.clean) problems.push_back(ending.text);
    }
    server_->stop();
    for (std::string& p : server_->problems(clients)) problems.push_back("game server: " + p);
}

}  // namespace loadgen
