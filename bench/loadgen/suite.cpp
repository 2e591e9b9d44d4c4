#include "bench/loadgen/suite.hpp"

#include <iostream>

#include "bench/loadgen/soak.hpp"
#include "bench/loadgen/workloads.hpp"

namespace loadgen {
namespace {

bool hasDirect(const std::string& workload) {
    return workload == "c2s" || workload == "s2c" || workload == "rtt";
}

const char* routeName(Route r) { return r == Route::Bridge ? "bridge" : "direct"; }

std::optional<double> perSession(const std::optional<long>& before, const std::optional<long>& held,
                                 std::size_t sessions) {
    if (!before || !held || sessions == 0) return std::nullopt;
    return static_cast<double>(*held - *before) / static_cast<double>(sessions);
}

std::optional<double> asDouble(const std::optional<long>& v) {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
}

class Suite {
public:
    explicit Suite(Context& ctx) : ctx_(ctx) {}

    void runWorkload(const std::string& w) {
        if (w == "c2s" || w == "s2c") throughput(w);
        if (w == "rtt") rtt();
        if (w == "idle") idle();
        if (w == "capacity") capacity();
        if (w == "soak") soak();
    }

    SuiteResult take() { return std::move(result_); }

private:
    bool direct(const std::string& w) const { return ctx_.options.direct && hasDirect(w); }

    void start(const std::string& w, Route r, const std::string& what) {
        std::cerr << "loadgen: " << w << " " << routeName(r) << ": " << what << std::endl;
    }

    // Records the problems; true when there were none.
    bool settle(const std::string& w, Route r, const std::vector<std::string>& problems,
                const std::string& summary) {
        const std::string name = w + " " + routeName(r);
        if (problems.empty()) {
            std::cerr << "loadgen: " << name << ": " << summary << std::endl;
            return true;
        }
        std::cerr << "loadgen: " << name << ": FAILED" << std::endl;
        for (const std::string& p : problems) {
            std::cerr << "loadgen:   " << p << std::endl;
            result_.failures.push_back(name + ": " + p);
        }
        return false;
    }

    void add(const std::string& w, std::string figure, std::optional<double> bridge,
             std::optional<double> directValue, int decimals, bool ratio = true) {
        result_.rows.push_back({w, std::move(figure), bridge, directValue, decimals, ratio});
    }

    Throughput throughputOn(const std::string& w, Route r) {
        const Options& o = ctx_.options;
        start(
            w, r,
            std::to_string(o.sessions) + " sessions x " + std::to_string(o.messages) + " messages");
        Throughput t = w == "c2s" ? runC2s(ctx_, r) : runS2c(ctx_, r);
        const bool ok = settle(w, r, t.problems,
                               formatNumber(t.perSecond(), 0) + " messages/s (" +
                                   formatNumber(static_cast<double>(t.messages), 0) + " in " +
                                   formatNumber(t.wallSeconds, 2) + " s)");
        // A failed run's partial figures would read as results.
        if (!ok) t = Throughput{};
        return t;
    }

    void throughput(const std::string& w) {
        const Throughput b = throughputOn(w, Route::Bridge);
        std::optional<Throughput> d;
        if (direct(w)) d = throughputOn(w, Route::Direct);
        const auto rate = [](const Throughput& t) {
            return t.wallSeconds > 0 ? std::optional<double>(t.perSecond()) : std::nullopt;
        };
        const auto cores = [](const Throughput& t, std::optional<double> cpu) {
            return cpu && t.wallSeconds > 0 ? std::optional<double>(*cpu / t.wallSeconds)
                                            : std::nullopt;
        };
        std::optional<double> perCpu;
        if (b.bridgeCpuSeconds && *b.bridgeCpuSeconds > 0) {
            perCpu = static_cast<double>(b.messages) / *b.bridgeCpuSeconds;
        }
        add(w, "messages/s (wall)", rate(b), d ? rate(*d) : std::nullopt, 0);
        add(w, "messages per bridge CPU-second", perCpu, std::nullopt, 0);
        add(w, "bridge CPU (cores busy)", cores(b, b.bridgeCpuSeconds), std::nullopt, 2);
        // Shows this tool is not the limit: on the bridge route it must stay well below its
        // threads.
        add(w, "loadgen CPU (cores busy)", cores(b, b.ownCpuSeconds),
            d ? cores(*d, d->ownCpuSeconds) : std::nullopt, 2, false);
    }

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
        const RoundTrip b = rttOn(Route::Bridge);
        std::optional<RoundTrip> d;
        if (direct("rtt")) d = rttOn(Route::Direct);
        const auto field = [](const RoundTrip& t, double LatencySummary::*f) {
            return t.latency.count > 0 ? std::optional<double>(t.latency.*f) : std::nullopt;
        };
        const auto both = [&](const char* figure, double LatencySummary::*f) {
            add("rtt", figure, field(b, f), d ? field(*d, f) : std::nullopt, 1);
        };
        both("p50 (us)", &LatencySummary::p50);
        both("p99 (us)", &LatencySummary::p99);
        both("p99.9 (us)", &LatencySummary::p999);
        both("max (us)", &LatencySummary::max);
        const auto rate = [](const RoundTrip& t) {
            if (t.wallSeconds <= 0 || t.latency.count == 0) return std::optional<double>();
            return std::optional<double>(static_cast<double>(t.latency.count) / t.wallSeconds);
        };
        add("rtt", "round trips/s", rate(b), d ? rate(*d) : std::nullopt, 0);
    }

