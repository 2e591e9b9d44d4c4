// The client pump of the way toward the game server (see toward_server.hpp).
#include <boost/asio/bind_executor.hpp>

#include <algorithm>

#include "Nimbrel/transform/transform.hpp"
#include "proxy/admission/handshake.hpp"
#include "proxy/log.hpp"
#include "proxy/session/session.hpp"

namespace proxy {
namespace {

// A client message is read into room that grows with it; room grown by one large message is not
// kept for the session's idle time.
constexpr std::size_t FIRST_READ_ROOM = 128;
constexpr std::size_t MIN_READ_ROOM = 64;
constexpr std::size_t KEEP_READ_ROOM = 1024;
// The most room a message is read into: the message limit (1 MiB) and MIN_READ_ROOM beyond it,
// so a read always has room (the WebSocket layer refuses a frame that would pass the limit from
// its header, before any of its payload is read). Doubling alone would take a message held just
// short of the limit, which a client may leave unfinished for as long as it likes, to 2 MiB.
constexpr std::size_t MAX_READ_ROOM = upgrader.maxMessageSize + MIN_READ_ROOM;

// The WebSocket layer reads the socket into a buffer of its own, of a fixed 1,536 bytes and a
// control frame's 139, inside the stream; with permessage-deflate off (see Ws) it inflates
// nothing; over TLS the transport's records pass through buffers of a fixed 17 KiB. So message_
// is the one buffer of a client message that grows with it.

// The room a message is read into once `room` is nearly full: doubled, up to MAX_READ_ROOM.
std::size_t grownRoom(std::size_t room) {
    return std::min(MAX_READ_ROOM, std::max(FIRST_READ_ROOM, room * 2));
}

}  // namespace

void TowardServer::stop() {
    watch_.end();
    if (ended_) return;
    ended_ = true;
    waiting_ = false;
    transform::Bytes().swap(packet_);
    SESSION_LOG(s_.log(), "wsProxy recv stop singal, exit. channel closed: ", true);
}

void TowardServer::start(std::optional<transform::Bytes> first) {
    if (first) {
        message_ = std::move(*first);
        used_ = message_.size();
        translate();
    } else if (waiting_) {
        waiting_ = false;
        queue();
    } else {
        wsProxy();
    }
}

void TowardServer::clientLost() {
    clientLost_ = true;
    watch_.end();
    // message_ stays: a read into it may still be pending, and ends with the closed socket.
    used_ = 0;
}

void TowardServer::handOver(HandedSession& h) {
    if (waiting_) h.waitingPacket = std::move(packet_);
    waiting_ = false;
    while (!wsCh_.empty()) h.toServer.push_back(wsCh_.take());
    h.allowance = allowance_;
    ended_ = true;
    watch_.end();
}

// The packets were queued within the same budget on the loop that handed them over.
void TowardServer::adopt(HandedSession& h) {
    for (transform::Bytes& packet : h.toServer) wsCh_.push(std::move(packet));
    if (h.waitingPacket) {
        packet_ = std::move(*h.waitingPacket);
        waiting_ = true;  // start() queues it before reading on
    }
    if (h.allowance) allowance_ = h.allowance;
}

void TowardServer::end(EndCause cause) {
    ended_ = true;
    s_.stop(cause);
}

void TowardServer::flood() {
    const std::uint64_t rate = allowance_->rate();
    SESSION_LOG(s_.log(), "the client sent more than", rate, "messages a second (bursts of",
                2 * rate, "allowed): closing with 1008");
    end(EndCause::ClientFlood);
}

// Reads on into the message begun, or a new one.
void TowardServer::wsProxy() {
    if (message_.size() - used_ < MIN_READ_ROOM) {
        // reserve first: resize alone may take twice what it is asked for.
        const std::size_t room = grownRoom(message_.size());
        message_.reserve(room);
        message_.resize(room);
    }
    reading_ = true;
    s_.client().async_read_some(
        net::buffer(message_.data() + used_, message_.size() - used_),
        net::bind_executor(s_.turnExecutor(),
                           [keep = Keep(s_)](const beast::error_code& ec, std::size_t n) {
                               const Session::Turn turn(*keep);
                               keep->towardServer().onRead(ec, n);
                           }));
    // The writer looks at the queue once this turn is over: by then the read has either gone out
    // to the socket, and every whole message the WebSocket layer held is queued (the burst is
    // over), or it has been handed one more message that the layer held.
    if (!wsCh_.empty()) s_.schedule(Session::ToServer);
}

void TowardServer::onRead(const beast::error_code& ec, std::size_t n) {
    reading_ = false;
    // After the stop the closing handshake owns the connection, and this read was its last;
    // once the connection is lost, nobody reads it any more.
    if (ended_ || clientLost_) return;
    Ws& ws = s_.client();
    ws.next_layer().messageTaken();
    if (ec) {
        if (ec == websocket::error::closed && ws.reason().code > MAX_CLOSE_CODE) {
            SESSION_LOG(s_.log(), "a close frame with code", ws.reason().code,
                        "that no client may send: answered with 1002");
            end(EndCause::ClientProtocolError);
        } else if (ec == websocket::error::closed) {
            SESSION_LOG(s_.log(), "Websocket closed");
            end(EndCause::ClientClosed);
        } else {
            SESSION_LOG(s_.log(), ec.message());
            if (ec == websocket::error::message_too_big) {
                end(EndCause::ClientTooBig);
            } else if (ec == websocket::condition::protocol_violation) {
                end(EndCause::ClientProtocolError);
            } else {
                // Ended or reset without a close frame: a session that can be resumed waits.
                s_.clientLost(EndCause::ClientClosed);
            }
        }
        return;
    }
    keepAlive_.heard();
    used_ += n;
    if (!ws.is_message_done()) {
        wsProxy();
        return;
    }
    ws.next_layer().countFrame(used_);
    translate();
}

// The message read whole: counted against the client's rate, translated, queued.
void TowardServer::translate() {
    if (allowance_ && !allowance_->take(coarseNow())) {
        flood();
        return;
    }
    // With resume, text messages are the control messages, and a client sends only its first.
    if (s_.resumable() && !s_.client().got_binary()) {
        SESSION_LOG(s_.log(), "a text message after the first, where only envelopes may come");
        end(EndCause::ClientRefused);
        return;
    }
    auto [packet, err] = transform::Transform(transform::ByteView(message_.data(), used_),
                                              transform::ProtobufToRawBuf);
    if (message_.size() > KEEP_READ_ROOM) transform::Bytes().swap(message_);
    if (err) {
        SESSION_LOG(s_.log(), err.text);
        end(EndCause::ClientRefused);
        return;
    }
    s_.countToServer(packet.size());
    packet_ = std::move(packet);
    queue();
}

// Queues the translated packet and reads the next message, or waits for room.
void TowardServer::queue() {
    if (!wsCh_.fits(packet_.size(), rest_.size())) {
        if (waiting_) return;
        waiting_ = true;
        watch_.begin();
        s_.schedule(Session::ToServer);  // a pump held back makes the burst ready
        return;
    }
    waiting_ = false;
    watch_.end();
    wsCh_.push(std::move(packet_));
    used_ = 0;
    if (clientLost_) return;
    wsProxy();
}

int TowardServer::readSocket() const {
    return beast::get_lowest_layer(s_.client()).native_handle();
}

void TowardServer::peerHungUp() {
    SESSION_LOG(s_.log(),
                "the client closed its connection while the game server took nothing");
    s_.clientLost(EndCause::ClientClosed);
}

}  // namespace proxy
