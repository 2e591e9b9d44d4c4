#include "bench/loadgen/rig.hpp"

#include <thread>

#include "bench/loadgen/proc_stats.hpp"

namespace loadgen {

std::pair<std::unique_ptr<Rig>, Error> Rig::start(Context& ctx, Route route, ServerPlan plan,
                                                  unsigned bridgeCores) {
    std::unique_ptr<Rig> rig(new Rig());
    auto [server, err] = FakeServer::start(ctx.pool, plan);
    if (err) return {nullptr, err};
    rig->server_ = std::move(server);
    const CertificateFiles* tls = nullptr;
    if (route == Route::BridgeTls) {
        if (ctx.tls == nullptr) return {nullptr, Error{"no certificate made for the wss route"}};
        tls = &ctx.tls->files;
        rig->tlsClient_ = ctx.tls->client.get();
    }
    if (route != Route::Direct) {
        auto [bridge, bridgeErr] = BridgeProcess::start(ctx.bridgePath, rig->server_->port(),
                                                        ctx.bridgeLog, bridgeCores, tls);
        if (bridgeErr) return {nullptr, bridgeErr};
        rig->bridge_ = std::move(bridge);
    }
    return {std::move(rig), Error{}};
}

tcp::endpoint Rig::target() const {
    const std::uint16_t port = bridge_ ? bridge_->port() : server_->port();
    return {net::ip::address_v4::loopback(), port};
}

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

void Rig::finish(std::size_t clients, std::vector<std::string>& problems) {
    if (bridge_) {
        const BridgeProcess::Ending ending = bridge_->stop();
        if (!ending.clean) problems.push_back(ending.text);
    }
    server_->stop();
    for (std::string& p : server_->problems(clients)) problems.push_back("game server: " + p);
}

}  // namespace loadgen
