#include "bench/loadgen/workloads.hpp"

#include <algorithm>
#include <thread>

#include "bench/loadgen/fleet.hpp"
#include "bench/loadgen/proc_stats.hpp"
#include "bench/loadgen/ws_clients.hpp"

namespace loadgen {
namespace {

Clock::time_point deadlineOf(const Context& ctx) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(ctx.options.seconds));
}

double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void append(std::vector<std::string>& to, std::vector<std::string> from) {
    for (std::string& p : from) to.push_back(std::move(p));
}

void holdFor(const Context& ctx) {
    std::this_thread::sleep_for(std::chrono::duration<double>(ctx.options.holdSeconds));
}

// A reading missing on either side gives no value, so it can't pass for a cost of zero.
std::optional<double> cpuBetween(const Sample& a, const Sample& b) {
    if (!a.bridgeCpu || !b.bridgeCpu) return std::nullopt;
    return *b.bridgeCpu - *a.bridgeCpu;
}

// Closes the clients, then the rig, collecting both sides' problems.
void wrapUp(Fleet& fleet, Rig& rig, std::size_t clients, std::vector<std::string>& problems) {
    fleet.closeAll();
    append(problems, fleet.problems());
    rig.finish(clients, problems);
}

// The clients' side of openAll.
bool openClients(Context& ctx, Fleet& fleet, std::size_t n, Clock::time_point deadline,
                 std::vector<std::string>& problems) {
    if (!fleet.open(n, ctx.options.connectsInFlight, deadline)) {
        problems.push_back("opening timed out: " + std::to_string(fleet.up()) + " of " +
                           std::to_string(n) + " sessions up");
        return false;
    }
    if (fleet.up() < n) {
        problems.push_back(std::to_string(n - fleet.up()) + " of " + std::to_string(n) +
                           " sessions failed to open");
        return false;
    }
    return true;
}

bool waitDialled(Rig& rig, std::size_t n, Clock::time_point deadline,
                 std::vector<std::string>& problems) {
    if (!rig.waitAccepted(n, deadline)) {
        problems.push_back("the game server saw " + std::to_string(rig.server().accepted()) +
                           " of " + std::to_string(n) + " connections");
        return false;
    }
    return true;
}

// n sessions opened, each with one round trip: a session that can resume has its game server
// dialled only on its client's first message.
bool openExchanged(Context& ctx, Fleet& fleet, Rig& rig, std::size_t n, Clock::time_point deadline,
                   std::vector<std::string>& problems) {
    if (!openClients(ctx, fleet, n, deadline, problems)) return false;
    if (!fleet.run({TaskKind::RoundTrips, 1, 0, 0}, deadline)) {
        problems.push_back("the first round trips did not all end in time");
        return false;
    }
    return waitDialled(rig, n, deadline, problems);
}

}  // namespace

bool openAll(Context& ctx, Fleet& fleet, Rig& rig, std::size_t n, Clock::time_point deadline,
             std::vector<std::string>& problems) {
    return openClients(ctx, fleet, n, deadline, problems) &&
           waitDialled(rig, n, deadline, problems);
}

