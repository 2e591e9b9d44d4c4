#include "proxy/resume/seat_table.hpp"

#include <boost/asio/post.hpp>

#include <vector>

namespace proxy {

std::shared_ptr<Seat> SeatTable::open(net::any_io_executor loop, Session* session) {
    if (closed()) return nullptr;
    // Ids are 64 random bits: a clash is all but impossible, and then the next draw is taken.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::optional<ResumeToken> token = ResumeToken::fresh();
        if (!token) return nullptr;
        auto seat = std::make_shared<Seat>(*token, loop, session);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (seats_.emplace(token->id(), seat).second) return seat;
    }
    return nullptr;
}

std::shared_ptr<Seat> SeatTable::claim(const ResumeToken& presented) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = seats_.find(presented.id());
    if (it == seats_.end() || !it->second->token.sameSecret(presented)) return nullptr;
    std::shared_ptr<Seat> seat = std::move(it->second);
    seats_.erase(it);
    return seat;
}

void SeatTable::close(const Seat& seat) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = seats_.find(seat.token.id());
    if (it != seats_.end() && it->second.get() == &seat) seats_.erase(it);
}

bool SeatTable::move(const Seat& seat, net::any_io_executor loop,
                     const std::function<bool(std::shared_ptr<Seat>)>& go) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = seats_.find(seat.token.id());
    if (it == seats_.end() || it->second.get() != &seat) return false;
    auto moved = std::make_shared<Seat>(seat.token, std::move(loop), nullptr);
    if (!go(moved)) return false;
    it->second = std::move(moved);
    return true;
}

std::size_t SeatTable::size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return seats_.size();
}

}  // namespace proxy

namespace proxy {

void SeatTable::closeAll(void (*tell)(Session&)) {
    std::vector<std::shared_ptr<Seat>> seats;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_.store(true, std::memory_order_relaxed);
        seats.reserve(seats_.size());
        for (auto& [id, seat] : seats_) seats.push_back(seat);
        seats_.clear();
    }
    for (std::shared_ptr<Seat>& seat : seats) {
        const net::any_io_executor loop = seat->loop;
        net::post(loop, [seat = std::move(seat), tell] {
            if (seat->session != nullptr) tell(*seat->session);
        });
    }
}

}  // namespace proxy
