/*
 * Turns a signal or a hand-over into the end of the process. beginDrain() closes the listeners,
 * starts polling the registry, and either ends the sessions at once or arms the drain timer;
 * endSessions() shuts down those left and arms a hard limit. The loops stop at whichever comes
 * first, an empty registry or that limit.
 */
#include "proxy/process/stopper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>

#include "proxy/log.hpp"
#include "proxy/process/service_manager.hpp"
#include "proxy/use_tuple.hpp"

namespace proxy {

Stopper::Stopper(IoThreads& loops, std::vector<tcp::acceptor>& listeners,
                 tcp::acceptor* adminListener, ConnectionRegistry& registry, AdminState& admin,
                 std::chrono::milliseconds drainTimeout)
    : loops_(loops),
      listeners_(listeners),
      adminListener_(adminListener),
      registry_(registry),
      admin_(admin),
      drainTimeout_(drainTimeout),
      signals_(loops.main(), SIGINT, SIGTERM),
      drainTimer_(loops.main()),
      limitTimer_(loops.main()) {
    waitForSignal();
}

void Stopper::waitForSignal() {
    signals_.async_wait([this](const beast::error_code& ec, int signal) {
        if (ec) return;
        onSignal(signal);
        // Each wait delivers one signal, so it is queued again; without this a second signal could
        // not cut the drain short.
        waitForSignal();
    });
}

void Stopper::onSignal(int signal) {
    if (draining_) {
        LOG("signal", signal, "received: ending the drain");
        endSessions(EndCause::Drained);
        return;
    }
    beginDrain("signal " + std::to_string(signal) + " received");
}

void Stopper::handedOver() {
    if (draining_) return;
    // Set before beginDrain(), which reads it to decide whether to notify the service manager.
    handedOver_ = true;
    beast::error_code ignored;
    if (adminListener_ != nullptr) adminListener_->close(ignored);
    beginDrain("handed over");
}

void Stopper::beginDrain(const std::string& why) {
    draining_ = true;
    admin_.draining = true;
    beast::error_code ignored;
    for (tcp::acceptor& listener : listeners_) listener.close(ignored);
    watchUntilEmpty();
    const std::string sessions = std::to_string(registry_.size()) + " sessions";
    if (drainTimeout_.count() == 0) {
        LOG(why + ": closing every session");
        if (!handedOver_) notifyStopping("closing " + sessions);
        endSessions(EndCause::Shutdown);
        return;
    }
    LOG(why + ": draining, sessions run on for at most",
        std::to_string(drainTimeout_.count()) + "ms");
    if (listenersClosed_) listenersClosed_();
    if (!handedOver_) notifyStopping("draining " + sessions);
    drainTimer_.expires_after(drainTimeout_);
    drainTimer_.async_wait([this](const beast::error_code& ec) {
        if (!ec) endSessions(EndCause::Drained);
    });
}

// Every session closes within its grace; whatever is left then is cut off.
void Stopper::endSessions(EndCause cause) {
    // The drain timer and repeated signals all lead here, and only the first call counts: a signal
    // 1000 ms into the closing would otherwise move the limit from 1500 ms to 2500 ms.
    if (ending_) return;
    ending_ = true;
    drainTimer_.cancel();
    registry_.shutdownAll(cause);
    limitTimer_.expires_after(SHUTDOWN_LIMIT);
    limitTimer_.async_wait([this](const beast::error_code&) { loops_.stop(); });
}

void Stopper::watchUntilEmpty() {
    net::co_spawn(
        loops_.main(),
        [this]() -> net::awaitable<void> {
            net::steady_timer poll(loops_.main());
            // Removing an entry wakes nobody, so the size is polled every 20 ms; with no sessions
            // at all, the loops stop without waiting for the drain timeout.
            while (registry_.size() > 0) {
                poll.expires_after(std::chrono::milliseconds(20));
                co_await poll.async_wait(use_tuple);
            }
            loops_.stop();
        },
        net::detached);
}

}  // namespace proxy
