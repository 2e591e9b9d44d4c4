/*
 * Keeps the handshakes in a list under one mutex, with a count per address, and decides whether a
 * new connection gets a place. admit appends an entry and returns a Slot pointing at it, and that
 * Slot later calls release to remove entry and count. An evicted entry is only marked and stays
 * listed until its Slot lets go, so the live ones are the list's size less the marked ones.
 * evictOldest and lineDue rely on admit holding the mutex.
 */
#include "proxy/admission/handshake_limits.hpp"

#include <boost/asio/post.hpp>

#include "proxy/admission/session_limits.hpp"

namespace proxy {

HandshakeLimits::Admission HandshakeLimits::admit(const boost::asio::ip::address& peer,
                                                  bool exempt,
                                                  std::shared_ptr<ConnectionEntry> entry,
                                                  Connections connections, Clock::time_point now) {
    const boost::asio::ip::address counted = AddressLimits::countedAs(peer);
    // The count of open connections includes this one, so equality still fits.
    const bool roomInAll = connections.open <= connections.most;
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t live = held_.size() - evictedHeld_;
    // With most_ at 1024, pressure starts at 512 live handshakes.
    const bool pressure = 2 * live >= most_;
    Admission a;
    if (!exempt && pressure) {
        const auto it = perAddress_.find(counted);
        if (it != perAddress_.end() && it->second >= mostPerAddress_) {
            a.refusal = Refusal::PerAddress;
            ++refusedPerAddress_;
            a.logLine = lineDue(now);
            return a;
        }
    }
    const bool room = roomInAll && live < most_;
    // Those closed to make room are gone within a turn of their loop; until then they count
    // against this bound, so that a burst of connections cannot outrun them.
    if (!room && (held_.size() >= 2 * most_ || !evictOldest(now))) {
        a.refusal = Refusal::NoRoom;
        ++refusedNoRoom_;
        a.logLine = lineDue(now);
        return a;
    }
    a.evicted = !room;
    held_.push_back({std::move(entry), exempt ? boost::asio::ip::address() : counted, !exempt, now,
                     false});
    if (!exempt) ++perAddress_[counted];
    // List iterators survive changes to other entries, so the Slot can keep this one.
    a.slot.emplace(this, std::prev(held_.end()));
    if (a.evicted) a.logLine = lineDue(now);
    return a;
}

bool HandshakeLimits::evictOldest(Clock::time_point now) {
    for (Held& h : held_) {
        if (h.evicted) continue;
        if (now - h.accepted < EVICTABLE_AFTER) return false;  // and so is every later one
        h.evicted = true;
        ++evictedHeld_;
        ++evictions_;
        // Posting keeps the entry's state on its own loop and runs the shutdown outside this call,
        // where a release would lock the mutex already held.
        boost::asio::post(h.entry->loop, [entry = h.entry] {
            // The handshake may have finished before this runs, and is then left alone.
            if (!entry->handshaking || !entry->onShutdown) return;
            entry->evicted = true;
            entry->onShutdown(EndCause::Shutdown);
        });
        return true;
    }
    return false;
}

void HandshakeLimits::release(std::list<Held>::iterator held) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (held->counted) {
        const auto it = perAddress_.find(held->address);
        if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    }
    // Must fall with the entry, or the unsigned subtraction in admit would wrap.
    if (held->evicted) --evictedHeld_;
    held_.erase(held);
}

unsigned long HandshakeLimits::inProgress() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

std::string HandshakeLimits::lineDue(Clock::time_point now) {
    // The first line goes out at once. No timer flushes the counts: refusals 3 s after a line wait
    // for the next event past 10 s.
    if (lastLine_.time_since_epoch().count() != 0 && now - lastLine_ < HANDSHAKE_LOG_INTERVAL) {
        return {};
    }
    lastLine_ = now;
    std::string line = "connections closed at once: " + std::to_string(refusedPerAddress_) +
                       " beyond " + std::to_string(mostPerAddress_) +
                       " handshakes from one address, " + std::to_string(refusedNoRoom_) +
                       " with no room for another handshake; " + std::to_string(evictions_) +
                       " handshakes closed after " + std::to_string(EVICTABLE_AFTER.count()) +
                       " ms or more to make room; " + std::to_string(held_.size()) +
                       " handshakes in progress; in the last " +
                       std::to_string(HANDSHAKE_LOG_INTERVAL.count()) + " s at most";
    refusedPerAddress_ = refusedNoRoom_ = evictions_ = 0;
    return line;
}

}  // namespace proxy
