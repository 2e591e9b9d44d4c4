// A live session's move to another event loop, at a moment it has nothing in flight: the loop
// it leaves gives up its two connections (as bare descriptors) and what each direction holds;
// the loop it goes to builds the session again around them, its WebSocket layer included, and
// what is left behind is a shell that ends without a word once its last handler has run. The
// client and the game server see nothing of it: not a byte is read, written or lost in between.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "proxy/admission/reads_only.hpp"
#include "proxy/log.hpp"
#include "proxy/session/client_ws_limits.hpp"
#include "proxy/session/moving_session.hpp"
#include "proxy/session/resume_state.hpp"
#include "proxy/session/session.hpp"

namespace proxy {
namespace {

// The handshake the new WebSocket layer answers, into nothing (the client had its answer long
// ago): it opens the layer as the real one left it, a server's, without compression.
const http::request<http::empty_body>& openingRequest() {
    static const http::request<http::empty_body> request = [] {
        http::request<http::empty_body> r{http::verb::get, "/", 11};
        r.set(http::field::host, "bridge");
        r.set(http::field::upgrade, "websocket");
        r.set(http::field::connection, "upgrade");
        r.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAA==");
        r.set(http::field::sec_websocket_version, "13");
        return r;
    }();
    return request;
}

}  // namespace

// A resumable session while its client is connected and no claim is under way: its seat moves
// with it (SeatTable::move).
bool Session::canMove() const {
    return !resume_ || (!resume_->held && !resume_->handedOver && !resume_->claim && resume_->seat);
}

// Nothing in flight, nothing queued, nothing held by the WebSocket layer: both pumps wait on
// their sockets, the client's output has gone out, and every byte read from the client belongs
// to a message or control frame already handed out.
bool Session::quietForMove() const {
    if (stopping() || moved_ || !canMove() || clientDone_ || serverDone_ || finSent_ ||
        serverEnded_) {
        return false;
    }
    if (depth_ > 0 || draining_ || posted_ || scheduled_ != 0 || !turnQueue_.empty()) return false;
    const auto& stream = ws_.next_layer();
    return ws_.is_open() && stream.readPending() && stream.holdsNothingRead() &&
           stream.output().idle() && towardServer_.quiet() && towardClient_.quiet();
}

bool Session::moveTo(net::io_context& loop) {
    if (!quietForMove()) return false;
    if (!resume_) return moveNow(loop, nullptr);
    return resume_->settings.seats.move(*resume_->seat, loop.get_executor(),
                                        [this, &loop](std::shared_ptr<Seat> seat) {
                                            return moveNow(loop, std::move(seat));
                                        });
}

// The move itself, with the session's new seat when it can be resumed.
bool Session::moveNow(net::io_context& loop, std::shared_ptr<Seat> seat) {
    Socket& client = beast::get_lowest_layer(ws_);
    beast::error_code ec;
    const tcp serverProtocol = tcp_.local_endpoint(ec).protocol();
    if (ec) return false;
    const tcp clientProtocol = client.local_endpoint(ec).protocol();
    if (ec) return false;

    auto moving = std::make_unique<MovingSession>();
    moving->handed = std::make_unique<HandedSession>();
    HandedSession& h = *moving->handed;
    // Released, the sockets' pending waits end here with nothing read; the bytes that come
    // meanwhile wait in the kernel for the new loop.
    moving->clientSocket = client.release(ec);
    if (ec) return false;
    h.serverSocket = tcp_.release(ec);
    if (ec) {
        SESSION_LOG_WARNING(log_, "moving the session to another loop:", ec.message());
        beast::error_code ignored;
        client.assign(clientProtocol, std::exchange(moving->clientSocket, -1), ignored);
        client.non_blocking(true, ignored);
        return false;
    }
    h.serverProtocol = serverProtocol;
    moving->tls = ws_.next_layer().next_layer().releaseTls();
    moving->clientProtocol = clientProtocol;
    h.log = log_;
    h.accepted = accepted_;
    h.traffic = traffic_;
    towardServer_.handOver(h);
    towardClient_.handOver(h);
    moving->client = client_;
    moving->slot.emplace(std::move(slot_));
    moving->registry = &registration_.registry();
    if (resume_) {
        moving->resume = &resume_->settings;
        moving->seat = std::move(seat);
        h.resumes = resume_->resumes;
    }
    moved_ = true;
    serverDone_ = clientDone_ = true;  // the handlers still to come find the sockets gone
    registration_.entry().onShutdown = nullptr;
    counters_.sessionsMoved.add(1);
    mover_.leave();
    net::post(loop, [&loop, m = std::move(moving)]() mutable { arrive(loop, std::move(m)); });
    return true;
}

// On the loop the session moved to.
void Session::arrive(net::io_context& loop, std::unique_ptr<MovingSession> moving) {
    HandedSession& h = *moving->handed;
    beast::error_code ec;
    // Both connections close with `moving`.
    const auto lost = [&h](const char* what, const beast::error_code& e) {
        SESSION_LOG_ERROR(h.log, what, e.message());
        ThreadCounters::current().sessionsEnded.add(1);
    };
    Socket clientSocket(loop);
    clientSocket.assign(moving->clientProtocol, moving->clientSocket, ec);
    if (ec) {
        lost("taking the client's connection on another loop:", ec);
        return;
    }
    moving->clientSocket = -1;
    Socket server(loop);
    server.assign(h.serverProtocol, h.serverSocket, ec);
    if (ec) {
        lost("taking the game server's connection on another loop:", ec);
        return;
    }
    h.serverSocket = -1;
    server.non_blocking(true, ec);
    watchForReadsOnly(server);

    Ws ws(std::move(clientSocket), std::move(moving->tls));
    limitClientWs(ws);
    ws.next_layer().discardHandshake();
    ws.accept(openingRequest(), ec);
    ws.next_layer().handshakeDiscarded();
    if (ec) {
        lost("opening the WebSocket layer on another loop:", ec);
        return;
    }
    boundOnlyTheClosing(ws);

    Registration registration(*moving->registry, loop.get_executor());
    registration.entry().handshaking = false;
    const SessionOrigin origin{h.log, moving->client, h.accepted, 0, moving->resume};
    auto* s = new Session(std::move(ws), std::move(server), std::move(registration),
                          std::move(*moving->slot), origin);
    const Keep keep(*s);
    s->arrived_ = true;
    s->traffic_ = h.traffic;
    if (moving->resume != nullptr) {
        s->resume_ = std::make_unique<ResumeState>(*moving->resume);
        s->resume_->resumes = h.resumes;
        s->resume_->seat = std::move(moving->seat);
        s->resume_->seat->session = s;
        s->towardClient_.keepForResume();
    }
    s->towardServer_.adopt(h);
    s->towardClient_.adoptMoved(h);
    moving.reset();
    s->begin();
}

}  // namespace proxy
