#include "proxy/session/session.hpp"

#include <boost/asio/post.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <charconv>
#include <string>

#include "proxy/log.hpp"

namespace proxy {
namespace {

// Closes `socket`. A peer that has not taken everything written to it (the kernel still holds
// bytes it has not acknowledged) gets a reset instead of a FIN behind those bytes: a plain close
// would leave it a half-open connection, and the kernel holding the bytes, for as long as it goes
// on taking nothing.
void closeSocket(Socket& socket) {
    beast::error_code ignored;
    int untaken = 0;
    if (socket.is_open() && ::ioctl(socket.native_handle(), SIOCOUTQ, &untaken) == 0 &&
        untaken > 0) {
        socket.set_option(net::socket_base::linger(true, 0), ignored);
    }
    socket.close(ignored);
}

}  // namespace

void Session::start(Ws&& client, Socket&& server, Registration&& registration,
                    AddressLimits::Slot&& slot, const SessionOrigin& origin) {
    auto* s = new Session(std::move(client), std::move(server), std::move(registration),
                          std::move(slot), origin);
    const Keep keep(*s);
    s->begin();
}

Session::Session(Ws&& client, Socket&& server, Registration&& registration,
                 AddressLimits::Slot&& slot, const SessionOrigin& origin)
    : log_(origin.log),
      ws_(std::move(client)),
      tcp_(std::move(server)),
      registration_(std::move(registration)),
      slot_(std::move(slot)),
      client_(origin.client),
      accepted_(origin.accepted) {
    if (origin.clientRate != 0) towardServer_.limitRate(origin.clientRate);
}

Session::~Session() {
    counters_.sessionsEnded.add(1);
    logEnd();
    SESSION_LOG(log_, "varoEndpoint finished");
}

void Session::hold(void* self) { ++static_cast<Session*>(self)->holds_; }

void Session::release(void* self) {
    auto* s = static_cast<Session*>(self);
    if (--s->holds_ == 0) delete s;
}

// The one line that sums the session up, for operators who read no other: logged before
// "varoEndpoint finished", so whoever sees that line sees this one too.
void Session::logEnd() const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - accepted_).count();
    const std::string client = client_.to_string();
    const char* cause = causeLabel(cause_);
    char digits[32];
    const auto written =
        std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 3);
    const std::string_view duration(digits, static_cast<std::size_t>(written.ptr - digits));
    const std::string message =
        "session ended: client " + client + ", cause " + cause + ", " + std::string(duration) +
        " s, to server " + std::to_string(traffic_.messagesToServer) + " messages " +
        std::to_string(traffic_.bytesToServer) + " bytes, to client " +
        std::to_string(traffic_.messagesToClient) + " messages " +
        std::to_string(traffic_.bytesToClient) + " bytes";
    const SessionEndFields fields{client,
                                  cause,
                                  seconds,
                                  traffic_.messagesToServer,
                                  traffic_.bytesToServer,
                                  traffic_.messagesToClient,
                                  traffic_.bytesToClient};
    writeLogLine({LogLevel::Info, sourceBaseName(__FILE__), __LINE__, message, &log_, &fields});
}

void Session::begin() {
    ConnectionEntry& entry = registration_.entry();
    counters_.sessionsStarted.add(1);
    entry.onShutdown = [this](EndCause cause) { stop(cause); };
    ws_.binary(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        towardServer_.heard();
        // Called before the layer writes its answer to the close frame.
        if (kind == websocket::frame_type::close && ws_.reason().code > MAX_CLOSE_CODE) {
            ws_.next_layer().answerNextCloseWith(websocket::close_code::protocol_error);
        }
    });
    auto& output = ws_.next_layer().output();
    output.holdOwnerWith(&Session::hold, &Session::release, this);
    output.onFlushWanted(
        [](void* self) { static_cast<Session*>(self)->schedule(FlushClient); }, this);
    towardServer_.start();
    towardClient_.start();
    if (entry.shuttingDown) stop(entry.shutdownCause);
}

