#include "bench/loadgen/ws_clients.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <random>
#include <string>

namespace loadgen {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
// Makes each awaited operation return its error code in a tuple instead of throwing, so failures
// can be turned into an Error.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// The sample nonce of RFC 6455 and its answer: every client may use the same one.
constexpr const char* WS_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* WS_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

constexpr std::uint8_t FIN = 0x80;
constexpr std::uint8_t OP_CONTINUATION = 0x0;
constexpr std::uint8_t OP_TEXT = 0x1;
constexpr std::uint8_t OP_BINARY = 0x2;
constexpr std::uint8_t OP_CLOSE = 0x8;
constexpr std::uint8_t MASKED = 0x80;

// Writes the length part of a client frame header, with the mask bit set in its first byte. Below
// 126 the length sits in that byte; otherwise 126 or 127 announces 2 or 8 big-endian bytes. A
// length of 300 gives FE 01 2C.
void appendLength(Bytes& out, std::size_t n) {
    if (n < 126) {
        out.push_back(static_cast<std::uint8_t>(MASKED | n));
        return;
    }
    const int bytes = n <= 0xFFFF ? 2 : 8;
    out.push_back(MASKED | (bytes == 2 ? 126 : 127));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

}  // namespace

WsCodec::WsCodec(std::uint32_t clientId, bool exact, bool resumable)
    : join_(joinEnvelope(clientId)), exact_(exact), resumable_(resumable) {
    std::minstd_rand pick(clientId + 1);
    for (auto& b : mask_) b = static_cast<std::uint8_t>(pick() | 1);  // never the no-op key
}

// Reuses one envelope for every join and changes only its game id. The payload is serialized in
// place behind the header and then masked there, so no temporary buffer is needed.
void WsCodec::appendJoin(Bytes& out, std::uint32_t gameid) {
    join_.mutable_ctos_join_game()->set_gameid(static_cast<std::int32_t>(gameid));
    // This call also caches the sizes that SerializeWithCachedSizesToArray relies on, so join_
    // must not change between the two.
    const std::size_t n = join_.ByteSizeLong();
    out.push_back(FIN | OP_BINARY);
    appendLength(out, n);
    out.insert(out.end(), mask_.begin(), mask_.end());
    // An offset, not a pointer, because the resize may move the buffer.
    const std::size_t at = out.size();
    out.resize(at + n);
    join_.SerializeWithCachedSizesToArray(out.data() + at);
    for (std::size_t i = 0; i < n; ++i) out[at + i] ^= mask_[i & 3];
}

void WsCodec::appendClose(Bytes& out, std::uint16_t code) {
    // The code goes out high byte first: 1000 becomes 03 E8 before masking.
    const std::array<std::uint8_t, 2> payload{static_cast<std::uint8_t>(code >> 8),
                                              static_cast<std::uint8_t>(code)};
    out.push_back(FIN | OP_CLOSE);
    appendLength(out, payload.size());
    out.insert(out.end(), mask_.begin(), mask_.end());
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ mask_[i & 3]);
}

Error WsCodec::feed(ByteView in, std::vector<Chat>& out) {
    // With nothing left over, frames are parsed straight from the caller's bytes and only an
    // incomplete tail is copied. Otherwise the new bytes must first join the old ones, since a
    // frame has to be contiguous to be parsed.
    if (cut_.empty()) {
        auto [used, err] = takeFrames(in, out);
        if (err) return err;
        cut_.assign(in.begin() + static_cast<std::ptrdiff_t>(used), in.end());
        return {};
    }
    cut_.insert(cut_.end(), in.begin(), in.end());
    auto [used, err] = takeFrames(cut_, out);
    if (err) return err;
    cut_.erase(cut_.begin(), cut_.begin() + static_cast<std::ptrdiff_t>(used));
    return {};
}

