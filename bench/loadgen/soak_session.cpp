/*
 * Drives one client session as a chain of coroutines: open the connection, run exchanges with
 * pauses between them, do the closing handshake, then close the client on every path. Each step
 * returns an Error, and the first one that is set ends the session and travels up to
 * runSoakSession, which puts the client's id in front. The session's message and chat numbers
 * start at zero and pass by reference through the exchanges, while the tally outlives the session.
 * Counts are added only once their step has succeeded.
 */
#include "bench/loadgen/soak_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/loadgen/soak_protocol.hpp"
#include "bench/loadgen/ws_clients.hpp"

namespace loadgen {
namespace {

// Errors come back as values beside the result, so a failed read or wait can be turned into an
// Error instead of being thrown.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

constexpr std::size_t READ_SIZE = 4 * 1024;
constexpr std::uint16_t CLOSE_NORMAL = 1000;

// runOpened casts a random 0 to 2 to this type, so a new kind needs that range widened too.
enum class Exchange { Burst, Chats, RoundTrip };

// Both ends are included, so lo must not exceed hi.
std::uint32_t uniform(std::minstd_rand& rng, std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
}

// Counts a round trip and keeps its time in a uniform sample of all of them (reservoir sampling).
void countRoundTrip(SoakTally& t, std::minstd_rand& rng, std::int64_t ns) {
    ++t.roundTrips;
    if (t.roundTripNs.size() < SOAK_RTT_SAMPLES) {
        t.roundTripNs.push_back(ns);
        return;
    }
    // The count already includes this round trip, so it gets the same chance as the earlier ones.
    // For the 10,000th, slot is drawn from 0 to 9,999 and the time is kept when slot is below
    // 8,192.
    const std::uint64_t slot =
        std::uniform_int_distribution<std::uint64_t>(0, t.roundTrips - 1)(rng);
    if (slot < SOAK_RTT_SAMPLES) t.roundTripNs[slot] = ns;
}

// One client's session: its message and chat numbers so far.
struct Numbers {
    // A session sends at most 60 x 16 = 960 messages, far from the 20 bits that soakGameid keeps
    // of this number.
    std::uint32_t nextSeq = 0;
    std::uint64_t nextChat = 0;
};

// Writes `count` join-game messages, the last one asking for `answers` chats.
net::awaitable<Error> sendJoins(ClientConn& c, Numbers& n, std::uint32_t count,
                                std::uint32_t answers, SoakTally& t) {
    c.writeBuffer.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        // The messages before the last ask for no answer, so the chats to expect are exactly
        // `answers`, whatever the count.
        const std::uint32_t asked = i + 1 == count ? answers : 0;
        c.codec->appendJoin(c.writeBuffer, soakGameid(n.nextSeq++, asked));
    }
    if (Error e = co_await writeAll(c)) co_return e;
    t.joinsSent += count;
    co_return Error{};
}

net::awaitable<Error> receiveChats(ClientConn& c, Numbers& n, std::uint32_t count, SoakTally& t) {
    if (Error e = co_await takeChats(c, n.nextChat, count)) co_return e;
    n.nextChat += count;
    t.chatsReceived += count;
    co_return Error{};
}

net::awaitable<Error> exchange(ClientConn& c, Numbers& n, Exchange kind, std::minstd_rand& rng,
                               SoakTally& t) {
    switch (kind) {
        case Exchange::Burst:
            // Nothing is awaited after the write, so the next exchange or the close frame may
            // follow while the burst is still under way.
            co_return co_await sendJoins(c, n, uniform(rng, 1, SOAK_MAX_BURST), 0, t);
        case Exchange::Chats: {
            const std::uint32_t chats = uniform(rng, 2, SOAK_MAX_CHATS);
            if (Error e = co_await sendJoins(c, n, 1, chats, t)) co_return e;
            co_return co_await receiveChats(c, n, chats, t);
        }
        case Exchange::RoundTrip: {
            // Taken before the message is encoded, so the time covers encoding, the write and the
            // checked answer.
            const auto sent = Clock::now();
            if (Error e = co_await sendJoins(c, n, 1, 1, t)) co_return e;
            if (Error e = co_await receiveChats(c, n, 1, t)) co_return e;
            countRoundTrip(
                t, rng,
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
            co_return Error{};
        }
    }
    co_return Error{};
}

// The closing handshake from the client's side: its close frame, the bridge's close frame in
// answer with no chat before it, then the end of the stream.
net::awaitable<Error> closeHandshake(ClientConn& c, WsCodec& ws) {
    c.writeBuffer.clear();
    ws.appendClose(c.writeBuffer, CLOSE_NORMAL);
    if (Error e = co_await writeAll(c)) co_return e;
    const auto unasked = [&c] {
        return Error{std::to_string(c.chats.size() - c.chatsTaken) +
                     " chats more than were asked for (duplicated)"};
    };
    // Each exchange takes all the chats it asked for, so one still waiting here is surplus.
    if (c.chatsTaken < c.chats.size()) co_return unasked();
    // Bytes read earlier but not yet decoded go first, and the close frame may already be among
    // them.
    ByteView input = c.input;
    // Bounded: every pass reads, and a read fails once the connection ends.
    while (!ws.closeCode()) {
        if (input.empty()) {
            auto [ec, got] =
                co_await c.transport.async_read_some(net::buffer(c.readBuffer), use_tuple);
            if (ec) co_return Error{"no close frame in answer to the client's: " + ec.message()};
            input = ByteView(c.readBuffer.data(), got);
        }
        const Error e = ws.feed(input, c.chats);
        // Emptied so that the next pass reads new bytes instead of decoding these again.
        input = {};
        if (c.chatsTaken < c.chats.size()) co_return unasked();
        // Once a close code is known an error from feed is passed over, and the code is judged
        // below.
        if (e && !ws.closeCode()) co_return e;
    }
    c.input.clear();
    if (*ws.closeCode() != CLOSE_NORMAL) {
        co_return Error{"the bridge answered the close with code " +
                        std::to_string(*ws.closeCode())};
    }
    // The bridge then ends the connection.
    auto [ec, got] = co_await c.transport.async_read_some(net::buffer(c.readBuffer), use_tuple);
    // Only the end of the stream is accepted here: a read that succeeds has brought surplus bytes,
    // and any other error is reported.
    if (!ec) co_return Error{std::to_string(got) + " bytes behind the bridge's close frame"};
    if (ec != net::error::eof) co_return Error{"after the close frames: " + ec.message()};
    co_return Error{};
}

net::awaitable<Error> pause(ClientConn& c, std::minstd_rand& rng) {
    net::steady_timer timer(c.transport.get_executor());
    timer.expires_after(std::chrono::microseconds(uniform(
        rng, 0, static_cast<std::uint32_t>(std::chrono::microseconds(SOAK_MAX_PAUSE).count()))));
    co_await timer.async_wait(use_tuple);
    // The connection can be closed during the wait, and the timer's own result would not show it.
    if (c.closed) co_return Error{"closed while pausing"};
    co_return Error{};
}

net::awaitable<Error> runOpened(ClientConn& c, WsCodec& ws, const SoakLimits& limits,
                                std::minstd_rand& rng, SoakTally& t) {
    Numbers n;
    const std::uint32_t exchanges = uniform(rng, 1, SOAK_MAX_EXCHANGES);
    // The limits are tested between exchanges, so one under way is finished. A session that opens
    // after the end runs none and goes straight to the closing handshake.
    for (std::uint32_t i = 0; i < exchanges && !limits.over(); ++i) {
        if (i > 0) {
            if (Error e = co_await pause(c, rng)) co_return e;
        }
        const auto kind = static_cast<Exchange>(uniform(rng, 0, 2));
        if (Error e = co_await exchange(c, n, kind, rng, t)) co_return e;
    }
    if (Error e = co_await closeHandshake(c, ws)) co_return e;
    ++t.closed;
    co_return Error{};
}

}  // namespace

net::awaitable<Error> runSoakSession(ClientConn& c, tcp::endpoint bridge, const SoakLimits& limits,
                                     std::minstd_rand& rng, SoakTally& tally) {
    c.readBuffer.resize(READ_SIZE);
    Error e = co_await openClient(c, bridge);
    auto* ws = dynamic_cast<WsCodec*>(c.codec.get());
    // An error from opening takes precedence, since the codec may be missing just because the
    // opening failed.
    if (!e && ws == nullptr) e = Error{"not a WebSocket client"};
    if (!e) {
        // Counted before the exchanges, so a session that fails later leaves opened ahead of
        // closed.
        ++tally.opened;
        e = co_await runOpened(c, *ws, limits, rng, tally);
    }
    closeClient(c);
    if (e) e.text = "client c" + std::to_string(c.id) + ": " + e.text;
    co_return e;
}

}  // namespace loadgen
