/*
 * Runs the workloads named in the options one after another and gathers their table rows, notes
 * and failures into one SuiteResult. A workload usually has a method that runs it on one route,
 * reports progress on stderr and records problems, and another that turns the routes' results into
 * rows, leaving a cell empty where a figure is missing. The search for the Node bridge has to come
 * before the first workload, because the lobby and the saturation read its place from the context.
 * The result is moved out at the end, once. The run count and the time limit are worked out from
 * the options alone, by the same route rules.
 */
#include "bench/loadgen/suite.hpp"

#include <algorithm>
#include <array>
#include <iostream>

#include "bench/loadgen/lobby.hpp"
#include "bench/loadgen/nginx_server.hpp"
#include "bench/loadgen/proc_stats.hpp"
#include "bench/loadgen/soak.hpp"
#include "bench/loadgen/workloads.hpp"

namespace loadgen {
namespace {

// 16 frames in each write: a short burst, as an active client or a busy room makes one.
constexpr std::uint64_t SHORT_BURST = 16;

// The saturation's default threads: one per core not given to the process under test, up to
// this many.
constexpr std::size_t MAX_SATURATION_THREADS = 32;

// Lists the workloads that get an extra run on Route::Direct when the options ask for it. A name
// missing here gets none. routesOf() and routeCount() both ask this function, which keeps the runs
// made and the runs counted in step.
bool hasDirect(const std::string& workload) {
    return workload == "c2s" || workload == "s2c" || workload == "c2s16" || workload == "s2c16" ||
           workload == "rtt";
}

// The lobby and the saturation choose their routes themselves.
bool hasTls(const std::string& workload) {
    // Works the other way round from hasDirect(): a name not excluded here does run over wss, so a
    // new workload gets a wss run unless it is added to this list. The handshakes are excluded
    // because routeCount() counts their two servers separately.
    return workload != "soak" && workload != "c2s16" && workload != "s2c16" &&
           workload != "lobby" && workload != "saturation" && workload != "handshakes";
}

// The names appear in progress lines and as the prefix of failures, so two routes must not share
// one.
const char* routeName(Route r) {
    switch (r) {
        case Route::Bridge:
            return "bridge";
        case Route::BridgeTls:
            return "bridge wss";
        case Route::Direct:
            return "direct";
        case Route::Relay:
            return "relay";
        case Route::NodeBridge:
            return "node";
    }
    // Reached by a value that matches none of the cases; it also keeps the function from ending
    // without a return value.
    return "?";
}

// The runs of one workload, each route's result or nothing where it did not run.
template <class T>
struct PerRoute {
    // An empty slot means the route was not run. A run that failed may still fill its slot with a
    // default-constructed result, so the functions that compute figures have to check for missing
    // readings and zero counts as well.
    std::optional<T> ws;
    std::optional<T> wss;
    std::optional<T> direct;

    // Every route other than the two named lands in `direct`, so storing a relay or Node result
    // here would overwrite the direct one. routesOf() yields just the three routes that have a
    // slot.
    std::optional<T>& at(Route r) {
        return r == Route::Bridge ? ws : r == Route::BridgeTls ? wss : direct;
    }
};

// Growth in memory divided by the sessions that caused it: from 10,000 KiB to 14,000 KiB with 500
// sessions gives 8 KiB. The result is negative if the process shrank. A missing reading or zero
// sessions gives no figure instead of a division by zero.
std::optional<double> perSession(const std::optional<long>& before, const std::optional<long>& held,
                                 std::size_t sessions) {
    if (!before || !held || sessions == 0) return std::nullopt;
    return static_cast<double>(*held - *before) / static_cast<double>(sessions);
}

// Keeps a missing reading apart from a reading of zero.
std::optional<double> asDouble(const std::optional<long>& v) {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
}

// The saturation's climbs: each route on each K, the Node bridge once, on one core.
std::size_t climbCount(const Options& o) {
    // With the routes ws, wss and node on K = 1, 2 and 4 this gives 3 + 3 + 1 = 7. It counts what
    // was asked for: a climb later skipped for want of cores, or because Node was not found, is
    // still included, so the number is an upper bound.
    std::size_t n = 0;
    for (const std::string& r : o.saturationRoutes) n += r == "node" ? 1 : o.saturationCores.size();
    return n;
}

// Has to follow what the workload methods really run, since runLimit() multiplies by it. The lobby
// runs once per route and population: 3 routes with 2 sizes count as 6.
std::size_t routeCount(const Options& o, const std::string& w) {
    if (w == "lobby") return o.lobbyRoutes.size() * o.lobbySizes.size();
    if (w == "saturation") return climbCount(o);
    // The bridge and nginx, one run each; without TLS handshakes() just leaves a note.
    if (w == "handshakes") return o.tls ? 2 : 0;
    // The bridge route always counts. With both TLS and direct enabled, c2s gives 3, c2s16 gives 2
    // as it has no wss run, and soak gives 1.
    return 1 + (o.tls && hasTls(w) ? 1 : 0) + (o.direct && hasDirect(w) ? 1 : 0);
}

std::optional<double> asCount(std::size_t n) { return static_cast<double>(n); }

// `cpu` seconds spread over `units`, in `scale`ths of a second each (1e6: microseconds).
std::optional<double> cpuPer(const std::optional<double>& cpu, std::uint64_t units, double scale) {
    // For example, 0.5 CPU seconds over 250,000 units gives 2 with a scale of 1e6 (microseconds)
    // and 2,000 with 1e9 (nanoseconds). With no CPU reading or no units there is no figure.
    if (!cpu || units == 0) return std::nullopt;
    return *cpu / static_cast<double>(units) * scale;
}

// What a row shows, whatever the values.
struct Figure {
    // add() moves both strings out, so a Figure describes a single row.
    std::string workload;
    std::string name;
    int decimals = 0;
    bool ratio = true;  // see Row
};

// Carries the state shared by the workloads of one suite: the context, the growing result and the
// Node bridge's location. After findNode() has succeeded, the context holds a pointer into this
// object, so the Suite must stay where it is, and that pointer must not be used once the Suite is
// gone.
class Suite {
public:
    explicit Suite(Context& ctx) : ctx_(ctx) {}

