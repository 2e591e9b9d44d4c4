#include "devserver/dev_game_server.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstdio>
#include <deque>

#include "Nimbrel/transform/utf8.hpp"

namespace devserver {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using transform::Bytes;
using transform::ByteView;

namespace {

// A peer that is not being read is checked this often for having closed its side.
constexpr std::chrono::milliseconds CLOSE_WATCH_INTERVAL{20};
constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{50};
// Not a limit on frame size: a frame may span several reads, and one read may hold several frames,
// which the reassembler sorts out.
constexpr std::size_t READ_BUFFER_SIZE = 4096;
// PacketLen counts the kind byte, the player number and the 0 unit besides the text.
constexpr std::size_t CHAT_MAX_UNITS = (0xFFFF - 1 - transform::CHAT_HEADER_LEN - 2) / 2;

// Low byte first, whatever the machine's own order: 0x1234 becomes 34 12.
void putU16le(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The shifts 0, 8, 16 and 24 put the lowest byte first: 8000, which is 0x1F40, becomes 40 1f 00
// 00.
void putU32le(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::string endpointText(const tcp::endpoint& ep) {
    const auto address = ep.address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(ep.port());
}

std::string hexText(ByteView bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0xF]);
    }
    return out;
}

// Tells an ordinary hang-up from other read errors. It affects only the wording of the log, as
// both kinds mark the peer closed.
bool isPeerGone(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

}  // namespace

// Writes the fields one by one instead of copying the struct, so the compiler's padding and byte
// order do not reach the wire. The length in front counts the kind byte but not itself.
Bytes roomRulesFrame(const transform::HostInfo& rules) {
    Bytes out;
    out.reserve(transform::PACKET_HEADER_LEN + 1 + transform::HOST_INFO_LEN);
    putU16le(out, static_cast<std::uint16_t>(1 + transform::HOST_INFO_LEN));
    out.push_back(transform::StocJoinGame);
    putU32le(out, rules.Lflist);
    out.push_back(rules.Rule);
    out.push_back(rules.Mode);
    out.push_back(rules.DuelRule);
    out.push_back(rules.NoCheckDeck ? 1 : 0);
    out.push_back(rules.NoShuffleDeck ? 1 : 0);
    putU32le(out, rules.StartLp);
    out.push_back(rules.StartHand);
    out.push_back(rules.DrawCount);
    putU16le(out, rules.TimeLimit);
    return out;
}

Bytes chatFrame(std::uint16_t player, std::u16string_view text) {
    // Longer text is cut, because the length field has 16 bits and a larger packetLen would wrap
    // in the cast below and put the receiver out of step with the stream.
    text = text.substr(0, CHAT_MAX_UNITS);
    // Kind byte, chat header, two bytes per unit and the closing 0 unit. The two length bytes
    // themselves are not counted.
    const std::size_t packetLen = 1 + transform::CHAT_HEADER_LEN + 2 * text.size() + 2;
    Bytes out;
    out.reserve(transform::PACKET_HEADER_LEN + packetLen);
    putU16le(out, static_cast<std::uint16_t>(packetLen));
    out.push_back(transform::StocChat);
    putU16le(out, player);
    for (const char16_t unit : text) putU16le(out, static_cast<std::uint16_t>(unit));
    putU16le(out, 0);
    return out;
}

// Converts UTF-8 to UTF-16 units and passes them to the overload above, which applies the length
// limit in units, not in bytes.
Bytes chatFrame(std::uint16_t player, std::string_view utf8) {
    std::u16string units;
    while (!utf8.empty()) {
        const transform::DecodedRune r = transform::decodeRune(utf8);
        // The loop ends only if decodeRune reports a width of at least 1 for non-empty text.
        utf8.remove_prefix(r.width);
        if (r.rune < 0x10000) {
            units.push_back(static_cast<char16_t>(r.rune));
        } else {
            // Runes above 0xFFFF need a surrogate pair. For U+1F600 v is 0xF600: its top bits,
            // 0x3D, give D83D and its low ten bits, 0x200, give DE00.
            const char32_t v = r.rune - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return chatFrame(player, std::u16string_view(units));
}

// Reads the name as UTF-16 units up to the first 0 unit or the end of the payload. For 41 00 62 00
// 00 00 the scan stops at byte 4 and the result is "Ab". A lone last byte is ignored, and an empty
// payload gives an empty name.
std::string playerName(ByteView payload) {
    payload = payload.first(std::min(payload.size(), 2 * transform::UTF16_BUFFER_MAX_LEN));
    std::size_t end = 0;
    while (end + 2 <= payload.size() && (payload[end] | payload[end + 1]) != 0) end += 2;
    // utf16BufferToStr leaves out the final unit of what it is given, as a chat line's text
    // ends in one the sender adds; the name field has none, so give it one.
    Bytes units(payload.begin(), payload.begin() + end);
    units.insert(units.end(), {0, 0});
    return transform::utf16BufferToStr(units);
}

std::string greeting(std::string_view name) {
    return "Welcome, " + std::string(name.empty() ? "stranger" : name) + "!";
}

std::string numberedChatLine(std::uint64_t n) { return "line " + std::to_string(n); }

// Splits HOST:PORT and checks both halves; on failure the address is left empty and the error
// quotes the input. "[::1]:8000" gives host ::1 and port 8000.
std::pair<ListenAddress, transform::Error> parseListenAddress(std::string_view text) {
    const auto fail = [&](const std::string& why) {
        return std::pair<ListenAddress, transform::Error>{
            {}, {"invalid listen address \"" + std::string(text) + "\": " + why}};
    };
    // The last colon is the separator, since an IPv6 host has colons of its own. "::1:8000" thus
    // splits into ::1 and 8000 and is then turned down for its lack of brackets.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("expected HOST:PORT");
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return fail("an IPv6 host needs brackets");
    }
    boost::system::error_code ec;
    // Only the check matters here. The text is what is returned, and the server's constructor
    // parses it again.
    asio::ip::make_address(std::string(host), ec);
    if (ec) return fail("host is not an IP address");
    unsigned port = 0;
    const auto [end, err] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character that is not a digit, so the end must be compared
    // too, or "80x" would pass as 80. Port 0 is allowed and lets the system choose.
    if (portText.empty() || err != std::errc() || end != portText.data() + portText.size() ||
        port > 0xFFFF) {
        return fail("port must be a number from 0 to 65535");
    }
    return {{std::string(host), static_cast<std::uint16_t>(port)}, {}};
}

struct DevGameServer::Connection {
    Connection(std::size_t i, tcp::socket s, std::string p)
        : index(i),
          socket(std::move(s)),
          peer(std::move(p)),
          closeWatch(socket.get_executor()),
          chatTicker(socket.get_executor()) {}

    // Equals the position in connections_ and does not change.
    const std::size_t index;

    // Touched on the server's thread only.
    tcp::socket socket;
    const std::string peer;
    transform::FrameReassembler reassembler;
    std::array<std::uint8_t, READ_BUFFER_SIZE> buffer{};
    std::string name;
    std::deque<Bytes> writes;
    bool writing = false;
    bool reading = false;
    bool closeAfterWrites = false;
    bool sendShut = false;
    asio::steady_timer closeWatch;
    asio::steady_timer chatTicker;
    bool chatting = false;
    std::uint64_t chatLinesSent = 0;

    bool headerTaken = false;

    // Guarded by the server's mutex_.
    Bytes proxyHeader;
    std::vector<Bytes> frames;
    bool peerClosed = false;
};

// Throws system_error when the address cannot be parsed, bound or listened on. The thread starts
// last, so a throw leaves nothing to join.
DevGameServer::DevGameServer(Options options, std::string host, std::uint16_t port)
    : options_(options), acceptor_(ioc_), acceptRetry_(ioc_) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) throw boost::system::system_error(ec, "listen address " + host);
    const tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol());
    // Lets the server bind its port again while connections of an earlier run are still in
    // TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint, ec);
    if (ec) throw boost::system::system_error(ec, "bind " + endpointText(endpoint));
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw boost::system::system_error(ec, "listen " + endpointText(endpoint));
    // Read back from the socket, because with port 0 the real number is known only after the bind.
    port_ = acceptor_.local_endpoint().port();
    log("listening on " + endpointText(acceptor_.local_endpoint()));
    // Must come before the thread starts: run() returns at once when the io_context has no work.
    acceptNext();
    thread_ = std::thread([this] { ioc_.run(); });
}

