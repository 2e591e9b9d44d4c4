// Waits on game-server sockets last at most TIME_OUT: every TIME_OUT one timer of the event loop
// cuts short every such wait on that loop, and each pump makes its next pass. One timer per loop
// rather than one per session keeps an idle session's cost to its signal.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace proxy {

namespace net = boost::asio;

class ReadDeadlines;

// One session's deadline: a wait bound to slot() is cut short at the loop's next tick.
class ReadDeadline {
public:
    // Joins the deadlines of the loop running this thread, if it has any.
    ReadDeadline();
    ~ReadDeadline();
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

    net::cancellation_slot slot() { return signal_.slot(); }

private:
    friend class ReadDeadlines;
    ReadDeadlines* owner_ = nullptr;
    ReadDeadline* prev_ = nullptr;
    ReadDeadline* next_ = nullptr;
    net::cancellation_signal signal_;
};

class ReadDeadlines {
public:
    ReadDeadlines(net::io_context& loop, std::chrono::steady_clock::duration every);
    ~ReadDeadlines();
    ReadDeadlines(const ReadDeadlines&) = delete;
    ReadDeadlines& operator=(const ReadDeadlines&) = delete;

    // Makes these the deadlines of sessions made on the calling thread.
    void bindToThisThread();

private:
    friend class ReadDeadline;
    void tick();
    void add(ReadDeadline& d);
    void remove(ReadDeadline& d);

    net::steady_timer timer_;
    std::chrono::steady_clock::duration every_;
    ReadDeadline* first_ = nullptr;
};

}  // namespace proxy
