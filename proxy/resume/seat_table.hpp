// The sessions of the process that a client may take back, by their resume token. A seat is
// claimed by the loop of the connection that presents its token, and served by the loop of the
// session that holds it: the table's lock guards only the set of seats; what a seat points at is
// read and written on its session's loop alone.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "proxy/net_names.hpp"
#include "proxy/resume/resume_token.hpp"

namespace proxy {

class Session;

struct Seat {
    Seat(ResumeToken t, net::any_io_executor l, Session* s)
        : token(t), loop(std::move(l)), session(s) {}

    const ResumeToken token;
    const net::any_io_executor loop;  // the session's
    Session* session;                 // on the loop only; null once the session is gone
};

class SeatTable {
public:
    // A seat for `session` under a new token; none when the random generator fails.
    std::shared_ptr<Seat> open(net::any_io_executor loop, Session* session);
    // The seat whose token is `presented`, taken out of the table: a token works once. None for
    // a token the table does not hold (never given, used, or its session gone).
    std::shared_ptr<Seat> claim(const ResumeToken& presented);
    // Takes `seat` out, if it is still in.
    void close(const Seat& seat);
    // The seat of a session moving to `loop`: `seat`, while still in the table, is replaced by
    // one of the same token on that loop, whose session the loop sets when the session arrives.
    // `go` makes the move and says whether it did; it runs under the table's lock, so a claim of
    // the new seat comes to the new loop after the session does. False, and nothing changed, when
    // the seat is out (claimed, or every seat closed) or `go` did not move.
    bool move(const Seat& seat, net::any_io_executor loop,
              const std::function<bool(std::shared_ptr<Seat>)>& go);
    std::size_t size() const;

    // The process accepts no more connections (a drain, a hand-over): no resume can reach its
    // sessions. Each seat's session hears so on its loop, through `tell`; no seat opens after.
    void closeAll(void (*tell)(Session&));
    bool closed() const { return closed_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Seat>> seats_;
};

}  // namespace proxy
