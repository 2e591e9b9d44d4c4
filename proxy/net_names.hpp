// The short names the bridge gives its network libraries, for headers that need them without
// the rest of the session's types.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace boost::beast {}

namespace proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

}  // namespace proxy
