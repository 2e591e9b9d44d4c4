#include "tests/support/raw_ws.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "tests/support/memory_tls_client.hpp"
#include "tests/support/send_pump.hpp"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Fixed, so that the same frame gives the same bytes in each run. A first payload byte of 0x48
// goes out as 0x48 ^ 0x12 = 0x5A.
constexpr std::uint8_t MASK_KEY[4] = {0x12, 0x34, 0x56, 0x78};

// What writeFor encrypts at a time over TLS: one record's worth, the most the count may run ahead
// of the kernel.
constexpr std::size_t TLS_WRITE_CHUNK = 16 * 1024;

// Never negative, since poll takes a negative timeout as "wait for ever". Part of a millisecond is
// cut off: 0.6 ms left gives 0, and poll then only looks once.
int millisLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

transform::Bytes encodeFrame(const WsFrame& f) {
    transform::Bytes out;
    // A final frame with rsv 4 and opcode 2 gives 0x80 | 0x40 | 0x02 = 0xC2. The masks keep an rsv
    // above 7 or an opcode above 15 out of the neighbouring bits.
    out.push_back(static_cast<std::uint8_t>((f.fin ? 0x80 : 0) | ((f.rsv & 7) << 4) | (f.opcode & 0xF)));
    const std::uint8_t maskBit = f.masked ? 0x80 : 0;
    const std::size_t n = f.payload.size();
    // The shortest length form that fits: 125 is one byte, 300 is 126 then 0x01 0x2C, 65536 is 127
    // then eight bytes. The opcode plays no part, so a control frame over 125 bytes is encoded
    // like any other.
    if (n <= 125) {
        out.push_back(static_cast<std::uint8_t>(maskBit | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<std::uint8_t>(maskBit | 126));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(static_cast<std::uint8_t>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> shift));
        }
    }
    if (f.masked) out.insert(out.end(), MASK_KEY, MASK_KEY + 4);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(f.masked ? static_cast<std::uint8_t>(f.payload[i] ^ MASK_KEY[i % 4])
                               : f.payload[i]);
    }
    return out;
}

transform::Bytes closePayload(std::uint16_t code, const std::string& reason) {
    // Code 1000 becomes 0x03 0xE8. The reason is not shortened, so the payload may outgrow what a
    // control frame allows.
    transform::Bytes out(2 + reason.size());
    out[0] = static_cast<std::uint8_t>(code >> 8);
    out[1] = static_cast<std::uint8_t>(code);
    std::copy(reason.begin(), reason.end(), out.begin() + 2);
    return out;
}

std::uint16_t RawWsRead::closeCode() const {
    if (kind != Kind::Frame || frame.opcode != wsop::CLOSE || frame.payload.size() < 2) return 0;
    return static_cast<std::uint16_t>(frame.payload[0] << 8 | frame.payload[1]);
}

std::ostream& operator<<(std::ostream& out, const RawWsRead& r) {
    switch (r.kind) {
        case RawWsRead::Kind::Frame:
            out << "a frame of opcode " << int(r.frame.opcode) << ", " << r.frame.payload.size()
                << " bytes";
            if (r.frame.opcode == wsop::CLOSE) out << ", close code " << r.closeCode();
            return out;
        case RawWsRead::Kind::Eof:
            return out << "end of stream (" << r.error << ")";
        case RawWsRead::Kind::Timeout:
            return out << "nothing within the timeout";
        case RawWsRead::Kind::Error:
            return out << "an error: " << r.error;
    }
    return out << "an unknown read";
}

RawWs::RawWs() = default;

// Members are destroyed only after this body, when the descriptor is already closed and its number
// may belong to another socket; hence the explicit reset before the close.
RawWs::~RawWs() {
    pump_.reset();  // its thread may be sending on the socket
    if (fd_ >= 0) ::close(fd_);
}

