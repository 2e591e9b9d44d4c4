/*
 * Cuts short the waits of many sessions with one repeating timer, over a linked list that each
 * ReadDeadline enters and leaves by itself. A thread calls bindToThisThread() before making
 * deadlines, since one made earlier never joins. No lock guards the list.
 */
#include "proxy/read_deadlines.hpp"

namespace proxy {
namespace {
thread_local ReadDeadlines* threadDeadlines = nullptr;
}  // namespace

ReadDeadline::ReadDeadline() {
    if (threadDeadlines != nullptr) threadDeadlines->add(*this);
}

ReadDeadline::~ReadDeadline() {
    if (owner_ != nullptr) owner_->remove(*this);
}

ReadDeadlines::ReadDeadlines(net::io_context& loop, std::chrono::steady_clock::duration every)
    : timer_(loop), every_(every) {
    tick();
}

ReadDeadlines::~ReadDeadlines() {
    if (threadDeadlines == this) threadDeadlines = nullptr;
    // A deadline may outlive the list; without an owner its destructor leaves the list alone.
    for (ReadDeadline* d = first_; d != nullptr; d = d->next_) d->owner_ = nullptr;
}

void ReadDeadlines::bindToThisThread() { threadDeadlines = this; }

// Cutting a wait short only queues its completion, so the list does not change under the loop.
void ReadDeadlines::tick() {
    // With every_ at 5 s, a wait begun 3 s after a tick is cut after 2 s.
    for (ReadDeadline* d = first_; d != nullptr; d = d->next_) {
        d->signal_.emit(net::cancellation_type::terminal);
    }
    timer_.expires_after(every_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) tick();
    });
}

void ReadDeadlines::add(ReadDeadline& d) {
    d.owner_ = this;
    d.next_ = first_;
    if (first_ != nullptr) first_->prev_ = &d;
    first_ = &d;
}

void ReadDeadlines::remove(ReadDeadline& d) {
    if (d.prev_ != nullptr) d.prev_->next_ = d.next_;
    if (d.next_ != nullptr) d.next_->prev_ = d.prev_;
    // The head has no prev_ to relink, so first_ itself moves on.
    if (first_ == &d) first_ = d.next_;
    d.owner_ = nullptr;
}

}  // namespace proxy
