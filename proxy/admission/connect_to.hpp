// A TCP connect to a HOST:PORT, as the session's dial and the readiness probe make it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <tuple>

#include "proxy/net_names.hpp"
#include "proxy/settings.hpp"
#include "proxy/use_tuple.hpp"

namespace proxy {

// Connects `socket` to `target`: at once to an address, or, for a name, to each address
// `resolver` finds for it in turn until one takes. The error, or none. The resolver is the
// caller's, so that it can cancel a lookup that takes too long.
template <class Socket>
net::awaitable<boost::system::error_code> connectTo(Socket& socket, tcp::resolver& resolver,
                                                    const HostPort& target) {
    boost::system::error_code ec;
    const auto address = net::ip::make_address(target.host, ec);
    if (!ec) {
        std::tie(ec) =
            co_await socket.async_connect(tcp::endpoint(address, target.port), use_tuple);
        co_return ec;
    }
    auto [resolveEc, endpoints] =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), use_tuple);
    if (resolveEc) co_return resolveEc;
    tcp::endpoint chosen;
    std::tie(ec, chosen) = co_await net::async_connect(socket, endpoints, use_tuple);
    co_return ec;
}

}  // namespace proxy
