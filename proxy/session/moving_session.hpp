// A live session on its way to another loop (Session::moveTo): what HandedSession carries of a
// held one, and its client's connection too, as a bare descriptor (and its TLS session). The WebSocket layer is made
// anew around it on the new loop; the session had nothing in flight on either connection, so
// nothing of either is lost in between.
#pragma once

#include <unistd.h>

#include <memory>
#include <optional>

#include "proxy/admission/session_limits.hpp"
#include "proxy/net_names.hpp"
#include "proxy/process/registry.hpp"
#include "proxy/session/handed_session.hpp"
#include "proxy/stream/client_transport.hpp"

namespace proxy {

struct ResumeSettings;
struct Seat;

struct MovingSession {
    std::unique_ptr<HandedSession> handed;
    int clientSocket = -1;
    tcp clientProtocol = tcp::v4();
    std::unique_ptr<ClientTransport::TlsHandOver> tls;  // null: a plain connection
    net::ip::address client;
    std::optional<AddressLimits::Slot> slot;
    ConnectionRegistry* registry = nullptr;
    // A session that can be resumed: its settings, and its seat on the new loop.
    const ResumeSettings* resume = nullptr;
    std::shared_ptr<Seat> seat;

    MovingSession() = default;
    MovingSession(const MovingSession&) = delete;
    MovingSession& operator=(const MovingSession&) = delete;
    // A session that never arrives (its loop stopped first) closes its client's connection; its
    // game server's closes with `handed`.
    ~MovingSession() {
        if (clientSocket >= 0) ::close(clientSocket);
    }
};

}  // namespace proxy