// The clock starts once every session is open, so opening costs stay out of the rate, and the
// server's count of frames taken gives the number of messages. When opening fails, wallSeconds
// stays 0 and perSecond gives 0.
Throughput runC2s(Context& ctx, Route route, std::uint64_t perWrite) {
    const Options& o = ctx.options;
    Throughput r;
    const auto deadline = deadlineOf(ctx);
    auto [rig, err] =
        Rig::start(ctx, route, {ServerRole::Sink, o.messages}, ctx.options.bridgeCores);
    if (err) {
        r.problems.push_back(err.text);
        return r;
    }
    Fleet fleet(ctx.pool, route, rig->target(), rig->tlsClient());
    if (openAll(ctx, fleet, *rig, o.sessions, deadline, r.problems)) {
        const Sample before = rig->sample();
        if (!fleet.run({TaskKind::SendJoins, o.messages, 0, perWrite}, deadline)) {
            r.problems.push_back("clients did not finish writing in time");
        }
        // Clients that have finished writing may still have frames on the way, so the end is
        // judged at the server. The wait happens even when the writers ran late, as what they sent
        // still counts.
        const bool complete = rig->server().waitComplete(o.sessions, deadline);
        const Sample after = rig->sample();
        // A false result before the deadline means the wait ended for some other reason, so it is
        // not reported as a timeout.
        if (!complete && Clock::now() >= deadline) {
            r.problems.push_back("timed out with " + std::to_string(rig->server().framesTaken()) +
                                 " of " + std::to_string(o.sessions * o.messages) +
                                 " messages arrived");
        }
        // The last arrival, not the moment this thread woke to it.
        r.wallSeconds =
            secondsBetween(before.at, complete ? rig->server().lastCompleteAt() : after.at);
        // CPU time covers the whole span between the two samples, which can run slightly past the
        // last arrival used for wallSeconds.
        r.bridgeCpuSeconds = cpuBetween(before, after);
        r.ownCpuSeconds = after.ownCpu - before.ownCpu;
    }
    wrapUp(fleet, *rig, o.sessions, r.problems);
    // Counted per read, so only final once the server's tasks have ended.
    r.messages = rig->server().framesTaken();
    return r;
}

// The clients hold the evidence here: each one's doneAt marks its last frame, and the figures are
// worked out from those after closing. The samples are optional because they exist only if every
// session opened; without them the figures stay at zero.
Throughput runS2c(Context& ctx, Route route, std::uint64_t perWrite) {
    const Options& o = ctx.options;
    Throughput r;
    const auto deadline = deadlineOf(ctx);
    auto [rig, err] =
        Rig::start(ctx, route, {ServerRole::Stream, o.messages, perWrite}, ctx.options.bridgeCores);
    if (err) {
        r.problems.push_back(err.text);
        return r;
    }
    Fleet fleet(ctx.pool, route, rig->target(), rig->tlsClient());
    std::optional<Sample> before;
    std::optional<Sample> after;
    if (openAll(ctx, fleet, *rig, o.sessions, deadline, r.problems)) {
        before = rig->sample();
        if (!fleet.run({TaskKind::ReceiveChats, o.messages, 0}, deadline)) {
            r.problems.push_back("clients did not receive everything in time");
        }
        after = rig->sample();
    }
    wrapUp(fleet, *rig, o.sessions, r.problems);
    if (before && after && fleet.settled()) {
        Clock::time_point last = before->at;
        for (const auto& c : fleet.clients()) {
            // A client counts in full or not at all. With 3 clients, 100 messages each and one in
            // error, messages is 200 and the clock stops at the later of the other two. If none
            // finished, last stays at the start and the rate is 0.
            if (c->doneAt == Clock::time_point{} || !c->error.empty()) continue;
            r.messages += o.messages;
            last = std::max(last, c->doneAt);
        }
        r.wallSeconds = secondsBetween(before->at, last);
        r.bridgeCpuSeconds = cpuBetween(*before, *after);
        r.ownCpuSeconds = after->ownCpu - before->ownCpu;
    }
    return r;
}

