#include "proxy/session/session.hpp"

#include <boost/asio/post.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <charconv>
#include <string>

#include "proxy/admission/reads_only.hpp"
#include "proxy/log.hpp"
#include "proxy/resume/resume_messages.hpp"
#include "proxy/resume/resume_settings.hpp"
#include "proxy/session/resume_state.hpp"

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
                    AddressLimits::Slot&& slot, const SessionOrigin& origin,
                    std::optional<transform::Bytes> firstMessage) {
    auto* s = new Session(std::move(client), std::move(server), std::move(registration),
                          std::move(slot), origin);
    const Keep keep(*s);
    if (origin.resume != nullptr) {
        s->resume_ = std::make_unique<ResumeState>(*origin.resume);
        s->beginResumable(std::move(firstMessage), false);
        return;
    }
    s->begin();
}

void Session::resume(Ws&& client, Registration&& registration, AddressLimits::Slot&& slot,
                     const SessionOrigin& origin, std::unique_ptr<HandedSession> handed,
                     std::uint64_t received) {
    Socket server(client.get_executor());
    beast::error_code ec;
    server.assign(handed->serverProtocol, handed->serverSocket, ec);
    if (!ec) handed->serverSocket = -1;  // the socket's own now
    server.non_blocking(true, ec);
    watchForReadsOnly(server);  // registered anew on this loop, for reads alone
    SessionOrigin first = origin;
    first.log = handed->log;
    first.accepted = handed->accepted;
    auto* s = new Session(std::move(client), std::move(server), std::move(registration),
                          std::move(slot), first);
    const Keep keep(*s);
    s->traffic_ = handed->traffic;
    s->resume_ = std::make_unique<ResumeState>(*origin.resume);
    s->resume_->resumes = handed->resumes;
    s->towardServer_.adopt(*handed);
    s->towardClient_.adopt(*handed, received);
    SESSION_LOG(s->log_, "resumed by connection", origin.log.id(), "from", origin.client.to_string(),
                "(resume", handed->resumes, "of the session)");
    handed.reset();
    s->beginResumable(std::nullopt, true);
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
    mover_.leave();
    if (moved_) return;  // the session goes on elsewhere: this shell ends without a word
    if (resume_) {
        endHold();
        // Handed over, the session goes on elsewhere: this shell of it ends without a word.
        if (resume_->handedOver) return;
    }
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
        std::to_string(traffic_.bytesToClient) + " bytes" +
        (resume_ ? ", resumes " + std::to_string(resume_->resumes) : std::string());
    const SessionEndFields fields{client,
                                  cause,
                                  seconds,
                                  traffic_.messagesToServer,
                                  traffic_.bytesToServer,
                                  traffic_.messagesToClient,
                                  traffic_.bytesToClient,
                                  resume_ ? static_cast<int>(resume_->resumes) : -1};
    writeLogLine({LogLevel::Info, sourceBaseName(__FILE__), __LINE__, message, &log_, &fields});
}

void Session::begin(std::optional<transform::Bytes> firstMessage, const std::string& firstText) {
    ConnectionEntry& entry = registration_.entry();
    if (!arrived_ && (!resume_ || resume_->resumes == 0)) counters_.sessionsStarted.add(1);
    entry.onShutdown = [this](EndCause cause) { stop(cause); };
    ws_.binary(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        towardServer_.heard();
        ws_.next_layer().countFrame(payload.size());
        // Called before the layer writes its answer to the close frame.
        if (kind == websocket::frame_type::close && ws_.reason().code > MAX_CLOSE_CODE) {
            ws_.next_layer().answerNextCloseWith(websocket::close_code::protocol_error);
        }
    });
    auto& output = ws_.next_layer().output();
    output.holdOwnerWith(&Session::hold, &Session::release, this);
    output.onFlushWanted(
        [](void* self) { static_cast<Session*>(self)->schedule(FlushClient); }, this);
    if (!firstText.empty() && !writeText(firstText)) return;
    towardServer_.start(std::move(firstMessage));
    towardClient_.start();
    if (canMove()) mover_.joinThisLoop();
    if (entry.shuttingDown) stop(entry.shutdownCause);
}

// A session that can be resumed gets a seat, and its client a text message before any envelope:
// a new session's token and window, or a resumed one's answer with the new token. Then the
// session runs as any other, the client's first message first.
void Session::beginResumable(std::optional<transform::Bytes> firstMessage, bool resumed) {
    const ResumeSettings& settings = resume_->settings;
    resume_->seat = settings.seats.open(tcp_.get_executor(), this);
    // A resumed session goes on with what it adopted: its count of messages sent covers the
    // whole session, which the client's next resume is measured against.
    if (!resumed) towardClient_.keepForResume();
    if (!resume_->seat) {
        SESSION_LOG_ERROR(log_, "no random bytes for a resume token: the session cannot resume");
    }
    const std::string token = resume_->seat ? resume_->seat->token.text() : std::string();
    const std::string first =
        resumed ? resumedMessage(traffic_.messagesToServer, token)
                : greetingMessage(token, settings.window, settings.instance);
    begin(std::move(firstMessage), first);
    if (resumed) schedule(ToClient);  // what the client missed goes right after the answer
}

bool Session::writeText(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(text), ec);
    ws_.binary(true);
    if (!ec) return true;
    writeFailed(Side::Client, ec);
    return false;
}

bool Session::held() const { return resume_ && resume_->held; }

