// How many sessions one client address may hold at once. Taken once per handshake and given back
// when the session ends, under one lock: never on the message path.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace proxy {

class AddressLimits {
public:
    // A session's hold on its address's count; gives it back when destroyed.
    class Slot {
    public:
        Slot() = default;
        Slot(AddressLimits* limits, boost::asio::ip::address a) : limits_(limits), address_(a) {}
        Slot(Slot&& o) noexcept : limits_(std::exchange(o.limits_, nullptr)), address_(o.address_) {}
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot() {
            if (limits_ != nullptr) limits_->release(address_);
        }

    private:
        AddressLimits* limits_ = nullptr;
        boost::asio::ip::address address_;
    };

    // `most` zero: no limit, and nothing is counted.
    explicit AddressLimits(unsigned long most) : most_(most) {}

    // A slot for one more session from `a`; none when `a` holds its most already.
    std::optional<Slot> take(const boost::asio::ip::address& a) {
        if (most_ == 0) return Slot();
        const std::lock_guard<std::mutex> lock(mutex_);
        unsigned long& n = held_[a];
        if (n >= most_) return std::nullopt;
        ++n;
        return Slot(this, a);
    }

    unsigned long most() const { return most_; }

private:
    void release(const boost::asio::ip::address& a) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = held_.find(a);
        if (it != held_.end() && --it->second == 0) held_.erase(it);
    }

    unsigned long most_;
    std::mutex mutex_;
    std::map<boost::asio::ip::address, unsigned long> held_;
};

}  // namespace proxy