// Needs a connected fd_ and a set caFile_. Each round lets the session go as far as it can, pushes
// what it produced, and feeds it one more read of the socket when it needs the server's next
// bytes.
transform::Error RawWs::startTls(Clock::time_point deadline) {
    auto [tls, err] = MemoryTlsClient::make(*caFile_, "127.0.0.1", "localhost");
    if (err) return err;
    tls_ = std::move(tls);
    pump_ = std::make_unique<SendPump>(fd_);
    while (true) {
        std::string failure;
        const auto progress = tls_->handshake(failure);
        // On failure too: the alert tells the server why.
        pump_->push(tls_->takeOutput());
        if (progress == MemoryTlsClient::Progress::Done) break;
        if (progress == MemoryTlsClient::Progress::Failed) {
            // Returning at once could let the caller destroy the pump with the alert still queued.
            // The result is ignored: the handshake failure is what gets reported.
            pump_->waitUntilSent(deadline);
            return {"TLS handshake failed: " + failure};
        }
        if (progress == MemoryTlsClient::Progress::Closed) {
            return {"TLS handshake failed: the server closed the session"};
        }
        RawWsRead r;
        transform::Bytes ciphertext;
        if (!receive(deadline, r, ciphertext)) return {"TLS handshake failed: " + r.error};
        tls_->input(ciphertext);
    }
    // The session can be done while its own last records are still in the queue; the handshake
    // counts only once the kernel has them.
    if (!pump_->waitUntilSent(deadline)) {
        return {"TLS handshake: not sent: " + pump_->error().text};
    }
    return {};
}

transform::Error RawWs::open(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    fd_ = connectLoopback(port);
    if (fd_ < 0) return {std::string("connect: ") + std::strerror(errno)};
    // Small frames go out at once instead of waiting for the acknowledgement of earlier ones.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (caFile_) {
        if (auto err = startTls(deadline)) return err;
    }
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (auto err = write(transform::ByteView(reinterpret_cast<const std::uint8_t*>(request.data()),
                                             request.size()))) {
        return err;
    }
    // The head ends at the first blank line; frames may follow it at once.
    while (true) {
        // Built anew in each round, because fill may move the storage of in_.
        const std::string_view text(reinterpret_cast<const char*>(in_.data()), in_.size());
        const auto end = text.find("\r\n\r\n");
        if (end != std::string_view::npos) {
            if (text.substr(0, 12) != "HTTP/1.1 101") {
                return {"upgrade refused: " + std::string(text.substr(0, end))};
            }
            // Bytes behind the head stay in in_ for the first read. With the blank line's CRLFs
            // found at 125, frames start at 129.
            pos_ = end + 4;
            return {};
        }
        RawWsRead r;
        // One byte more than is held means "whatever comes next". pos_ is still 0 here on a new
        // object, so the count is that of the whole buffer.
        if (!fill(in_.size() + 1, deadline, r)) return {"no upgrade answer: " + r.error};
    }
}

// 40000 bytes go as chunks of 16384, 16384 and 7232. If the deadline passes while the second is
// queued, the count is 32768; if the send fails there, the second is taken off again and 16384 is
// left.
std::size_t RawWs::writeTlsFor(transform::ByteView bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    std::size_t unsent = 0;  // of `done`: the last chunk, while its records wait for the kernel
    while (true) {
        // What an earlier call left goes first; and each chunk waits for the one before it, so
        // that a peer that takes nothing stops the count within a chunk.
        const bool sent = pump_->waitUntilSent(deadline);
        if (sent) unsent = 0;
        if (!sent || done == bytes.size()) break;
        const std::size_t chunk = std::min(TLS_WRITE_CHUNK, bytes.size() - done);
        if (tls_->write(bytes.subspan(done, chunk))) break;
        pump_->push(tls_->takeOutput());
        done += chunk;
        unsent = chunk;
    }
    // Records still queued at the deadline go on later; a failed send has lost them.
    return pump_->error() ? done - unsent : done;
}

std::size_t RawWs::writeFor(transform::ByteView bytes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (tls_) return writeTlsFor(bytes, deadline);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The socket is a blocking one, so MSG_DONTWAIT is what keeps a full send buffer from
        // holding the call past its deadline. MSG_NOSIGNAL turns a closed connection into EPIPE
        // instead of a SIGPIPE that would end the process.
        const ssize_t n =
            ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, millisLeft(deadline)) <= 0) break;
    }
    return done;
}