    // The names are distinct, so at most one branch runs. A name that matches none runs nothing
    // and reports nothing. A new workload needs a branch here and has to be considered in
    // hasTls(), routeCount() and runLimit() too.
    void runWorkload(const std::string& w) {
        if (w == "c2s" || w == "s2c" || w == "c2s16" || w == "s2c16") throughput(w);
        if (w == "lobby") lobby();
        if (w == "saturation") saturation();
        if (w == "handshakes") handshakes();
        if (w == "rtt") rtt();
        if (w == "idle") idle();
        if (w == "capacity") capacity();
        if (w == "held") held();
        if (w == "soak") soak();
    }

    // The TLS note is added last because it lists what the clients have negotiated during the
    // runs. The result is moved out, so this is called once, after the last workload.
    SuiteResult take() {
        if (ctx_.tls != nullptr) result_.notes.push_back(tlsNote());
        return std::move(result_);
    }

    // Where the Node bridge is, when the lobby is to run on its route; otherwise why it cannot,
    // for the lobby's notes.
    void findNode() {
        // Leaves one of three outcomes: nothing when Node was not asked for, a reason in
        // nodeSkipped_, or a location in node_ with ctx_.node pointing to it.
        const Options& o = ctx_.options;
        const auto named = [&o](const char* w) {
            return std::find(o.workloads.begin(), o.workloads.end(), w) != o.workloads.end();
        };
        // A workload has to be named and also have "node" among its own routes. Otherwise no
        // search is made, and no note about a skipped Node appears.
        const bool wanted = (named("lobby") && o.lobbyRuns("node")) ||
                            (named("saturation") && o.saturationRuns("node"));
        if (!wanted) return;
        // Tested before the search, so a quick run does not depend on what is installed.
        if (o.quick) {
            nodeSkipped_ = "not run with --quick";
            return;
        }
        auto [found, err] = findNodeBridge(o.node, o.nodeBridgeDir);
        if (err) {
            // A Node that cannot be found is no failure of the suite: its text goes into the
            // notes, and the other routes run as usual.
            nodeSkipped_ = err.text;
            return;
        }
        node_ = std::move(found);
        // Set on success alone, because lobbyRoutes(), saturation() and climbOn() take a non-null
        // pointer to mean that Node can be run. It points to the member, not to the local `found`,
        // which ends with this function.
        ctx_.node = &node_;
    }

private:
    // The routes `w` runs on, in the order they run.
    std::vector<Route> routesOf(const std::string& w) const {
        // The number of routes must equal the last line of routeCount(), which applies the same
        // two conditions. For rtt with TLS and direct enabled the order is bridge, bridge wss,
        // direct.
        std::vector<Route> routes = {Route::Bridge};
        if (ctx_.options.tls && hasTls(w)) routes.push_back(Route::BridgeTls);
        if (ctx_.options.direct && hasDirect(w)) routes.push_back(Route::Direct);
        return routes;
    }

    // Calls `run` for one route after another, so that two routes of a workload do not compete for
    // the machine. Routes left out keep an empty slot, which add() turns into an empty cell.
    template <class T, class Run>
    PerRoute<T> onEachRoute(const std::string& w, Run run) {
        PerRoute<T> results;
        for (const Route r : routesOf(w)) results.at(r) = run(r);
        return results;
    }

    // std::endl flushes, so the line is visible while the run it announces is still going on.
    void start(const std::string& w, Route r, const std::string& what) {
        std::cerr << "loadgen: " << w << " " << routeName(r) << ": " << what << std::endl;
    }

    // Records the problems; true when there were none.
    bool settle(const std::string& w, Route r, const std::vector<std::string>& problems,
                const std::string& summary) {
        // Both parts are needed because failures of the whole suite end up in one list: a problem
        // of c2s over wss reads "c2s bridge wss: ...".
        const std::string name = w + " " + routeName(r);
        if (problems.empty()) {
            std::cerr << "loadgen: " << name << ": " << summary << std::endl;
            return true;
        }
        // The summary is dropped here, though the caller has already built it. Callers therefore
        // have to be able to format the figures of a failed run too.
        std::cerr << "loadgen: " << name << ": FAILED" << std::endl;
        for (const std::string& p : problems) {
            std::cerr << "loadgen:   " << p << std::endl;
            result_.failures.push_back(name + ": " + p);
        }
        return false;
    }

    // A row of `figure`, `of` taken from each route's result.
    template <class T, class Of>
    void add(Figure figure, const PerRoute<T>& results, Of of) {
        // Gives an empty cell in two cases: the route did not run, or `of` itself found nothing to
        // report. `of` may also return a plain double, which is converted here.
        const auto value = [&of](const std::optional<T>& t) -> std::optional<double> {
            if (!t) return std::nullopt;
            return of(*t);
        };
        // The values are matched by position, in the order ws, wss, direct, so this order has to
        // follow the fields of Row.
        result_.rows.push_back({std::move(figure.workload), std::move(figure.name),
                                value(results.ws), value(results.wss), value(results.direct),
                                figure.decimals, figure.ratio});
    }

    // Reads ctx_.tls without a test; take() calls it just when that pointer is set.
    std::string tlsNote() const {
        const std::vector<std::string> settled = ctx_.tls->client->negotiated();
        std::string note = "wss: ";
        // Returns early, since the certificate and the verification described below would say
        // nothing about runs in which no handshake was completed.
        if (settled.empty()) return note + "no TLS handshake completed";
        // Entries are joined with "; ", with none before the first.
        for (std::size_t i = 0; i < settled.size(); ++i) note += (i > 0 ? "; " : "") + settled[i];
        return note +
               "; a P-256 certificate made for this run, verified by every client; full "
               "handshakes, none resumed";
    }

