// What the bridge has sent a client that can resume, kept until the client's next resume says how
// much of it arrived. Messages are numbered from 1 over the whole session; the buffer holds those
// after `first()`'s predecessor, at most its budget of bytes: a client that acknowledges nothing
// makes the oldest fall out, and a resume that would need one of those can no longer be served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "Nimbrel/transform/bytes.hpp"

namespace proxy {

class ReplayBuffer {
public:
    explicit ReplayBuffer(std::size_t budget) : budget_(budget) {}

    // Message number sent() + 1 went out.
    void sent(transform::Bytes message) {
        bytes_ += message.size();
        held_.push_back(std::move(message));
        while (bytes_ > budget_ && !held_.empty()) {
            bytes_ -= held_.front().size();
            held_.pop_front();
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
    std::deque<transform::Bytes> acknowledge(std::uint64_t received) {
        while (dropped_ < received) {
            bytes_ -= held_.front().size();
            held_.pop_front();
            ++dropped_;
        }
        std::deque<transform::Bytes> missed;
        missed.swap(held_);
        bytes_ = 0;
        return missed;
    }

    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return held_.size(); }

private:
    std::size_t budget_;
    std::deque<transform::Bytes> held_;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;  // messages out of the buffer, acknowledged or fallen out
};

}  // namespace proxy
