#include "proxy/process/ticker.hpp"

namespace proxy {

LoopTickers& LoopTickers::current() {
    thread_local LoopTickers tickers;
    return tickers;
}

Ticker::Entry::Entry(Ticker* ticker) {
    if (ticker != nullptr) ticker->add(*this);
}

Ticker::Entry::~Entry() { leave(); }

void Ticker::Entry::join(Ticker* ticker) {
    if (owner_ == nullptr && ticker != nullptr) ticker->add(*this);
}

void Ticker::Entry::leave() {
    if (owner_ != nullptr) owner_->remove(*this);
}

Ticker::Ticker(net::io_context& loop, std::chrono::steady_clock::duration every)
    : timer_(loop), every_(every) {
    tick();
}

Ticker::~Ticker() {
    for (Entry* e = first_; e != nullptr; e = e->next_) e->owner_ = nullptr;
}

// An entry's tick may end its session, which removes other entries (its own among them) only
// later, from the loop; remove() still keeps the walk valid should one go meanwhile.
void Ticker::tick() {
    for (Entry* e = first_; e != nullptr; e = nextToTick_) {
        nextToTick_ = e->next_;
        e->tick();
    }
    nextToTick_ = nullptr;
    timer_.expires_after(every_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) tick();
    });
}

void Ticker::add(Entry& e) {
    e.owner_ = this;
    e.next_ = first_;
    if (first_ != nullptr) first_->prev_ = &e;
    first_ = &e;
}

void Ticker::remove(Entry& e) {
    if (nextToTick_ == &e) nextToTick_ = e.next_;
    if (e.prev_ != nullptr) e.prev_->next_ = e.next_;
    if (e.next_ != nullptr) e.next_->prev_ = e.prev_;
    if (first_ == &e) first_ = e.next_;
    e.owner_ = nullptr;
    e.prev_ = e.next_ = nullptr;
}

}  // namespace proxy
