// The WebSocket opening handshake as the bridge decides it, before Beast completes it.
//
// Tests, in this order, refusing with the first status that applies:
//   Connection lacks the token "upgrade"                 400
//   Upgrade lacks the token "websocket"                  400
//   the method is not GET                                405
//   Sec-WebSocket-Version lacks the token "13"           400
//   wsChecker refuses the Origin                         403
//   Sec-WebSocket-Key missing or blank                   400
// Tokens compare without regard to ASCII case, over every occurrence of the header. Ahead of
// these, a request without Host is refused with 400, as any HTTP/1.1 server does, and so is a
// key longer than the 24 characters of a 16-byte nonce, which no conforming client sends.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace proxy {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The origin check: true for no Origin or an empty one, for an Origin equal to an entry of
// `allowedOrigins`, and for an Origin URL whose host (with its port, if any) equals the Host
// header, ASCII case ignored.
bool wsChecker(const Request& r, const std::vector<std::string>& allowedOrigins);

// The one WebSocket settings record of the process, shared by every session and never changed
// while requests are served. Subprotocols and per-message compression are never negotiated.
struct Upgrader {
    std::size_t writeBufferSize;    // outgoing messages go out in frames of at most this size
    std::size_t maxMessageSize;     // a longer client message closes the session with 1009
    bool (*checkOrigin)(const Request&, const std::vector<std::string>&);
};

inline constexpr Upgrader upgrader{4096, 1 << 20, wsChecker};

struct HandshakeVerdict {
    bool accepted = false;
    http::status status = http::status::ok;  // the refusal's status
    std::string reason;                      // why, for the log
};

HandshakeVerdict checkHandshake(const Request& r, const std::vector<std::string>& allowedOrigins);

// The refusal's answer: the status, "Sec-Websocket-Version: 13" ("Retry-After: 5" with 503), and
// the status's reason phrase as a plain-text body. The connection closes after it.
Response refusalResponse(http::status status);

// An accepted request rewritten to what Beast's own accept re-checks (HTTP/1.1, the bare tokens,
// version 13), so that it answers 101 exactly when the checks above have passed.
Request normalizedForAccept(const Request& r);

}  // namespace proxy