DevGameServer::~DevGameServer() { stop(); }

void DevGameServer::stop() {
    // Two callers may stop at the same time, or the destructor may follow an explicit stop(). The
    // second finds the thread already joined and returns. It must not be called on the server's
    // own thread, which cannot join itself.
    std::lock_guard stopLock(stopMutex_);
    if (!thread_.joinable()) return;
    // Sockets and timers are not safe to touch from a second thread while the server's thread
    // runs, so the closing is posted to it.
    asio::post(ioc_, [this] {
        closeEverything();
        ioc_.stop();
    });
    thread_.join();
    // The thread may have run out of work before the post, in which case nothing above ran.
    closeEverything();
    log("stopped");
}

void DevGameServer::closeEverything() {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        all = connections_;
    }
    for (const auto& c : all) {
        c->closeWatch.cancel();
        c->chatTicker.cancel();
        c->socket.close(ignored);
    }
}

void DevGameServer::acceptNext() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (stopping_ || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than spin or give up.
            log("accept failed: " + ec.message());
            acceptRetry_.expires_after(ACCEPT_RETRY_DELAY);
            acceptRetry_.async_wait([this](boost::system::error_code waitEc) {
                if (!waitEc && !stopping_) acceptNext();
            });
            return;
        }
        boost::system::error_code peerEc;
        // The peer may be gone already. The overload with an error_code keeps that from throwing
        // out of the handler and ending the server's thread.
        const auto remote = socket.remote_endpoint(peerEc);
        const std::string peer = peerEc ? "unknown peer" : endpointText(remote);
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(mutex_);
            // The index is taken under the same lock as the push_back, so it matches the position
            // in the list.
            c = std::make_shared<Connection>(connections_.size(), std::move(socket), peer);
            connections_.push_back(c);
        }
        changed_.notify_all();
        log("connection " + std::to_string(c->index) + " accepted from " + peer);
        if (options_.readIncoming) {
            startReading(c);
        } else {
            watchPeerClose(c);
        }
        acceptNext();
    });
}

