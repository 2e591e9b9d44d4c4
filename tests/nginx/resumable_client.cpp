#include "tests/nginx/resumable_client.hpp"

#include <charconv>
#include <sstream>

namespace integration {

using testsupport::WsRead;

namespace {

// Where the value of `key` begins, behind `"key":`; npos when it has none. The bridge writes no
// blanks, and its strings hold no quotes.
std::size_t valueOf(std::string_view object, std::string_view key) {
    const std::string member = "\"" + std::string(key) + "\":";
    const std::size_t at = object.find(member);
    return at == std::string_view::npos ? at : at + member.size();
}

}  // namespace

std::optional<std::string> jsonString(std::string_view object, std::string_view key) {
    const std::size_t at = valueOf(object, key);
    if (at == std::string_view::npos || at >= object.size() || object[at] != '"') {
        return std::nullopt;
    }
    const std::size_t end = object.find('"', at + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(object.substr(at + 1, end - at - 1));
}

std::optional<std::uint64_t> jsonCount(std::string_view object, std::string_view key) {
    const std::size_t at = valueOf(object, key);
    if (at == std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(object.data() + at, object.data() + object.size(), n);
    if (ec != std::errc() || end == object.data() + at) return std::nullopt;
    return n;
}

ResumableClient::ResumableClient(std::string caFile) { ws_.useTls(std::move(caFile)); }

transform::Error ResumableClient::connect(std::uint16_t port, const std::string& path,
                                          std::chrono::milliseconds timeout) {
    if (auto err = ws_.connect(port, path, {{"Sec-WebSocket-Protocol", RESUME_SUBPROTOCOL}},
                               timeout)) {
        return err;
    }
    const auto chosen = ws_.handshakeResponse().header("Sec-WebSocket-Protocol");
    if (chosen != RESUME_SUBPROTOCOL) {
        return {"the subprotocol was not selected: " + chosen.value_or("(no header)")};
    }
    return {};
}

transform::Error ResumableClient::start(std::uint16_t port, const std::string& path,
                                        transform::ByteView first,
                                        std::chrono::milliseconds timeout) {
    if (auto err = connect(port, path, timeout)) return err;
    if (auto err = send(first, timeout)) return err;
    const WsRead greeting = ws_.read(timeout);
    if (greeting.kind != WsRead::Kind::Message || greeting.binary) {
        return {"no greeting: " + std::string(kindName(greeting.kind)) + " " + greeting.text()};
    }
    const std::string text = greeting.text();
    const auto token = jsonString(text, "resume");
    if (!token || !jsonCount(text, "window_ms")) return {"not a greeting: " + text};
    token_ = *token;
    bridge_ = jsonString(text, "bridge").value_or("");
    return {};
}

transform::Error ResumableClient::send(transform::ByteView envelope,
                                       std::chrono::milliseconds timeout) {
    sent_.emplace_back(envelope.begin(), envelope.end());
    return ws_.send(envelope, true, timeout);
}

WsRead ResumableClient::read(std::chrono::milliseconds timeout) {
    WsRead r = ws_.read(timeout);
    if (r.kind != WsRead::Kind::Message) return r;
    if (!r.binary) {
        r.kind = WsRead::Kind::Error;
        r.error = "a text message after the first: " + r.text();
        return r;
    }
    ++received_;
    return r;
}

transform::Error ResumableClient::resume(std::uint16_t port, const std::string& bridge,
                                         std::uint16_t& refusal,
                                         std::chrono::milliseconds timeout) {
    refusal = 0;
    if (auto err = connect(port, "/?bridge=" + bridge, timeout)) return err;
    if (auto err = ws_.sendText("{\"resume\":\"" + token_ +
                                    "\",\"received\":" + std::to_string(received_) + "}",
                                timeout)) {
        return err;
    }
    const WsRead answer = ws_.read(timeout);
    // nginx may reset the connection while the closing handshake behind the bridge's close
    // frame is still under way; the frame came, and its code is the refusal.
    if (answer.kind == WsRead::Kind::Closed ||
        (answer.kind == WsRead::Kind::Error && answer.closeCode != 0)) {
        refusal = answer.closeCode;
        return {};
    }
    const std::string text = answer.text();
    const auto token = jsonString(text, "resume");
    const auto got = jsonCount(text, "received");
    if (answer.kind != WsRead::Kind::Message || answer.binary ||
        text.find("\"resumed\":true") == std::string::npos || !token || !got) {
        std::ostringstream what;
        what << "no resume answer: " << answer;
        return {what.str()};
    }
    if (*got > sent_.size()) {
        return {"the bridge says it got " + std::to_string(*got) + " messages of " +
                std::to_string(sent_.size()) + " sent"};
    }
    token_ = *token;
    for (std::size_t i = *got; i < sent_.size(); ++i) {
        if (auto err = ws_.send(sent_[i], true, timeout)) return err;
    }
    return {};
}

}  // namespace integration