RoundTrip runRtt(Context& ctx, Route route) {
    const Options& o = ctx.options;
    RoundTrip r;
    const auto deadline = deadlineOf(ctx);
    auto [rig, err] = Rig::start(ctx, route, {ServerRole::Echo, 0}, ctx.options.bridgeCores);
    if (err) {
        r.problems.push_back(err.text);
        return r;
    }
    Fleet fleet(ctx.pool, route, rig->target(), rig->tlsClient());
    std::optional<Sample> before;
    std::optional<Sample> after;
    const std::size_t n = o.rttConnections;
    if (openAll(ctx, fleet, *rig, n, deadline, r.problems)) {
        before = rig->sample();
        // The total is split into an equal share and a remainder: 1000 trips over 7 connections is
        // 142 each with 6 left over, and 7 x 142 + 6 = 1000. n divides here, so it must not be
        // zero.
        if (!fleet.run({TaskKind::RoundTrips, o.roundTrips / n, o.roundTrips % n}, deadline)) {
            r.problems.push_back("round trips did not finish in time");
        }
        after = rig->sample();
    }
    wrapUp(fleet, *rig, n, r.problems);
    if (before && after && fleet.settled()) {
        std::vector<std::int64_t> all;
        for (const auto& c : fleet.clients()) {
            all.insert(all.end(), c->roundTripNs.begin(), c->roundTripNs.end());
        }
        // The summary is still made from the trips that did complete; this line tells the reader
        // that it covers fewer than asked for.
        if (all.size() != o.roundTrips) {
            r.problems.push_back(std::to_string(all.size()) + " of " +
                                 std::to_string(o.roundTrips) + " round trips completed");
        }
        r.latency = summarize(std::move(all));
        r.wallSeconds = secondsBetween(before->at, after->at);
        r.bridgeCpuSeconds = cpuBetween(*before, *after);
        r.ownCpuSeconds = after->ownCpu - before->ownCpu;
    }
    return r;
}

// Resident memory is read once before any client exists and again after the hold, so the
// difference belongs to the open sessions. If opening fails, the held figures stay empty.
Idle runIdle(Context& ctx, Route route) {
    const Options& o = ctx.options;
    Idle r;
    const auto deadline = deadlineOf(ctx);
    auto [rig, err] = Rig::start(ctx, route, {ServerRole::Echo, 0}, ctx.options.memoryCores);
    if (err) {
        r.problems.push_back(err.text);
        return r;
    }
    r.rssBeforeKib = rig->bridgeKib("VmRSS", r.problems);
    Fleet fleet(ctx.pool, route, rig->target(), rig->tlsClient());
    if (openAll(ctx, fleet, *rig, o.idleSessions, deadline, r.problems)) {
        holdFor(ctx);
        r.sessions = fleet.up();
        r.rssHeldKib = rig->bridgeKib("VmRSS", r.problems);
        // VmHWM is the peak since the process started, so it can exceed the held figure when
        // opening needed more memory for a while.
        r.hwmKib = rig->bridgeKib("VmHWM", r.problems);
    }
    wrapUp(fleet, *rig, o.idleSessions, r.problems);
    return r;
}

Capacity runCapacity(Context& ctx, Route route) {
    const Options& o = ctx.options;
    Capacity r;
    r.wanted = o.capacitySessions;
    const auto deadline = deadlineOf(ctx);
    auto [rig, err] = Rig::start(ctx, route, {ServerRole::Echo, 0}, ctx.options.memoryCores);
    if (err) {
        r.problems.push_back(err.text);
        return r;
    }
    r.rssBeforeKib = rig->bridgeKib("VmRSS", r.problems);
    Fleet fleet(ctx.pool, route, rig->target(), rig->tlsClient());
    const Sample openStart = rig->sample();
    // The return value is not used: the reason is already in r.problems, and the run goes on with
    // the sessions that did come up.
    openAll(ctx, fleet, *rig, r.wanted, deadline, r.problems);
    const Sample opened = rig->sample();
    r.openSeconds = secondsBetween(openStart.at, opened.at);
    r.openBridgeCpuSeconds = cpuBetween(openStart, opened);
    r.openOwnCpuSeconds = opened.ownCpu - openStart.ownCpu;
    // The lower of the two views counts: 1000 clients up with 990 connections accepted gives 990.
    r.up = std::min(fleet.up(), rig->server().accepted());
    // Sessions that came up are held and asked even when some did not, to see what still works.
    bool ran = false;
    if (r.up > 0) {
        // The hold uses up part of the same deadline, so options.seconds has to cover opening, the
        // hold and the round trips.
        holdFor(ctx);
        r.rssHeldKib = rig->bridgeKib("VmRSS", r.problems);
        if (auto [fds, fdErr] = descriptorCount(rig->bridge()->pid()); !fdErr) {
            r.descriptors = fds;
        } else {
            r.problems.push_back(fdErr.text);
        }
        // If opening has not ended, no round trips are started; ran stays false, answered stays 0
        // and the last check reports the shortfall.
        if (fleet.openEnded()) {
            if (!fleet.run({TaskKind::RoundTrips, 1, 0}, deadline)) {
                r.problems.push_back("not every session answered in time");
            }
            ran = true;
        }
        // Read after the round trips, so the peak takes in their cost as well as that of opening.
        r.hwmKib = rig->bridgeKib("VmHWM", r.problems);
    }
    wrapUp(fleet, *rig, r.wanted, r.problems);
    if (ran && fleet.settled()) {
        std::vector<std::int64_t> all;
        for (const auto& c : fleet.clients()) {
            // One trip was asked of each client, so exactly one timing means it answered; the
            // others add nothing to the count or the latency.
            if (c->roundTripNs.size() == 1) all.push_back(c->roundTripNs.front());
        }
        r.answered = all.size();
        r.latency = summarize(std::move(all));
    }
    // Measured against the number wanted, not the number up, so sessions that never opened count
    // as unanswered too.
    if (r.answered < r.wanted) {
        r.problems.push_back(std::to_string(r.answered) + " of " + std::to_string(r.wanted) +
                             " sessions answered");
    }
    return r;
}

