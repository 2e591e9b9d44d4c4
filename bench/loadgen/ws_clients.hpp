// The client side of the bridge's WebSocket, done by hand on the raw connection (the TCP socket,
// or the TLS stream over it): an upgrade request and its 101 answer, then binary messages masked
// and framed straight into the write buffer, so that one write carries many messages and one
// read yields many. Beast's own stream would write one message per call and could only be read
// one message at a time.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "bench/loadgen/client_codec.hpp"
#include "bench/loadgen/client_transport.hpp"

namespace loadgen {

class WsCodec final : public ClientCodec {
public:
    // `exact`: every envelope must also be byte for byte the one the bridge's translator encodes
    // for its chat, not only decode to it, so that a bridge of another make is held to the same
    // bytes (it costs this side one encoding per message).
    // `resumable`: the session speaks the resume subprotocol, whose text messages are the
    // bridge's control messages: they are counted (controlMessages) and passed over.
    explicit WsCodec(std::uint32_t clientId, bool exact = false, bool resumable = false);

    void appendJoin(Bytes& out, std::uint32_t gameid) override;
    Error feed(ByteView in, std::vector<Chat>& out) override;

    // A close frame with `code`, masked like every frame of a client.
    void appendClose(Bytes& out, std::uint16_t code);
    // The code of the bridge's close frame once feed() has met one, which it then reports as an
    // error; the frames behind it are not read.
    std::optional<unsigned> closeCode() const { return closeCode_; }
    std::size_t controlMessages() const { return controlMessages_; }

private:
    // Takes whole frames from the front of `in`; returns how many bytes they used.
    std::pair<std::size_t, Error> takeFrames(ByteView in, std::vector<Chat>& out);
    Error takeMessage(ByteView payload, std::vector<Chat>& out);

    tabren::VaroCtosMsg join_;
    tabren::VaroStocMsg received_;
    const bool exact_;
    const bool resumable_;
    std::size_t controlMessages_ = 0;
    bool inControl_ = false;            // the fragments are those of a control message
    tabren::VaroStocMsg canonicalMsg_;  // exact_: the translator's envelope for the last chat
    std::string canonical_;             // and its encoding
    std::array<std::uint8_t, 4> mask_{};
    Bytes cut_;        // a frame that the end of a read cut in two
    Bytes fragments_;  // a message sent in several frames, so far
    bool inFragments_ = false;
    std::optional<unsigned> closeCode_;
};

// Writes the upgrade request and reads the answer up to its blank line; bytes read behind it are
// the first of the stream and go to `leftover`. With `subprotocol`, the request offers it and the
// answer must select it.
boost::asio::awaitable<Error> wsUpgrade(ClientTransport& connection, std::uint16_t port,
                                        Bytes& leftover, const char* subprotocol = nullptr);

}  // namespace loadgen
