// The server pump of the way toward the client (see toward_client.hpp).
#include <boost/asio/bind_cancellation_slot.hpp>

#include <array>
#include <string>

#include "Nimbrel/transform/transform.hpp"
#include "proxy/log.hpp"
#include "proxy/session/session.hpp"

namespace proxy {
namespace {

// The server pump's reads land here; a pump takes out every frame before it next waits.
thread_local std::array<std::uint8_t, BUFFER_SIZE> serverReadBuffer;

bool wouldBlock(const beast::error_code& ec) {
    return ec == net::error::would_block || ec == net::error::try_again;
}

}  // namespace

void TowardClient::stop() {
    watch_.end();
    if (!ended_) {
        ended_ = true;
        SESSION_LOG(s_.log(), "tcpProxy recv stop singal, exit. channel closed: ", true);
    }
    drop();
    if (!waitPending_ && !s_.serverEnded()) tcpProxy();
}

void TowardClient::clientLost() {
    // A pump that waited for the client waits no more: the output is gone.
    if (envelope_ && !ended_) deliver();
}

void TowardClient::handOver(HandedSession& h) {
    deadline_.disarm();
    h.frames = std::move(frames_);
    if (resume_) {
        while (resume_->resendWaiting()) h.toClient.push_back(resume_->takeResend());
        h.replay = std::move(resume_->replay);
    }
    while (!tcpCh_.empty()) h.toClient.push_back(tcpCh_.take());
    ended_ = true;
    watch_.end();
}

void TowardClient::adopt(HandedSession& h, std::uint64_t received) {
    frames_ = std::move(h.frames);
    keepForResume();
    resume_->replay = std::move(h.replay);
    resume_->resend = resume_->replay.acknowledge(received);
    resume_->next = 0;
    for (transform::Bytes& e : h.toClient) resume_->resend.push_back(std::move(e));
    for (const transform::Bytes& e : resume_->resend) resume_->resendBytes += e.size();
    if (resume_->resend.empty()) resume_->dropResend();
}

void TowardClient::adoptMoved(HandedSession& h) {
    frames_ = std::move(h.frames);
    if (resume_) resume_->replay = std::move(h.replay);
    for (transform::Bytes& e : h.toClient) tcpCh_.push(std::move(e));
}

void TowardClient::drop() {
    envelope_.reset();
    input_ = {};
    transform::Bytes().swap(unsent_);
    frames_ = transform::FrameReassembler();
}

void TowardClient::end(EndCause cause, const std::string& text) {
    // The game server's failures are the operator's to look into; its end of the stream is not.
    if (cause == EndCause::ServerFailed) {
        SESSION_LOG_WARNING(s_.log(), text);
    } else {
        SESSION_LOG(s_.log(), text);
    }
    watch_.end();
    ended_ = true;
    drop();
    s_.stop(cause);
}

// A pass: wait (at most TIME_OUT) until the game server has sent something, read it into the
// thread's buffer, queue an envelope for every frame it completes, next pass.
void TowardClient::tcpProxy() {
    waitPending_ = true;
    auto onReadable = [keep = Keep(s_)](const beast::error_code& ec) {
        const Session::Turn turn(*keep);
        keep->towardClient().onReadable(ec);
    };
    s_.server().async_wait(Socket::wait_read,
                           net::bind_cancellation_slot(deadline_.arm(), std::move(onReadable)));
}

void TowardClient::onReadable(const beast::error_code& waitEc) {
    waitPending_ = false;
    deadline_.disarm();
    if (s_.serverDone()) return;  // the socket is closed
    if (waitEc == net::error::operation_aborted) {  // TIME_OUT passed: next pass
        tcpProxy();
        return;
    }
    beast::error_code ec = waitEc;
    std::size_t n = 0;
    if (!ec) n = s_.server().read_some(net::buffer(serverReadBuffer), ec);  // does not block
    if (wouldBlock(ec)) {
        tcpProxy();
        return;
    }
    if (ended_) {
        // After the stop: read on and drop, until the game server closes its side.
        if (ec) {
            s_.serverClosed();
            return;
        }
        tcpProxy();
        return;
    }
    if (ec == net::error::eof) {
        s_.serverClosed();
        end(EndCause::ServerEnded, "the game server ended its stream");
        return;
    }
    if (ec) {
        s_.serverClosed();
        end(EndCause::ServerFailed, ec.message());
        return;
    }
    input_ = transform::ByteView(serverReadBuffer.data(), n);
    deliver();
}

// Queues the envelopes of what the last read brought; makes the next pass once it is used up.
void TowardClient::deliver() {
    bool queued = false;
    while (true) {
        if (envelope_) {
            const bool held = s_.held();
            const std::size_t beyond =
                resendBytes() + (held ? 0 : s_.client().next_layer().output().backlog());
            if (!tcpCh_.fits(envelope_->size(), beyond)) {
                if (held) {
                    end(EndCause::HeldFull,
                        "the game server sent more than the session holds for its client");
                    return;
                }
                // The thread's buffer is not this pump's to keep while it waits.
                if (unsent_.empty() && !input_.empty()) {
                    unsent_.assign(input_.begin(), input_.end());
                    input_ = transform::ByteView(unsent_.data(), unsent_.size());
                }
                break;
            }
            tcpCh_.push(std::move(*envelope_));
            envelope_.reset();
            queued = true;
        }
        auto [frame, framingErr] = frames_.next(input_);
        if (framingErr) {
            end(EndCause::ServerFailed, framingErr.text);
            return;
        }
        if (frame.empty()) break;
        auto [envelope, err] = transform::Transform(frame, transform::RawBufToProtobuf);
        if (err) {
            end(EndCause::ServerFailed, err.text);
            return;
        }
        s_.countToClient(envelope.size());
        envelope_ = std::move(envelope);
    }
    if (queued) s_.schedule(Session::ToClient);
    if (envelope_) {  // waits for room
        watch_.begin();
        return;
    }
    watch_.end();
    input_ = {};
    transform::Bytes().swap(unsent_);
    tcpProxy();
}

int TowardClient::readSocket() const { return s_.server().native_handle(); }

std::uint64_t TowardClient::otherSideDelivered() const { return bytesWritten(); }

void TowardClient::peerHungUp() {
    s_.serverClosed();
    end(EndCause::ServerEnded, "the game server ended its stream while its client took nothing");
}

}  // namespace proxy
