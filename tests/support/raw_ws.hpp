// A WebSocket client that writes frames exactly as a test lays them out, for the conformance
// cases a client library refuses to produce: reserved bits, unknown opcodes, unmasked frames,
// oversized or fragmented control frames, malformed close frames. It opens the connection with
// a plain upgrade request and then speaks frames over a blocking socket; every read is bounded
// by its timeout. Reads are not unmasked (a server's frames carry no mask).
//
// After useTls() the same goes over TLS: the client encrypts and decrypts in memory (see
// MemoryTlsClient) and a thread of its own sends the records as the server takes them (see
// SendPump), so that what the server stops taking still shows as it does on a plain socket.
//
// For one thread (its sending thread aside). Not copyable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "Nimbrel/transform/bytes.hpp"
#include "tests/support/loopback.hpp"

namespace testsupport {

struct WsFrame {
    bool fin = true;
    std::uint8_t rsv = 0;  // the three reserved bits, 0..7 (RSV1 is 4)
    std::uint8_t opcode = 2;
    transform::Bytes payload;
    bool masked = true;  // a client's frames must be masked
};

namespace wsop {
inline constexpr std::uint8_t CONTINUATION = 0x0, TEXT = 0x1, BINARY = 0x2, CLOSE = 0x8, PING = 0x9,
                              PONG = 0xA;
}

// The frame's bytes on the wire; a fixed mask key when masked.
transform::Bytes encodeFrame(const WsFrame& f);

// A close frame's payload: the code (big-endian) and the reason's bytes as given.
transform::Bytes closePayload(std::uint16_t code, const std::string& reason = "");

struct RawWsRead {
    enum class Kind { Frame, Eof, Timeout, Error };
    Kind kind = Kind::Timeout;
    WsFrame frame;
    std::string error;

    std::uint16_t closeCode() const;  // of a close frame with a payload; 0 otherwise
};
// For test failure messages: the kind; a frame's opcode, size and close code; an error's text.
std::ostream& operator<<(std::ostream& out, const RawWsRead& r);

class MemoryTlsClient;
class SendPump;

class RawWs {
public:
    RawWs();
    ~RawWs();
    RawWs(const RawWs&) = delete;
    RawWs& operator=(const RawWs&) = delete;

    // The connection that open() makes uses TLS 1.2 or 1.3: the server's certificate must verify
    // against the PEM certificates in `caFile` and name the IP address 127.0.0.1; the client
    // offers the server name localhost.
    void useTls(std::string caFile) { caFile_ = std::move(caFile); }

    // Connects to 127.0.0.1:port, with TLS completes its handshake, and completes the upgrade
    // (101), all within the timeout.
    transform::Error open(std::uint16_t port, std::chrono::milliseconds timeout);

    transform::Error write(transform::ByteView bytes);
    // Writes as much of `bytes` as the connection takes within the timeout, without blocking
    // past it: the count written. Less than all of it means the peer has stopped taking bytes.
    // Over TLS a chunk of 16 KiB is encrypted once the records before it have gone to the kernel
    // and counts as written from then on: it goes on to the peer as the peer reads, ahead of
    // anything written later. The count may so run ahead of what the kernel has by that chunk.
    std::size_t writeFor(transform::ByteView bytes, std::chrono::milliseconds timeout);
    transform::Error send(const WsFrame& f) { return write(encodeFrame(f)); }

    // The next whole frame from the server, end of stream, or nothing within the timeout.
    RawWsRead read(std::chrono::milliseconds timeout);

    // Reads frames until a close frame, end of stream or the timeout; data frames and pongs
    // before it are skipped. The close frame, or the end that came instead.
    RawWsRead readUntilClose(std::chrono::milliseconds timeout);

    // The next whole message, its fragments' payloads joined into one frame of the first
    // fragment's opcode (fin set); pings and pongs are skipped, before and between fragments,
    // and pings are not answered. A close frame, end of stream or the timeout returns as from
    // read(); so does a fragment out of place (a continuation with no message begun, a new
    // message inside one), as an Error.
    RawWsRead readMessage(std::chrono::milliseconds timeout);

    // The next frame that is not a ping, end of stream, or nothing within the timeout, as read();
    // each ping before it is answered at once with a masked pong of the same payload and counted
    // in `pings`. A pong that the connection does not take within a second is an Error (the
    // stream is then unusable).
    RawWsRead readAnsweringPings(std::chrono::milliseconds timeout, std::size_t& pings);

    // Ends this side's stream, as a client does once the closing handshake is done: over TLS a
    // close_notify, then the end of the TCP stream, both behind what was written before.
    void shutdownSend();

    // Closes the connection with a reset (SO_LINGER 0), at once: a client that vanishes. Its plain
    // close would end the stream only behind the bytes it has written and the server not yet
    // taken. Over TLS nothing more is sent, no alert either. The object is unusable afterwards.
    void abort();

    // True once the server has closed the TCP connection (end of stream or reset), or over TLS
    // has sent its close_notify, reading and dropping whatever comes before.
    bool waitForEof(std::chrono::milliseconds timeout);

private:
    transform::Error startTls(std::chrono::steady_clock::time_point deadline);
    // One read of the socket, appended to `into`; false at the deadline, end of stream or an
    // error, with the reason in r.
    bool receive(std::chrono::steady_clock::time_point deadline, RawWsRead& r,
                 transform::Bytes& into);
    bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline, RawWsRead& r);
    std::size_t writeTlsFor(transform::ByteView bytes,
                            std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    transform::Bytes in_;  // bytes read, decrypted over TLS; those from pos_ on are not yet taken
    std::size_t pos_ = 0;

    std::optional<std::string> caFile_;
    std::unique_ptr<MemoryTlsClient> tls_;
    std::unique_ptr<SendPump> pump_;  // over TLS every byte goes out through it
};

}  // namespace testsupport