void DevGameServer::startReading(const std::shared_ptr<Connection>& c) {
    c->reading = true;
    c->socket.async_read_some(
        asio::buffer(c->buffer), [this, c](boost::system::error_code ec, std::size_t n) {
            if (stopping_ || ec == asio::error::operation_aborted) return;
            if (ec) {
                markPeerClosed(c, isPeerGone(ec) ? ec.message() : "read failed: " + ec.message());
                // A peer that has hung up is dropped, as a game server does: it gets our FIN.
                boost::system::error_code ignored;
                c->socket.shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            ByteView received(c->buffer.data(), n);
            if (options_.proxyHeader && !c->headerTaken) received = takeProxyHeader(c, received);
            while (true) {
                auto [frame, err] = c->reassembler.next(received);
                if (err) {
                    // The stream cannot be framed past this point; a game server drops such a peer.
                    log("connection " + std::to_string(c->index) + ": " + err.text + ", closing");
                    boost::system::error_code ignored;
                    c->socket.close(ignored);
                    return;
                }
                if (frame.empty()) break;
                onFrame(c, frame);
            }
            startReading(c);
        });
}

// A header is told by its first byte: a version-1 line up to its CRLF (107 bytes at most), or
// the 16 bytes of version 2 and the length they name; the rest of `bytes` is returned.
ByteView DevGameServer::takeProxyHeader(const std::shared_ptr<Connection>& c, ByteView bytes) {
    // Takes one byte at a time, so that whatever follows the header in the same read is left over
    // as frame data.
    std::lock_guard lock(mutex_);
    Bytes& h = c->proxyHeader;
    while (!bytes.empty() && !c->headerTaken) {
        h.push_back(bytes.front());
        bytes = bytes.subspan(1);
        if (h.front() == 'P') {
            c->headerTaken = (h.size() >= 2 && h[h.size() - 2] == '\r' && h.back() == '\n') ||
                             h.size() >= 107;
        } else {
            // Bytes 14 and 15 hold the length of the rest, high byte first. With 0 and 12 the
            // header is complete at 28 bytes; until 16 bytes are there the length is not looked
            // at.
            c->headerTaken = h.size() >= 16 && h.size() == 16u + (h[14] << 8 | h[15]);
        }
    }
    return bytes;
}

Bytes DevGameServer::proxyHeader(std::size_t connection) const {
    std::lock_guard lock(mutex_);
    return connection < connections_.size() ? connections_[connection]->proxyHeader : Bytes{};
}

// Stands in for a read while incoming data is deliberately left alone. The timer sets itself again
// after each check until the peer closes or reading begins.
void DevGameServer::watchPeerClose(const std::shared_ptr<Connection>& c) {
    c->closeWatch.expires_after(CLOSE_WATCH_INTERVAL);
    c->closeWatch.async_wait([this, c](boost::system::error_code ec) {
        if (ec || stopping_ || c->reading || !c->socket.is_open()) return;
        // POLLRDHUP tells a peer's end of stream apart from data waiting to be read, which
        // must stay unread.
        pollfd p{c->socket.native_handle(), POLLRDHUP, 0};
        // A timeout of 0 makes poll return at once, so the server's thread is not held up.
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            markPeerClosed(c, "peer closed while not being read");
            return;
        }
        watchPeerClose(c);
    });
}

