#include "bench/loadgen/lobby_pacer.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <numeric>

namespace loadgen {
namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// An answer is one small message; thousands of sessions must not pin large buffers.
constexpr std::size_t READ_SIZE = 4 * 1024;

std::int64_t nanosBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

}  // namespace

Pacer::Pacer(net::io_context& ioc, std::vector<std::shared_ptr<ClientConn>> sessions,
             std::vector<Clock::duration> phases, PacePlan plan, std::shared_ptr<Countdown> drained)
    : timer_(ioc), plan_(plan), drained_(std::move(drained)) {
    std::vector<std::size_t> order(sessions.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&phases](std::size_t a, std::size_t b) { return phases[a] < phases[b]; });
    sessions_.reserve(sessions.size());
    for (const std::size_t i : order) {
        Session& s = sessions_.emplace_back();
        s.conn = std::move(sessions[i]);
        s.phase = phases[i];
    }
    // One request per session and period, counted only inside the window.
    const double perSession =
        std::chrono::duration<double>(plan.windowEnd - plan.windowStart).count() /
            std::chrono::duration<double>(plan.period).count() +
        1;
    const auto expected =
        static_cast<std::size_t>(perSession * static_cast<double>(sessions_.size()));
    tally_.roundTripNs.reserve(expected);
    tally_.latenessNs.reserve(expected);
}

void Pacer::start() {
    // The kernel may defer a sleeping thread's wake-up by its timer slack, 50 us by default: on
    // this thread that would be lateness of the tool's own making, counted against the schedule.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    auto self = shared_from_this();
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        net::co_spawn(
            timer_.get_executor(), [self, i] { return self->readAnswers(i); }, net::detached);
    }
    if (sessions_.empty()) {
        sendingDone_ = true;
        checkDrained();
        return;
    }
    arm();
}

Clock::time_point Pacer::dueAt(std::size_t cursor, std::uint64_t round) const {
    return plan_.start + sessions_[cursor].phase + plan_.period * static_cast<Clock::rep>(round);
}

void Pacer::arm() {
    timer_.expires_at(dueAt(cursor_, round_));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->onTimer();
    });
}

void Pacer::onTimer() {
    if (sendingDone_) return;
    auto now = Clock::now();
    // Bounded: each pass sends one request and moves the cursor on; the window's end stops it.
    while (true) {
        const Clock::time_point due = dueAt(cursor_, round_);
        if (due >= plan_.windowEnd) {
            sendingDone_ = true;
            checkDrained();
            return;
        }
        if (due > now) {
            now = Clock::now();
            if (due > now) break;
        }
        send(sessions_[cursor_], due);
        if (++cursor_ == sessions_.size()) {
            cursor_ = 0;
            ++round_;
        }
    }
    arm();
}

void Pacer::send(Session& s, Clock::time_point due) {
    ClientConn& c = *s.conn;
    if (!c.error.empty() || c.closed) return;  // a failed session is out; its failure is reported
    const auto at = Clock::now();
    const bool counted = due >= plan_.windowStart;
    if (counted) {
        ++tally_.sent;
        tally_.latenessNs.push_back(nanosBetween(due, at));
    }
    s.waiting.push_back({at, counted});
    ++waitingTotal_;
    const std::uint32_t seq = s.nextSeq++;
    if (s.writing) {
        // Behind the write in flight, in the order they fell due.
        c.codec->appendJoin(s.queued, seq);
        return;
    }
    c.writeBuffer.clear();
    c.codec->appendJoin(c.writeBuffer, seq);
    write(static_cast<std::size_t>(&s - sessions_.data()));
}

void Pacer::write(std::size_t index) {
    Session& s = sessions_[index];
    s.writing = true;
    // One frame, one write: the async write tries the socket at once, so the request leaves
    // before this returns unless the socket is full.
    net::async_write(s.conn->transport, net::buffer(s.conn->writeBuffer),
                     [self = shared_from_this(), index](const boost::system::error_code& ec,
                                                        std::size_t) { self->written(index, ec); });
}

void Pacer::written(std::size_t index, const boost::system::error_code& ec) {
    Session& s = sessions_[index];
    s.writing = false;
    if (ec) {
        fail(s, "writing: " + ec.message());
        return;
    }
    if (s.queued.empty()) return;
    std::swap(s.conn->writeBuffer, s.queued);
    s.queued.clear();
    write(index);
}

net::awaitable<void> Pacer::readAnswers(std::size_t index) {
    auto self = shared_from_this();
    Session& s = sessions_[index];
    ClientConn& c = *s.conn;
    c.readBuffer.resize(READ_SIZE);
    // Bounded: a read fails once the session is closed.
    while (c.error.empty()) {
        Clock::time_point at;
        if (!c.input.empty()) {  // read with the upgrade's answer
            const Error e = c.codec->feed(c.input, c.chats);
            c.input.clear();
            at = Clock::now();
            if (e) {
                fail(s, e.text);
                break;
            }
        } else {
            auto [ec, n] =
                co_await c.transport.async_read_some(net::buffer(c.readBuffer), use_tuple);
            at = Clock::now();
            if (ec) {
                // Closed by the end of the run, or by a failure reported already.
                if (!c.closed) fail(s, "reading: " + ec.message());
                break;
            }
            if (Error e = c.codec->feed(ByteView(c.readBuffer.data(), n), c.chats)) {
                fail(s, e.text);
                break;
            }
        }
        for (const Chat& chat : c.chats) {
            if (Error e = takeAnswer(s, chat, at)) {
                fail(s, e.text);
                break;
            }
        }
        c.chats.clear();
        c.chatsTaken = 0;
    }
}

Error Pacer::takeAnswer(Session& s, const Chat& chat, Clock::time_point at) {
    if (s.waiting.empty()) {
        return {"a chat came that no request asked for (duplicated): " + chat.text};
    }
    if (Error e = checkChat(chat, s.nextAnswer)) {
        e.text += " (lost, duplicated or reordered)";
        return e;
    }
    const Sent sent = s.waiting.front();
    s.waiting.pop_front();
    ++s.nextAnswer;
    --waitingTotal_;
    if (sent.counted && !collected_) {
        ++tally_.answered;
        tally_.roundTripNs.push_back(nanosBetween(sent.at, at));
    }
    checkDrained();
    return {};
}

void Pacer::fail(Session& s, const std::string& text) {
    ClientConn& c = *s.conn;
    if (c.error.empty()) c.error = "client c" + std::to_string(c.id) + ": " + text;
    // Its requests will not be answered now: they stay sent and unanswered in the counts.
    waitingTotal_ -= s.waiting.size();
    s.waiting.clear();
    s.queued.clear();
    closeClient(c);
    checkDrained();
}

void Pacer::checkDrained() {
    if (arrived_ || !sendingDone_ || waitingTotal_ > 0) return;
    arrived_ = true;
    drained_->arrive();
}

PacerTally Pacer::collect() {
    sendingDone_ = true;
    collected_ = true;
    timer_.cancel();
    tally_.unanswered = waitingTotal_;
    return std::move(tally_);
}

}  // namespace loadgen
