/*
 * Builds the PROXY header as a string and writes it to the game socket, with an empty string
 * standing for version 0, which the sender counts as success without a write.
 */
#include "proxy/admission/game_server_header.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "proxy/admission/client_address.hpp"
#include "proxy/admission/proxy_header.hpp"
#include "proxy/net_names.hpp"
#include "proxy/use_tuple.hpp"

namespace proxy {

std::string gameServerProxyHeader(unsigned version, const net::ip::address& client,
                                  const ConnectionEnds& ends) {
    if (version == 0) return {};
    const auto address = plainAddress(client);
    // The port goes out only when both addresses agree after plainAddress. Behind a front proxy
    // connected from port 5000, a client with another address gets 0, as 5000 is the proxy's.
    const std::uint16_t port =
        address == plainAddress(ends.source.address()) ? ends.source.port() : 0;
    const net::ip::tcp::endpoint source(address, port);
    // Any version but 0 and 1 is written as version 2.
    return version == 1 ? proxyHeaderV1(source, ends.destination)
                        : proxyHeaderV2(source, ends.destination);
}

net::awaitable<bool> sendGameServerHeader(Socket& game, const Settings& settings,
                                          const net::ip::address& client,
                                          const ConnectionEnds& ends,
                                          boost::system::error_code& ec) {
    const std::string header = gameServerProxyHeader(settings.gameServerProxyProtocol, client, ends);
    if (header.empty()) co_return true;
    // A fresh socket takes these few bytes at once; async_write goes on after a short write.
    std::size_t written = 0;
    // The buffer only refers to header, which lives in the coroutine frame until the write ends.
    std::tie(ec, written) = co_await net::async_write(game, net::buffer(header), use_tuple);
    co_return !ec;
}

}  // namespace proxy
