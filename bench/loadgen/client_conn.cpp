/*
 * Holds the coroutines that carry a client through a run, all working on one ClientConn.
 * openClient comes first, since it connects and sets the codec the others use. sendJoins,
 * receiveChats and roundTrips then build joins in writeBuffer, and the latter two check the
 * answers through takeChats. Received bytes go from readBuffer, or from input for those that came
 * with the upgrade, through the codec into chats, where chatsTaken separates checked from
 * unchecked. A failure ends the task as an Error; checkNothingLeft has to run before closeClient,
 * as it skips closed clients.
 */
#include "bench/loadgen/client_conn.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/loadgen/direct_clients.hpp"
#include "bench/loadgen/ws_clients.hpp"
#include "proxy/resume/resume_messages.hpp"

namespace loadgen {
namespace {

// Makes an awaited operation hand back its error code as a value instead of throwing, so that it
// can become an Error.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

constexpr std::size_t WRITE_BATCH = 32 * 1024;
constexpr std::size_t STREAM_READ_SIZE = 64 * 1024;
// Answers are one small message each; thousands of idle clients must not pin large buffers.
constexpr std::size_t ANSWER_READ_SIZE = 4 * 1024;

// How many bytes of the stream have arrived unread, found without waiting. On a plain socket
// that is the kernel's count. Under TLS the kernel's count includes records with no data in
// them, TLS 1.3's session tickets above all, so one non-blocking read decrypts what is there
// instead; it consumes what it reads, so the connection is only to be closed after it.
std::size_t arrivedUnread(ClientTransport& transport, boost::system::error_code& ec) {
    ClientTransport::TlsStream* tls = transport.tls();
    if (tls == nullptr) return transport.next_layer().available(ec);
    // Without this, read_some would block the whole thread when nothing has arrived.
    tls->next_layer().non_blocking(true, ec);
    if (ec) return 0;
    // One read sees at most 4096 bytes, so under TLS the result shows that there is a surplus, not
    // how large it is.
    std::array<unsigned char, 4096> probe;
    const std::size_t n = tls->read_some(net::buffer(probe), ec);
    // Nothing to decrypt is the expected outcome, not a failure.
    if (ec == net::error::would_block) ec = {};
    return n;
}

}  // namespace

// The caller must have sized readBuffer first: reads into an empty buffer would bring nothing, and
// the loop would not advance. Chats decoded beyond `count` stay in c.chats for the next call or
// for noChatsLeft.
net::awaitable<Error> takeChats(ClientConn& c, std::uint64_t first, std::uint64_t count) {
    std::uint64_t next = first;
    // Bounded: each pass checks one chat or reads once, and a read fails once the socket closes.
    while (next < first + count) {
        if (c.chatsTaken == c.chats.size()) {
            c.chats.clear();
            c.chatsTaken = 0;
            // These bytes came before whatever is still on the socket, so they are decoded first
            // to keep the order. They may complete no chat, hence another pass rather than a
            // direct check.
            if (!c.input.empty()) {
                Error e = c.codec->feed(c.input, c.chats);
                c.input.clear();
                if (e) co_return e;
                continue;
            }
            auto [ec, n] =
                co_await c.transport.async_read_some(net::buffer(c.readBuffer), use_tuple);
            if (ec) {
                co_return Error{"reading, after " + std::to_string(next - first) + " of " +
                                std::to_string(count) + " chats: " + ec.message()};
            }
            if (Error e = c.codec->feed(ByteView(c.readBuffer.data(), n), c.chats)) co_return e;
            continue;
        }
        const Chat& chat = c.chats[c.chatsTaken++];
        // With `first` 0, a chat numbered 2 arriving while `next` is 1 fails here: chat 1 was lost
        // or overtaken.
        if (Error e = checkChat(chat, static_cast<std::uint32_t>(next))) {
            e.text += " (lost, duplicated or reordered)";
            co_return e;
        }
        ++next;
    }
    co_return Error{};
}

namespace {

Error noChatsLeft(const ClientConn& c) {
    // Sees only chats already decoded; bytes still on the socket are left to checkNothingLeft.
    if (c.chatsTaken == c.chats.size()) return {};
    return {std::to_string(c.chats.size() - c.chatsTaken) + " chats more than were sent " +
            "(duplicated)"};
}

}  // namespace

net::awaitable<Error> writeAll(ClientConn& c) {
    auto [ec, n] = co_await net::async_write(c.transport, net::buffer(c.writeBuffer), use_tuple);
    if (ec) co_return Error{"writing: " + ec.message()};
    co_return Error{};
}

net::awaitable<Error> openClient(ClientConn& c, tcp::endpoint target) {
    // async_connect opens a closed socket again, so without this check a client closed early would
    // come back to life.
    if (c.closed) co_return Error{"closed before it was opened"};
    auto [ec] = co_await c.transport.next_layer().async_connect(target, use_tuple);
    if (ec) co_return Error{"connect: " + ec.message()};
    boost::system::error_code ignored;
    // Joins are small, and with Nagle's algorithm they could be held back until earlier data is
    // acknowledged, which would distort the round trips.
    c.transport.next_layer().set_option(tcp::no_delay(true), ignored);
    if (speaksGameFrames(c.route)) {
        auto [codec, err] = makeDirectCodec(c.id);
        if (err) co_return err;
        c.codec = std::move(codec);
        co_return Error{};
    }
    if (ClientTransport::TlsStream* tls = c.transport.tls()) {
        if (Error e = c.tlsClient->prepare(*tls)) co_return e;
        auto [hec] = co_await tls->async_handshake(net::ssl::stream_base::client, use_tuple);
        if (hec) co_return Error{"TLS handshake: " + hec.message()};
        c.tlsClient->record(*tls);
    }
    const char* subprotocol = c.offersResume ? proxy::RESUME_SUBPROTOCOL : nullptr;
    if (Error e = co_await wsUpgrade(c.transport, target.port(), c.input, subprotocol)) co_return e;
    c.codec = std::make_unique<WsCodec>(c.id, c.exactEnvelopes, c.offersResume);
    co_return Error{};
}

net::awaitable<Error> sendJoins(ClientConn& c, std::uint64_t count, std::uint64_t perWrite) {
    // The batch loop checks the size before it appends, so the last message can run past
    // WRITE_BATCH; the extra 128 bytes are room for that.
    c.writeBuffer.reserve(WRITE_BATCH + 128);
    std::uint64_t seq = 0;
    while (seq < count) {  // bounded by count; a write fails once the socket closes
        c.writeBuffer.clear();
        // With `count` 10 and `perWrite` 4 the writes carry gameids 0-3, 4-7 and 8-9. A write is
        // also cut once it reaches WRITE_BATCH, whatever `perWrite` says.
        const std::uint64_t last = perWrite > 0 ? std::min(count, seq + perWrite) : count;
        while (seq < last && c.writeBuffer.size() < WRITE_BATCH) {
            c.codec->appendJoin(c.writeBuffer, static_cast<std::uint32_t>(seq++));
        }
        if (Error e = co_await writeAll(c)) co_return e;
    }
    // Marks when the last write was accepted on this side, not when the other end had read it.
    c.doneAt = Clock::now();
    co_return Error{};
}

net::awaitable<Error> receiveChats(ClientConn& c, std::uint64_t count) {
    c.readBuffer.resize(STREAM_READ_SIZE);
    c.writeBuffer.clear();
    c.codec->appendJoin(c.writeBuffer, 0);
    if (Error e = co_await writeAll(c)) co_return e;
    if (Error e = co_await takeChats(c, 0, count)) co_return e;
    c.doneAt = Clock::now();
    co_return noChatsLeft(c);
}

net::awaitable<Error> roundTrips(ClientConn& c, std::uint64_t count) {
    c.readBuffer.resize(ANSWER_READ_SIZE);
    // Reserved up front so that storing a sample does not allocate between round trips.
    c.roundTripNs.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        c.writeBuffer.clear();
        c.codec->appendJoin(c.writeBuffer, static_cast<std::uint32_t>(i));
        // Taken after the message is built, so the sample covers the write, the wait and the
        // decoding of the answer, but not the encoding.
        const auto sent = Clock::now();
        if (Error e = co_await writeAll(c)) co_return e;
        // The answer must carry the number just sent, so a late answer to an earlier join is not
        // timed as this one.
        if (Error e = co_await takeChats(c, i, 1)) co_return e;
        c.roundTripNs.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
        if (Error e = noChatsLeft(c)) co_return e;
    }
    c.doneAt = Clock::now();
    co_return Error{};
}

void checkNothingLeft(ClientConn& c) {
    // Skips clients whose result would mean nothing: already failed, never fully opened, closed,
    // or with a task that may still read those bytes.
    if (!c.error.empty() || !c.codec || c.closed || c.busy) return;
    boost::system::error_code ec;
    const std::size_t unread = arrivedUnread(c.transport, ec);
    if (!ec && (unread > 0 || c.chatsTaken < c.chats.size())) {
        c.error = "client c" + std::to_string(c.id) + ": " + std::to_string(unread) +
                  " bytes arrived after the last message it was sent (duplicated)";
    }
}

void closeClient(ClientConn& c) {
    // Set first, so that an openClient that has not begun yet gives up. Errors below are ignored
    // because the socket may never have been connected.
    c.closed = true;
    boost::system::error_code ignored;
    c.transport.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    c.transport.next_layer().close(ignored);
}

}  // namespace loadgen
