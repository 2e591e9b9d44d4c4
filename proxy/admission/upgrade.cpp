#include "proxy/admission/upgrade.hpp"

// GCC 12 takes the coroutine frames of the awaitable operators below for a mismatched
// new/delete pair; they are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>

#include "proxy/admission/client_address.hpp"
#include "proxy/log.hpp"
#include "proxy/process/metrics.hpp"
#include "proxy/resume/resume_messages.hpp"
#include "proxy/use_tuple.hpp"

namespace proxy {
namespace {

using namespace net::experimental::awaitable_operators;

constexpr std::size_t MAX_REQUEST_BODY = 64 * 1024;
constexpr std::chrono::seconds REFUSAL_WRITE_LIMIT{5};
constexpr std::size_t MAX_DROPPED_AFTER_REFUSAL = 64 * 1024;

// For a refused origin, what was compared: the Origin and the Host as the client sent them,
// escaped, so that a crafted header can neither end the line nor pass for another field.
std::string comparedHeaders(const Request& req, http::status status) {
    if (status != http::status::forbidden) return {};
    return ", Origin " + quotedForLog(req[http::field::origin]) + ", Host " +
           quotedForLog(req[http::field::host]);
}

// Answers a refusal with `status` within REFUSAL_WRITE_LIMIT and closes the sending side; over
// TLS the answer ends with close_notify, so that the client can tell it is whole. With
// `unreadRequest` (a request refused before it had been read whole), what more of it arrives is
// read and dropped until the client closes, the time is up or MAX_DROPPED_AFTER_REFUSAL bytes
// have come: a close with bytes unread resets the connection, and a reset can destroy the answer
// at the client before it has been read.
net::awaitable<void> answerRefusal(ClientTransport& client, net::steady_timer& limit,
                                   http::status status, bool unreadRequest) {
    Response res = refusalResponse(status);
    limit.expires_after(REFUSAL_WRITE_LIMIT);
    const auto written =
        co_await (http::async_write(client, res, use_tuple) || limit.async_wait(use_tuple));
    if (ClientTransport::TlsStream* tls = client.tls(); tls != nullptr && written.index() == 0) {
        co_await (tls->async_shutdown(use_tuple) || limit.async_wait(use_tuple));
    }
    beast::error_code ignored;
    client.next_layer().shutdown(Socket::shutdown_send, ignored);
    if (!unreadRequest || written.index() != 0) co_return;
    std::array<char, 4096> scrap;
    for (std::size_t dropped = 0; dropped < MAX_DROPPED_AFTER_REFUSAL;) {
        auto read = co_await (client.next_layer().async_read_some(net::buffer(scrap), use_tuple) ||
                              limit.async_wait(use_tuple));
        if (read.index() == 1) co_return;
        const auto [readEc, n] = std::get<0>(read);
        if (readEc) co_return;
        dropped += n;
    }
}

}  // namespace

net::awaitable<std::optional<Upgrade>> readUpgrade(ClientTransport& client,
                                                   const EndpointContext& ctx,
                                                   const AcceptedConnection& accepted,
                                                   const LogContext& log, AddressHold& hold) {
    net::steady_timer limit(client.get_executor());
    limit.expires_after(UPGRADE_TIME_LIMIT);
    const std::optional<ConnectionEnds> ends =
        co_await readConnectionEnds(client.next_layer(), accepted, limit, ctx.settings, log);
    if (!ends) co_return std::nullopt;
    const auto peer = ends->source.address();
    if (ClientTransport::TlsStream* tls = client.tls()) {
        auto handshake = co_await (tls->async_handshake(net::ssl::stream_base::server, use_tuple) ||
                                   limit.async_wait(use_tuple));
        if (handshake.index() == 1) {
            SESSION_LOG(log, "no TLS handshake within", UPGRADE_TIME_LIMIT.count(),
                        "seconds, client", peer.to_string());
            ThreadCounters::current().tlsHandshakeFailures.add(1);
            co_return std::nullopt;
        }
        const auto [handshakeEc] = std::get<0>(handshake);
        if (handshakeEc) {
            // A connection that ends during the handshake, or before it (a probe of the port),
            // is a client gone, not a failed handshake; so is one cut off by the stop.
            if (handshakeEc != net::ssl::error::stream_truncated && handshakeEc != net::error::eof &&
                handshakeEc != net::error::operation_aborted) {
                SESSION_LOG_WARNING(log, "TLS handshake:", handshakeEc.message() + ", client",
                                    peer.to_string());
                ThreadCounters::current().tlsHandshakeFailures.add(1);
            }
            co_return std::nullopt;
        }
    }
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(MAX_REQUEST_HEADERS);
    parser.body_limit(MAX_REQUEST_BODY);
    auto read = co_await (http::async_read(client, buffer, parser, use_tuple) ||
                          limit.async_wait(use_tuple));
    if (read.index() == 1) {
        SESSION_LOG(log, "no complete upgrade request within", UPGRADE_TIME_LIMIT.count(),
                    "seconds, client", peer.to_string());
        co_return std::nullopt;
    }
    const auto [readEc, readN] = std::get<0>(read);
    if (readEc) {
        // A request that did not parse says nothing to be trusted, X-Forwarded-For included: the
        // line names the peer.
        const auto& data = buffer.cdata();
        const std::optional<HandshakeVerdict> malformed = malformedRequestVerdict(
            readEc, {static_cast<const char*>(data.data()), data.size()});
        if (malformed) {
            SESSION_LOG(log, "handshake refused:", static_cast<unsigned>(malformed->status),
                        malformed->reason + ", client", peer.to_string());
            ThreadCounters::current().refusedWith(static_cast<unsigned>(malformed->status));
            co_await answerRefusal(client, limit, malformed->status, true);
        } else if (readEc != http::error::end_of_stream) {
            SESSION_LOG(log, "reading the upgrade request:", readEc.message() + ", client",
                        peer.to_string());
        }
        co_return std::nullopt;
    }
    const Request& req = parser.get();
    const auto address = clientAddress(peer, req, ctx.settings.trustedProxies);
    if (buffer.size() > 0) {
        SESSION_LOG(log,
                    "handshake refused: the client sent data before the handshake was complete, "
                    "client",
                    address.to_string());
        co_return std::nullopt;
    }
    HandshakeVerdict verdict = checkHandshake(req, ctx.settings.allowedOrigins);
    // The sessions: every connection but those still in their handshake, this one among them.
    const std::size_t connections = ctx.registry.size();
    const unsigned long handshakes = ctx.handshakes.inProgress();
    const unsigned long sessions = connections > handshakes ? connections - handshakes : 0;
    if (verdict.accepted && sessions >= ctx.maxSessions) {
        verdict = {false, http::status::service_unavailable,
                   "at most " + std::to_string(ctx.maxSessions) + " sessions"};
    }
    if (!hold.taken) hold.take(ctx.perAddress, address);
    if (verdict.accepted && !hold.slot) {
        verdict = {false, http::status::too_many_requests,
                   "at most " + std::to_string(ctx.perAddress.most()) + " sessions per address"};
    }
    if (!verdict.accepted) {
        SESSION_LOG(log, "handshake refused:", static_cast<unsigned>(verdict.status),
                    verdict.reason + comparedHeaders(req, verdict.status) + ", client",
                    address.to_string());
        ThreadCounters::current().refusedWith(static_cast<unsigned>(verdict.status));
        co_await answerRefusal(client, limit, verdict.status, false);
        co_return std::nullopt;
    }
    const bool resumable =
        ctx.resume != nullptr && offersSubprotocol(req, RESUME_SUBPROTOCOL);
    co_return Upgrade{normalizedForAccept(req), address, std::move(*hold.slot), *ends, resumable};
}

}  // namespace proxy
