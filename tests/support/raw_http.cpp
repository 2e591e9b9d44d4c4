/*
 * Sends request bytes to a loopback port and collects the answer, raw or parsed. exchange() drives
 * one connection on an io_context of its own, with runUntil() keeping the deadline, and asks a
 * predicate after each read whether to stop. rawHttp() passes one that keeps reading to the end;
 * httpExchange() passes readResponse(), which judges the bytes received so far from their
 * beginning, and runs it once more on the final bytes, now knowing how the connection ended.
 * httpRequest() only builds the request text.
 */
#include "tests/support/raw_http.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>

namespace testsupport {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs one handler at a time and looks at done() between them, so nothing further runs once the
// condition holds. False means that the deadline passed or that no work was left; handlers may
// then still be pending, and the caller must deal with them before their captured locals go away.
bool runUntil(asio::io_context& ioc, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& done) {
    while (!done()) {
        // A context that has run out of work stays stopped and would run nothing until it is
        // restarted.
        if (ioc.stopped()) ioc.restart();
        if (ioc.run_one_until(deadline) == 0) {
            // Nothing ran: either the deadline passed or there is nothing left that could run.
            if (std::chrono::steady_clock::now() >= deadline || ioc.stopped()) return done();
        }
    }
    return true;
}

namespace {

// Ranges of different length compare unequal. The casts are needed because tolower is undefined
// for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// With a repeated header the first one in wire order wins; headerCount() tells whether there were
// more.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equalsIgnoringCase(n, name)) return v;
    }
    return std::nullopt;
}

std::size_t HttpResponse::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(),
                      [&](const auto& h) { return equalsIgnoringCase(h.first, name); }));
}

// Splits a response at its first blank line and parses the head strictly. The body is everything
// after that line, as received: chunked coding and Content-Length are left to readResponse().
std::pair<HttpResponse, transform::Error> parseHttpResponse(std::string_view raw) {
    const auto fail = [](std::string why) {
        return std::pair<HttpResponse, transform::Error>{{}, {std::move(why)}};
    };
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return fail("no blank line after the response head");
    HttpResponse res;
    res.body = std::string(raw.substr(headEnd + 4));
    // The 2 keeps the CRLF of the last line, so every line of the head ends in CRLF and the
    // searches below cannot fail. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" headEnd is 21, the head is
    // 23 characters long and the body starts at 25.
    std::string_view head = raw.substr(0, headEnd + 2);

    const auto lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    const auto sp1 = statusLine.find(' ');
    if (!statusLine.starts_with("HTTP/") || sp1 == std::string_view::npos) {
        return fail("bad status line: " + std::string(statusLine));
    }
    res.version = std::string(statusLine.substr(0, sp1));
    const std::string_view afterVersion = statusLine.substr(sp1 + 1);
    const std::string_view code = afterVersion.substr(0, afterVersion.find(' '));
    const auto [end, err] = std::from_chars(code.data(), code.data() + code.size(), res.status);
    // The code must be three characters that are all consumed as a number: "2000" fails by its
    // length, "20x" by its unread end.
    if (code.size() != 3 || err != std::errc() || end != code.data() + code.size()) {
        return fail("bad status code in: " + std::string(statusLine));
    }
    // Skips the code and one space: "200 OK" gives "OK", while "200" and "200 " leave the reason
    // empty.
    if (afterVersion.size() > 4) res.reason = std::string(afterVersion.substr(4));

    while (!head.empty()) {
        const auto e = head.find("\r\n");
        const std::string_view line = head.substr(0, e);
        head.remove_prefix(e + 2);
        // Splits at the first colon, so a value may contain more of them: "Host: a:80" gives
        // "a:80". Blanks are trimmed from the value only, not from the name.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return fail("bad header line: " + std::string(line));
        }
        res.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trimBlanks(line.substr(colon + 1))));
    }
    return {std::move(res), {}};
}