void Session::clientLost(EndCause cause) {
    if (stopping() || held() || moved_) return;
    if (!resume_ || resume_->settings.window.count() == 0 || resume_->settings.seats.closed()) {
        stop(cause);
        return;
    }
    holdForResume(cause);
}

void Session::noMoreResumes() {
    const Keep keep(*this);
    const Turn turn(*this);
    if (!held() || stopping()) return;
    SESSION_LOG(log_, "the bridge accepts no more connections: no resume can reach the session");
    stop(resume_->lost);
}

// The client's socket closes; the game server's stays open, and what it sends is kept for the
// client, within the direction's budget, until a resume or the end of the window.
void Session::holdForResume(EndCause cause) {
    ResumeState& r = *resume_;
    r.held = true;
    r.lost = cause;
    counters_.holdsBegun.add(1);
    const auto window = r.settings.window;
    SESSION_LOG(log_, "the client's connection is lost (" + std::string(causeLabel(cause)) +
                          "): the session is held for " + secondsText(window) +
                          " s for its client to resume it");
    closeSocket(beast::get_lowest_layer(ws_));
    ws_.next_layer().output().closeDone();
    clientDone_ = true;
    towardServer_.clientLost();
    towardClient_.clientLost();
    if (stopping()) return;  // what the client's direction held was more than its budget
    r.window.emplace(tcp_.get_executor(), window);
    r.window->async_wait([keep = Keep(*this)](const beast::error_code& ec) {
        const Turn turn(*keep);
        if (ec || keep->stopping() || keep->resume_->handedOver) return;
        SESSION_LOG(keep->log_, "no resume within the window: the session ends");
        keep->stop(EndCause::ResumeWindowOver);
    });
    schedule(ToServer | ToClient);
}

// The seat closes: no claim can reach the session any more, and one that waits is refused.
void Session::endHold() {
    ResumeState& r = *resume_;
    if (r.seat) {
        r.settings.seats.close(*r.seat);
        r.seat->session = nullptr;
        r.seat.reset();
    }
    if (r.held) {
        r.held = false;
        counters_.holdsEnded.add(1);
    }
    if (r.window) r.window->cancel();
    if (r.claim) {
        answerClaim(std::move(*r.claim), {RESUME_UNKNOWN, nullptr});
        r.claim.reset();
    }
}

void Session::claim(std::uint64_t received, ClaimReply reply) {
    const Keep keep(*this);
    const Turn turn(*this);
    if (stopping() || !resume_ || resume_->handedOver || resume_->claim) {
        answerClaim(std::move(reply), {RESUME_UNKNOWN, nullptr});
        return;
    }
    if (!resume_->held) {
        // A phone that changed networks leaves its old connection half-open: it may still look
        // open here. Never two clients on one seat: the new connection takes over.
        SESSION_LOG(log_, "a resume while the client's connection still looked open: that "
                          "connection is closed");
        holdForResume(EndCause::ClientClosed);
        if (stopping()) {
            answerClaim(std::move(reply), {RESUME_GONE, nullptr});
            return;
        }
    }
    const std::uint64_t sent = towardClient_.sentCount();
    if (received > sent || !towardClient_.canServe(received)) {
        const bool tooMany = received > sent;
        SESSION_LOG(log_, tooMany ? "a resume that claims" : "a resume from message",
                    received, tooMany ? "messages received of" : "after the first", sent,
                    tooMany ? "sent: refused with 4400" : "no longer held: refused with 4410");
        answerClaim(std::move(reply), {tooMany ? RESUME_MALFORMED : RESUME_GONE, nullptr});
        stop(EndCause::ResumeFailed);
        return;
    }
    resume_->claim.emplace(std::move(reply));
    resume_->claimReceived = received;
    handOverIfIdle();
}

void Session::serverWriterIdle() {
    if (resume_ && resume_->claim) handOverIfIdle();
}

// The session leaves this loop: its game server's socket and what each direction holds go to
// the claimant's loop, and what is left here is a shell that ends without a word once its last
// handler has run.
void Session::handOverIfIdle() {
    if (!towardServer_.writerIdle()) return;  // serverWriterIdle() comes back
    ResumeState& r = *resume_;
    auto handed = std::make_unique<HandedSession>();
    handed->log = log_;
    handed->accepted = accepted_;
    handed->traffic = traffic_;
    handed->resumes = r.resumes + 1;
    beast::error_code ec;
    handed->serverProtocol = tcp_.local_endpoint(ec).protocol();
    towardServer_.handOver(*handed);
    towardClient_.handOver(*handed);
    serverDone_ = true;  // the pumps' handlers still to come find the socket gone
    if (!ec) handed->serverSocket = tcp_.release(ec);
    if (ec) {
        SESSION_LOG_WARNING(log_, "handing the game server's connection over:", ec.message());
        serverDone_ = false;
        answerClaim(std::move(*r.claim), {RESUME_UNKNOWN, nullptr});
        r.claim.reset();
        stop(EndCause::ServerFailed);
        return;
    }
    ClaimReply reply = std::move(*r.claim);
    r.claim.reset();
    r.handedOver = true;
    registration_.entry().onShutdown = nullptr;
    endHold();
    answerClaim(std::move(reply), {0, std::move(handed)});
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
    if (stopping() || moved_ || (resume_ && resume_->handedOver)) return;
    cause_ = cause;
    if (resume_) endHold();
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
    if (side == Side::Server) {
        stop(EndCause::ServerWriteFailed);
        closeServer();
        return;
    }
    clientLost(EndCause::ClientWriteFailed);  // held, when the session can be resumed
    if (!held()) closeClient();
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