    Throughput throughputOn(const std::string& w, Route r) {
        const Options& o = ctx_.options;
        // The two workloads whose names end in 16 pass a burst size; c2s and s2c pass 0, and the
        // progress line then leaves out the number per write.
        const std::uint64_t perWrite = w == "c2s16" || w == "s2c16" ? SHORT_BURST : 0;
        start(w, r,
              std::to_string(o.sessions) + " sessions x " + std::to_string(o.messages) +
                  " messages" +
                  (perWrite > 0 ? ", " + std::to_string(perWrite) + " in each write" : ""));
        // The prefix covers both c2s and c2s16. Whatever else arrives is run as server to client,
        // which holds because runWorkload() passes just four names to this path.
        Throughput t = w.starts_with("c2s") ? runC2s(ctx_, r, perWrite) : runS2c(ctx_, r, perWrite);
        // Problems are recorded before the result is cleared below; clearing first would lose
        // them.
        const bool ok = settle(w, r, t.problems,
                               formatNumber(t.perSecond(), 0) + " messages/s (" +
                                   formatNumber(static_cast<double>(t.messages), 0) + " in " +
                                   formatNumber(t.wallSeconds, 2) + " s)");
        // A failed run's partial figures would read as results.
        if (!ok) t = Throughput{};
        return t;
    }

    void throughput(const std::string& w) {
        const auto runs = onEachRoute<Throughput>(w, [&](Route r) { return throughputOn(w, r); });
        // Tells a run with a measured duration from a cleared or empty one, and guards the
        // divisions by wall time below.
        const auto timed = [](const Throughput& t) { return t.wallSeconds > 0; };
        add({w, "messages/s (wall)", 0}, runs, [&](const Throughput& t) -> std::optional<double> {
            if (!timed(t)) return std::nullopt;
            return t.perSecond();
        });
        // This row and the next are one measurement seen from both sides: 2,000,000 messages for 4
        // CPU seconds are 500,000 messages per CPU-second, or 2,000 ns per message.
        add({w, "messages per bridge CPU-second", 0}, runs,
            [](const Throughput& t) -> std::optional<double> {
                // A reading of zero would divide to infinity, so it counts as no figure, like a
                // missing one.
                if (!t.bridgeCpuSeconds || *t.bridgeCpuSeconds <= 0) return std::nullopt;
                return static_cast<double>(t.messages) / *t.bridgeCpuSeconds;
            });
        add({w, "bridge CPU per message (ns)", 0}, runs,
            [](const Throughput& t) { return cpuPer(t.bridgeCpuSeconds, t.messages, 1e9); });
        // CPU seconds over elapsed seconds: 3 CPU seconds in a run of 2 seconds are 1.5 cores
        // busy.
        add({w, "bridge CPU (cores busy)", 2}, runs,
            [&](const Throughput& t) -> std::optional<double> {
                if (!t.bridgeCpuSeconds || !timed(t)) return std::nullopt;
                return *t.bridgeCpuSeconds / t.wallSeconds;
            });
        // Shows this tool is not the limit: on the bridge routes it must stay well below its
        // threads.
        add({w, "loadgen CPU (cores busy)", 2, false}, runs,
            [&](const Throughput& t) -> std::optional<double> {
                if (!timed(t)) return std::nullopt;
                return t.ownCpuSeconds / t.wallSeconds;
            });
    }

    // Follows the steps of throughputOn(): announce, run, record the problems, then clear the
    // result of a failed run so that its percentiles do not reach the table.
    RoundTrip rttOn(Route r) {
        const Options& o = ctx_.options;
        start("rtt", r,
              std::to_string(o.roundTrips) + " round trips over " +
                  std::to_string(o.rttConnections) + " sessions");
        RoundTrip t = runRtt(ctx_, r);
        const bool ok = settle("rtt", r, t.problems,
                               "p50 " + formatNumber(t.latency.p50, 1) + " us, p99 " +
                                   formatNumber(t.latency.p99, 1) + " us");
        if (!ok) t = RoundTrip{};
        return t;
    }

    void rtt() {
        const auto runs = onEachRoute<RoundTrip>("rtt", [&](Route r) { return rttOn(r); });
        // One helper serves all four percentiles: `f` picks the field of LatencySummary to show.
        // It tests the sample count first, because a percentile of no samples would otherwise show
        // up as a round trip of 0 us.
        const auto latency = [&](const char* figure, double LatencySummary::*f) {
            add({"rtt", figure, 1}, runs, [f](const RoundTrip& t) -> std::optional<double> {
                if (t.latency.count == 0) return std::nullopt;
                return t.latency.*f;
            });
        };
        latency("p50 (us)", &LatencySummary::p50);
        latency("p99 (us)", &LatencySummary::p99);
        latency("p99.9 (us)", &LatencySummary::p999);
        latency("max (us)", &LatencySummary::max);
        // The number of round trips is the count of the latency summary, which also divides the
        // CPU figures below. 100,000 of them in 4 seconds are 25,000 a second.
        add({"rtt", "round trips/s", 0}, runs, [](const RoundTrip& t) -> std::optional<double> {
            if (t.wallSeconds <= 0 || t.latency.count == 0) return std::nullopt;
            return static_cast<double>(t.latency.count) / t.wallSeconds;
        });
        add({"rtt", "bridge CPU per round trip (us)", 1}, runs,
            [](const RoundTrip& t) { return cpuPer(t.bridgeCpuSeconds, t.latency.count, 1e6); });
        // Both ends of every round trip, the fake game server's included.
        add({"rtt", "loadgen CPU per round trip (us)", 1, false}, runs,
            [](const RoundTrip& t) { return cpuPer(t.ownCpuSeconds, t.latency.count, 1e6); });
    }

    // Unlike throughputOn() and rttOn(), this keeps the figures of a failed run: settle()'s answer
    // is ignored, so the failure is recorded and the rows are still filled.
    Idle idleOn(Route r) {
        const Options& o = ctx_.options;
        start("idle", r,
              std::to_string(o.idleSessions) + " sessions held " + formatNumber(o.holdSeconds, 1) +
                  " s");
        Idle t = runIdle(ctx_, r);
        const auto per = perSession(t.rssBeforeKib, t.rssHeldKib, t.sessions);
        // The 0 for a missing figure goes to the progress line alone; the table computes the
        // figure again and leaves its cell empty.
        settle("idle", r, t.problems,
               formatNumber(per.value_or(0), 1) + " KiB resident per session");
        return t;
    }

