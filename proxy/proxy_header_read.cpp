#include "proxy/proxy_header_read.hpp"

// GCC 12 takes the coroutine frames of the awaitable operators below for a mismatched
// new/delete pair; they are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <variant>

#include "proxy/client_address.hpp"
#include "proxy/proxy_header.hpp"

namespace proxy {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using error_code = boost::system::error_code;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

bool trusted(const net::ip::address& a, const std::vector<Cidr>& proxies) {
    for (const Cidr& c : proxies) {
        if (c.contains(a)) return true;
    }
    return false;
}

void setReceiveLowWater(Socket& socket, std::size_t bytes) {
    error_code ignored;
    socket.set_option(net::socket_base::receive_low_watermark(static_cast<int>(bytes)), ignored);
}

// Waits until at least `count` bytes can be read, or the peer has closed its side: the socket's
// low-water mark makes the kernel call it readable only then, where a plain wait would wake at
// once on the bytes already peeked. The mark is set once the wait is queued, since setting it
// wakes a waiter when the bytes are there already, and a wait queued after that would sleep on.
net::awaitable<error_code> waitForBytes(Socket& socket, std::size_t count) {
    auto [ec] = co_await net::async_initiate<decltype(use_tuple), void(error_code)>(
        [&socket, count](auto handler) {
            socket.async_wait(Socket::wait_read, std::move(handler));
            setReceiveLowWater(socket, count);
        },
        use_tuple);
    setReceiveLowWater(socket, 1);
    co_return ec;
}

// What the socket holds, without taking it; -1 when nothing can be read now.
long peek(Socket& socket, std::array<char, PROXY_HEADER_MAX_LENGTH>& into) {
    while (true) {
        const ssize_t n =
            ::recv(socket.native_handle(), into.data(), into.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

net::awaitable<std::optional<ConnectionEnds>> readConnectionEnds(Socket& socket,
                                                                 net::steady_timer& limit,
                                                                 const Settings& settings,
                                                                 const LogContext& log) {
    error_code ignored;
    ConnectionEnds ends{socket.remote_endpoint(ignored), socket.local_endpoint(ignored)};
    const auto peer = plainAddress(ends.source.address());
    if (!settings.proxyProtocol || !trusted(peer, settings.trustedProxies)) co_return ends;

    std::array<char, PROXY_HEADER_MAX_LENGTH> peeked;
    long have = 0;
    while (true) {
        auto waited = co_await (waitForBytes(socket, static_cast<std::size_t>(have) + 1) ||
                                limit.async_wait(use_tuple));
        if (waited.index() == 1) {
            SESSION_LOG(log, "no complete PROXY header in time, client", peer.to_string());
            co_return std::nullopt;
        }
        if (std::get<0>(waited)) co_return std::nullopt;  // cut off, or the stop
        const long got = peek(socket, peeked);
        // Woken with no more bytes than before: the peer has closed its side, or failed.
        if (got <= have) co_return std::nullopt;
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
