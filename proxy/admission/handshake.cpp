#include "proxy/admission/handshake.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <string_view>

#include "proxy/net_names.hpp"

namespace proxy {
namespace {

constexpr std::size_t SEC_WS_KEY_MAX_LEN = 24;

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// True when some occurrence of `field` holds `token` in its comma-separated list, ASCII case
// ignored unless `exact`.
bool hasToken(const Request& r, http::field field, std::string_view token, bool exact = false) {
    auto [it, end] = r.equal_range(field);
    for (; it != end; ++it) {
        std::string_view list = it->value();
        while (!list.empty()) {
            const auto comma = list.find(',');
            const std::string_view item = trim(list.substr(0, comma));
            if (exact ? item == token : beast::iequals(item, token)) return true;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return false;
}

// The host part, with its port, of an absolute URL such as "https://Example.org:8443/x"; empty
// when the text has no authority.
std::string_view urlHost(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
}

HandshakeVerdict refuse(http::status status, std::string reason) {
    return {false, status, std::move(reason)};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The version of a request line whose version is well formed ("HTTP/" DIGIT "." DIGIT at its end,
// after a blank) but which the parser refused: "HTTP/2.0". Empty for any other line, and for 1.x:
// a 1.x the parser refuses is HTTP/1.2 to 1.9, which no client sends, and is a bad line.
std::string_view unsupportedVersion(std::string_view unparsed) {
    std::string_view line = unparsed.substr(0, unparsed.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::size_t VERSION_SIZE = 8;  // "HTTP/2.0"
    if (line.size() <= VERSION_SIZE || line[line.size() - VERSION_SIZE - 1] != ' ') return {};
    const std::string_view v = line.substr(line.size() - VERSION_SIZE);
    if (!v.starts_with("HTTP/") || !isDigit(v[5]) || v[6] != '.' || !isDigit(v[7])) return {};
    return v[5] == '1' ? std::string_view{} : v;
}

}  // namespace

bool wsChecker(const Request& r, const std::vector<std::string>& allowedOrigins) {
    const auto it = r.find(http::field::origin);
    if (it == r.end() || it->value().empty()) return true;
    const std::string_view origin = it->value();
    for (const std::string& allowed : allowedOrigins) {
        if (origin == allowed) return true;
    }
    const std::string_view host = urlHost(origin);
    const auto hostHeader = r.find(http::field::host);
    return !host.empty() && hostHeader != r.end() && beast::iequals(host, hostHeader->value());
}

HandshakeVerdict checkHandshake(const Request& r, const std::vector<std::string>& allowedOrigins) {
    if (r.version() >= 11 && r.find(http::field::host) == r.end()) {
        return refuse(http::status::bad_request, "the request has no Host header");
    }
    if (!hasToken(r, http::field::connection, "upgrade")) {
        return refuse(http::status::bad_request,
                      "the Connection header lacks the token upgrade");
    }
    if (!hasToken(r, http::field::upgrade, "websocket")) {
        return refuse(http::status::bad_request,
                      "the Upgrade header lacks the token websocket");
    }
    if (r.method() != http::verb::get) {
        return refuse(http::status::method_not_allowed, "the method is not GET");
    }
    if (!hasToken(r, http::field::sec_websocket_version, "13")) {
        return refuse(http::status::bad_request, "the Sec-WebSocket-Version header lacks the token 13");
    }
    if (!upgrader.checkOrigin(r, allowedOrigins)) {
        return refuse(http::status::forbidden,
                      "the origin is not allowed");
    }
    const auto key = r.find(http::field::sec_websocket_key);
    if (key == r.end() || trim(key->value()).empty()) {
        return refuse(http::status::bad_request,
                      "the Sec-WebSocket-Key header is missing or blank");
    }
    if (trim(key->value()).size() > SEC_WS_KEY_MAX_LEN) {
        return refuse(http::status::bad_request,
                      "the Sec-WebSocket-Key header is longer than a 16-byte nonce");
    }
    return {true, http::status::switching_protocols, {}};
}

std::optional<HandshakeVerdict> malformedRequestVerdict(beast::error_code ec,
                                                        std::string_view unparsed) {
    if (ec.category() != http::make_error_code(http::error::bad_version).category()) {
        return std::nullopt;
    }
    switch (static_cast<http::error>(ec.value())) {
        // The client closed before its request was whole: nobody is left to read an answer.
        case http::error::end_of_stream:
        case http::error::partial_message:
        case http::error::short_read:
            return std::nullopt;
        case http::error::header_limit:
            return refuse(http::status::request_header_fields_too_large,
                          "the request line or the header fields are over " +
                              std::to_string(MAX_REQUEST_HEADERS / 1024) + " KiB");
        case http::error::bad_version:
            if (const std::string_view v = unsupportedVersion(unparsed); !v.empty()) {
                return refuse(http::status::http_version_not_supported,
                              "the version is " + std::string(v) + ", not HTTP/1.x");
            }
            break;
        default:
            break;
    }
    // A bare LF ends no line for the parser, and the request is refused rather than tolerated
    // (which HTTP/1.1 would allow): no browser sends one, and a bridge that splits lines otherwise
    // than a front proxy before it could be handed a request that the proxy never saw.
    return refuse(http::status::bad_request, "the request is malformed: " + ec.message());
}

Response refusalResponse(http::status status) {
    Response res{status, 11};
    res.set("Sec-Websocket-Version", "13");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    // A bridge at its limit asks the client to come back shortly rather than at once.
    if (status == http::status::service_unavailable) res.set(http::field::retry_after, "5");
    res.body() = std::string(http::obsolete_reason(status));
    res.prepare_payload();
    return res;
}

bool offersSubprotocol(const Request& r, std::string_view name) {
    return hasToken(r, http::field::sec_websocket_protocol, name, true);
}

Request normalizedForAccept(const Request& r) {
    Request n = r;
    n.version(11);
    n.set(http::field::connection, "upgrade");
    n.set(http::field::upgrade, "websocket");
    n.set(http::field::sec_websocket_version, "13");
    n.set(http::field::sec_websocket_key, std::string(trim(r[http::field::sec_websocket_key])));
    if (n.find(http::field::host) == n.end()) n.set(http::field::host, "localhost");
    n.erase(http::field::sec_websocket_extensions);
    n.erase(http::field::sec_websocket_protocol);
    return n;
}

}  // namespace proxy
