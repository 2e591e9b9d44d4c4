// The sessions of the process that a client may take back, by their resume token. A seat is
// claimed by the loop of the connection that presents its token, and served by the loop of the
// session that holds it: the table's lock guards only the set of seats; what a seat points at is
// read and written on its session's loop alone.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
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