// Blocks until the kernel has taken everything, with no deadline: a peer that stops reading holds
// it up. writeFor is the call for that case.
transform::Error RawWs::write(transform::ByteView bytes) {
    if (tls_) {
        if (auto err = tls_->write(bytes)) return err;
        pump_->push(tls_->takeOutput());
        if (!pump_->waitUntilSent(std::nullopt)) return {"write: " + pump_->error().text};
        return {};
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {std::string("write: ") + std::strerror(errno)};
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool RawWs::receive(Clock::time_point deadline, RawWsRead& r, transform::Bytes& into) {
    while (true) {
        pollfd p{fd_, POLLIN, 0};
        // Worked out again after an interrupted call, so signals do not stretch the wait. With the
        // deadline already passed, bytes that are waiting are still read.
        const int ready = ::poll(&p, 1, millisLeft(deadline));
        if (ready == 0) {
            r.kind = RawWsRead::Kind::Timeout;
            r.error = "timeout";
            return false;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            r.kind = RawWsRead::Kind::Error;
            r.error = std::strerror(errno);
            return false;
        }
        std::uint8_t buf[65536];
        const ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
        if (got == 0) {
            r.kind = RawWsRead::Kind::Eof;
            r.error = "end of stream";
            return false;
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            // A reset is the server closing too.
            r.kind = errno == ECONNRESET ? RawWsRead::Kind::Eof : RawWsRead::Kind::Error;
            r.error = std::strerror(errno);
            return false;
        }
        into.insert(into.end(), buf, buf + got);
        return true;
    }
}

// Reads until `in_` holds n bytes; false at the deadline, end of stream or an error, with the
// reason in r.
bool RawWs::fill(std::size_t n, Clock::time_point deadline, RawWsRead& r) {
    if (pos_ > 0 && pos_ * 2 > in_.size()) {  // taken bytes go once they are the larger part
        // What moves is less than what is dropped: with pos_ 600 of 1000 bytes, 400 move. Doing it
        // for each small frame would shift a long buffer again and again.
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    // n counts from the first byte not yet taken, so pos_ is added, and only after the erase above
    // may have set it to 0.
    n += pos_;
    while (in_.size() < n) {
        if (!tls_) {
            if (!receive(deadline, r, in_)) return false;
            continue;
        }
        // Whole records may wait in the session from an earlier read of the socket.
        std::string failure;
        const auto progress = tls_->read(in_, failure);
        // A read may have to answer, as it does a key update.
        pump_->push(tls_->takeOutput());
        // Progress alone does not mean n bytes are there; the loop condition checks that.
        if (progress == MemoryTlsClient::Progress::Done) continue;
        if (progress == MemoryTlsClient::Progress::Closed) {
            r.kind = RawWsRead::Kind::Eof;
            r.error = "close_notify";
            return false;
        }
        if (progress == MemoryTlsClient::Progress::Failed) {
            r.kind = RawWsRead::Kind::Error;
            r.error = "TLS: " + failure;
            return false;
        }
        // The session has no whole record left, so it gets more ciphertext and is asked again.
        transform::Bytes ciphertext;
        if (!receive(deadline, r, ciphertext)) return false;
        tls_->input(ciphertext);
    }
    return true;
}

// Fills in three steps, since each part tells how long the next is: two bytes, the whole header,
// the payload. pos_ moves only at the end, so after a timeout in mid-frame the next call starts at
// the same frame.
RawWsRead RawWs::read(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    RawWsRead r;
    if (!fill(2, deadline, r)) return r;
    // Looks up pos_ on each call, because a fill in between may shift the buffer.
    const auto at = [this](std::size_t i) { return in_[pos_ + i]; };
    std::size_t header = 2;
    std::uint64_t len = at(1) & 0x7F;
    if (len == 126) header = 4;
    if (len == 127) header = 10;
    // A mask key is counted in the header and skipped. A masked frame of 300 bytes has a header of
    // 2 + 2 + 4 = 8.
    if (at(1) & 0x80) header += 4;
    if (!fill(header, deadline, r)) return r;
    if (len == 126) len = static_cast<std::uint64_t>(at(2)) << 8 | at(3);
    if (len == 127) {
        len = 0;
        for (std::size_t i = 0; i < 8; ++i) len = len << 8 | at(2 + i);
    }
    if (!fill(header + len, deadline, r)) return r;
    r.kind = RawWsRead::Kind::Frame;
    r.frame.fin = (at(0) & 0x80) != 0;
    r.frame.rsv = static_cast<std::uint8_t>((at(0) >> 4) & 7);
    r.frame.opcode = at(0) & 0xF;
    r.frame.masked = (at(1) & 0x80) != 0;
    // Taken after the last fill, which could have invalidated an earlier iterator.
    const auto begin = in_.begin() + static_cast<std::ptrdiff_t>(pos_ + header);
    r.frame.payload.assign(begin, begin + static_cast<std::ptrdiff_t>(len));
    pos_ += header + len;
    return r;
}

RawWsRead RawWs::readUntilClose(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Each read gets only what is left of the one deadline, so a steady flow of frames cannot
        // prolong the call.
        RawWsRead r = read(std::chrono::milliseconds(millisLeft(deadline)));
        if (r.kind != RawWsRead::Kind::Frame || r.frame.opcode == wsop::CLOSE) return r;
    }
}

RawWsRead RawWs::readMessage(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::optional<RawWsRead> message;  // the fragments so far
    while (true) {
        RawWsRead r = read(std::chrono::milliseconds(millisLeft(deadline)));
        // Fragments gathered so far are dropped here; a later call would meet the rest of that
        // message as a continuation with none begun.
        if (r.kind != RawWsRead::Kind::Frame || r.frame.opcode == wsop::CLOSE) return r;
        const std::uint8_t op = r.frame.opcode;
        if (op == wsop::PING || op == wsop::PONG) continue;
        // A continuation needs a message under way and any other data opcode needs none; the two
        // sides differ in exactly the two wrong cases.
        if ((op == wsop::CONTINUATION) != message.has_value()) {
            RawWsRead failed;
            failed.kind = RawWsRead::Kind::Error;
            failed.error = message ? "a new message inside a fragmented one"
                                   : "a continuation with no message begun";
            return failed;
        }
        if (!message) {
            message = std::move(r);
        } else {
            auto& payload = message->frame.payload;
            payload.insert(payload.end(), r.frame.payload.begin(), r.frame.payload.end());
            // A text frame "Hel" without fin and a continuation "lo" with fin become one text
            // frame "Hello" with fin set.
            message->frame.fin = r.frame.fin;
        }
        if (message->frame.fin) return std::move(*message);
    }
}

RawWsRead RawWs::readAnsweringPings(std::chrono::milliseconds timeout, std::size_t& pings) {
    // Apart from the caller's timeout: a ping read just before the deadline still gets its full
    // second, so the call may end that much later.
    constexpr std::chrono::milliseconds PONG_WRITE_LIMIT{1000};
    const auto deadline = Clock::now() + timeout;
    while (true) {
        RawWsRead r = read(std::chrono::milliseconds(millisLeft(deadline)));
        if (r.kind != RawWsRead::Kind::Frame || r.frame.opcode != wsop::PING) return r;
        ++pings;
        const transform::Bytes pong =
            encodeFrame(WsFrame{.opcode = wsop::PONG, .payload = std::move(r.frame.payload)});
        // After part of a pong the server would take whatever is written next as the rest of that
        // frame.
        if (writeFor(pong, PONG_WRITE_LIMIT) != pong.size()) {
            RawWsRead failed;
            failed.kind = RawWsRead::Kind::Error;
            failed.error = "the pong was not taken";
            return failed;
        }
    }
}

// Only the sending side ends; what the server still sends can be read afterwards.
void RawWs::shutdownSend() {
    if (!tls_) {
        ::shutdown(fd_, SHUT_WR);
        return;
    }
    tls_->closeNotify();
    pump_->push(tls_->takeOutput());
    // Queued like the bytes: a direct shutdown could overtake records the pump still holds.
    pump_->pushShutdown();
}

void RawWs::abort() {
    if (fd_ < 0) return;
    pump_.reset();  // what it still held goes with the connection
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(fd_);
    // Keeps the destructor and a second abort from closing the descriptor again.
    fd_ = -1;
}

bool RawWs::waitForEof(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        RawWsRead r;
        // Emptied each round along with pos_, so that fill(1) has to find a new byte and dropped
        // data does not pile up.
        in_.clear();
        pos_ = 0;
        if (!fill(1, deadline, r)) return r.kind == RawWsRead::Kind::Eof;
    }
}

}  // namespace testsupport
