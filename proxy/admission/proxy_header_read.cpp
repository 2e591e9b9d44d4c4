#include "proxy/admission/proxy_header_read.hpp"

// GCC 12 takes the coroutine frames of the awaitable operators below for a mismatched
// new/delete pair; they are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <variant>

#include "proxy/admission/client_address.hpp"
#include "proxy/admission/proxy_header.hpp"
#include "proxy/net_names.hpp"
#include "proxy/session/peer_progress.hpp"
#include "proxy/use_tuple.hpp"

namespace proxy {
namespace {

using namespace net::experimental::awaitable_operators;
using error_code = boost::system::error_code;

// A wait for readability wakes at once while the peeked bytes lie unread, so between the peeks
// for the rest of a header the reader pauses instead; only a trusted proxy's connection that
// stalls in its header costs these wake-ups, and the upgrade time limit ends them. The pause also
// waits for an error on the socket, which the stop's cancel of the socket completes: the stop
// reaches a connection in the middle of its header at once.
constexpr std::chrono::milliseconds PEEK_PAUSE{10};

// What the socket holds, without taking it; -1 when nothing can be read now.
long peek(Socket& socket, std::array<char, PROXY_HEADER_MAX_LENGTH>& into) {
    while (true) {
        const ssize_t n =
            ::recv(socket.native_handle(), into.data(), into.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

std::optional<AcceptedConnection> acceptedConnection(const Socket& socket,
                                                     const Settings& settings) {
    error_code ec;
    AcceptedConnection accepted;
    accepted.ends.source = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    accepted.ends.destination = socket.local_endpoint(ec);
    accepted.peer = plainAddress(accepted.ends.source.address());
    accepted.trustedPeer = isTrustedProxy(accepted.peer, settings.trustedProxies);
    return accepted;
}

net::awaitable<std::optional<ConnectionEnds>> readConnectionEnds(Socket& socket,
                                                                 const AcceptedConnection& accepted,
                                                                 net::steady_timer& limit,
                                                                 const Settings& settings,
                                                                 const LogContext& log) {
    ConnectionEnds ends = accepted.ends;
    const auto& peer = accepted.peer;
    if (!settings.proxyProtocol || !accepted.trustedPeer) co_return ends;

    std::array<char, PROXY_HEADER_MAX_LENGTH> peeked;
    long have = 0;
    net::steady_timer pause(socket.get_executor());
    while (true) {
        bool timedOut = false;
        if (have == 0) {
            auto waited = co_await (socket.async_wait(Socket::wait_read, use_tuple) ||
                                    limit.async_wait(use_tuple));
            timedOut = waited.index() == 1;
            // Cut off, or the stop.
            if (!timedOut && std::get<0>(std::get<0>(waited))) co_return std::nullopt;
        } else {
            pause.expires_after(PEEK_PAUSE);
            auto waited = co_await (pause.async_wait(use_tuple) || limit.async_wait(use_tuple) ||
                                    socket.async_wait(Socket::wait_error, use_tuple));
            timedOut = waited.index() == 1;
            if (waited.index() == 2) co_return std::nullopt;  // the stop, or a failed connection
        }
        if (timedOut) {
            SESSION_LOG(log, "no complete PROXY header in time, client", peer.to_string());
            co_return std::nullopt;
        }
        const long got = peek(socket, peeked);
        if (got <= have) {
            // Nothing new: the rest of the header is on its way, or never comes.
            if (peerHasHungUp(socket.native_handle())) co_return std::nullopt;
            continue;
        }
        have = got;
        const ProxyHeaderResult result =
            parseProxyHeader({peeked.data(), static_cast<std::size_t>(have)});
        if (std::holds_alternative<NotAProxyHeader>(result)) co_return ends;
        if (const auto* bad = std::get_if<MalformedProxyHeader>(&result)) {
            SESSION_LOG_WARNING(log, "PROXY header refused:", bad->reason + ", client",
                                peer.to_string());
            co_return std::nullopt;
        }
        if (const auto* header = std::get_if<ParsedProxyHeader>(&result)) {
            // The header's bytes are there: this read takes them at once, and nothing behind.
            auto [readEc, n] = co_await net::async_read(
                socket, net::buffer(peeked.data(), header->length), use_tuple);
            if (readEc) co_return std::nullopt;
            if (header->source && header->destination) {
                ends = {*header->source, *header->destination};
            }
            co_return ends;
        }
        // Not enough yet for a decision; the parser decides before the bound is reached.
    }
}

}  // namespace proxy