namespace {

// Every byte the peer sends until it closes or resets, the timeout passes, or done(received)
// holds.
RawHttpResult exchange(std::uint16_t port, std::string_view request,
                       std::chrono::milliseconds timeout,
                       const std::function<bool(const std::string&)>& done) {
    // One deadline covers connecting, sending and receiving together.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::io_context ioc;
    tcp::socket socket(ioc);
    RawHttpResult result;

    bool connected = false;
    boost::system::error_code connectEc;
    socket.async_connect({asio::ip::address_v4::loopback(), port},
                         [&](boost::system::error_code ec) {
                             connectEc = ec;
                             connected = true;
                         });
    if (!runUntil(ioc, deadline, [&] { return connected; }) || connectEc) {
        result.end = RawHttpResult::End::ConnectFailed;
        result.error = connected ? connectEc.message() : "connect timed out";
        boost::system::error_code ignored;
        // Closing cancels a connect still pending; its handler then has to be run before
        // returning.
        socket.close(ignored);
        ioc.restart();
        ioc.run();  // the cancelled connect's handler still refers to the locals above
        return result;
    }

    bool finished = false;
    std::array<char, 4096> buffer{};
    // Starts one read, whose handler starts the next until the stream ends or done() holds, so at
    // most one read is pending at a time. The handlers hold references to this function's locals,
    // this function object included.
    std::function<void()> readMore = [&] {
        socket.async_read_some(asio::buffer(buffer),
                               [&](boost::system::error_code ec, std::size_t n) {
                                   result.received.append(buffer.data(), n);
                                   if (!ec) {
                                       if (done(result.received)) {
                                           finished = true;
                                           // The peer may still be open here. That does no harm in
                                           // httpExchange(), the caller whose predicate can hold:
                                           // the response is then already complete or malformed,
                                           // and whether the stream was closed no longer changes
                                           // the outcome.
                                           result.end = RawHttpResult::End::PeerClosed;
                                           return;
                                       }
                                       return readMore();
                                   }
                                   finished = true;
                                   if (ec == asio::error::eof) {
                                       result.end = RawHttpResult::End::PeerClosed;
                                   } else if (ec == asio::error::connection_reset) {
                                       result.end = RawHttpResult::End::PeerReset;
                                   } else if (ec != asio::error::operation_aborted) {
                                       result.end = RawHttpResult::End::PeerReset;
                                       result.error = ec.message();
                                   }
                               });
    };
    // async_write refers to these bytes without copying them, so they must stay in place until its
    // handler has run.
    const std::string copy(request);
    asio::async_write(socket, asio::buffer(copy), [&](boost::system::error_code ec, std::size_t) {
        // A failed write does not end the exchange: the peer may have answered before it stopped
        // reading, and the read loop still collects that answer.
        if (ec && ec != asio::error::operation_aborted && result.error.empty()) {
            result.error = "write: " + ec.message();
        }
    });
    // Reading starts while the write is under way, so a peer that answers before it has taken the
    // whole request cannot block both sides.
    readMore();
    if (!runUntil(ioc, deadline, [&] { return finished; })) {
        result.end = RawHttpResult::End::Timeout;
    }
    boost::system::error_code ignored;
    // Closing cancels whatever is still pending, be it the read after a timeout or a write that
    // the peer did not take. The run() below lets those handlers finish while the locals they
    // refer to still exist.
    socket.close(ignored);
    ioc.restart();
    ioc.run();
    return result;
}

// The verdict on the bytes received so far. Incomplete means that more bytes may still settle it;
// Malformed is final, so reading stops there too.
struct ResponseRead {
    enum class State { Incomplete, Complete, Malformed };
    State state = State::Incomplete;
    HttpResponse response;  // once complete: its body as the framing delimits it, decoded
    std::string error;      // when malformed
};

// A chunked body: hexadecimal size lines (extensions after ';' ignored), each chunk followed by
// CRLF, a last chunk of size 0, trailer lines and a blank line.
ResponseRead readChunked(ResponseRead r, std::string_view body) {
    std::string decoded;
    while (true) {
        const auto lineEnd = body.find("\r\n");
        if (lineEnd == std::string_view::npos) return r;
        // When there is no ';', find gives the largest value and min picks the line's end; a ';'
        // further on, in the chunk's data, loses in the same way. "1a;x=y" leaves "1a", a size of
        // 26.
        const std::string_view sizeText = body.substr(0, std::min(lineEnd, body.find(';')));
        std::size_t size = 0;
        const auto [end, ec] =
            std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
        // The whole text must be hexadecimal digits: an empty size, a blank after the digits or a
        // number too large for size_t is malformed.
        if (sizeText.empty() || ec != std::errc() || end != sizeText.data() + sizeText.size()) {
            r.state = ResponseRead::State::Malformed;
            r.error = "bad chunk size line: " + std::string(body.substr(0, lineEnd));
            return r;
        }
        body.remove_prefix(lineEnd + 2);
        if (size == 0) {
            // Trailer lines, if any, up to the blank line.
            while (true) {
                const auto e = body.find("\r\n");
                if (e == std::string_view::npos) return r;
                body.remove_prefix(e + 2);
                // A CRLF at position 0 is the blank line. Trailer lines before it are skipped and
                // do not join the headers.
                if (e == 0) break;
            }
            r.state = ResponseRead::State::Complete;
            r.response.body = std::move(decoded);
            return r;
        }
        if (body.size() < size + 2) return r;
        if (body.substr(size, 2) != "\r\n") {
            r.state = ResponseRead::State::Malformed;
            r.error = "a chunk not followed by CRLF";
            return r;
        }
        decoded.append(body.substr(0, size));
        body.remove_prefix(size + 2);
    }
}

// What the bytes so far make of one response; `closed`: the peer has ended its stream, which
// ends a body that has no other framing.
ResponseRead readResponse(std::string_view raw, bool closed) {
    ResponseRead r;
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return r;
    auto [res, err] = parseHttpResponse(raw.substr(0, headEnd + 4));
    if (err) {
        r.state = ResponseRead::State::Malformed;
        r.error = err.text;
        return r;
    }
    r.response = std::move(res);
    const std::string_view body = raw.substr(headEnd + 4);
    // These responses end with their head, whatever their headers say. An interim 100 thus counts
    // as the response, and bytes after it are not looked at.
    if ((r.response.status >= 100 && r.response.status < 200) || r.response.status == 204 ||
        r.response.status == 304) {
        r.state = ResponseRead::State::Complete;
        return r;
    }
    const std::string encoding = r.response.header("Transfer-Encoding").value_or("");
    if (encoding.find("chunked") != std::string::npos) return readChunked(std::move(r), body);
    if (const auto length = r.response.header("Content-Length")) {
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
        // Parsed as unsigned, so "-1" is malformed, as are "5 bytes" and a number too large for
        // size_t.
        if (length->empty() || ec != std::errc() || end != length->data() + length->size()) {
            r.state = ResponseRead::State::Malformed;
            r.error = "bad Content-Length: " + *length;
            return r;
        }
        // Bytes beyond the stated length are not part of the body: a length of 3 with "abcde"
        // received gives "abc".
        if (body.size() < n) return r;
        r.response.body = std::string(body.substr(0, n));
        r.state = ResponseRead::State::Complete;
        return r;
    }
    // Without any framing the body may go on until the peer ends the stream, so the response stays
    // Incomplete while reading.
    if (closed) {
        r.response.body = std::string(body);
        r.state = ResponseRead::State::Complete;
    }
    return r;
}

}  // namespace

