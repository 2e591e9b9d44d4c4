#include "proxy/admission/endpoint.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <netinet/tcp.h>

#include <optional>

#include "proxy/admission/client_address.hpp"
#include "proxy/admission/connect_to.hpp"
#include "proxy/admission/game_server_header.hpp"
#include "proxy/admission/handshake.hpp"
#include "proxy/admission/reads_only.hpp"
#include "proxy/admission/resume_connection.hpp"
#include "proxy/admission/upgrade.hpp"
#include "proxy/log.hpp"
#include "proxy/process/metrics.hpp"
#include "proxy/process/reachability.hpp"
#include "proxy/resume/resume_messages.hpp"
#include "proxy/session/client_ws_limits.hpp"
#include "proxy/session/session.hpp"
#include "proxy/socket_option.hpp"
#include "proxy/use_tuple.hpp"

namespace proxy {
namespace {

net::awaitable<bool> dial(Socket& socket, const HostPort& target, beast::error_code& ec) {
    tcp::resolver resolver(socket.get_executor());
    ec = co_await connectTo(socket, resolver, target);
    co_return !ec;
}

// Ends the connection with a close frame; the stream's closing limit bounds the wait for the
// client's answer.
net::awaitable<void> closeWs(Ws& ws, websocket::close_code code) {
    co_await ws.async_close(code, use_tuple);
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
}

void setNoDelay(Socket& socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

// A game server whose host vanishes is found within about a minute: probes after 30 s of silence,
// every 10 s, three unanswered ones end the connection.
void setKeepAlive(Socket& socket) {
    beast::error_code ignored;
    socket.set_option(net::socket_base::keep_alive(true), ignored);
    socket.set_option(IntegerOption<IPPROTO_TCP, TCP_KEEPIDLE>(30), ignored);
    socket.set_option(IntegerOption<IPPROTO_TCP, TCP_KEEPINTVL>(10), ignored);
    socket.set_option(IntegerOption<IPPROTO_TCP, TCP_KEEPCNT>(3), ignored);
}

}  // namespace

namespace {

// What a process shutdown interrupts in the steps before the session: the wait under way, on the
// client's socket (its operations cancelled: the upgrade, the accept) or on the game server's
// (closed: the dial). The steps point it at their sockets as they go; the session then sets its
// own action.
struct Interruptible {
    Socket* cancelled = nullptr;
    Socket* closed = nullptr;

    void interrupt() {
        beast::error_code ignored;
        if (cancelled != nullptr) cancelled->cancel(ignored);
        if (closed != nullptr) closed->close(ignored);
    }
};

// Both connections of a session that is about to start; or, for a resumed one, its new client
// connection and the session it takes back.
struct OpenedSession {
    Ws ws;
    Socket game;
    AddressLimits::Slot slot;
    net::ip::address client;
    bool resumable = false;
    std::optional<transform::Bytes> firstMessage;  // a resumable session's, read already
    std::unique_ptr<HandedSession> resumed;
    std::uint64_t received = 0;  // of the resumed session's messages, what its client has
};

// Everything before the session: the upgrade, the WebSocket accept, the dial to the game server.
// Kept apart from varoEndpoint so that what these steps hold is gone while the session runs.
net::awaitable<std::optional<OpenedSession>> openSession(ClientTransport& client,
                                                         const EndpointContext& ctx,
                                                         const AcceptedConnection& accepted,
                                                         ConnectionEntry& entry,
                                                         Interruptible& interruptible,
                                                         const LogContext& log,
                                                         HandshakeLimits::Slot& handshake,
                                                         AddressHold& hold) {
    std::optional<Upgrade> upgrade = co_await readUpgrade(client, ctx, accepted, log, hold);
    if (!upgrade) co_return std::nullopt;
    // Accepted: from here on the connection counts as a session, and is no handshake to close
    // to make room for another.
    entry.handshaking = false;
    handshake.release();

    Ws ws(std::move(client));
    interruptible.cancelled = &beast::get_lowest_layer(ws);
    if (upgrade->resumable) {
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(http::field::sec_websocket_protocol, RESUME_SUBPROTOCOL);
        }));
    }
    limitClientWs(ws);
    ws.set_option(
        websocket::stream_base::timeout{UPGRADE_TIME_LIMIT, websocket::stream_base::none(), false});
    auto [acceptEc] = co_await ws.async_accept(upgrade->request, use_tuple);
    upgrade->request = {};
    if (acceptEc) {
        SESSION_LOG(log, "accepting the WebSocket:", acceptEc.message());
        co_return std::nullopt;
    }
    boundOnlyTheClosing(ws);
    SESSION_LOG(log, "Connection to " + ctx.wsUrl + " [websocket] succeeded!");
    SESSION_LOG(log, "client address", upgrade->client.to_string());

