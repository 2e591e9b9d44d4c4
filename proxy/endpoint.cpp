#include "proxy/endpoint.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>
#include <random>
#include <vector>

#include "proxy/handshake.hpp"
#include "proxy/log.hpp"
#include "proxy/pumps.hpp"
#include "proxy/upgrade.hpp"

namespace proxy {
namespace {

using namespace net::experimental::awaitable_operators;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Packets per write toward the game server: 256 join-game frames are 13,056 bytes.
constexpr std::size_t MAX_GATHER = 256;

bool clientStands(const Session& s) {
    switch (s.cause) {
        case EndCause::ClientClosed:
        case EndCause::ClientTooBig:
        case EndCause::ClientWriteFailed:
            return false;
        default:
            return s.ws.is_open();
    }
}

bool serverStands(const Session& s) {
    return s.cause != EndCause::ServerWriteFailed && s.tcp.is_open();
}

websocket::close_code closeCodeFor(EndCause cause) {
    switch (cause) {
        case EndCause::ClientRefused:
            return websocket::close_code::unknown_data;  // 1003
        case EndCause::ServerEnded:
            return websocket::close_code::normal;  // 1000
        case EndCause::Shutdown:
            return websocket::close_code::going_away;  // 1001
        default:
            return websocket::close_code::internal_error;  // 1011
    }
}

template <class T>
std::vector<T> takeAll(BoundedQueue<T>& q) {
    std::vector<T> items;
    items.reserve(q.size());
    while (auto item = q.tryTake()) items.push_back(std::move(*item));
    return items;
}

void closeLowest(Session& s) {
    beast::error_code ignored;
    s.tcp.close(ignored);
    beast::get_lowest_layer(s.ws).close(ignored);
}

// Writes `packets` to the game server, in one system call when the socket takes them all: they
// are laid end to end in a buffer of the thread's, and only what the socket does not take at
// once is copied for the session, to be written as the server reads.
net::awaitable<beast::error_code> writePackets(Session& s,
                                               const std::vector<transform::Bytes>& packets) {
    constexpr std::size_t KEEP_LAID = 256 * 1024;
    thread_local transform::Bytes laid;
    laid.clear();
    for (const auto& packet : packets) laid.insert(laid.end(), packet.begin(), packet.end());
    beast::error_code ec;
    std::size_t n = s.tcp.write_some(net::buffer(laid), ec);  // the socket does not block
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = {};
        n = 0;
    }
    if (ec || n == laid.size()) {
        if (laid.capacity() > KEEP_LAID) transform::Bytes().swap(laid);
        co_return ec;
    }
    transform::Bytes rest(laid.begin() + static_cast<std::ptrdiff_t>(n), laid.end());
    auto [restEc, restN] = co_await net::async_write(s.tcp, net::buffer(rest), use_tuple);
    co_return restEc;
}

// Stop step: a stop value for each pump, then both stop queues closed.
void stopStep(Session& s) {
    s.wsStopCh.trySend(true);
    s.tcpStopCh.trySend(true);
    s.wsStopCh.close();
    s.tcpStopCh.close();
}

// What was queued when the session ended goes to the sides that still stand, then both
// connections close; the client's with a close frame when its WebSocket still stands.
net::awaitable<void> deliverAndClose(Session& s, std::vector<transform::Bytes> toServer,
                                     std::vector<transform::Bytes> toClient, bool toServerSide,
                                     bool toClientSide) {
    if (toServerSide && !toServer.empty()) {
        co_await writePackets(s, toServer);
    }
    beast::error_code ignored;
    s.tcp.shutdown(Socket::shutdown_both, ignored);
    s.tcp.close(ignored);
    if (toClientSide) {
        for (const auto& b : toClient) {
            s.ws.binary(true);
            auto [ec, n] = co_await s.ws.async_write(net::buffer(b), use_tuple);
            if (ec) co_return;
        }
        co_await s.ws.async_close(closeCodeFor(s.cause), use_tuple);
    }
}

net::awaitable<void> graceTimer(Session& s) {
    net::steady_timer timer(s.ws.get_executor());
    timer.expires_after(TEARDOWN_GRACE);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (!ec) closeLowest(s);
}

net::awaitable<void> endSession(Session& s) {
    const bool toServerSide = serverStands(s);
    const bool toClientSide = clientStands(s);
    auto toServer = takeAll(s.wsCh);
    auto toClient = takeAll(s.tcpCh);
    s.wsCh.abandon();
    s.tcpCh.abandon();
    stopStep(s);
    co_await (
        deliverAndClose(s, std::move(toServer), std::move(toClient), toServerSide, toClientSide) ||
        graceTimer(s));
    closeLowest(s);
}

// Packets go to the game server once the client's burst is over: when the WebSocket layer has
// gone back to the socket for more bytes (so every whole message it had is queued), when a full
// write's worth is queued, or when the client pump has ended. One read that brings many messages
// so leads to one write. The client stream wakes the loop at the first, the queue at the others.
bool burstReady(Session& s) {
    const auto& q = s.wsCh;
    if (q.closed() || q.size() >= MAX_GATHER) return true;
    return q.size() > 0 && s.ws.next_layer().readPending();
}

// Frames every envelope queued by now into the client's corked output, which leaves in one
// write at the end of this turn. False when the client can take no more.
bool frameEnvelopes(Session& s) {
    for (std::size_t framed = 0; framed < MAX_GATHER; ++framed) {
        if (s.tcpCh.size() == 0) break;
        if (!s.ws.is_open()) return false;  // a close is under way: no data behind it
        auto envelope = s.tcpCh.tryTake();
        beast::error_code ec;
        s.ws.write(net::buffer(*envelope), ec);
        if (ec) {
            LOG(ec.message());
            return false;
        }
    }
    return true;
}

// Waits while the client is slow to take its output: back-pressure reaches tcpCh, and the
// server pump, instead of the output growing.
net::awaitable<bool> waitForClient(Session& s) {
    auto& out = s.ws.next_layer().output();
    while (out.backlog() > out.HIGH_WATER && !out.failed()) {
        co_await out.onProgress(use_tuple);
    }
    co_return !out.failed();
}

// The forwarding loop: takes from whichever queue has something, at random when both have, and
// writes packets to the game server and envelopes to the client as binary messages.
net::awaitable<void> forward(Session& s) {
    // The pumps run beside the loop; the session lasts until all three have ended.
    s.pumpsRunning = 2;
    s.wsCh.wakeTakerAt(MAX_GATHER);
    s.ws.next_layer().wakeOnRead(&s.loopWaker);
    startWsProxy(s);
    startTcpProxy(s);
    std::minstd_rand pick(
        static_cast<std::minstd_rand::result_type>(reinterpret_cast<std::uintptr_t>(&s) >> 4));
    std::vector<transform::Bytes> batch;
    s.ws.binary(true);
    while (true) {
        while (!burstReady(s) && !s.tcpCh.ready() && !s.shutdownRequested) {
            co_await s.loopWaker.wait();
        }
        if (s.shutdownRequested) {
            s.end(EndCause::Shutdown);
            break;
        }
        const bool fromWs = burstReady(s) && (!s.tcpCh.ready() || (pick() & 1) != 0);
        if (fromWs) {
            // Every packet queued by now goes out in one write: a burst costs one system call.
            batch.clear();
            while (batch.size() < MAX_GATHER) {
                auto packet = s.wsCh.tryTake();
                if (!packet) break;
                batch.push_back(std::move(*packet));
            }
            if (batch.empty()) {
                if (s.wsCh.closedAndEmpty()) break;  // the client pump has ended
                continue;
            }
            if (const beast::error_code ec = co_await writePackets(s, batch)) {
                LOG(ec.message());
                s.end(EndCause::ServerWriteFailed);
                break;
            }
        } else {
            if (s.tcpCh.closedAndEmpty()) break;  // the server pump has ended
            if (!frameEnvelopes(s) || !co_await waitForClient(s)) {
                s.end(EndCause::ClientWriteFailed);
                break;
            }
        }
    }
    co_await endSession(s);
    while (s.pumpsRunning > 0) co_await s.pumpsDone.wait();
}

net::awaitable<bool> dial(Socket& socket, const HostPort& target, beast::error_code& ec) {
    beast::error_code parseEc;
    const auto address = net::ip::make_address(target.host, parseEc);
    if (!parseEc) {
        std::tie(ec) =
            co_await socket.async_connect(tcp::endpoint(address, target.port), use_tuple);
        co_return !ec;
    }
    tcp::resolver resolver(socket.get_executor());
    auto [rec, endpoints] =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), use_tuple);
    if (rec) {
        ec = rec;
        co_return false;
    }
    tcp::endpoint chosen;
    std::tie(ec, chosen) = co_await net::async_connect(socket, endpoints, use_tuple);
    co_return !ec;
}