void DevGameServer::onFrame(const std::shared_ptr<Connection>& c, ByteView frame) {
    {
        std::lock_guard lock(mutex_);
        c->frames.emplace_back(frame.begin(), frame.end());
    }
    changed_.notify_all();
    const auto [pkt, err] = transform::bufferToPacket(frame);  // a whole frame: cannot fail
    const std::string prefix = "connection " + std::to_string(c->index) + ": ";
    if (options_.logFrameBytes) log(prefix + "received frame " + hexText(frame));
    if (pkt.Proto == transform::CtosProtoPlayerInfo) {
        c->name = playerName(pkt.Exdata);
        log(prefix + "player info, name \"" + c->name + "\"");
    } else if (pkt.Proto == transform::CtosProtoJoinGame) {
        if (!options_.answerJoinGame) {
            log(prefix + "join game, not answered");
            return;
        }
        const std::string text = greeting(c->name);
        log(prefix + "join game, answered with room rules and \"" + text + "\"");
        Bytes answer = roomRulesFrame(DEV_ROOM_RULES);
        const Bytes chat = chatFrame(0, std::string_view(text));
        answer.insert(answer.end(), chat.begin(), chat.end());
        queueWrite(c, std::move(answer));
        if (options_.numberedChatInterval.count() > 0 && !c->chatting) {
            c->chatting = true;
            log(prefix + "numbered chat lines every " +
                std::to_string(options_.numberedChatInterval.count()) + " ms");
            sendNumberedChatLater(c);
        }
    } else {
        log(prefix + "frame of kind " + std::to_string(pkt.Proto) + ", " +
            std::to_string(frame.size()) + " bytes, not answered");
    }
}

void DevGameServer::sendNumberedChatLater(const std::shared_ptr<Connection>& c) {
    c->chatTicker.expires_after(options_.numberedChatInterval);
    c->chatTicker.async_wait([this, c](boost::system::error_code ec) {
        if (ec || stopping_ || c->sendShut || c->closeAfterWrites) return;
        {
            std::lock_guard lock(mutex_);
            if (c->peerClosed) return;
        }
        const std::uint64_t n = ++c->chatLinesSent;
        queueWrite(c, chatFrame(1, std::string_view(numberedChatLine(n))));
        log("connection " + std::to_string(c->index) + ": sent \"" + numberedChatLine(n) + "\"");
        sendNumberedChatLater(c);
    });
}

// Server's thread only. Bytes offered after closeConnection has taken effect are dropped. A write
// in progress picks up the new entry itself, since two overlapping async_write calls on one socket
// could mix their bytes.
void DevGameServer::queueWrite(const std::shared_ptr<Connection>& c, Bytes bytes) {
    if (c->sendShut || c->closeAfterWrites) return;
    c->writes.push_back(std::move(bytes));
    if (!c->writing) writeNext(c);
}