    std::optional<transform::Bytes> firstMessage;
    if (upgrade->resumable) {
        std::optional<FirstMessage> first = co_await readFirstMessage(ws, log);
        if (!first || entry.shuttingDown) co_return std::nullopt;
        ws.next_layer().countFrame(first->bytes.size());
        if (first->text) {
            const std::string_view text(reinterpret_cast<const char*>(first->bytes.data()),
                                        first->bytes.size());
            SeatTaken seat = co_await takeSeat(text, *ctx.resume, log);
            if (!seat.session) {
                co_await closeWs(ws, static_cast<websocket::close_code>(seat.refusal));
                SESSION_LOG(log, "varoEndpoint finished");
                co_return std::nullopt;
            }
            setNoDelay(beast::get_lowest_layer(ws));
            interruptible = {};
            Socket none(ws.get_executor());
            co_return OpenedSession{std::move(ws), std::move(none), std::move(upgrade->slot),
                                    upgrade->client, true, std::nullopt,
                                    std::move(seat.session), seat.received};
        }
        firstMessage = std::move(first->bytes);
    }

    Socket game(ws.get_executor());
    interruptible = {nullptr, &game};
    beast::error_code dialEc;
    const auto dialBegan = GameServerReachability::Clock::now();
    bool dialled = co_await dial(game, ctx.settings.gameServer, dialEc);
    if (dialled) {
        dialled = co_await sendGameServerHeader(game, ctx.settings, upgrade->client, upgrade->ends,
                                                dialEc);
    }
    GameServerReachability::process().recordDial(dialEc, dialBegan);
    if (!dialled || entry.shuttingDown) {
        if (!dialled) {
            SESSION_LOG_ERROR(
                log, "dial tcp " + ctx.settings.gameServer.text() + ": " + dialEc.message());
            ThreadCounters::current().dialFailures.add(1);
        }
        co_await closeWs(ws, entry.shuttingDown ? websocket::close_code::going_away
                                                : websocket::close_code::try_again_later);
        SESSION_LOG(log, "varoEndpoint finished");
        co_return std::nullopt;
    }
    SESSION_LOG(log, "Connection to " + ctx.settings.gameServer.text() + " [tcp] succeeded!");
    setNoDelay(beast::get_lowest_layer(ws));
    setNoDelay(game);
    setKeepAlive(game);
    watchForReadsOnly(game);
    beast::error_code ignored;
    game.non_blocking(true, ignored);  // reads and writes toward the server try at once
    interruptible = {};
    co_return OpenedSession{std::move(ws),      std::move(game), std::move(upgrade->slot),
                            upgrade->client,    upgrade->resumable, std::move(firstMessage),
                            nullptr, 0};
}

}  // namespace

net::awaitable<void> varoEndpoint(Socket socket, const EndpointContext& ctx) {
    const auto acceptedAt = std::chrono::steady_clock::now();
    const LogContext log = LogContext::next();
    Registration registration(ctx.registry, socket.get_executor());
    ConnectionEntry& entry = registration.entry();
    const std::optional<AcceptedConnection> accepted = acceptedConnection(socket, ctx.settings);
    if (!accepted) co_return;  // gone already
    const net::ip::address& peer = accepted->peer;
    const bool exempt = accepted->trustedPeer;
    HandshakeLimits::Admission admission = ctx.handshakes.admit(
        peer, exempt, registration.shared(), {ctx.registry.size(), ctx.maxConnections});
    if (!admission.logLine.empty()) LOG_WARNING(admission.logLine);
    if (admission.evicted) ThreadCounters::current().handshakesEvicted.add(1);
    if (!admission.slot) {
        ThreadCounters::current()
            .connectionsRefused[admission.refusal == HandshakeLimits::Refusal::PerAddress ? 0 : 1]
            .add(1);
        co_return;  // the socket closes with the frame
    }
    AddressHold hold;
    if (!exempt) hold.take(ctx.perAddress, peer);
    ClientTransport client = ctx.tls != nullptr
                                 ? ClientTransport(std::move(socket), ctx.tls->current())
                                 : ClientTransport(std::move(socket));
    Interruptible interruptible{&client.next_layer(), nullptr};
    entry.onShutdown = [&interruptible](EndCause) { interruptible.interrupt(); };
    if (entry.shuttingDown) co_return;

    std::optional<OpenedSession> opened = co_await openSession(
        client, ctx, *accepted, entry, interruptible, log, *admission.slot, hold);
    if (!opened) {
        if (entry.evicted) {
            SESSION_LOG(log, "closed in its handshake to make room for a new connection, client",
                        peer.to_string());
        }
        co_return;
    }
    entry.onShutdown = nullptr;  // the session sets its own
    const SessionOrigin origin{log, opened->client, acceptedAt, ctx.settings.clientRate,
                               opened->resumable ? ctx.resume : nullptr};
    if (opened->resumed) {
        Session::resume(std::move(opened->ws), std::move(registration), std::move(opened->slot),
                        origin, std::move(opened->resumed), opened->received);
        co_return;
    }
    Session::start(std::move(opened->ws), std::move(opened->game), std::move(registration),
                   std::move(opened->slot), origin, std::move(opened->firstMessage));
}

}  // namespace proxy