Held runHeld(Context& ctx, Route route) {
    const Options& o = ctx.options;
    const std::size_t n = o.heldSessions;
    Held r;
    const auto deadline = deadlineOf(ctx);
    {
        auto [rig, err] = Rig::start(ctx, route, {ServerRole::Echo, 0}, o.memoryCores);
        if (err) {
            r.problems.push_back(err.text);
            return r;
        }
        r.plainBeforeKib = rig->bridgeKib("VmRSS", r.problems);
        Fleet fleet(ctx.pool, route, rig->target(), rig->tlsClient());
        if (openExchanged(ctx, fleet, *rig, n, deadline, r.problems)) {
            holdFor(ctx);
            r.plainLiveKib = rig->bridgeKib("VmRSS", r.problems);
        }
        wrapUp(fleet, *rig, n, r.problems);
    }

    auto [rig, err] = Rig::start(ctx, route, {ServerRole::Echo, 0}, o.memoryCores);
    if (err) {
        r.problems.push_back(err.text);
        return r;
    }
    r.rssBeforeKib = rig->bridgeKib("VmRSS", r.problems);
    Fleet fleet(ctx.pool, route, rig->target(), rig->tlsClient());
    fleet.offerResume();
    if (openExchanged(ctx, fleet, *rig, n, deadline, r.problems)) {
        r.opened = n;
        holdFor(ctx);
        r.rssLiveKib = rig->bridgeKib("VmRSS", r.problems);
        // The round trips have ended: what each client read is its own thread's no longer.
        std::size_t ungreeted = 0;
        for (const auto& c : fleet.clients()) {
            const auto* codec = dynamic_cast<const WsCodec*>(c->codec.get());
            if (codec == nullptr || codec->controlMessages() != 1) ++ungreeted;
        }
        if (ungreeted > 0) {
            r.problems.push_back(std::to_string(ungreeted) + " of " + std::to_string(n) +
                                 " sessions were not greeted with one resume token");
        }
        // The cut: every client's connection closes without a close frame.
        fleet.closeAll();
        holdFor(ctx);
        const std::size_t ended = rig->server().ended();
        if (ended > 0) {
            r.problems.push_back(std::to_string(ended) + " of " + std::to_string(n) +
                                 " game-server connections closed after the cut: not held");
        }
        r.sessions = rig->server().accepted() - ended;
        r.rssHeldKib = rig->bridgeKib("VmRSS", r.problems);
        r.hwmKib = rig->bridgeKib("VmHWM", r.problems);
    }
    wrapUp(fleet, *rig, n, r.problems);
    return r;
}

}  // namespace loadgen