    void idle() {
        const auto runs = onEachRoute<Idle>("idle", [&](Route r) { return idleOn(r); });
        add({"idle", "sessions held", 0, false}, runs,
            [](const Idle& t) { return asCount(t.sessions); });
        add({"idle", "bridge VmRSS before (KiB)", 0}, runs,
            [](const Idle& t) { return asDouble(t.rssBeforeKib); });
        add({"idle", "bridge VmRSS holding (KiB)", 0}, runs,
            [](const Idle& t) { return asDouble(t.rssHeldKib); });
        // Relates the two readings above to the sessions held, so a fixed cost the bridge had
        // before the first session is not charged to them.
        add({"idle", "resident per session (KiB)", 1}, runs,
            [](const Idle& t) { return perSession(t.rssBeforeKib, t.rssHeldKib, t.sessions); });
        add({"idle", "bridge VmHWM (KiB)", 0}, runs,
            [](const Idle& t) { return asDouble(t.hwmKib); });
    }

    // As in idleOn(), a failed run keeps its figures, and its problems are recorded beside them.
    Held heldOn(Route r) {
        const Options& o = ctx_.options;
        start("held", r,
              std::to_string(o.heldSessions) + " resumable sessions cut and held " +
                  formatNumber(o.holdSeconds, 1) + " s, as many plain beside");
        Held t = runHeld(ctx_, r);
        const auto per = perSession(t.rssBeforeKib, t.rssHeldKib, t.sessions);
        settle("held", r, t.problems,
               formatNumber(per.value_or(0), 1) + " KiB resident per held session");
        return t;
    }

    // What a session that can resume costs the bridge, live and once held, against a plain
    // one's: each figure is the bridge's growth over its own start, per session.
    void held() {
        const auto runs = onEachRoute<Held>("held", [&](Route r) { return heldOn(r); });
        add({"held", "sessions held", 0, false}, runs,
            [](const Held& t) { return asCount(t.sessions); });
        // Plain sessions have a baseline of their own, plainBeforeKib. Subtracting the baseline of
        // the resumable ones would mix two measurements.
        add({"held", "plain, live: resident per session (KiB)", 1}, runs,
            [](const Held& t) { return perSession(t.plainBeforeKib, t.plainLiveKib, t.opened); });
        // Divided by the sessions opened, as these are still live. The next row starts from the
        // same baseline but divides by the sessions held, so the two rows differ by what holding
        // changes and also by any difference between those counts.
        add({"held", "resumable, live: resident per session (KiB)", 1}, runs,
            [](const Held& t) { return perSession(t.rssBeforeKib, t.rssLiveKib, t.opened); });
        add({"held", "resumable, held: resident per session (KiB)", 1}, runs,
            [](const Held& t) { return perSession(t.rssBeforeKib, t.rssHeldKib, t.sessions); });
        add({"held", "bridge VmRSS holding (KiB)", 0}, runs,
            [](const Held& t) { return asDouble(t.rssHeldKib); });
        add({"held", "bridge VmHWM (KiB)", 0}, runs,
            [](const Held& t) { return asDouble(t.hwmKib); });
    }

    // The figures stay even when the run failed, so the table can still show how many of the
    // sessions wanted came up and were answered.
    Capacity capacityOn(Route r) {
        const Options& o = ctx_.options;
        start("capacity", r,
              std::to_string(o.capacitySessions) + " sessions, " +
                  std::to_string(o.connectsInFlight) + " opening at a time");
        Capacity t = runCapacity(ctx_, r);
        settle("capacity", r, t.problems,
               std::to_string(t.up) + " up, " + std::to_string(t.answered) + " answered, open in " +
                   formatNumber(t.openSeconds, 2) + " s");
        return t;
    }

    void capacity() {
        const auto runs = onEachRoute<Capacity>("capacity", [&](Route r) { return capacityOn(r); });
        // Both parts matter: a zero time would divide to infinity, and with no session up a rate
        // would describe nothing.
        const auto opened = [](const Capacity& t) { return t.up > 0 && t.openSeconds > 0; };
        add({"capacity", "sessions wanted", 0, false}, runs,
            [](const Capacity& t) { return asCount(t.wanted); });
        add({"capacity", "sessions up", 0, false}, runs,
            [](const Capacity& t) { return asCount(t.up); });
        add({"capacity", "sessions answered", 0, false}, runs,
            [](const Capacity& t) { return asCount(t.answered); });
        // Shown as measured, without the `opened` test, since nothing is divided here.
        add({"capacity", "time to open all (s)", 2}, runs,
            [](const Capacity& t) -> std::optional<double> { return t.openSeconds; });
        // Over wss each one is a full TLS handshake, then the upgrade.
        add({"capacity", "sessions opened/s (wss: TLS handshakes/s)", 0}, runs,
            [&](const Capacity& t) -> std::optional<double> {
                if (!opened(t)) return std::nullopt;
                // For example, 10,000 sessions up after 4 seconds are 2,500 opened per second.
                // Sessions wanted but not up do not count.
                return static_cast<double>(t.up) / t.openSeconds;
            });
        // Uses the CPU spent during the opening phase alone, so the burst of round trips does not
        // add to the cost of a session.
        add({"capacity", "bridge CPU per session opened (us)", 1}, runs,
            [](const Capacity& t) { return cpuPer(t.openBridgeCpuSeconds, t.up, 1e6); });
        add({"capacity", "loadgen CPU while opening (cores busy)", 2, false}, runs,
            [&](const Capacity& t) -> std::optional<double> {
                if (!opened(t)) return std::nullopt;
                return t.openOwnCpuSeconds / t.openSeconds;
            });
        // Every session asks at the same moment: a burst, not a steady load.
        const auto burst = [&](const char* figure, double LatencySummary::*f) {
            // As in rtt(), no samples means no figure.
            add({"capacity", figure, 1}, runs, [f](const Capacity& t) -> std::optional<double> {
                if (t.latency.count == 0) return std::nullopt;
                return t.latency.*f;
            });
        };
        burst("round trip p50, all at once (us)", &LatencySummary::p50);
        burst("round trip p99, all at once (us)", &LatencySummary::p99);
        // Divided by the sessions that came up, not by those wanted, which would make a session
        // look cheaper after a partial run.
        add({"capacity", "resident per session (KiB)", 1}, runs,
            [](const Capacity& t) { return perSession(t.rssBeforeKib, t.rssHeldKib, t.up); });
        add({"capacity", "bridge VmHWM (KiB)", 0}, runs,
            [](const Capacity& t) { return asDouble(t.hwmKib); });
        add({"capacity", "bridge descriptors", 0, false}, runs,
            [](const Capacity& t) -> std::optional<double> {
                if (!t.descriptors) return std::nullopt;
                return static_cast<double>(*t.descriptors);
            });
    }

