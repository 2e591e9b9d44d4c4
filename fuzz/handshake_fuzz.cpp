// An arbitrary HTTP request as the upgrade step reads and judges it: the bytes arrive at once
// and the client then closes its side; the parser is the one of the upgrade step, eager, with a
// body limit of 64 KiB; a request with bytes behind it, a parse error or an incomplete request
// closes the connection unanswered. A complete request is judged with a fixed set of origins.
// What must hold:
//   - a refusal's status is 400, 403 or 405, with a reason for the log, and its answer is a
//     well-formed HTTP/1.1 response that a client parses back whole: that status, the version
//     header, the reason phrase as body, and a close;
//   - an acceptance is for a GET that carries the upgrade headers, a key and an origin that may
//     connect;
//   - the accepted request, normalised, is accepted again, and Beast's own WebSocket accept
//     answers it with 101.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/property.hpp"
#include "proxy/admission/handshake.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr std::size_t MAX_REQUEST_BODY = 64 * 1024;

const std::vector<std::string> ALLOWED_ORIGINS = {"http://allowed.example",
                                                  "https://game.example:8443"};

// The request the upgrade step goes on to judge, or nothing when it closes the connection.
std::optional<proxy::Request> readUpgradeRequest(std::string_view bytes) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(MAX_REQUEST_BODY);
    parser.eager(true);
    beast::flat_buffer buffer;
    buffer.commit(net::buffer_copy(buffer.prepare(bytes.size()), net::buffer(bytes)));
    while (!parser.is_done()) {
        beast::error_code ec;
        if (buffer.size() > 0) {
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != http::error::need_more) return std::nullopt;
            // The read goes on parsing what it holds until the parser asks for more.
            FUZZ_CHECK(ec || used > 0 || parser.is_done(), "the parser never stalls on held bytes");
            if (!ec) continue;
        }
        // No more bytes come: the client has closed, which ends the read.
        if (!parser.got_some()) return std::nullopt;
        ec = {};
        parser.put_eof(ec);
        if (ec) return std::nullopt;
        FUZZ_CHECK(parser.is_done(), "a request that the end of its stream completes is done");
    }
    if (buffer.size() > 0) return std::nullopt;  // bytes before the handshake was answered
    return parser.release();
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Every value of the field `name`, lowered and joined: a loose view, enough to tell that a
// token cannot be there.
std::string allValues(const proxy::Request& r, http::field name) {
    std::string all;
    auto [it, end] = r.equal_range(name);
    for (; it != end; ++it) all += lowered(it->value()) + ",";
    return all;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

void checkRefusal(const proxy::HandshakeVerdict& verdict) {
    const unsigned status = static_cast<unsigned>(verdict.status);
    FUZZ_CHECK(status == 400 || status == 403 || status == 405, "a refusal is 400, 403 or 405");
    FUZZ_CHECK(!verdict.reason.empty(), "a refusal says why");

    std::ostringstream wire;
    wire << proxy::refusalResponse(verdict.status);
    const std::string text = wire.str();

    http::response_parser<http::string_body> parser;
    parser.eager(true);
    beast::error_code ec;
    const std::size_t used = parser.put(net::buffer(text), ec);
    FUZZ_CHECK(!ec && parser.is_done() && used == text.size(),
               "a refusal's answer is one whole HTTP response");
    const auto& res = parser.get();
    FUZZ_CHECK(res.result_int() == status && res.version() == 11,
               "a refusal answers HTTP/1.1 with its status");
    FUZZ_CHECK(res["Sec-Websocket-Version"] == "13", "a refusal names the version it speaks");
    FUZZ_CHECK(res.body() == http::obsolete_reason(verdict.status),
               "a refusal's body is its reason phrase");
    FUZZ_CHECK(!res.keep_alive(), "a refusal closes the connection");
}

void checkAcceptance(const proxy::Request& r) {
    FUZZ_CHECK(r.method() == http::verb::get, "only a GET is accepted");
    FUZZ_CHECK(allValues(r, http::field::connection).find("upgrade") != std::string::npos,
               "an accepted request asks for an upgrade");
    FUZZ_CHECK(allValues(r, http::field::upgrade).find("websocket") != std::string::npos,
               "an accepted request asks for WebSocket");
    FUZZ_CHECK(allValues(r, http::field::sec_websocket_version).find("13") != std::string::npos,
               "an accepted request speaks version 13");
    const auto key = r.find(http::field::sec_websocket_key);
    FUZZ_CHECK(
        key != r.end() && !trimmed(key->value()).empty() && trimmed(key->value()).size() <= 24,
        "an accepted request carries a nonce");
    const auto origin = r.find(http::field::origin);
    if (origin != r.end() && !origin->value().empty()) {
        const bool listed = std::find(ALLOWED_ORIGINS.begin(), ALLOWED_ORIGINS.end(),
                                      origin->value()) != ALLOWED_ORIGINS.end();
        const auto host = r.find(http::field::host);
        FUZZ_CHECK(
            listed || (host != r.end() && !host->value().empty() &&
                       lowered(origin->value()).find(lowered(host->value())) != std::string::npos),
            "an accepted origin is listed or names the Host");
    }

    const proxy::Request normalized = proxy::normalizedForAccept(r);
    FUZZ_CHECK(proxy::checkHandshake(normalized, ALLOWED_ORIGINS).accepted,
               "the normalised request is accepted again");

    static net::io_context ioc;
    websocket::stream<beast::test::stream> ws(ioc);
    beast::test::stream client(ioc);
    ws.next_layer().connect(client);
    beast::error_code ec;
    ws.accept(normalized, ec);
    FUZZ_CHECK(!ec, "Beast accepts the normalised request");
    FUZZ_CHECK(client.str().starts_with("HTTP/1.1 101 "),
               "Beast answers the normalised request with 101");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<proxy::Request> request =
        readUpgradeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!request) return 0;
    const proxy::HandshakeVerdict verdict = proxy::checkHandshake(*request, ALLOWED_ORIGINS);
    if (verdict.accepted) {
        FUZZ_CHECK(verdict.status == http::status::switching_protocols,
                   "an acceptance is a switch of protocols");
        checkAcceptance(*request);
    } else {
        checkRefusal(verdict);
    }
    return 0;
}