    void idle() {
        const Options& o = ctx_.options;
        start("idle", Route::Bridge,
              std::to_string(o.idleSessions) + " sessions held " + formatNumber(o.holdSeconds, 1) +
                  " s");
        const Idle t = runIdle(ctx_);
        const auto per = perSession(t.rssBeforeKib, t.rssHeldKib, t.sessions);
        settle("idle", Route::Bridge, t.problems,
               formatNumber(per.value_or(0), 1) + " KiB resident per session");
        add("idle", "sessions held", static_cast<double>(t.sessions), std::nullopt, 0);
        add("idle", "bridge VmRSS before (KiB)", asDouble(t.rssBeforeKib), std::nullopt, 0);
        add("idle", "bridge VmRSS holding (KiB)", asDouble(t.rssHeldKib), std::nullopt, 0);
        add("idle", "resident per session (KiB)", per, std::nullopt, 1);
        add("idle", "bridge VmHWM (KiB)", asDouble(t.hwmKib), std::nullopt, 0);
    }

    void capacity() {
        const Options& o = ctx_.options;
        start("capacity", Route::Bridge,
              std::to_string(o.capacitySessions) + " sessions, " +
                  std::to_string(o.connectsInFlight) + " opening at a time");
        const Capacity t = runCapacity(ctx_);
        const auto per = perSession(t.rssBeforeKib, t.rssHeldKib, t.up);
        settle("capacity", Route::Bridge, t.problems,
               std::to_string(t.up) + " up, " + std::to_string(t.answered) + " answered, open in " +
                   formatNumber(t.openSeconds, 2) + " s");
        add("capacity", "sessions wanted", static_cast<double>(t.wanted), std::nullopt, 0);
        add("capacity", "sessions up", static_cast<double>(t.up), std::nullopt, 0);
        add("capacity", "sessions answered", static_cast<double>(t.answered), std::nullopt, 0);
        add("capacity", "time to open all (s)", t.openSeconds, std::nullopt, 2);
        const bool timed = t.latency.count > 0;
        // Every session asks at the same moment: a burst, not a steady load.
        add("capacity", "round trip p50, all at once (us)",
            timed ? std::optional(t.latency.p50) : std::nullopt, std::nullopt, 1);
        add("capacity", "round trip p99, all at once (us)",
            timed ? std::optional(t.latency.p99) : std::nullopt, std::nullopt, 1);
        add("capacity", "resident per session (KiB)", per, std::nullopt, 1);
        add("capacity", "bridge VmHWM (KiB)", asDouble(t.hwmKib), std::nullopt, 0);
        std::optional<double> fds;
        if (t.descriptors) fds = static_cast<double>(*t.descriptors);
        add("capacity", "bridge descriptors", fds, std::nullopt, 0);
    }

    void soak() {
        const Options& o = ctx_.options;
        start("soak", Route::Bridge,
              std::to_string(o.soakSessions) + " sessions at once for " +
                  formatNumber(o.soakSeconds, 0) + " s");
        const Soak t = runSoak(ctx_);
        settle("soak", Route::Bridge, t.problems,
               formatNumber(static_cast<double>(t.opened), 0) + " sessions, " +
                   formatNumber(static_cast<double>(t.joinsSent + t.chatsReceived), 0) +
                   " messages, " + std::to_string(t.errors) + " errors");
        const auto count = [](std::uint64_t v) {
            return std::optional<double>(static_cast<double>(v));
        };
        const auto row = [&](std::string figure, std::optional<double> v, int decimals = 0) {
            add("soak", std::move(figure), v, std::nullopt, decimals, false);
        };
        row("seconds of steady load", t.seconds, 1);
        row("sessions open at once", count(t.population));
        row("sessions opened", count(t.opened));
        row("sessions closed", count(t.closed));
        row("client to server: sent", count(t.joinsSent));
        row("client to server: received", count(t.joinsReceived));
        row("server to client: sent", count(t.chatsSent));
        row("server to client: received", count(t.chatsReceived));
        row("round trips", count(t.roundTrips));
        const bool timed = t.roundTrip.count > 0;
        row("round trip p50 (us)", timed ? std::optional(t.roundTrip.p50) : std::nullopt, 1);
        row("round trip p99 (us)", timed ? std::optional(t.roundTrip.p99) : std::nullopt, 1);
        row("errors", count(t.errors));
        row("bridge VmRSS before any session (KiB)", asDouble(t.rssIdleKib));
        row("bridge VmRSS start, warmed up (KiB)", asDouble(t.rssStartKib));
        row("bridge VmHWM, peak (KiB)", asDouble(t.hwmKib));
        row("bridge VmRSS end, same load (KiB)", asDouble(t.rssEndKib));
        row("bridge VmRSS once all closed (KiB)", asDouble(t.rssAfterKib));
    }

    Context& ctx_;
    SuiteResult result_;
};

}  // namespace

SuiteResult runSuite(Context& ctx) {
    Suite suite(ctx);
    for (const std::string& w : ctx.options.workloads) suite.runWorkload(w);
    return suite.take();
}

std::size_t runCount(const Options& o) {
    std::size_t n = 0;
    for (const std::string& w : o.workloads) n += (o.direct && hasDirect(w)) ? 2 : 1;
    return n;
}

std::chrono::seconds runLimit(const Options& o) {
    // A run's own limit and its teardown; the soak's lasts as long as it was asked to.
    constexpr double TEARDOWN = 20;
    double limit = 30;
    for (const std::string& w : o.workloads) {
        const double one = (w == "soak" ? o.soakSeconds : o.seconds) + TEARDOWN;
        limit += (o.direct && hasDirect(w)) ? 2 * one : one;
    }
    return std::chrono::seconds(static_cast<long>(limit));
}

}  // namespace loadgen
