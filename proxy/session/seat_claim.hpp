// A connection's claim on the seat its client's token names: sent to the seat's session on the
// session's loop, answered on the claimant's loop with the session or a refusal.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <memory>

#include "proxy/resume/resume_messages.hpp"
#include "proxy/resume/seat_table.hpp"
#include "proxy/session/handed_session.hpp"
#include "proxy/session/session.hpp"

namespace proxy {

// `seat` was taken out of the table by the claimant, whose loop is `here`; `received`, what its
// client has received.
template <class CompletionToken>
auto asyncClaimSeat(std::shared_ptr<Seat> seat, std::uint64_t received, net::any_io_executor here,
                    CompletionToken&& token) {
    return net::async_initiate<CompletionToken, void(ClaimResult)>(
        [](auto handler, std::shared_ptr<Seat> seat, std::uint64_t received,
           net::any_io_executor here) {
            ClaimReply reply{std::move(here), std::move(handler)};
            const net::any_io_executor loop = seat->loop;
            net::post(loop, [seat = std::move(seat), received, reply = std::move(reply)]() mutable {
                if (seat->session == nullptr) {
                    answerClaim(std::move(reply), {RESUME_UNKNOWN, nullptr});
                    return;
                }
                seat->session->claim(received, std::move(reply));
            });
        },
        token, std::move(seat), received, std::move(here));
}

}  // namespace proxy