    // Runs on the bridge route alone and writes its rows directly, without PerRoute. A failed soak
    // keeps its rows, because the counts on both sides help to find what went wrong.
    void soak() {
        const Options& o = ctx_.options;
        start("soak", Route::Bridge,
              std::to_string(o.soakSessions) + " sessions at once for " +
                  formatNumber(o.soakSeconds, 0) + " s");
        const Soak t = runSoak(ctx_);
        // The messages are those counted by the clients, sent plus received; the game server's own
        // counts appear in the rows.
        settle("soak", Route::Bridge, t.problems,
               formatNumber(static_cast<double>(t.opened), 0) + " sessions, " +
                   formatNumber(static_cast<double>(t.joinsSent + t.chatsReceived), 0) +
                   " messages, " + std::to_string(t.errors) + " errors");
        const auto count = [](std::uint64_t v) {
            return std::optional<double>(static_cast<double>(v));
        };
        // Fills the ws cell and leaves wss and direct empty. The ratio flag is off, as there is no
        // second route to compare with.
        const auto row = [&](std::string figure, std::optional<double> v, int decimals = 0) {
            result_.rows.push_back(
                {"soak", std::move(figure), v, std::nullopt, std::nullopt, decimals, false});
        };
        row("seconds of steady load", t.seconds, 1);
        row("sessions open at once", count(t.population));
        // runSoak() adds up the clients' tallies once all slots have ended. If some did not end,
        // the client-side counts stay 0 while the game server's are still filled in.
        row("sessions opened", count(t.opened));
        row("sessions closed", count(t.closed));
        row("client to server: sent", count(t.joinsSent));
        row("client to server: received", count(t.joinsReceived));
        row("server to client: sent", count(t.chatsSent));
        row("server to client: received", count(t.chatsReceived));
        row("round trips", count(t.roundTrips));
        // Without samples the percentiles stay empty, while the counts above show a plain 0.
        const bool timed = t.roundTrip.count > 0;
        row("round trip p50 (us)", timed ? std::optional(t.roundTrip.p50) : std::nullopt, 1);
        row("round trip p99 (us)", timed ? std::optional(t.roundTrip.p99) : std::nullopt, 1);
        row("errors", count(t.errors));
        row("bridge VmRSS before any session (KiB)", asDouble(t.rssIdleKib));
        // Sampled from the end of the warm-up on, a tenth of the run but at least 0.5 and at most
        // 10 seconds: 6 seconds for a soak of 60. It stays empty when an error ends the run before
        // that.
        row("bridge VmRSS start, warmed up (KiB)", asDouble(t.rssStartKib));
        row("bridge VmHWM, peak (KiB)", asDouble(t.hwmKib));
        row("bridge VmRSS end, same load (KiB)", asDouble(t.rssEndKib));
        row("bridge VmRSS once all closed (KiB)", asDouble(t.rssAfterKib));
    }

    // The lobby's routes as the table has them, each with what runs there.
    struct LobbyRoute {
        // Must be spelled as in LOBBY_ROUTES, since columnOf() finds the table column by this
        // text. Several columns can share a Route: "relay-1" and "relay-all" differ in `loops`
        // alone.
        const char* column;  // of LOBBY_ROUTES
        Route route;
        unsigned loops = 0;
    };

    std::vector<LobbyRoute> lobbyRoutes() const {
        const Options& o = ctx_.options;
        // This is the order in which the routes run. Their order in the table comes from
        // LOBBY_ROUTES, through columnOf().
        const LobbyRoute all[] = {{"ws", Route::Bridge},        {"ws-1", Route::Bridge, 1},
                                  {"wss", Route::BridgeTls},
                                  {"relay-1", Route::Relay, 1}, {"relay-all", Route::Relay, 0},
                                  {"node", Route::NodeBridge},  {"direct", Route::Direct}};
        std::vector<LobbyRoute> routes;
        for (const LobbyRoute& r : all) {
            if (!o.lobbyRuns(r.column)) continue;
            // Dropped without a message here; lobby() adds the reason to the notes.
            if (r.route == Route::NodeBridge && ctx_.node == nullptr) continue;
            routes.push_back(r);
        }
        return routes;
    }

    static std::string populationName(LobbySize size) {
        // A rate that survives the trip through long has no fraction: 2.0 is printed as "2/s" and
        // 2.5 as "2.5/s".
        const bool whole = size.rate == static_cast<double>(static_cast<long>(size.rate));
        return formatNumber(static_cast<double>(size.sessions), 0) + " x " +
               formatNumber(size.rate, whole ? 0 : 1) + "/s";
    }