std::pair<std::size_t, Error> WsCodec::takeFrames(ByteView in, std::vector<Chat>& out) {
    std::size_t at = 0;
    while (in.size() - at >= 2) {  // bounded: every pass takes a frame or leaves
        const std::uint8_t b0 = in[at];
        const std::uint8_t b1 = in[at + 1];
        if ((b1 & MASKED) != 0) return {at, {"the bridge sent a masked frame"}};
        std::size_t header = 2;
        std::uint64_t len = b1 & 0x7F;
        if (len >= 126) {
            const std::size_t bytes = len == 126 ? 2 : 8;
            if (in.size() - at < 2 + bytes) break;
            len = 0;
            for (std::size_t i = 0; i < bytes; ++i) len = len << 8 | in[at + 2 + i];
            header += bytes;
        }
        if (in.size() - at - header < len) break;
        const ByteView payload = in.subspan(at + header, static_cast<std::size_t>(len));
        at += header + static_cast<std::size_t>(len);

        const std::uint8_t op = b0 & 0x0F;
        const bool fin = (b0 & FIN) != 0;
        if (op == OP_CLOSE) {
            const unsigned code = payload.size() >= 2 ? (payload[0] << 8 | payload[1]) : 1005;
            closeCode_ = code;
            return {at, {"the bridge closed the WebSocket with code " + std::to_string(code)}};
        }
        if (op == OP_BINARY || op == OP_TEXT) {
            if (inFragments_) return {at, {"a new message inside a fragmented one"}};
            const bool control = resumable_ && op == OP_TEXT;
            if (fin) {
                if (control) {
                    ++controlMessages_;
                } else if (Error e = takeMessage(payload, out)) {
                    return {at, e};
                }
                continue;
            }
            inFragments_ = true;
            inControl_ = control;
            fragments_.assign(payload.begin(), payload.end());
        } else if (op == OP_CONTINUATION) {
            if (!inFragments_) return {at, {"a continuation frame outside a message"}};
            fragments_.insert(fragments_.end(), payload.begin(), payload.end());
            if (fin) {
                inFragments_ = false;
                if (inControl_) {
                    ++controlMessages_;
                } else if (Error e = takeMessage(fragments_, out)) {
                    return {at, e};
                }
            }
        }
        // Ping and pong: the bridge's keep-alive. A load client is heard by what it sends, and
        // no workload holds a session silent for two ping intervals, so it needs no answer.
    }
    return {at, {}};
}

Error WsCodec::takeMessage(ByteView payload, std::vector<Chat>& out) {
    if (!received_.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        return {"an undecodable envelope of " + std::to_string(payload.size()) + " bytes"};
    }
    // Parsing has replaced whatever the last message left in received_, so this looks at the
    // present envelope alone.
    if (!received_.has_stoc_chat()) {
        return {"an envelope other than stoc_chat (case " +
                std::to_string(static_cast<int>(received_.msg_case())) + ")"};
    }
    // What the translator makes of a chat is an envelope with that chat alone in it, serialized
    // by this runtime: fields in order, defaults left out, nothing unknown.
    if (exact_) {
        // The message is reused to save allocations; both fields are set each time, so nothing of
        // the previous chat survives.
        tabren::StocChat* expected = canonicalMsg_.mutable_stoc_chat();
        expected->set_player(received_.stoc_chat().player());
        expected->set_msg(received_.stoc_chat().msg());
        canonicalMsg_.SerializeToString(&canonical_);
        // The four-iterator form also fails on unequal lengths. The cast matters where char is
        // signed: 0xC3 would otherwise compare as -61 against 195.
        if (!std::equal(payload.begin(), payload.end(), canonical_.begin(), canonical_.end(),
                        [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
            return {"an envelope of " + std::to_string(payload.size()) +
                    " bytes that decodes right but is not the translator's encoding (" +
                    std::to_string(canonical_.size()) + " bytes)"};
        }
    }
    // Appended only after every check has passed, so a rejected envelope adds nothing, while chats
    // from earlier frames stay in `out`.
    Chat& chat = out.emplace_back();
    chat.player = static_cast<std::uint16_t>(received_.stoc_chat().player());
    chat.text = received_.stoc_chat().msg();
    return {};
}

net::awaitable<Error> wsUpgrade(ClientTransport& connection, std::uint16_t port, Bytes& leftover,
                                const char* subprotocol) {
    const std::string offer = subprotocol != nullptr
                                  ? "Sec-WebSocket-Protocol: " + std::string(subprotocol) + "\r\n"
                                  : std::string();
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: " +
                                std::string(WS_KEY) + "\r\nSec-WebSocket-Version: 13\r\n" + offer +
                                "\r\n";
    auto [wec, wn] = co_await net::async_write(connection, net::buffer(request), use_tuple);
    if (wec) co_return Error{"writing the upgrade request: " + wec.message()};

    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    auto [rec, rn] = co_await http::async_read_header(connection, buffer, parser, use_tuple);
    if (rec) co_return Error{"reading the upgrade answer: " + rec.message()};
    const auto& res = parser.get();
    if (res.result() != http::status::switching_protocols) {
        co_return Error{"upgrade refused: " + std::to_string(res.result_int())};
    }
    if (res[http::field::sec_websocket_accept] != WS_ACCEPT) {
        co_return Error{"upgrade answer with a wrong Sec-WebSocket-Accept"};
    }
    if (subprotocol != nullptr && res[http::field::sec_websocket_protocol] != subprotocol) {
        co_return Error{std::string("the bridge did not select the subprotocol ") + subprotocol};
    }
    const auto rest = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(rest.data());
    leftover.assign(p, p + rest.size());
    co_return Error{};
}

}  // namespace loadgen
