#include "bench/loadgen/soak.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/loadgen/soak_session.hpp"

namespace loadgen {
namespace {

constexpr std::size_t PROBLEMS_KEPT = 20;
constexpr std::chrono::milliseconds SAMPLE_EVERY{200};
// A session at the end of the run finishes its exchange and closes within milliseconds; this
// bounds the wait for the last ones, and again the wait once they have been cut off.
constexpr std::chrono::seconds WIND_DOWN{10};
constexpr std::chrono::seconds CUT_OFF{5};
// The bridge closes a session's game-server connection as the session ends, and frees the rest
// right after.
constexpr std::chrono::seconds SERVER_SIDE_ENDS{5};
constexpr std::chrono::milliseconds SETTLE{200};

// The load has warmed up (every loop has run sessions, the allocator has its working set)
// after a tenth of the run, within these bounds.
Clock::duration warmUp(Clock::duration run) {
    const Clock::duration lo = std::chrono::milliseconds(500);
    const Clock::duration hi = std::chrono::seconds(10);
    return std::clamp<Clock::duration>(run / 10, lo, hi);
}

double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

struct SoakState {
    SoakState(std::size_t population, tcp::endpoint b, Clock::time_point endAt)
        : bridge(b), limits{endAt, &stopping}, tallies(population), live(population) {}

    void fail(std::string text) {
        const std::lock_guard<std::mutex> lock(mutex);
        ++problemCount;
        if (problems.size() < PROBLEMS_KEPT) problems.push_back(std::move(text));
        stopping = true;
    }

    void setLive(std::size_t slot, std::shared_ptr<ClientConn> c) {
        const std::lock_guard<std::mutex> lock(mutex);
        live[slot] = std::move(c);
    }

    // Closes every session still open, each on its own thread.
    void cutOff() {
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto& c : live) {
            if (c) net::post(c->transport.get_executor(), [c] { closeClient(*c); });
        }
    }

    const tcp::endpoint bridge;
    std::atomic<bool> stopping{false};
    const SoakLimits limits;
    std::atomic<std::uint32_t> nextClient{0};
    // One per slot, touched by that slot only until it has ended (slots.waitNone).
    std::vector<SoakTally> tallies;
    TaskCount slots;

    std::mutex mutex;
    std::vector<std::shared_ptr<ClientConn>> live;  // each slot's open session
    std::vector<std::string> problems;
    std::size_t problemCount = 0;
};

using StatePtr = std::shared_ptr<SoakState>;

// One place in the population: a session, and as soon as it has closed the next one, until
// the run is over.
net::awaitable<void> runSlot(StatePtr st, std::size_t slot, net::io_context& ioc) {
    TaskCount::Ticket ticket(st->slots);
    std::minstd_rand rng(static_cast<std::minstd_rand::result_type>(slot * 7919 + 1));
    SoakTally& tally = st->tallies[slot];
    while (!st->limits.over()) {  // bounded by the run's end
        auto c = std::make_shared<ClientConn>(ioc, st->nextClient.fetch_add(1), Route::Bridge);
        st->setLive(slot, c);
        const Error e = co_await runSoakSession(*c, st->bridge, st->limits, rng, tally);
        st->setLive(slot, nullptr);
        if (e) st->fail(e.text);
    }
}

// Waits for every slot to end, cutting off the sessions that are late; false when some never
// ended, so that the tallies cannot be read.
bool windDown(SoakState& st, Clock::time_point endAt, std::vector<std::string>& problems) {
    if (st.slots.waitNone(std::max(endAt, Clock::now()) + WIND_DOWN)) return true;
    problems.push_back("sessions still open " + std::to_string(WIND_DOWN.count()) +
                       " s after the end: cut off");
    st.cutOff();
    if (st.slots.waitNone(Clock::now() + CUT_OFF)) return true;
    problems.push_back("sessions still running after they were cut off");
    return false;
}

void check(std::vector<std::string>& problems, bool ok, const std::string& what, std::uint64_t a,
           std::uint64_t b) {
    if (!ok) {
        problems.push_back(what + ": " + std::to_string(a) + " against " + std::to_string(b));
    }
}

void addTallies(Soak& r, const SoakState& st) {
    std::vector<std::int64_t> samples;
    for (const SoakTally& t : st.tallies) {
        r.opened += t.opened;
        r.closed += t.closed;
        r.joinsSent += t.joinsSent;
        r.chatsReceived += t.chatsReceived;
        r.roundTrips += t.roundTrips;
        samples.insert(samples.end(), t.roundTripNs.begin(), t.roundTripNs.end());
    }
    r.roundTrip = summarize(std::move(samples));
}

void judge(Soak& r, std::vector<std::string>& problems) {
    if (r.opened == 0) problems.push_back("no session opened");
    check(problems, r.closed == r.opened, "sessions closed against opened", r.closed, r.opened);
    check(problems, r.serverConnections == r.opened,
          "game-server connections against sessions opened", r.serverConnections, r.opened);
    check(problems, r.serverConnectionsEnded == r.serverConnections,
          "game-server connections ended against accepted", r.serverConnectionsEnded,
          r.serverConnections);
    check(problems, r.joinsReceived == r.joinsSent,
          "client to server: messages received against sent", r.joinsReceived, r.joinsSent);
    check(problems, r.chatsReceived == r.chatsSent,
          "server to client: messages received against sent", r.chatsReceived, r.chatsSent);
    if (r.rssStartKib && r.rssEndKib && *r.rssEndKib - *r.rssStartKib > SOAK_RSS_SLACK_KIB) {
        problems.push_back("the bridge's resident memory grew from " +
                           std::to_string(*r.rssStartKib) + " KiB to " +
                           std::to_string(*r.rssEndKib) + " KiB under the same load");
    }
}

}  // namespace