// Ends the connection with a close frame; the stream's closing limit bounds the wait for the
// client's answer.
net::awaitable<void> closeWs(Ws& ws, websocket::close_code code) {
    co_await ws.async_close(code, use_tuple);
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
}

void setNoDelay(Socket& socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

struct FinishedLine {
    ~FinishedLine() { LOG("varoEndpoint finished"); }
};

}  // namespace

namespace {

// Both connections of a session that is about to start.
struct OpenedSession {
    Ws ws;
    Socket game;
};

// Everything before the session: the upgrade, the WebSocket accept, the dial to the game server.
// Kept apart from varoEndpoint so that what these steps hold is gone while the session runs.
net::awaitable<std::optional<OpenedSession>> openSession(Socket& client,
                                                         const EndpointContext& ctx,
                                                         ConnectionEntry& entry) {
    std::optional<Request> request = co_await readUpgrade(client, ctx.settings);
    if (!request) co_return std::nullopt;

    Ws ws(std::move(client));
    entry.onShutdown = [&ws] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).cancel(ignored);
    };
    ws.read_message_max(upgrader.maxMessageSize);
    ws.next_layer().teardownLimit(TEARDOWN_GRACE);
    ws.write_buffer_bytes(upgrader.writeBufferSize);
    ws.set_option(
        websocket::stream_base::timeout{UPGRADE_TIME_LIMIT, websocket::stream_base::none(), false});
    auto [acceptEc] = co_await ws.async_accept(*request, use_tuple);
    request.reset();
    if (acceptEc) {
        LOG("accepting the WebSocket:", acceptEc.message());
        co_return std::nullopt;
    }
    // From here on the limit bounds the closing handshake.
    ws.set_option(websocket::stream_base::timeout{
        std::chrono::duration_cast<websocket::stream_base::duration>(TEARDOWN_GRACE),
        websocket::stream_base::none(), false});
    LOG("Connection to " + ctx.wsUrl + " [websocket] succeeded!");

    Socket game(ws.get_executor());
    entry.onShutdown = [&game] {
        beast::error_code ignored;
        game.close(ignored);
    };
    beast::error_code dialEc;
    const bool dialled = co_await dial(game, ctx.settings.gameServer, dialEc);
    if (!dialled || entry.shuttingDown) {
        if (!dialled) LOG("dial tcp " + ctx.settings.gameServer.text() + ": " + dialEc.message());
        co_await closeWs(ws, entry.shuttingDown ? websocket::close_code::going_away
                                                : websocket::close_code::try_again_later);
        LOG("varoEndpoint finished");
        co_return std::nullopt;
    }
    LOG("Connection to " + ctx.settings.gameServer.text() + " [tcp] succeeded!");
    setNoDelay(beast::get_lowest_layer(ws));
    setNoDelay(game);
    beast::error_code ignored;
    game.non_blocking(true, ignored);  // reads and writes toward the server try at once
    entry.onShutdown = nullptr;
    co_return OpenedSession{std::move(ws), std::move(game)};
}

}  // namespace

net::awaitable<void> varoEndpoint(Socket client, const EndpointContext& ctx) {
    Registration registration(ctx.registry, client.get_executor());
    ConnectionEntry& entry = registration.entry();
    entry.onShutdown = [&client] {
        beast::error_code ignored;
        client.cancel(ignored);
    };
    if (entry.shuttingDown) co_return;

    std::optional<OpenedSession> opened = co_await openSession(client, ctx, entry);
    if (!opened) co_return;
    FinishedLine finished;
    Session session(std::move(opened->ws), std::move(opened->game));
    opened.reset();
    if (entry.shuttingDown) session.requestShutdown();
    entry.onShutdown = [&session] { session.requestShutdown(); };
    co_await forward(session);
    entry.onShutdown = nullptr;
}

}  // namespace proxy
