// Plain bytes over TCP for the tests that check a server's exact HTTP answers: rawHttp writes a
// request as given and returns every byte that comes back; parseHttpResponse reads the status
// line and headers out of those bytes; httpExchange and httpGet read one whole response, for
// servers that answer plain HTTP requests. Every call is bounded by its timeout.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"
#include "tests/support/timeout.hpp"

namespace testsupport {

// Runs handlers of `ioc` until done() holds, the deadline passes or `ioc` runs out of work.
// Returns done(). Operations still pending at the deadline stay pending and go on the next time
// `ioc` runs.
bool runUntil(boost::asio::io_context& ioc, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& done);

struct HttpResponse {
    std::string version;  // "HTTP/1.1"
    int status = 0;       // 0: no response
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;  // every byte after the blank line, not decoded

    // The first header of that name, letters compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
};

// Reads one response head: "VERSION CODE REASON" CRLF, "Name: value" CRLF lines, CRLF. Values
// lose their leading and trailing blanks. Errors for a missing or malformed status line, a
// header line without a colon and a head without its closing blank line.
std::pair<HttpResponse, transform::Error> parseHttpResponse(std::string_view raw);

struct RawHttpResult {
    enum class End { PeerClosed, PeerReset, Timeout, ConnectFailed };
    End end = End::ConnectFailed;
    std::string received;  // every byte the peer sent, also when it reset the connection
    std::string error;     // the text of the connect, write or read failure, if any
};

// Connects to 127.0.0.1:port, writes `request` whole and reads until the peer closes, resets or
// the timeout (counted from the call) passes. A failed write does not stop the reading: a server
// may answer and close before it has taken all of a request.
RawHttpResult rawHttp(std::uint16_t port, std::string_view request,
                      std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// Connects to 127.0.0.1:port, writes `request` whole and reads one response: its head, then as
// many body bytes as its Content-Length gives (none after a 1xx, 204 or 304 status), a chunked
// body up to its last chunk (returned decoded), or, with neither, every byte until the peer
// closes. Returns as soon as the response is complete and then closes the connection, so a
// server that keeps connections alive does not hold the call up. An error when no complete
// response came within the timeout (counted from the call) or the bytes are not one.
std::pair<HttpResponse, transform::Error> httpExchange(
    std::uint16_t port, std::string_view request,
    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// httpExchange of "METHOD TARGET HTTP/1.1" with Host 127.0.0.1:PORT, Connection: close and, for
// any method but GET, Content-Length: 0.
std::pair<HttpResponse, transform::Error> httpRequest(
    std::uint16_t port, std::string_view method, std::string_view target,
    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
inline std::pair<HttpResponse, transform::Error> httpGet(
    std::uint16_t port, std::string_view target,
    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) {
    return httpRequest(port, "GET", target, timeout);
}

}  // namespace testsupport