void Session::schedule(unsigned steps) {
    scheduled_ |= steps;
    if (depth_ > 0 || draining_ || posted_) return;
    posted_ = true;
    net::post(tcp_.get_executor(), [keep = Keep(*this)] {
        keep->posted_ = false;
        const Turn turn(*keep);  // its end runs the steps
    });
}

// The end of a turn: its steps, then what it posted, each handler with its own turn and steps.
// A handler run from here that ends its own turn leaves what it posted to this loop.
void Session::endOfTurn() {
    runDue();
    if (draining_) return;
    if (turnQueue_.empty()) {
        turnQueue_.setOpen(false);
        return;
    }
    const Keep hold(*this);  // the last handler may hold the session's last Keep
    draining_ = true;
    while (turnQueue_.runOne()) runDue();
    draining_ = false;
    turnQueue_.setOpen(false);
}

// The steps asked for, and those that they ask for in turn.
void Session::runDue() {
    while (scheduled_ != 0) {
        ++depth_;
        runScheduled();
        --depth_;
    }
}

void Session::runScheduled() {
    const unsigned steps = std::exchange(scheduled_, 0);
    if ((steps & ToServer) != 0) towardServer_.advance();
    if ((steps & ToClient) != 0) towardClient_.advance();
    if ((steps & FlushClient) != 0) ws_.next_layer().output().flush();
}

bool Session::clientStands() const { return !clientDone_ && factsOf(cause_).clientStands; }

// The stop step.
void Session::stop(EndCause cause) {
    if (stopping()) return;
    cause_ = cause;
    counters_.ends[static_cast<std::size_t>(cause)].add(1);
    towardServer_.stop();
    towardClient_.stop();
    grace_.emplace(tcp_.get_executor(), TEARDOWN_GRACE);
    grace_->async_wait([keep = Keep(*this)](const beast::error_code& ec) {
        const Turn turn(*keep);
        if (!ec) keep->endOfGrace();
    });
    if (!factsOf(cause).clientStands) closeClient();
    // A game server that takes nothing would take nothing in the grace either.
    if (cause == EndCause::ServerWriteFailed || cause == EndCause::ServerStalled) closeServer();
    schedule(ToServer | ToClient);
}

void Session::serverDelivered() {
    if (serverDone_ || finSent_) return;
    finSent_ = true;
    beast::error_code ignored;
    tcp_.shutdown(Socket::shutdown_send, ignored);
    if (serverEnded_) closeServer();
}

void Session::serverClosed() {
    serverEnded_ = true;
    if (finSent_) closeServer();
}

void Session::writeFailed(Side side, const beast::error_code& ec) {
    // After the stop a write cut off by the grace is no news. The game server's failures are the
    // operator's to look into; a client's going is not.
    if (!stopping() && side == Side::Server) SESSION_LOG_WARNING(log_, ec.message());
    if (!stopping() && side == Side::Client) SESSION_LOG(log_, ec.message());
    stop(side == Side::Server ? EndCause::ServerWriteFailed : EndCause::ClientWriteFailed);
    if (side == Side::Server) {
        closeServer();
    } else {
        closeClient();
    }
}

void Session::closeServer() {
    closeSocket(tcp_);
    serverDone_ = true;
    towardServer_.dropQueued();
    if (clientDone_ && grace_) grace_->cancel();
}

void Session::closeClient() {
    closeSocket(beast::get_lowest_layer(ws_));
    ws_.next_layer().output().closeDone();
    clientDone_ = true;
    towardClient_.dropQueued();
    if (serverDone_ && grace_) grace_->cancel();
}

// Whatever is still pending on either socket ends now.
void Session::endOfGrace() {
    if (!serverDone_) closeServer();
    if (!clientDone_) closeClient();
}

}  // namespace proxy