    Lobby lobbyOn(const LobbyRoute& route, LobbySize size) {
        const Options& o = ctx_.options;
        // Takes the column's name and not routeName(), under which "ws" and "ws-1" would look the
        // same. For this reason the method reports its problems itself instead of calling
        // settle().
        const std::string name = std::string("lobby ") + route.column;
        std::cerr << "loadgen: " << name << ": " << populationName(size) << ", "
                  << formatNumber(o.lobbyWarmUpSeconds, 1) << " s warm-up, "
                  << formatNumber(o.lobbySeconds, 1) << " s measured" << std::endl;
        Lobby t = runLobby(ctx_, route.route, size, route.loops);
        if (t.problems.empty()) {
            std::cerr << "loadgen: " << name << ": " << t.answered << " of " << t.sent
                      << " round trips answered, p50 " << formatNumber(t.roundTrip.p50, 1)
                      << " us, p99 " << formatNumber(t.roundTrip.p99, 1) << " us; sends late by "
                      << formatNumber(t.lateness.p99, 1) << " us at p99" << std::endl;
            return t;
        }
        std::cerr << "loadgen: " << name << ": FAILED" << std::endl;
        for (const std::string& p : t.problems) {
            std::cerr << "loadgen:   " << p << std::endl;
            // The population is part of the text because the same column runs once per size.
            result_.failures.push_back(name + " " + populationName(size) + ": " + p);
        }
        // A failed run's partial figures would read as results.
        return Lobby{};
    }

    void lobby() {
        const Options& o = ctx_.options;
        const std::vector<LobbyRoute> routes = lobbyRoutes();
        // 0 asks for all usable cores, and a larger request is cut down to them: 16 asked for on a
        // machine with 8 gives 8.
        const unsigned cores =
            o.lobbyCores > 0 ? std::min(o.lobbyCores, usableCores()) : usableCores();
        // Kept in the result as well as in the note.
        result_.relayLoops = cores;
        result_.lobbyNotes.push_back(
            "lobby: each session sends a join-game request every period at a random phase of its "
            "own, one frame per write; the fake game server answers each at once, one chat per "
            "write; " +
            formatNumber(o.lobbyWarmUpSeconds, 1) + " s warm-up, then " +
            formatNumber(o.lobbySeconds, 1) +
            " s measured; the bridge, the relay and the Node "
            "bridge each on " +
            std::to_string(cores) + " cores" + (o.lobbyCores > 0 ? "" : " (all)"));
        if (!nodeSkipped_.empty()) {
            result_.lobbyNotes.push_back("lobby node: skipped: " + nodeSkipped_);
        }
        // The sizes form the outer loop, so the routes to be compared at one population run close
        // together in time.
        for (const LobbySize size : o.lobbySizes) {
            // A new array per size; a column that does not run stays empty and does not inherit
            // the figures of the previous population.
            std::array<std::optional<Lobby>, LOBBY_ROUTE_COUNT> runs;
            for (const LobbyRoute& r : routes) runs[columnOf(r.column)] = lobbyOn(r, size);
            addLobbyRows(populationName(size), runs);
        }
    }

    void saturation() {
        const Options& o = ctx_.options;
        // States the conditions of the climbs once, before the first of them, since the thread
        // count and the limits hold for the whole table.
        result_.saturationNotes.push_back(
            "saturation: " + std::to_string(o.saturationSessions) +
            " lobby sessions, the rate offered raised by " +
            formatNumber(o.saturationGrowth * 100, 0) + " % a step from " +
            formatNumber(o.saturationStartPerCore, 0) + " round trips/s per core of K; each step " +
            formatNumber(o.saturationWarmUpSeconds, 1) + " s warm-up, then " +
            formatNumber(o.saturationStepSeconds, 1) + " s measured, on a fresh process; a step " +
            "is held with every request answered and p99 <= " + formatNumber(o.saturationP99Ms, 0) +
            " ms; the process under test on K cores (the bridge --loops K, the relay K threads, "
            "Node on 1), loadgen on the others, " +
            (o.threadsGiven ? std::to_string(o.threads) + " threads (--threads)"
                            : std::string("one thread per core of them (at most ") +
                                  std::to_string(MAX_SATURATION_THREADS) + ")"));
        if (o.saturationRuns("node") && ctx_.node == nullptr && !nodeSkipped_.empty()) {
            result_.saturationNotes.push_back("saturation node: skipped: " + nodeSkipped_);
        }
        const struct {
            const char* name;
            Route route;
        } routes[] = {{"ws", Route::Bridge},
                      {"relay", Route::Relay},
                      {"wss", Route::BridgeTls},
                      {"node", Route::NodeBridge}};
        for (const auto& r : routes) {
            if (!o.saturationRuns(r.name)) continue;
            // Node gets a single climb at K = 1, whatever cores were asked for. climbCount()
            // counts it as one for the same reason.
            if (r.route == Route::NodeBridge) {
                if (ctx_.node != nullptr) climbOn(r.name, r.route, 1);
                continue;
            }
            for (const unsigned k : o.saturationCores) climbOn(r.name, r.route, k);
        }
    }

    void handshakes() {
        const Options& o = ctx_.options;
        const std::string version = o.tlsVersion == TlsVersion::Tls12 ? "1.2" : "1.3";
        // The option and the context are both tested, since the runs below need the TLS material
        // and not just the wish for it.
        if (!o.tls || ctx_.tls == nullptr) {
            result_.handshakeNotes.push_back("handshakes: skipped: they run with --tls");
            return;
        }
        const unsigned usable = usableCores();
        // At least one core has to remain for the clients: on 8 usable cores K = 7 runs and K = 8
        // is skipped.
        if (o.handshakeCores >= usable) {
            result_.handshakeNotes.push_back(
                "handshakes: skipped: K = " + std::to_string(o.handshakeCores) + " of only " +
                std::to_string(usable) + " cores");
            return;
        }
        result_.handshakeNotes.push_back(
            "handshakes: full TLS " + version + " handshakes (connect, handshake offering no " +
            "session or ticket, closing alert, the server's close awaited), " +
            std::to_string(handshakeClients(o)) + " client threads of loadgen on the cores not " +
            "given to the server; " + formatNumber(o.handshakeWarmUpSeconds, 1) +
            " s warm-up, then " + formatNumber(o.handshakeSeconds, 1) +
            " s measured; each server on K = " + std::to_string(o.handshakeCores) +
            " cores: the bridge with --loops K, nginx with K workers, one per core (CPU: master "
            "and workers)");
        // Stored before nginx is looked for, so the bridge's figures are kept when there is no
        // nginx to compare with.
        result_.bridgeHandshakes =
            handshakesOn("bridge", [&] { return runHandshakesOnBridge(ctx_); });
        // A path given in the options is used as it stands; the search is made just when there is
        // none.
        const std::string nginx = o.nginx.empty() ? findNginx() : o.nginx;
        if (nginx.empty()) {
            result_.handshakeNotes.push_back(
                "handshakes nginx: skipped: no nginx at /usr/sbin/nginx or on PATH (make bench "
                "installs it)");
            return;
        }
        result_.nginxHandshakes =
            handshakesOn("nginx", [&] { return runHandshakesOnNginx(ctx_, nginx); });
    }

