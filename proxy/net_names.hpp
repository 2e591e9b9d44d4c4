// The short names the bridge gives its network libraries. Declarations alone, so that a header
// may name them without pulling in the libraries: whoever uses a type includes that type's own
// header.
#pragma once

namespace boost::asio::ip {
class tcp;
}  // namespace boost::asio::ip

namespace boost::beast::websocket {}

namespace proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

}  // namespace proxy
