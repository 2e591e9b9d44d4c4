// A deploy that refuses no player. On SIGUSR2 the bridge starts the program it was started as
// (whatever binary is installed under that path now), with its arguments and environment (or
// those that a check saved for it: see next_command.hpp), and gives it its listening sockets. The new process takes them instead of binding, opens the rest,
// and says through a pipe that it is ready. Only then does this process tell the service manager
// that the new one is its main process, close its own copies of the sockets and drain, as on
// SIGTERM. The sockets stay open throughout: a connection that arrives meanwhile waits in the
// listen queue for whichever process accepts first, and none is refused.
//
// The new process is started through an intermediate one that exits at once, so that it is the
// child of the service manager (init), which supervises it as the main process, and not of this
// process, which is about to end. When it ends or does not become ready within HAND_OVER_LIMIT,
// this process logs why and goes on serving.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "proxy/net_names.hpp"

namespace proxy {

inline constexpr std::chrono::seconds HAND_OVER_LIMIT{10};

// In the new process: the pipe to the process that started it, or -1 when none did. Taken from
// the environment once, at start.
int takePredecessorPipe();
// Tells the predecessor on `pipe` that this process serves now, and closes the pipe.
void reportReady(int pipe);

class HandOver {
public:
    struct Listeners {
        std::vector<tcp::acceptor>* clients;
        tcp::acceptor* admin;  // may be null
    };

    // `command` is the program and its arguments as this process was started; `nextCommand`,
    // when not empty, the file a check may have saved other arguments in. `mayStart` says
    // whether a hand-over may begin now (not while the process stops); `handedOver` runs once the
    // new process serves.
    HandOver(net::io_context& loop, std::vector<std::string> command, std::string nextCommand,
             Listeners listeners,
             std::function<bool()> mayStart, std::function<void(pid_t)> handedOver);

private:
    void waitForSignal();
    void begin();
    void readPipe();
    void fail(const std::string& why);

    net::io_context& loop_;
    std::vector<std::string> command_;
    std::string nextCommand_;
    Listeners listeners_;
    std::function<bool()> mayStart_;
    std::function<void(pid_t)> handedOver_;
    net::signal_set signals_;
    net::steady_timer limit_;
    net::posix::stream_descriptor pipe_;
    std::string heard_;  // what the pipe said so far
    char chunk_[64];
    pid_t successor_ = -1;
    bool underWay_ = false;
};

}  // namespace proxy
