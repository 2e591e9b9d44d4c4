#include "bench/loadgen/lobby.hpp"

#include <boost/asio/post.hpp>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "bench/loadgen/cores_apart.hpp"
#include "bench/loadgen/fleet.hpp"
#include "bench/loadgen/lobby_pacer.hpp"
#include "bench/loadgen/workloads.hpp"

namespace loadgen {
namespace {

// Time for every pacer to be armed before the first request falls due.
constexpr std::chrono::milliseconds LEAD{100};
// After the window, for the last answers; a bridge that has kept up needs milliseconds.
constexpr std::chrono::seconds DRAIN_LIMIT{5};
constexpr std::chrono::seconds COLLECT_LIMIT{5};

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The sessions that came up, by the thread they live on, each with a random phase in the
// period: requests spread evenly over time, and no two runs of a route differ in their spread.
struct Placement {
    std::map<net::io_context*, std::vector<std::shared_ptr<ClientConn>>> sessions;
    std::map<net::io_context*, std::vector<Clock::duration>> phases;
};

Placement place(const Fleet& fleet, Clock::duration period) {
    Placement p;
    std::mt19937_64 pick(1);
    std::uniform_int_distribution<Clock::rep> phase(0, period.count() - 1);
    for (const auto& c : fleet.clients()) {
        if (!c->error.empty() || !c->codec) continue;
        // Every client is made on a context of the pool.
        auto* ioc = &static_cast<net::io_context&>(c->transport.get_executor().context());
        p.sessions[ioc].push_back(c);
        p.phases[ioc].push_back(Clock::duration(phase(pick)));
    }
    return p;
}

std::optional<ContextSwitches> switchesOf(Rig& rig, std::vector<std::string>& problems) {
    if (rig.bridge() == nullptr) return std::nullopt;
    auto [switches, err] = contextSwitches(rig.bridge()->pid());
    if (err) {
        problems.push_back(err.text);
        return std::nullopt;
    }
    return switches;
}

// Every pacer's figures, each handed over on its own thread; nothing when one does not answer.
std::optional<std::vector<PacerTally>> collectAll(
    const std::vector<std::shared_ptr<Pacer>>& pacers) {
    std::vector<std::future<PacerTally>> futures;
    for (const auto& pacer : pacers) {
        auto promise = std::make_shared<std::promise<PacerTally>>();
        futures.push_back(promise->get_future());
        // The pacer's timer lives on its thread: so does this.
        net::post(pacer->executor(), [pacer, promise] { promise->set_value(pacer->collect()); });
    }
    std::vector<PacerTally> tallies;
    const auto limit = Clock::now() + COLLECT_LIMIT;
    for (auto& f : futures) {
        if (f.wait_until(limit) != std::future_status::ready) return std::nullopt;
        tallies.push_back(f.get());
    }
    return tallies;
}

void addUp(Lobby& r, std::vector<PacerTally> tallies) {
    std::vector<std::int64_t> roundTrips;
    std::vector<std::int64_t> lateness;
    for (PacerTally& t : tallies) {
        r.sent += t.sent;
        r.answered += t.answered;
        roundTrips.insert(roundTrips.end(), t.roundTripNs.begin(), t.roundTripNs.end());
        lateness.insert(lateness.end(), t.latenessNs.begin(), t.latenessNs.end());
    }
    r.roundTrip = summarize(std::move(roundTrips));
    r.lateness = summarize(std::move(lateness));
}

// Sends for the warm-up and the window, measuring the window; false when the pacers could not
// be read, so that nothing of theirs is.
bool runPaced(Fleet& fleet, Rig& rig, const LobbyPlan& lobby, Lobby& r) {
    PacePlan plan;
    plan.period = seconds(1.0 / lobby.size.rate);
    plan.start = Clock::now() + LEAD;
    plan.windowStart = plan.start + seconds(lobby.warmUpSeconds);
    plan.windowEnd = plan.windowStart + seconds(lobby.seconds);
    Placement placed = place(fleet, plan.period);
    auto drained = std::make_shared<Countdown>(placed.sessions.size());
    std::vector<std::shared_ptr<Pacer>> pacers;
    for (auto& [ioc, sessions] : placed.sessions) {
        auto pacer = std::make_shared<Pacer>(*ioc, std::move(sessions),
                                             std::move(placed.phases[ioc]), plan, drained);
        net::post(*ioc, [pacer] { pacer->start(); });
        pacers.push_back(std::move(pacer));
    }

    std::this_thread::sleep_until(plan.windowStart);
    const Sample before = rig.sample();
    const auto switchesBefore = switchesOf(rig, r.problems);
    std::this_thread::sleep_until(plan.windowEnd);
    const Sample after = rig.sample();
    const auto switchesAfter = switchesOf(rig, r.problems);
    r.rssLoadedKib = rig.bridgeKib("VmRSS", r.problems);
    r.windowSeconds = std::chrono::duration<double>(after.at - before.at).count();
    if (before.bridgeCpu && after.bridgeCpu)
        r.bridgeCpuSeconds = *after.bridgeCpu - *before.bridgeCpu;
    if (switchesBefore && switchesAfter) {
        r.bridgeSwitches =
            ContextSwitches{switchesAfter->voluntary - switchesBefore->voluntary,
                            switchesAfter->involuntary - switchesBefore->involuntary};
    }
    r.ownCpuSeconds = after.ownCpu - before.ownCpu;

    if (!drained->waitUntil(plan.windowEnd + DRAIN_LIMIT)) {
        r.problems.push_back("answers still missing " + std::to_string(DRAIN_LIMIT.count()) +
                             " s after the window");
    }
    auto tallies = collectAll(pacers);
    if (!tallies) {
        r.problems.push_back("a pacer did not hand over its figures");
        return false;
    }
    addUp(r, std::move(*tallies));
    return true;
}

}  // namespace

Lobby runLobby(Context& ctx, Route route, LobbySize size, unsigned loops) {
    const Options& o = ctx.options;
    return runLobby(ctx, route,
                    LobbyPlan{.size = size,
                              .cores = o.lobbyCores,
                              .loops = loops,
                              .warmUpSeconds = o.lobbyWarmUpSeconds,
                              .seconds = o.lobbySeconds});
}

Lobby runLobby(Context& ctx, Route route, const LobbyPlan& plan) {
    const Options& o = ctx.options;
    const LobbySize size = plan.size;
    Lobby r;
    // Opening has the run's usual limit; the load then lasts as long as it was asked to.
    const auto openDeadline = Clock::now() + seconds(o.seconds);
    auto [rig, err] = Rig::start(ctx, route, {ServerRole::Lobby, 0}, plan.cores, plan.loops);
    if (err) {
        r.problems.push_back(err.text);
        return r;
    }
    // Moved only once the process in the middle has started on the cores it was given; back
    // where they were before the next run starts one.
    const CoresApart apart(plan.apart ? plan.cores : 0);
    r.rssBeforeKib = rig->bridgeKib("VmRSS", r.problems);
    Fleet fleet(ctx.pool, route, rig->target(), rig->tlsClient());
    fleet.checkEnvelopesExactly();
    bool counted = false;
    if (openAll(ctx, fleet, *rig, size.sessions, openDeadline, r.problems)) {
        r.sessions = fleet.up();
        counted = runPaced(fleet, *rig, plan, r);
    }
    fleet.closeAll();
    for (std::string& p : fleet.problems()) r.problems.push_back(std::move(p));
    rig->finish(size.sessions, r.problems);
    if (counted && r.answered != r.sent) {
        r.problems.push_back(std::to_string(r.sent) + " requests sent in the window, " +
                             std::to_string(r.answered) + " answered");
    }
    return r;
}

}  // namespace loadgen
