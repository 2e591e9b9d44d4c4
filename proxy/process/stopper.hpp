// The process's stop. Without a drain timeout, a signal closes every session at once (close 1001)
// and the process exits within SHUTDOWN_LIMIT. With one, the first signal stops accepting and
// turns /healthz to 503 while sessions run on; at the timeout, or at a second signal, the rest
// are closed the same way. The process exits as soon as no connection is left. A hand-over ends
// the same way, but that the admin listener closes too (the new process answers there) and the
// service manager hears nothing of it: this process is no longer its main one.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "proxy/net_names.hpp"
#include "proxy/process/admin.hpp"
#include "proxy/process/io_threads.hpp"
#include "proxy/process/registry.hpp"

namespace proxy {

inline constexpr std::chrono::milliseconds SHUTDOWN_LIMIT{1500};

class Stopper {
public:
    // Watches SIGINT and SIGTERM from now on.
    Stopper(IoThreads& loops, std::vector<tcp::acceptor>& listeners, tcp::acceptor* adminListener,
            ConnectionRegistry& registry, AdminState& admin, std::chrono::milliseconds drainTimeout);

    bool stopping() const { return draining_; }
    // Another process serves from now on: this one drains and ends.
    void handedOver();
    // Run once the listeners have closed for a drain (without one, every session ends at once).
    void onListenersClosed(std::function<void()> action) { listenersClosed_ = std::move(action); }

private:
    void waitForSignal();
    void onSignal(int signal);
    void beginDrain(const std::string& why);
    void endSessions(EndCause cause);
    void watchUntilEmpty();

    IoThreads& loops_;
    std::vector<tcp::acceptor>& listeners_;
    tcp::acceptor* adminListener_;
    ConnectionRegistry& registry_;
    AdminState& admin_;
    std::chrono::milliseconds drainTimeout_;
    net::signal_set signals_;
    net::steady_timer drainTimer_;
    net::steady_timer limitTimer_;
    bool draining_ = false;
    bool ending_ = false;
    bool handedOver_ = false;
    std::function<void()> listenersClosed_;
};

}  // namespace proxy
