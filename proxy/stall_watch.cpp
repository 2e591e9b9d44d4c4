/*
 * Ends a session when its client or its game server has taken no byte for the timeout while some
 * wait for it. begin() puts the session on a ticker; each tick then asks for either side whether
 * bytes wait and how many the peer has taken so far, and Side keeps that count with the time it
 * last changed. The watch leaves the ticker when nothing waits, when the session is stopping, or
 * just before it stops the session itself.
 */
#include "proxy/stall_watch.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "proxy/log.hpp"
#include "proxy/peer_progress.hpp"
#include "proxy/session.hpp"

namespace proxy {
namespace {

int clientSocket(Session& s) { return beast::get_lowest_layer(s.ws).native_handle(); }

// One digit after the point, so 60.04 seconds gives "60.0". to_chars writes no closing zero; its
// returned pointer marks the end.
std::string secondsText(std::chrono::steady_clock::duration d) {
    char digits[32];
    const auto written =
        std::to_chars(digits, digits + sizeof digits, std::chrono::duration<double>(d).count(),
                      std::chars_format::fixed, 1);
    return std::string(digits, written.ptr);
}

}  // namespace

void StallWatch::begin() {
    // A session already on the ticker keeps its clocks; resetting them at every slow write would
    // put off the timeout again and again.
    if (joined() || ticker_ == nullptr) return;
    // A count left from an earlier wait might still match and carry an old time, and the first
    // tick would end the session at once.
    client_.known = false;
    server_.known = false;
    join(ticker_);
}

bool StallWatch::Side::stalled(bool waiting, std::uint64_t takenNow, Clock::time_point now,
                               std::chrono::milliseconds timeout) {
    if (!waiting) {
        known = false;
        return false;
    }
    // The first look at a wait only starts the clock. With a 60 s timeout, a count of 500 at 0 s
    // and 700 at 20 s sets since to 20 s; if it is still 700 at 80 s, the side is stalled.
    if (!known || takenNow != taken) {
        known = true;
        taken = takenNow;
        since = now;
        return false;
    }
    return now - since >= timeout;
}

bool StallWatch::clientWaiting() const {
    if (s_.clientDone()) return false;
    auto& out = s_.ws.next_layer().output();
    // The bridge's own buffers are asked first, and the socket only when they are all empty.
    return !s_.tcpCh.empty() || out.backlog() > 0 || s_.tcpProxy.waitingForRoom() ||
           bytesHeldFor(clientSocket(s_)) > 0;
}

bool StallWatch::serverWaiting() const {
    if (s_.serverDone()) return false;
    return !s_.wsCh.empty() || s_.forward.heldTowardServer() > 0 || s_.wsProxy.waitingForRoom() ||
           bytesHeldFor(s_.tcp.native_handle()) > 0;
}

void StallWatch::tick() {
    if (s_.stopping()) {
        leave();
        return;
    }
    const Clock::time_point now = Clock::now();
    const bool clientWaits = clientWaiting();
    const bool serverWaits = serverWaiting();
    if (!clientWaits && !serverWaits) {
        leave();
        return;
    }
    // A side whose progress the kernel does not tell is never judged stalled.
    const auto clientTaken =
        clientWaits ? bytesTakenBy(clientSocket(s_), s_.ws.next_layer().output().written())
                    : std::nullopt;
    // An unknown count is passed as not waiting, which also clears the side's clock; the 0 is then
    // never compared.
    if (client_.stalled(clientTaken.has_value(), clientTaken.value_or(0), now, timeout_)) {
        end(EndCause::ClientStalled, now - client_.since);
        // The session has been stopped, so the server's side is not judged any more.
        return;
    }
    const auto serverTaken =
        serverWaits ? bytesTakenBy(s_.tcp.native_handle(), s_.forward.deliveredToServer())
                    : std::nullopt;
    if (server_.stalled(serverTaken.has_value(), serverTaken.value_or(0), now, timeout_)) {
        end(EndCause::ServerStalled, now - server_.since);
    }
}

void StallWatch::end(EndCause cause, Clock::duration still) {
    // Off the ticker before stop(), so no later tick judges this session again.
    leave();
    if (cause == EndCause::ClientStalled) {
        // Adds up the places clientWaiting() looks at, except the held-back pump, which gives no
        // size. Counted before stop().
        const std::size_t waited = s_.tcpCh.bytes() + s_.ws.next_layer().output().backlog() +
                                   bytesHeldFor(clientSocket(s_));
        SESSION_LOG(s_.log, "the client took nothing for " + secondsText(still) + " s while " +
                                std::to_string(waited) + " bytes waited for it");
    } else {
        const std::size_t waited =
            s_.wsCh.bytes() + s_.forward.heldTowardServer() + bytesHeldFor(s_.tcp.native_handle());
        SESSION_LOG_WARNING(s_.log, "the game server took nothing for " + secondsText(still) +
                                        " s while " + std::to_string(waited) +
                                        " bytes waited for it");
    }
    s_.stop(cause);
}

}  // namespace proxy
