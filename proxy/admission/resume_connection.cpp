#include "proxy/admission/resume_connection.hpp"

// GCC 12 takes the coroutine frames of the awaitable operators below for a mismatched
// new/delete pair; they are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxy/admission/endpoint_context.hpp"
#include "proxy/process/metrics.hpp"
#include "proxy/resume/resume_messages.hpp"
#include "proxy/session/seat_claim.hpp"
#include "proxy/use_tuple.hpp"

namespace proxy {

net::awaitable<std::optional<FirstMessage>> readFirstMessage(Ws& ws, const LogContext& log) {
    using namespace net::experimental::awaitable_operators;
    beast::flat_buffer buffer;
    net::steady_timer limit(ws.get_executor(), UPGRADE_TIME_LIMIT);
    auto read = co_await (ws.async_read(buffer, use_tuple) || limit.async_wait(use_tuple));
    beast::error_code ec;
    if (read.index() == 1) {
        SESSION_LOG(log, "no first message within", UPGRADE_TIME_LIMIT.count(), "seconds");
        ec = net::error::timed_out;
    } else {
        ec = std::get<0>(std::get<0>(read));
        if (ec && ec != websocket::error::closed) {
            SESSION_LOG(log, "reading the first message:", ec.message());
        }
    }
    if (ec) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
        co_return std::nullopt;
    }
    const auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
    co_return FirstMessage{transform::Bytes(data, data + buffer.size()), ws.got_text()};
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
    if (const std::optional<ResumeToken> token = ResumeToken::parse(request->token)) {
        seat = settings.seats.claim(*token);
    }
    ClaimResult result{RESUME_UNKNOWN, nullptr};
    if (seat) {
        const net::any_io_executor here = co_await net::this_coro::executor;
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
        default:
            counters.resumed(ResumeOutcome::Unknown);
            SESSION_LOG(log, "a resume with a token of no session held: closing with 4404");
            break;
    }
    co_return SeatTaken{nullptr, 0, result.refusal};
}

}  // namespace proxy
