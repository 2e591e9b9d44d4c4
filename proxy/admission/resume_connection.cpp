/*
 * Takes a connection from its first WebSocket message to a held session or a refusal.
 * readFirstMessage gathers one whole message and tells whether it was text; takeSeat reads such a
 * text as a resume request, claims the seat its token names and waits for the session to be handed
 * over. A failed read closes the socket here, whereas a refused resume comes back as a close code,
 * with the connection left open for the caller to close.
 */
#include "proxy/admission/resume_connection.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/admission/endpoint_context.hpp"
#include "proxy/session/session_types.hpp"
#include "proxy/process/metrics.hpp"
#include "proxy/resume/resume_messages.hpp"
#include "proxy/session/seat_claim.hpp"
#include "proxy/use_tuple.hpp"

namespace proxy {

net::awaitable<std::optional<FirstMessage>> readFirstMessage(Ws& ws, const LogContext& log) {
    // The WebSocket layer's own idle limit bounds the wait: no timer or task of its own for a
    // connection that may wait long, and none left once the message is in.
    const auto closing =
        std::chrono::duration_cast<websocket::stream_base::duration>(TEARDOWN_GRACE);
    // The last value turns keep-alive pings off, so a silent client runs into the idle limit.
    ws.set_option(websocket::stream_base::timeout{closing, UPGRADE_TIME_LIMIT, false});
    // Read into room that grows with the message, as the session's reads are: most first
    // messages are a few tens of bytes.
    transform::Bytes message(128);
    std::size_t used = 0;
    beast::error_code ec;
    do {
        // Keeps at least 64 bytes free for a read: with 65 of 128 used, the buffer grows to 256.
        // Growing may move the bytes, so the read takes its address anew on each pass.
        if (message.size() - used < 64) message.resize(message.size() * 2);
        auto [readEc, n] = co_await ws.async_read_some(
            net::buffer(message.data() + used, message.size() - used), use_tuple);
        ec = readEc;
        used += n;
    } while (!ec && !ws.is_message_done());
    // Lifts the idle limit, which would otherwise end a session that is merely quiet.
    ws.set_option(
        websocket::stream_base::timeout{closing, websocket::stream_base::none(), false});
    if (ec == beast::error::timeout) {
        SESSION_LOG(log, "no first message within", UPGRADE_TIME_LIMIT.count(), "seconds");
    } else if (ec && ec != websocket::error::closed) {
        SESSION_LOG(log, "reading the first message:", ec.message());
    }
    if (ec) {
        beast::error_code ignored;
        // Closes the TCP socket directly, with no closing handshake; an error from it changes
        // nothing, as the connection is given up either way.
        beast::get_lowest_layer(ws).close(ignored);
        co_return std::nullopt;
    }
    // Cuts off the spare room, so that the size is the message's own.
    message.resize(used);
    co_return FirstMessage{std::move(message), ws.got_text()};
}

net::awaitable<SeatTaken> takeSeat(std::string_view text, ResumeSettings& settings,
                                   const LogContext& log) {
    ThreadCounters& counters = ThreadCounters::current();
    const std::optional<ResumeRequest> request = parseResumeRequest(text);
    if (!request) {
        SESSION_LOG(log, "a first text message that is no resume: closing with 4400");
        counters.resumed(ResumeOutcome::Malformed);
        co_return SeatTaken{nullptr, 0, RESUME_MALFORMED};
    }
    std::shared_ptr<Seat> seat;
    // A token that does not parse leaves `seat` empty and gets the same answer as one that no seat
    // matches: RESUME_UNKNOWN, not RESUME_MALFORMED.
    if (const std::optional<ResumeToken> token = ResumeToken::parse(request->token)) {
        seat = settings.seats.claim(*token);
    }
    ClaimResult result{RESUME_UNKNOWN, nullptr};
    if (seat) {
        const net::any_io_executor here = co_await net::this_coro::executor;
        // The seat is moved into the claim and must not be used after this.
        result = co_await asyncClaimSeat(std::move(seat), request->received, here,
                                         net::use_awaitable);
    }
    switch (result.refusal) {
        case 0:
            counters.resumed(ResumeOutcome::Resumed);
            co_return SeatTaken{std::move(result.session), request->received, 0};
        case RESUME_GONE:
            counters.resumed(ResumeOutcome::Gone);
            SESSION_LOG(log, "a resume of a session that no longer holds what its client missed: "
                             "closing with 4410");
            break;
        case RESUME_MALFORMED:
            counters.resumed(ResumeOutcome::Malformed);
            SESSION_LOG(log, "a resume with a count beyond what was sent: closing with 4400");
            break;
        // Any other code is counted as Unknown too, but goes back to the caller unchanged.
        default:
            counters.resumed(ResumeOutcome::Unknown);
            SESSION_LOG(log, "a resume with a token of no session held: closing with 4404");
            break;
    }
    co_return SeatTaken{nullptr, 0, result.refusal};
}

}  // namespace proxy
