#include "proxy/session.hpp"

#include <boost/asio/post.hpp>

#include "proxy/log.hpp"

namespace proxy {
namespace {

bool clientStandsAfter(EndCause cause) {
    switch (cause) {
        case EndCause::ClientClosed:
        case EndCause::ClientTooBig:
        case EndCause::ClientWriteFailed:
        case EndCause::ClientGone:
            return false;
        default:
            return true;
    }
}

}  // namespace

void Session::start(Ws&& client, Socket&& server, Registration&& registration) {
    auto* s = new Session(std::move(client), std::move(server), std::move(registration));
    const Keep keep(*s);
    s->begin();
}

Session::Session(Ws&& client, Socket&& server, Registration&& registration)
    : ws(std::move(client)), tcp(std::move(server)), registration_(std::move(registration)) {}

Session::~Session() { LOG("varoEndpoint finished"); }

void Session::begin() {
    ConnectionEntry& entry = registration_.entry();
    entry.onShutdown = [this] { stop(EndCause::Shutdown); };
    ws.binary(true);
    ws.control_callback([this](websocket::frame_type, beast::string_view) { keepAlive.heard(); });
    // Once the WebSocket layer goes back to the socket, every whole message it had is queued:
    // the burst is over.
    ws.next_layer().onReadOut(
        [](void* self) {
            auto& s = *static_cast<Session*>(self);
            if (!s.wsCh.empty()) s.schedule(ToServer);
        },
        this);
    wsProxy.start();
    tcpProxy.start();
    if (entry.shuttingDown) stop(EndCause::Shutdown);
}

void Session::schedule(unsigned steps) {
    const bool posted = scheduled_ != 0;
    scheduled_ |= steps;
    if (!posted) net::post(tcp.get_executor(), [keep = Keep(*this)] { keep->runScheduled(); });
}

void Session::runScheduled() {
    const unsigned steps = std::exchange(scheduled_, 0);
    if ((steps & ToServer) != 0) forward.toServer();
    if ((steps & ToClient) != 0) forward.toClient();
    if ((steps & WsRoom) != 0) wsProxy.roomMayHaveCome();
    if ((steps & TcpRoom) != 0) tcpProxy.roomMayHaveCome();
}

bool Session::clientStands() const { return !clientDone_ && clientStandsAfter(cause_); }

// The stop step.
void Session::stop(EndCause cause) {
    if (stopping()) return;
    cause_ = cause;
    wsProxy.stop();
    tcpProxy.stop();
    wsCh.close();
    tcpCh.close();
    grace_.emplace(tcp.get_executor(), TEARDOWN_GRACE);
    grace_->async_wait([keep = Keep(*this)](const beast::error_code& ec) {
        if (!ec) keep->endOfGrace();
    });
    // A client that is gone takes nothing more, and a broken connection to the game server
    // neither.
    if (!clientStandsAfter(cause)) closeClient(cause == EndCause::ClientGone);
    if (cause == EndCause::ServerWriteFailed) closeServer(true);
    schedule(ToServer | ToClient);
}

void Session::serverDelivered() {
    if (serverDone_ || finSent_) return;
    finSent_ = true;
    beast::error_code ignored;
    tcp.shutdown(Socket::shutdown_send, ignored);
    if (tcpProxy.serverClosed()) closeServer();
}

void Session::serverClosed() {
    if (finSent_) closeServer();
}

void Session::serverWriteFailed() { closeServer(true); }

void Session::clientClosed() { closeClient(); }

// An abortive close (a reset) drops what the kernel still holds for a peer that did not take it
// within the grace: a plain close would leave that peer a half-open connection, and the kernel
// holding its bytes, for as long as it goes on taking nothing.
namespace {
void abortiveClose(Socket& socket) {
    beast::error_code ignored;
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}
}  // namespace

void Session::closeServer(bool abortive) {
    beast::error_code ignored;
    if (abortive) abortiveClose(tcp);
    tcp.close(ignored);
    serverDone_ = true;
    wsCh.clear();
    if (clientDone_ && grace_) grace_->cancel();
}

void Session::closeClient(bool abortive) {
    beast::error_code ignored;
    if (abortive) abortiveClose(beast::get_lowest_layer(ws));
    beast::get_lowest_layer(ws).close(ignored);
    clientDone_ = true;
    tcpCh.clear();
    if (serverDone_ && grace_) grace_->cancel();
}

// Whatever is still pending on either socket ends now.
void Session::endOfGrace() {
    if (!serverDone_) closeServer(true);
    if (!clientDone_) closeClient(true);
}

}  // namespace proxy
