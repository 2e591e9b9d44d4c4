// What one workload runs against: a fresh fake game server and, on the bridge routes, a fresh
// bridge in front of it, so that no workload inherits another's sessions, memory or faults. On
// the wss route the bridge is given the run's certificate. On the relay and Node routes the relay
// or the Node bridge stands where the bridge does, and is measured as it would be.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/loadgen/bridge_process.hpp"
#include "bench/loadgen/client_conn.hpp"
#include "bench/loadgen/fake_server.hpp"
#include "bench/loadgen/io_pool.hpp"
#include "bench/loadgen/node_bridge.hpp"
#include "bench/loadgen/options.hpp"
#include "bench/loadgen/tls_setup.hpp"

namespace loadgen {

struct Context {
    IoPool& pool;
    const Options& options;
    std::string bridgePath;
    std::string bridgeLog;
    TlsSetup* tls = nullptr;           // made when the options ask for the wss route
    const NodeBridge* node = nullptr;  // found when the lobby runs and Node can run here
};

// A moment of the run as both processes saw it.
struct Sample {
    Clock::time_point at{};
    std::optional<double> bridgeCpu;  // seconds
    double ownCpu = 0;                // seconds
};

class Rig {
public:
    // `bridgeCores` > 0 confines the bridge (or what stands in its place) to that many of this
    // process's cores. `loops`: the event loops of the relay or the bridge; 0, one per
    // core it may use.
    static std::pair<std::unique_ptr<Rig>, Error> start(Context& ctx, Route route, ServerPlan plan,
                                                        unsigned bridgeCores = 0,
                                                        unsigned loops = 0);

    FakeServer& server() { return *server_; }
    // The process between clients and game server: the bridge, the relay or the Node bridge;
    // null on the direct route.
    BridgeProcess* bridge() { return bridge_.get(); }
    tcp::endpoint target() const;
    // The client side of wss:// on that route; null on the others.
    TlsClient* tlsClient() const { return tlsClient_; }

    // On the bridge route a session is up once the bridge has dialled the game server too.
    bool waitAccepted(std::size_t n, Clock::time_point deadline);

    Sample sample();

    // The bridge's VmRSS / VmHWM in KiB, nothing on the direct route; a failure to read it is
    // added to `problems`.
    std::optional<long> bridgeKib(const char* field, std::vector<std::string>& problems);

    // Stops the bridge, then the fake server; adds whatever went wrong to `problems`: the bridge
    // ending by itself, or not cleanly on SIGTERM, and the fake server's findings for `clients`.
    void finish(std::size_t clients, std::vector<std::string>& problems);

private:
    Rig() = default;

    std::unique_ptr<FakeServer> server_;
    std::unique_ptr<BridgeProcess> bridge_;
    TlsClient* tlsClient_ = nullptr;
};

}  // namespace loadgen