void DevGameServer::writeNext(const std::shared_ptr<Connection>& c) {
    if (c->writes.empty()) {
        c->writing = false;
        // Reached only with an empty queue, so the peer receives everything queued before the end
        // of stream. Only the sending side is shut; reading goes on.
        if (c->closeAfterWrites && !c->sendShut) {
            c->sendShut = true;
            boost::system::error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_send, ignored);
            log("connection " + std::to_string(c->index) + ": stream ended toward the peer");
        }
        return;
    }
    c->writing = true;
    asio::async_write(
        c->socket, asio::buffer(c->writes.front()),
        [this, c](boost::system::error_code ec, std::size_t) {
            if (stopping_ || ec == asio::error::operation_aborted) return;
            if (ec) {
                log("connection " + std::to_string(c->index) + ": write failed: " + ec.message());
                c->writes.clear();
                c->writing = false;
                return;
            }
            // Removed only now, because the finished write was still using the front entry's
            // bytes.
            c->writes.pop_front();
            writeNext(c);
        });
}

void DevGameServer::markPeerClosed(const std::shared_ptr<Connection>& c, const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        // The first reason stands; later reports are neither logged nor announced.
        if (c->peerClosed) return;
        c->peerClosed = true;
    }
    changed_.notify_all();
    log("connection " + std::to_string(c->index) + ": peer closed (" + why + ")");
}

// Returns a shared_ptr rather than a reference, since the list may reallocate as soon as the lock
// is released. An unknown index gives null.
std::shared_ptr<DevGameServer::Connection> DevGameServer::find(std::size_t connection) const {
    std::lock_guard lock(mutex_);
    return connection < connections_.size() ? connections_[connection] : nullptr;
}

// Runs pred with mutex_ held, so pred must read the members directly; calling frames() or find()
// in it would lock the mutex twice. Returns what pred says at the end, false after a timeout.
template <class Predicate>
bool DevGameServer::waitFor(std::chrono::milliseconds timeout, Predicate pred) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(); });
}

std::size_t DevGameServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

bool DevGameServer::waitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
    return waitFor(timeout, [&] { return connections_.size() >= n; });
}

std::vector<Bytes> DevGameServer::frames(std::size_t connection) const {
    std::lock_guard lock(mutex_);
    // A copy, so the caller may keep it while more frames arrive. An unknown index looks the same
    // as a connection without frames.
    return connection < connections_.size() ? connections_[connection]->frames
                                            : std::vector<Bytes>{};
}

bool DevGameServer::waitForFrames(std::size_t connection, std::size_t n,
                                  std::chrono::milliseconds timeout) const {
    return waitFor(timeout, [&] {
        // The index is checked on every wake-up, so a caller may wait for a connection that has
        // yet to be accepted.
        return connection < connections_.size() && connections_[connection]->frames.size() >= n;
    });
}

bool DevGameServer::waitForPeerClosed(std::size_t connection,
                                      std::chrono::milliseconds timeout) const {
    return waitFor(timeout, [&] {
        return connection < connections_.size() && connections_[connection]->peerClosed;
    });
}

bool DevGameServer::send(std::size_t connection, ByteView bytes) {
    const auto c = find(connection);
    if (!c) return false;
    // The caller's bytes are copied because the work runs later on the server's thread. The true
    // returned below says that the connection exists, not that anything was sent.
    asio::post(ioc_, [this, c, copy = Bytes(bytes.begin(), bytes.end())]() mutable {
        if (!stopping_) queueWrite(c, std::move(copy));
    });
    return true;
}

bool DevGameServer::closeConnection(std::size_t connection) {
    const auto c = find(connection);
    if (!c) return false;
    asio::post(ioc_, [this, c] {
        if (stopping_ || c->closeAfterWrites) return;
        c->closeAfterWrites = true;
        // If a write is under way, its completion reaches writeNext and ends the stream there. If
        // none is, nothing else would, so it is called here.
        if (!c->writing) writeNext(c);
    });
    return true;
}

bool DevGameServer::resumeReading(std::size_t connection) {
    const auto c = find(connection);
    if (!c) return false;
    asio::post(ioc_, [this, c] {
        // Does nothing if the connection is already being read, as a second read would share the
        // same buffer.
        if (stopping_ || c->reading || !c->socket.is_open()) return;
        c->closeWatch.cancel();
        log("connection " + std::to_string(c->index) + ": reading resumed");
        startReading(c);
    });
    return true;
}

void DevGameServer::log(const std::string& line) const {
    if (!options_.log) return;
    // One fwrite per line on unbuffered stderr keeps lines whole among threads.
    const std::string whole = "dev-game-server(" + std::to_string(port_) + "): " + line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
}

}  // namespace devserver