    // Shared by both servers, with `run` holding the difference. It is called before this method
    // returns, so the callers' lambdas may capture their locals by reference.
    template <class Run>
    Handshakes handshakesOn(const std::string& server, Run run) {
        const std::string name = "handshakes " + server;
        std::cerr << "loadgen: " << name << ": K = " << ctx_.options.handshakeCores << ", "
                  << handshakeClients(ctx_.options) << " client threads" << std::endl;
        Handshakes h = run();
        // Added before the problems are looked at, so the notes tell what was negotiated for a
        // failed run too.
        for (const std::string& s : h.settled) {
            result_.handshakeNotes.push_back(name + ": " + s);
        }
        if (h.problems.empty()) {
            std::cerr << "loadgen: " << name << ": " << formatNumber(h.perSecond().value_or(0), 0)
                      << " handshakes/s, " << formatNumber(h.perCpuSecond().value_or(0), 0)
                      << " per server CPU-second" << std::endl;
            return h;
        }
        std::cerr << "loadgen: " << name << ": FAILED" << std::endl;
        for (const std::string& p : h.problems) {
            std::cerr << "loadgen:   " << p << std::endl;
            result_.failures.push_back(name + ": " + p);
        }
        // Returned with its figures, unlike the lobby's failed runs; the caller stores it and the
        // problems are already recorded.
        return h;
    }

    void climbOn(const std::string& name, Route route, unsigned cores) {
        const unsigned usable = usableCores();
        // The process under test must leave a core for the clients. The early return also protects
        // the subtraction in saturationThreads(), which is unsigned and would wrap around for a
        // larger K.
        if (cores >= usable) {
            result_.saturationNotes.push_back("saturation " + name + " K=" +
                                              std::to_string(cores) + ": skipped: only " +
                                              std::to_string(usable) + " cores");
            return;
        }
        // The clients and the fake game server on every core left, unless told otherwise: five
        // threads were the limit at K = 4 from about 200,000 round trips a second.
        const std::size_t threads = saturationThreads(cores);
        // A pool is built just when the shared one has a different size. It is declared before the
        // local context, which refers to it, and so is destroyed after it.
        std::optional<IoPool> own;
        if (threads != ctx_.pool.size()) own.emplace(threads);
        // Hides no state of the suite: all but the pool is taken over from ctx_, including the
        // Node bridge's location. Declaring it afresh keeps the change of pool within this one
        // climb.
        Context ctx{own ? *own : ctx_.pool, ctx_.options, ctx_.bridgePath,
                    ctx_.bridgeLog,         ctx_.tls,     ctx_.node};
        // The last argument is K again for the bridge and the relay, and 0 for Node, which has no
        // loop count to set.
        Climb c = climb(ctx, name, route, cores, route == Route::NodeBridge ? 0 : cores);
        // A route that holds not even its first step without a fault is broken, not saturated.
        if (!c.highest && !c.steps.empty() && !c.steps.front().run.problems.empty()) {
            for (const std::string& p : c.steps.front().run.problems) {
                result_.failures.push_back("saturation " + name + " K=" + std::to_string(cores) +
                                           ", first step: " + p);
            }
        }
        // Stored even after a failure, so its steps can still be shown.
        result_.climbs.push_back(std::move(c));
    }

    // A number given by the user is taken without bounds. Otherwise it is the cores left over,
    // between 2 and 32: 8 usable cores with K = 4 give 4, with K = 7 they give 2 instead of 1, and
    // 64 with K = 4 give 32 instead of 60.
    std::size_t saturationThreads(unsigned cores) const {
        const Options& o = ctx_.options;
        if (o.threadsGiven) return o.threads;
        return std::clamp<std::size_t>(usableCores() - cores, 2, MAX_SATURATION_THREADS);
    }

    static std::size_t columnOf(const char* route) {
        for (std::size_t i = 0; i < LOBBY_ROUTE_COUNT; ++i) {
            // One side is made a std::string so that the texts are compared; two `const char*`
            // would compare addresses.
            if (std::string(LOBBY_ROUTES[i]) == route) return i;
        }
        // An unknown name falls into the first column, so the names in lobbyRoutes() have to match
        // LOBBY_ROUTES exactly.
        return 0;
    }

