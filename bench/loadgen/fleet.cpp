#include "bench/loadgen/fleet.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace loadgen {

// Holds the pool and the TLS client by reference and pointer without owning them, so both must
// outlive the work started here.
struct Fleet::State {
    State(IoPool& p, Route r, tcp::endpoint t, TlsClient* c)
        : pool(p), route(r), target(t), tls(c) {}

    IoPool& pool;
    const Route route;
    const tcp::endpoint target;
    TlsClient* const tls;
    std::vector<std::shared_ptr<ClientConn>> clients;  // fixed once open() has started
    // Index of the next client to claim; it runs past the end of clients, once per opener that
    // finds nothing left.
    std::atomic<std::size_t> nextToOpen{0};
    std::atomic<std::size_t> upCount{0};
    std::atomic<bool> stopping{false};
    TaskCount tasks;
};

namespace {

using StatePtr = std::shared_ptr<Fleet::State>;
using ConnPtr = std::shared_ptr<ClientConn>;

constexpr std::size_t PROBLEMS_KEPT = 20;
constexpr std::chrono::seconds CLOSE_LIMIT{5};
constexpr std::chrono::milliseconds SETTLE{50};

// On the client's own thread.
net::awaitable<void> openOne(StatePtr st, ConnPtr c) {
    const Error e = co_await openClient(*c, st->target);
    if (e) {
        c->error = "client c" + std::to_string(c->id) + ": " + e.text;
        closeClient(*c);
    } else {
        st->upCount.fetch_add(1, std::memory_order_relaxed);
    }
}

// Opens the next client not yet taken, one at a time: `inFlight` openers bound the connects.
net::awaitable<void> opener(StatePtr st, std::shared_ptr<Countdown> attempted) {
    // Held until the coroutine ends, so that closeAll can wait for openers as well as tasks.
    TaskCount::Ticket ticket(st->tasks);
    while (!st->stopping) {  // bounded by the number of clients
        const std::size_t i = st->nextToOpen.fetch_add(1);
        if (i >= st->clients.size()) break;
        const ConnPtr& c = st->clients[i];
        // The connect runs on the client's own executor while this opener waits, so each opener
        // has one connect in flight.
        co_await net::co_spawn(c->transport.get_executor(), openOne(st, c), net::use_awaitable);
        attempted->arrive();
    }
}

net::awaitable<void> runTask(StatePtr st, ConnPtr c, Task task, std::uint64_t count,
                             std::shared_ptr<Countdown> ended) {
    TaskCount::Ticket ticket(st->tasks);
    c->busy = true;
    Error e;
    switch (task.kind) {
        case TaskKind::SendJoins:
            e = co_await sendJoins(*c, count, task.perWrite);
            break;
        case TaskKind::ReceiveChats:
            e = co_await receiveChats(*c, count);
            break;
        case TaskKind::RoundTrips:
            e = co_await roundTrips(*c, count);
            break;
    }
    // An error already on the client is kept, so the report names the first failure.
    if (e && c->error.empty()) c->error = "client c" + std::to_string(c->id) + ": " + e.text;
    c->busy = false;
    ended->arrive();
}

}  // namespace

Fleet::Fleet(IoPool& pool, Route route, tcp::endpoint target, TlsClient* tls)
    : state_(std::make_shared<State>(pool, route, target, tls)) {}

Fleet::~Fleet() { closeAll(); }

bool Fleet::open(std::size_t n, std::size_t inFlight, Clock::time_point deadline) {
    if (opened_) return false;
    opened_ = true;
    State& st = *state_;
    st.clients.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        st.clients.push_back(std::make_shared<ClientConn>(
            st.pool.next(), static_cast<std::uint32_t>(i), st.route, st.tls));
        st.clients.back()->exactEnvelopes = exactEnvelopes_;
        st.clients.back()->offersResume = offersResume_;
    }
    auto attempted = std::make_shared<Countdown>(n);
    const std::size_t openers = std::min(std::max<std::size_t>(inFlight, 1), n);
    for (std::size_t i = 0; i < openers; ++i) {
        net::co_spawn(st.pool.next(), opener(state_, attempted), net::detached);
    }
    openEnded_ = attempted->waitUntil(deadline);
    return openEnded_;
}

// Counts successful opens; a client that fails later stays counted.
std::size_t Fleet::up() const { return state_->upCount.load(); }

bool Fleet::run(Task task, Clock::time_point deadline) {
    if (!openEnded_ || closed_) return false;
    State& st = *state_;
    std::vector<ConnPtr> ready;
    for (const ConnPtr& c : st.clients) {
        if (c->error.empty() && c->codec) ready.push_back(c);
    }
    auto ended = std::make_shared<Countdown>(ready.size());
    for (std::size_t k = 0; k < ready.size(); ++k) {
        // k is the position among ready clients, not the client's id: base 3 and extra 2 over four
        // ready clients gives 4, 4, 3 and 3.
        const std::uint64_t count = task.base + (k < task.extra ? 1 : 0);
        net::co_spawn(ready[k]->transport.get_executor(),
                      runTask(state_, ready[k], task, count, ended), net::detached);
    }
    return ended->waitUntil(deadline);
}

void Fleet::closeAll() {
    if (closed_) return;
    closed_ = true;
    State& st = *state_;
    st.stopping = true;
    // Time for a late duplicate to arrive, so that checkNothingLeft sees it.
    if (up() > 0) std::this_thread::sleep_for(SETTLE);
    auto closed = std::make_shared<Countdown>(st.clients.size());
    for (const ConnPtr& c : st.clients) {
        net::post(c->transport.get_executor(), [c, closed] {
            checkNothingLeft(*c);
            closeClient(*c);
            closed->arrive();
        });
    }
    // Both, before any client is read here: the closes run on the clients' threads.
    const auto limit = Clock::now() + CLOSE_LIMIT;
    // Both waits share one limit, so together they take at most CLOSE_LIMIT.
    settled_ = closed->waitUntil(limit) && st.tasks.waitNone(limit);
}

const std::vector<std::shared_ptr<ClientConn>>& Fleet::clients() const { return state_->clients; }

std::vector<std::string> Fleet::problems() const {
    // Without settling, a client's thread may still be writing its error, so none is read.
    if (!settled_) return {"client tasks still running after they were closed"};
    std::vector<std::string> out;
    std::size_t more = 0;
    for (const ConnPtr& c : state_->clients) {
        if (c->error.empty()) continue;
        // With 23 failed clients the list holds 20 messages and a line counting 3 more.
        if (out.size() < PROBLEMS_KEPT) {
            out.push_back(c->error);
        } else {
            ++more;
        }
    }
    if (more > 0) out.push_back("... " + std::to_string(more) + " more clients failed");
    return out;
}

}  // namespace loadgen
