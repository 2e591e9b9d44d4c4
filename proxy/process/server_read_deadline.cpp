#include "proxy/process/server_read_deadline.hpp"

#include "proxy/process/ticker.hpp"
#include "proxy/session/token_bucket.hpp"

namespace proxy {

net::cancellation_slot ServerReadDeadline::arm() {
    disarm();
    ServerReadDeadlines* deadlines = LoopTickers::current().readDeadlines;
    if (deadlines == nullptr) return {};
    deadlines->append(*this);
    return signal_.slot();
}

void ServerReadDeadline::disarm() {
    if (owner_ != nullptr) owner_->remove(*this);
}

ServerReadDeadlines::ServerReadDeadlines(net::io_context& loop, std::chrono::nanoseconds limit,
                                         std::chrono::nanoseconds check)
    : timer_(loop), limit_(limit.count()), every_(check) {
    timer_.expires_after(every_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) this->check();
    });
}

ServerReadDeadlines::~ServerReadDeadlines() {
    while (first_ != nullptr) remove(*first_);
}

// Arming appends with the time now, so the list stays in the order of the deadlines.
void ServerReadDeadlines::append(ServerReadDeadline& d) {
    d.owner_ = this;
    d.due_ = coarseNow() + limit_;
    d.prev_ = last_;
    d.next_ = nullptr;
    if (last_ != nullptr) {
        last_->next_ = &d;
    } else {
        first_ = &d;
    }
    last_ = &d;
}

void ServerReadDeadlines::remove(ServerReadDeadline& d) {
    if (d.prev_ != nullptr) {
        d.prev_->next_ = d.next_;
    } else {
        first_ = d.next_;
    }
    if (d.next_ != nullptr) {
        d.next_->prev_ = d.prev_;
    } else {
        last_ = d.prev_;
    }
    d.owner_ = nullptr;
    d.prev_ = d.next_ = nullptr;
}

// Each deadline is unlinked before its wait is cut short: the pump's completion runs later, from
// the loop, and arms again then.
void ServerReadDeadlines::check() {
    const std::int64_t now = coarseNow();
    while (first_ != nullptr && first_->due_ <= now) {
        ServerReadDeadline& d = *first_;
        remove(d);
        d.signal_.emit(net::cancellation_type::terminal);
    }
    timer_.expires_after(every_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) this->check();
    });
}

}  // namespace proxy
