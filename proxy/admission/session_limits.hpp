// How many sessions one client address may hold at once. Taken once per handshake and given back
// when the session ends, under one lock: never on the message path. An IPv6 client counts by its
// /64: one host, one home or one phone holds a whole /64 and may use any address of it, so
// counting single addresses would let it take as many sessions as it likes.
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

    // What `a` is counted as: an IPv4 address itself (an IPv4-mapped IPv6 one as IPv4), an IPv6
    // address its /64.
    static boost::asio::ip::address countedAs(const boost::asio::ip::address& a) {
        if (!a.is_v6()) return a;
        const auto v6 = a.to_v6();
        if (v6.is_v4_mapped()) {
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
        }
        auto bytes = v6.to_bytes();
        for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
        return boost::asio::ip::address_v6(bytes);
    }

    // A slot for one more session from `client`; none when its count is at its most already.
    std::optional<Slot> take(const boost::asio::ip::address& client) {
        if (most_ == 0) return Slot();
        const boost::asio::ip::address a = countedAs(client);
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