// The predicate does not hold for any input, so a server that keeps the connection open makes this
// call last the full timeout. The bytes received until then are still in the result.
RawHttpResult rawHttp(std::uint16_t port, std::string_view request,
                      std::chrono::milliseconds timeout) {
    return exchange(port, request, timeout, [](const std::string&) { return false; });
}

std::pair<HttpResponse, transform::Error> httpExchange(std::uint16_t port,
                                                       std::string_view request,
                                                       std::chrono::milliseconds timeout) {
    const RawHttpResult raw = exchange(port, request, timeout, [](const std::string& received) {
        return readResponse(received, false).state != ResponseRead::State::Incomplete;
    });
    // A reset ends the stream as a close does, so a body without framing counts as complete after
    // either.
    const bool closed = raw.end == RawHttpResult::End::PeerClosed ||
                        raw.end == RawHttpResult::End::PeerReset;
    ResponseRead r = readResponse(raw.received, closed);
    const auto fail = [&](std::string why) {
        // The error travels with whatever was parsed: when the head was good and the body fell
        // short, status and headers are still there for the caller.
        return std::pair<HttpResponse, transform::Error>{std::move(r.response), {std::move(why)}};
    };
    switch (r.state) {
        case ResponseRead::State::Complete:
            return {std::move(r.response), {}};
        case ResponseRead::State::Malformed:
            return fail(r.error);
        case ResponseRead::State::Incomplete:
            break;
    }
    if (raw.end == RawHttpResult::End::ConnectFailed) return fail("connect: " + raw.error);
    if (raw.end == RawHttpResult::End::Timeout) {
        return fail("no complete response within the timeout; received: " + raw.received);
    }
    return fail("the connection ended before the response was complete; received: " +
                raw.received + (raw.error.empty() ? "" : " (" + raw.error + ")"));
}

std::pair<HttpResponse, transform::Error> httpRequest(std::uint16_t port,
                                                      std::string_view method,
                                                      std::string_view target,
                                                      std::chrono::milliseconds timeout) {
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" +
                          "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                          "Connection: close\r\n";
    // Says outright that there is no body, so that a server does not wait for one after a POST,
    // for example.
    if (method != "GET") request += "Content-Length: 0\r\n";
    return httpExchange(port, request + "\r\n", timeout);
}

}  // namespace testsupport
