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
// A request that does not parse at all is refused before any of them (malformedRequestVerdict).
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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
// while requests are served. Per-message compression is never negotiated; of subprotocols, only
// the one that lets a client resume its session (offersSubprotocol).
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

// The most bytes of an upgrade request's header fields (the blank line after them included); the
// request line is held to the same figure on its own. A browser sends every cookie of the site
// with the upgrade, and a site with many of them goes past the parser's default of 8 KiB: 16 KiB
// takes a 12 KiB block with room to spare, which is about what front proxies commonly pass on by
// default, while a connection still at its upgrade holds little more than this. The parser
// counts the bytes it has yet to parse, so fields that arrive over many reads may pass the figure
// by up to a read's worth before they are refused.
inline constexpr std::size_t MAX_REQUEST_HEADERS = 16 * 1024;

// The refusal of an upgrade request that the HTTP parser gave up on with `ec`, `unparsed` being
// the bytes it was left with (the request line among them when that line was the fault):
//   a request line or header fields over MAX_REQUEST_HEADERS bytes             431
//   a well-formed version whose major is not 1 (HTTP/2.0, HTTP/3.0, HTTP/0.9)  505
//   any other breach of the syntax: a bad request line or field, both
//   Content-Length and Transfer-Encoding, a bare LF as a line end              400
// HTTP/1.0 and HTTP/1.1 parse, and go on to checkHandshake. Nothing when `ec` is no fault of the
// request: the client left, or the connection failed.
std::optional<HandshakeVerdict> malformedRequestVerdict(boost::beast::error_code ec,
                                                        std::string_view unparsed);

// The refusal's answer: the status, "Sec-Websocket-Version: 13" ("Retry-After: 5" with 503), and
// the status's reason phrase as a plain-text body. The connection closes after it.
Response refusalResponse(http::status status);

// True when the client offers subprotocol `name` (names compare exactly, as clients send them).
bool offersSubprotocol(const Request& r, std::string_view name);

// An accepted request rewritten to what Beast's own accept re-checks (HTTP/1.1, the bare tokens,
// version 13), so that it answers 101 exactly when the checks above have passed.
Request normalizedForAccept(const Request& r);

}  // namespace proxy