    // Builds the rows for one population. A row has a cell per column of LOBBY_ROUTES, in contrast
    // to the three cells that add() fills.
    void addLobbyRows(const std::string& population,
                      const std::array<std::optional<Lobby>, LOBBY_ROUTE_COUNT>& runs) {
        const auto row = [&](std::string figure, int decimals, bool ratio, auto of) {
            LobbyRow r{population, std::move(figure), {}, decimals, ratio};
            for (std::size_t i = 0; i < LOBBY_ROUTE_COUNT; ++i) {
                // The test on `sent` leaves out the cleared result of a failed run, and lets
                // perRoundTrip() divide without a check of its own.
                if (runs[i] && runs[i]->sent > 0) r.values[i] = of(*runs[i]);
            }
            result_.lobbyRows.push_back(std::move(r));
        };
        const auto count = [](std::uint64_t n) {
            return std::optional<double>(static_cast<double>(n));
        };
        // Divides by the round trips sent, as the CPU rows do, so the costs per round trip share
        // one base even if some requests were not answered.
        const auto perRoundTrip = [](const Lobby& t, double v) {
            return std::optional<double>(v / static_cast<double>(t.sent));
        };
        row("sessions", 0, false, [&](const Lobby& t) { return count(t.sessions); });
        row("round trips sent in the window", 0, false,
            [&](const Lobby& t) { return count(t.sent); });
        row("round trips answered", 0, false, [&](const Lobby& t) { return count(t.answered); });
        row("round trips/s", 0, false, [](const Lobby& t) -> std::optional<double> {
            if (t.windowSeconds <= 0) return std::nullopt;
            return static_cast<double>(t.sent) / t.windowSeconds;
        });
        const auto latency = [&](const char* figure, double LatencySummary::*f) {
            // `f` is captured by value, since it is a parameter of the enclosing helper.
            row(figure, 1, true, [f](const Lobby& t) -> std::optional<double> {
                if (t.roundTrip.count == 0) return std::nullopt;
                return t.roundTrip.*f;
            });
        };
        latency("round trip p50 (us)", &LatencySummary::p50);
        latency("round trip p99 (us)", &LatencySummary::p99);
        latency("round trip p99.9 (us)", &LatencySummary::p999);
        latency("round trip max (us)", &LatencySummary::max);
        row("bridge CPU per round trip (us)", 1, true,
            [](const Lobby& t) { return cpuPer(t.bridgeCpuSeconds, t.sent, 1e6); });
        row("bridge CPU (cores busy)", 2, true, [](const Lobby& t) -> std::optional<double> {
            if (!t.bridgeCpuSeconds || t.windowSeconds <= 0) return std::nullopt;
            return *t.bridgeCpuSeconds / t.windowSeconds;
        });
        row("bridge voluntary switches per round trip", 2, true,
            [&](const Lobby& t) -> std::optional<double> {
                // Missing switch counts leave the cell empty; a 0 would claim that the process
                // never gave up its core.
                if (!t.bridgeSwitches) return std::nullopt;
                return perRoundTrip(t, static_cast<double>(t.bridgeSwitches->voluntary));
            });
        row("bridge involuntary switches per round trip", 2, true,
            [&](const Lobby& t) -> std::optional<double> {
                if (!t.bridgeSwitches) return std::nullopt;
                return perRoundTrip(t, static_cast<double>(t.bridgeSwitches->involuntary));
            });
        row("bridge resident per session (KiB)", 1, true,
            [](const Lobby& t) { return perSession(t.rssBeforeKib, t.rssLoadedKib, t.sessions); });
        row("loadgen CPU per round trip (us)", 1, false,
            [](const Lobby& t) { return cpuPer(t.ownCpuSeconds, t.sent, 1e6); });
        // The lateness rows tell how far the load generator fell behind its own schedule. Where
        // they are large, the load differed from the one intended, and the round-trip figures have
        // to be read with that in mind.
        row("loadgen sends late, p50 (us)", 1, false, [](const Lobby& t) -> std::optional<double> {
            if (t.lateness.count == 0) return std::nullopt;
            return t.lateness.p50;
        });
        row("loadgen sends late, p99 (us)", 1, false, [](const Lobby& t) -> std::optional<double> {
            if (t.lateness.count == 0) return std::nullopt;
            return t.lateness.p99;
        });
        row("loadgen sends late, max (us)", 1, false, [](const Lobby& t) -> std::optional<double> {
            if (t.lateness.count == 0) return std::nullopt;
            return t.lateness.max;
        });
    }

    Context& ctx_;
    SuiteResult result_;
    // Storage for what ctx_.node points to, so it has to live as long as the runs that use it.
    NodeBridge node_;
    std::string nodeSkipped_;  // why the lobby's Node route does not run
};

}  // namespace

// The order is fixed: findNode() has to set the context before a workload reads it, and take()
// empties the suite.
SuiteResult runSuite(Context& ctx) {
    Suite suite(ctx);
    suite.findNode();
    for (const std::string& w : ctx.options.workloads) suite.runWorkload(w);
    return suite.take();
}

// An upper bound, not a promise: runs that are skipped when their turn comes are counted too.
std::size_t runCount(const Options& o) {
    std::size_t n = 0;
    for (const std::string& w : o.workloads) n += routeCount(o, w);
    return n;
}

// Adds up a bound for the whole suite from the options. A soak of 60 seconds alone gives 30 + 1 x
// (60 + 20) = 110 seconds. A workload with no routes, such as the handshakes without TLS, adds
// nothing.
std::chrono::seconds runLimit(const Options& o) {
    // A run's own limit and its teardown; the soak's lasts as long as it was asked to.
    constexpr double TEARDOWN = 20;
    constexpr double LOBBY_DRAIN = 10;  // its last answers, and the figures handed over
    // A base counted once, whatever the number of runs.
    double limit = 30;
    for (const std::string& w : o.workloads) {
        double one = (w == "soak" ? o.soakSeconds : o.seconds) + TEARDOWN;
        if (w == "lobby") one += o.lobbyWarmUpSeconds + o.lobbySeconds + LOBBY_DRAIN;
        if (w == "handshakes") one += o.handshakeWarmUpSeconds + o.handshakeSeconds;
        // Each step is a lobby run of its own.
        if (w == "saturation") {
            // Replaces the sum so far instead of adding to it, and assumes that a climb takes the
            // maximum number of steps. With 10 steps of 1 s warm-up and 4 s measured, one climb
            // gets 10 x (1 + 4 + 10 + 20) = 350 seconds.
            one = static_cast<double>(o.saturationMaxSteps) *
                  (o.saturationWarmUpSeconds + o.saturationStepSeconds + LOBBY_DRAIN + TEARDOWN);
        }
        limit += static_cast<double>(routeCount(o, w)) * one;
    }
    // The cast drops a fraction of a second, which is small against the allowances above.
    return std::chrono::seconds(static_cast<long>(limit));
}

}  // namespace loadgen
