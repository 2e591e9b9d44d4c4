#include "bench/loadgen/options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <thread>

namespace loadgen {
namespace {

// A third of the cores: the bridge gets the rest, and this tool does less per message than the
// bridge does (batched writes, large reads).
std::size_t defaultThreads() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores / 3, 2, 8);
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

OptionsResult parseOptions(int argc, const char* const* argv) {
    Options o;
    o.threads = defaultThreads();
    std::vector<std::string> workloads = {"all"};

    CLI::App app{
        "End-to-end load on the bridge: one process that is the game server and the "
        "clients at once."};
    app.add_option("--workload", workloads,
                   "c2s, s2c, rtt, idle, capacity, all (these five) or soak "
                   "(comma-separated or repeated)")
        ->delimiter(',')
        ->capture_default_str();
    app.add_flag("--direct", o.direct,
                 "also run c2s, s2c and rtt with no bridge between client and game server "
                 "(always so with all)");
    app.add_flag("--tls", o.tls,
                 "also run c2s, s2c, rtt, idle and capacity through the bridge serving wss:// "
                 "with a certificate made for the run (always so with all)");
    std::string tlsVersion = "1.3";
    app.add_option("--tls-version", tlsVersion, "the TLS version the wss clients offer: 1.2 or 1.3")
        ->check(CLI::IsMember({"1.2", "1.3"}))
        ->capture_default_str();
    app.add_option("--bridge", o.bridgePath,
                   "the bridge executable (default: proxy beside loadgen)");
    app.add_option("--bridge-log", o.bridgeLog,
                   "file for the bridge's log (default: a temporary file, kept after a failure)");
    app.add_option("--threads", o.threads, "threads of this tool")->capture_default_str();
    auto* sessions =
        app.add_option("--sessions", o.sessions, "c2s and s2c sessions")->capture_default_str();
    auto* messages = app.add_option("--messages", o.messages, "c2s and s2c messages per session")
                         ->capture_default_str();
    auto* roundTrips = app.add_option("--round-trips", o.roundTrips, "rtt round trips in all")
                           ->capture_default_str();
    app.add_option("--rtt-connections", o.rttConnections, "rtt sessions")->capture_default_str();
    auto* idle =
        app.add_option("--idle-sessions", o.idleSessions, "idle sessions")->capture_default_str();
    auto* capacity = app.add_option("--capacity-sessions", o.capacitySessions, "capacity sessions")
                         ->capture_default_str();
    app.add_option("--connects-in-flight", o.connectsInFlight, "most sessions being opened at once")
        ->capture_default_str();
    auto* hold = app.add_option("--hold", o.holdSeconds, "seconds idle and capacity hold sessions")
                     ->capture_default_str();
    app.add_option("--bridge-cores", o.bridgeCores,
                   "cores the bridge may use in c2s, s2c and rtt (0: all of this process's)")
        ->capture_default_str();
    app.add_option("--memory-cores", o.memoryCores,
                   "cores the bridge may use in idle and capacity (0: all of this process's)")
        ->capture_default_str();
    auto* seconds = app.add_option("--seconds", o.seconds, "time limit of each workload run")
                        ->capture_default_str();
    app.add_option("--soak-seconds", o.soakSeconds, "how long the soak runs")
        ->capture_default_str();
    app.add_option("--soak-sessions", o.soakSessions, "sessions the soak keeps open at once")
        ->capture_default_str();
    app.add_flag("--quick", o.quick, "small counts everywhere: all of it in well under 20 s");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return {std::nullopt, 0, app.help()};
    } catch (const CLI::ParseError& e) {
        return {std::nullopt, 2, "loadgen: " + firstLine(e.what()) + "\n"};
    }

    if (o.quick) {
        // Counts given on the command line win.
        if (sessions->count() == 0) o.sessions = 10;
        if (messages->count() == 0) o.messages = 2000;
        if (roundTrips->count() == 0) o.roundTrips = 2000;
        if (idle->count() == 0) o.idleSessions = 100;
        if (capacity->count() == 0) o.capacitySessions = 500;
        if (hold->count() == 0) o.holdSeconds = 0.2;
        if (seconds->count() == 0) o.seconds = 15;
    }
    const auto known = [](const auto& list, const std::string& w) {
        return std::find(std::begin(list), std::end(list), w) != std::end(list);
    };
    bool all = false;
    for (const std::string& w : workloads) {
        if (w == "all") {
            all = true;
            continue;
        }
        if (!known(WORKLOADS, w) && !known(LONG_WORKLOADS, w)) {
            return {std::nullopt, 2, "loadgen: --workload: unknown workload " + w + "\n"};
        }
    }
    if (all) {
        o.direct = true;
        o.tls = true;
    }
    o.tlsVersion = tlsVersion == "1.2" ? TlsVersion::Tls12 : TlsVersion::Tls13;
    // Each named once, in the table's order.
    for (const char* w : WORKLOADS) {
        if (all || known(workloads, w)) o.workloads.push_back(w);
    }
    for (const char* w : LONG_WORKLOADS) {
        if (known(workloads, w)) o.workloads.push_back(w);
    }
    if (o.sessions == 0 || o.messages == 0 || o.roundTrips == 0 || o.rttConnections == 0 ||
        o.idleSessions == 0 || o.capacitySessions == 0 || o.connectsInFlight == 0 ||
        o.threads == 0 || o.seconds <= 0 || o.holdSeconds < 0 || o.soakSeconds <= 0 ||
        o.soakSessions == 0) {
        return {std::nullopt, 2, "loadgen: counts, threads and --seconds must be positive\n"};
    }
    if (o.rttConnections > o.roundTrips) o.rttConnections = static_cast<std::size_t>(o.roundTrips);
    return {std::move(o), 0, {}};
}

}  // namespace loadgen
