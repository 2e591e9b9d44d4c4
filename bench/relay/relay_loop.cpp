#include "bench/relay/relay_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace relay {
namespace {

constexpr int EVENTS_PER_WAIT = 256;
// Larger than anything a client or the game server writes at once: one read takes a whole burst.
constexpr std::size_t READ_SIZE = 64 * 1024;

Error systemError(const char* what) { return {std::string(what) + ": " + std::strerror(errno)}; }

// Read into by every pair of the thread in turn; nothing stays in it between two events.
thread_local std::array<std::uint8_t, READ_SIZE> scratch;

}  // namespace

// Which pair and which of its sockets an event is for.
struct Tag {
    RelayLoop::Pair* pair = nullptr;
    int side = 0;
};

struct Side {
    int fd = -1;
    transform::Bytes backlog;  // bytes for this socket that it has not taken yet
    bool unread = false;       // bytes may wait in the socket: reading it stopped on a backlog
    bool ended = false;        // it has sent its FIN: nothing more will be read from it
    bool shut = false;         // our FIN has gone out on it
};

struct RelayLoop::Pair {
    std::array<Side, 2> sides;  // 0: the client, 1: the game server
    std::array<Tag, 2> tags;
    bool failed = false;
    bool released = false;
};

namespace {

enum class Moved { Ok, Failed };

// Writes as much of `bytes` as the socket takes; what it leaves is returned through `taken`.
Moved writeSome(int fd, const std::uint8_t* bytes, std::size_t n, std::size_t& taken) {
    taken = 0;
    while (taken < n) {
        const ssize_t w = ::write(fd, bytes + taken, n - taken);
        if (w > 0) {
            taken += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Moved::Ok;
        return Moved::Failed;
    }
    return Moved::Ok;
}

// Sends as much of what waits for `to` as it takes now.
Moved flush(Side& to) {
    if (to.backlog.empty()) return Moved::Ok;
    std::size_t taken = 0;
    if (writeSome(to.fd, to.backlog.data(), to.backlog.size(), taken) == Moved::Failed) {
        return Moved::Failed;
    }
    to.backlog.erase(to.backlog.begin(), to.backlog.begin() + static_cast<std::ptrdiff_t>(taken));
    return Moved::Ok;
}

// Passes the end of `from`'s stream on once everything before it has been delivered.
void passEnd(const Side& from, Side& to) {
    if (from.ended && to.backlog.empty() && !to.shut) {
        ::shutdown(to.fd, SHUT_WR);
        to.shut = true;
    }
}

// Moves what `from` has to `to` until `from` is drained, `to` stops taking bytes or `from` ends.
Moved pump(Side& from, Side& to) {
    while (from.unread && to.backlog.empty()) {  // bounded: each pass drains, backs up or ends
        const ssize_t n = ::read(from.fd, scratch.data(), scratch.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                from.unread = false;
                break;
            }
            return Moved::Failed;
        }
        if (n == 0) {
            from.unread = false;
            from.ended = true;
            break;
        }
        const auto got = static_cast<std::size_t>(n);
        std::size_t taken = 0;
        if (writeSome(to.fd, scratch.data(), got, taken) == Moved::Failed) return Moved::Failed;
        if (taken < got) to.backlog.assign(scratch.begin() + taken, scratch.begin() + got);
        // A stream read that returns less than was asked for has emptied the socket; bytes that
        // arrive later raise a new edge, so the read that would only say EAGAIN is saved.
        if (got < scratch.size()) from.unread = false;
    }
    passEnd(from, to);
    return Moved::Ok;
}

bool finished(const RelayLoop::Pair& p) {
    return p.failed || (p.sides[0].ended && p.sides[1].ended && p.sides[0].backlog.empty() &&
                        p.sides[1].backlog.empty());
}

}  // namespace

std::pair<std::unique_ptr<RelayLoop>, Error> RelayLoop::make() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return {nullptr, systemError("epoll_create1")};
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        const Error e = systemError("eventfd");
        ::close(ep);
        return {nullptr, e};
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up is the one event without a pair
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
        const Error e = systemError("epoll_ctl");
        ::close(wake);
        ::close(ep);
        return {nullptr, e};
    }
    return {std::unique_ptr<RelayLoop>(new RelayLoop(ep, wake)), Error{}};
}

RelayLoop::~RelayLoop() {
    for (auto [client, upstream] : adopted_) {
        ::close(client);
        ::close(upstream);
    }
    for (Pair* p : live_) {
        for (Side& s : p->sides) ::close(s.fd);
        delete p;
    }
    for (Pair* p : finished_) delete p;
    ::close(wake_);
    ::close(epoll_);
}

void RelayLoop::adopt(int client, int upstream) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        adopted_.emplace_back(client, upstream);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wake_, &one, sizeof one);
}

void RelayLoop::stop() {
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wake_, &one, sizeof one);
}

void RelayLoop::takeAdopted() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
    std::vector<std::pair<int, int>> taken;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(adopted_);
    }
    for (auto [client, upstream] : taken) {
        auto* p = new Pair();
        p->sides[0].fd = client;
        p->sides[1].fd = upstream;
        live_.insert(p);
        for (int s = 0; s < 2; ++s) {
            p->tags[s] = {p, s};
            // Both directions from the start: the first EPOLLOUT of the game server's socket says
            // its connect has completed, and bytes the client sent before that wait for it.
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.ptr = &p->tags[s];
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, p->sides[s].fd, &ev) != 0) p->failed = true;
        }
        if (p->failed) release(*p);
    }
}

void RelayLoop::handle(Pair& p, int side, unsigned events) {
    Side& self = p.sides[side];
    Side& other = p.sides[1 - side];
    if ((events & EPOLLERR) != 0) {
        p.failed = true;
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        if (flush(self) == Moved::Failed) {
            p.failed = true;
            return;
        }
        if (self.backlog.empty()) {
            // Room again: the reading this backlog held back goes on.
            if (pump(other, self) == Moved::Failed) {
                p.failed = true;
                return;
            }
        }
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0) {
        self.unread = true;
        if (pump(self, other) == Moved::Failed) p.failed = true;
    }
}

void RelayLoop::release(Pair& p) {
    if (p.released) return;
    p.released = true;
    // Closing a socket takes it out of the epoll set.
    for (Side& s : p.sides) ::close(s.fd);
    live_.erase(&p);
    finished_.push_back(&p);
}

Error RelayLoop::run() {
    std::array<epoll_event, EVENTS_PER_WAIT> events;
    while (!stopping_) {  // bounded by stop()
        const int n = ::epoll_wait(epoll_, events.data(), EVENTS_PER_WAIT, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            auto* tag = static_cast<Tag*>(events[i].data.ptr);
            if (tag == nullptr) {
                takeAdopted();
                continue;
            }
            Pair& p = *tag->pair;
            if (p.released) continue;  // ended earlier in this pass
            handle(p, tag->side, events[i].events);
            if (finished(p)) release(p);
        }
        for (Pair* p : finished_) delete p;
        finished_.clear();
    }
    return {};
}

}  // namespace relay