Soak runSoak(Context& ctx) {
    const Options& o = ctx.options;
    Soak r;
    r.population = o.soakSessions;
    auto [rig, err] = Rig::start(ctx, Route::Bridge, {ServerRole::Soak, 0});
    if (err) {
        r.problems.push_back(err.text);
        r.errors = 1;
        return r;
    }
    std::vector<std::string> problems;
    r.rssIdleKib = rig->bridgeKib("VmRSS", problems);

    const auto run =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.soakSeconds));
    const auto start = Clock::now();
    const auto endAt = start + run;
    const auto warmAt = start + warmUp(run);
    auto st = std::make_shared<SoakState>(o.soakSessions, rig->target(), endAt);
    for (std::size_t slot = 0; slot < o.soakSessions; ++slot) {
        net::io_context& ioc = ctx.pool.next();
        net::co_spawn(ioc, runSlot(st, slot, ioc), net::detached);
    }

    // Bounded by endAt; an error ends the run sooner.
    for (auto next = start + SAMPLE_EVERY; next < endAt && !st->stopping; next += SAMPLE_EVERY) {
        std::this_thread::sleep_until(next);
        if (st->stopping) break;
        const std::optional<long> rss = rig->bridgeKib("VmRSS", problems);
        if (next >= warmAt && !r.rssStartKib) r.rssStartKib = rss;
        if (r.rssStartKib) r.rssEndKib = rss;
    }
    if (!st->stopping) std::this_thread::sleep_until(endAt);
    r.seconds = secondsBetween(start, std::min(Clock::now(), endAt));

    const bool settled = windDown(*st, endAt, problems);
    // The game server sees each of the bridge's connections end as its session does.
    const auto serverLimit = Clock::now() + SERVER_SIDE_ENDS;
    while (rig->server().ended() < rig->server().accepted() && Clock::now() < serverLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(SETTLE);
    r.rssAfterKib = rig->bridgeKib("VmRSS", problems);
    r.hwmKib = rig->bridgeKib("VmHWM", problems);
    r.serverConnections = rig->server().accepted();
    r.serverConnectionsEnded = rig->server().ended();

    rig->finish(0, problems);
    // Counted by the server's tasks, so final once they have ended.
    r.joinsReceived = rig->server().framesTaken();
    r.chatsSent = rig->server().chatsSent();
    {
        // Every problem so far is an error; the clients' are counted past those kept.
        const std::lock_guard<std::mutex> lock(st->mutex);
        r.errors = problems.size() + st->problemCount;
        problems.insert(problems.begin(), st->problems.begin(), st->problems.end());
        if (st->problemCount > st->problems.size()) {
            problems.push_back("... " + std::to_string(st->problemCount - st->problems.size()) +
                               " more client errors");
        }
    }
    if (settled) {
        addTallies(r, *st);
        // Counts differ after an error anyway; the error is what tells.
        if (r.errors == 0) judge(r, problems);
    }
    r.problems = std::move(problems);
    return r;
}

}  // namespace loadgen
