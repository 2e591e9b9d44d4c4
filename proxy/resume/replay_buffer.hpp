// What the bridge has sent a client that can resume, kept until the client's next resume says how
// much of it arrived. Messages are numbered from 1 over the whole session; the buffer holds those
// after `first()`'s predecessor, at most its budget of bytes: a client that acknowledges nothing
// makes the oldest fall out, and a resume that would need one of those can no longer be served.
// Its storage is a ring that grows with what it holds, as a session's queues are, so a quiet
// session's buffer costs it a few slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"
#include "proxy/session/bounded_queue.hpp"

namespace proxy {

class ReplayBuffer {
public:
    explicit ReplayBuffer(std::size_t budget) : budget_(budget), held_(budget + 1, budget) {}
    // Moves with the session to another loop; what is moved from is left empty.
    ReplayBuffer(ReplayBuffer&& other) noexcept : ReplayBuffer(other.budget_) {
        *this = std::move(other);
    }
    ReplayBuffer& operator=(ReplayBuffer&& other) noexcept {
        budget_ = other.budget_;
        dropped_ = other.dropped_;
        held_.swap(other.held_);
        other.held_.clear();
        return *this;
    }

    // Message number sent() + 1 went out.
    void sent(transform::Bytes message) {
        held_.push(std::move(message));
        while (held_.bytes() > budget_ && !held_.empty()) {
            held_.take();
            ++dropped_;
        }
    }

    // How many messages have gone out in the session.
    std::uint64_t sentCount() const { return dropped_ + held_.size(); }
    // A client that has received `received` messages can be given all it missed.
    bool canServe(std::uint64_t received) const {
        return received >= dropped_ && received <= sentCount();
    }
    // The client has `received` (canServe): those go, and what it missed is handed back, oldest
    // first, to be sent again (and so kept again).
    std::vector<transform::Bytes> acknowledge(std::uint64_t received) {
        while (dropped_ < received) {
            held_.take();
            ++dropped_;
        }
        std::vector<transform::Bytes> missed;
        missed.reserve(held_.size());
        while (!held_.empty()) missed.push_back(held_.take());
        return missed;
    }

    std::size_t bytes() const { return held_.bytes(); }
    std::size_t size() const { return held_.size(); }

private:
    std::size_t budget_;
    // Bytes of each message are at least one, so the budget bounds the count too.
    BoundedQueue held_;
    std::uint64_t dropped_ = 0;  // messages out of the buffer, acknowledged or fallen out
};

}  // namespace proxy
