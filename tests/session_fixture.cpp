#include "tests/session_fixture.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <string>
#include <utility>

#include "proxy/admission/endpoint_context.hpp"
#include "proxy/admission/handshake.hpp"
#include "proxy/admission/reads_only.hpp"
#include "proxy/log.hpp"
#include "proxy/session/session.hpp"

namespace sessiontest {
namespace {

using Clock = std::chrono::steady_clock;

// What an operation of the test's own completed with. Its handler holds it, so that a wait cut
// short by its bound leaves the handler nothing dangling to write to.
struct Outcome {
    std::optional<beast::error_code> ec;
    std::size_t bytes = 0;
};

// Runs the loop until `outcome` holds its operation's completion. Past the bound, cancels what
// `socket` has pending, waits for that completion too, and says the operation did not complete.
template <class Socket>
bool completes(net::io_context& loop, const Outcome& outcome, Socket& socket) {
    if (runUntil(loop, [&] { return outcome.ec.has_value(); })) return true;
    beast::error_code ignored;
    socket.cancel(ignored);
    runUntil(loop, [&] { return outcome.ec.has_value(); });
    return false;
}

template <class Protocol, class Executor>
void setNoDelay(net::basic_stream_socket<Protocol, Executor>& socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

bool runUntil(net::io_context& loop, const std::function<bool()>& done, Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        if (loop.stopped()) loop.restart();
        loop.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::optional<WebSocketPair> openWebSocket(net::io_context& loop) {
    tcp::acceptor acceptor(loop, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    ClientWs client(loop);
    proxy::Socket accepted(loop);
    beast::error_code ec;
    client.next_layer().connect(acceptor.local_endpoint(), ec);
    if (!ec) acceptor.accept(accepted, ec);
    if (ec) {
        ADD_FAILURE() << "loopback connection: " << ec.message();
        return std::nullopt;
    }

    // As the bridge sets up a client's WebSocket before it accepts it.
    proxy::Ws bridge(proxy::ClientTransport(std::move(accepted)));
    bridge.read_message_max(proxy::upgrader.maxMessageSize);
    bridge.next_layer().teardownLimit(proxy::TEARDOWN_GRACE);
    bridge.write_buffer_bytes(proxy::upgrader.writeBufferSize);
    bridge.set_option(websocket::stream_base::timeout{proxy::UPGRADE_TIME_LIMIT,
                                                      websocket::stream_base::none(), false});
    const auto acceptDone = std::make_shared<Outcome>();
    const auto handshakeDone = std::make_shared<Outcome>();
    bridge.async_accept([acceptDone](const beast::error_code& e) { acceptDone->ec = e; });
    client.async_handshake("127.0.0.1", "/", [handshakeDone](const beast::error_code& e) {
        handshakeDone->ec = e;
    });
    if (!runUntil(loop, [&] { return acceptDone->ec && handshakeDone->ec; })) {
        ADD_FAILURE() << "the WebSocket handshake did not complete";
        return std::nullopt;
    }
    if (*acceptDone->ec || *handshakeDone->ec) {
        ADD_FAILURE() << "the WebSocket handshake failed: accept " << acceptDone->ec->message()
                      << ", handshake " << handshakeDone->ec->message();
        return std::nullopt;
    }
    // From here on the limit bounds the closing handshake.
    bridge.set_option(websocket::stream_base::timeout{
        std::chrono::duration_cast<websocket::stream_base::duration>(proxy::TEARDOWN_GRACE),
        websocket::stream_base::none(), false});
    setNoDelay(beast::get_lowest_layer(bridge));
    setNoDelay(client.next_layer());
    client.binary(true);
    return WebSocketPair{std::move(bridge), std::move(client)};
}

TestTickers::TestTickers(net::io_context& loop)
    : readDeadlines_(loop, proxy::TIME_OUT, proxy::readDeadlineCheckFor(proxy::TIME_OUT)),
      heldBack_(loop, proxy::HELD_BACK_TICK) {
    proxy::LoopTickers::current() =
        proxy::LoopTickers{&readDeadlines_, nullptr, &heldBack_, nullptr, {}};
}

TestTickers::~TestTickers() { proxy::LoopTickers::current() = proxy::LoopTickers{}; }

InProcessSession::InProcessSession() = default;

InProcessSession::~InProcessSession() {
    if (!started_ || registry_.size() == 0) return;
    // Both connections go at once, so the session ends without its grace.
    beast::error_code ignored;
    if (client_) client_->next_layer().close(ignored);
    game_.close(ignored);
    registry_.shutdownAll(proxy::EndCause::Shutdown);
    if (!runUntil(loop_, [&] { return registry_.size() == 0; })) {
        ADD_FAILURE() << "the session outlived its connections";
    }
}

::testing::AssertionResult InProcessSession::start() {
    std::optional<WebSocketPair> ws = openWebSocket(loop_);
    if (!ws) return ::testing::AssertionFailure() << "no WebSocket";

    // The game server's connection, dialled from the bridge's end as the bridge dials it.
    tcp::acceptor acceptor(loop_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    proxy::Socket bridgeGame(loop_);
    const auto connected = std::make_shared<Outcome>();
    const auto accepted = std::make_shared<Outcome>();
    bridgeGame.async_connect(acceptor.local_endpoint(),
                             [connected](const beast::error_code& e) { connected->ec = e; });
    acceptor.async_accept(game_, [accepted](const beast::error_code& e) { accepted->ec = e; });
    if (!runUntil(loop_, [&] { return connected->ec && accepted->ec; })) {
        return ::testing::AssertionFailure() << "the game server's connection did not open";
    }
    if (*connected->ec || *accepted->ec) {
        return ::testing::AssertionFailure()
               << "the game server's connection failed: " << connected->ec->message() << ", "
               << accepted->ec->message();
    }
    setNoDelay(bridgeGame);
    setNoDelay(game_);
    proxy::watchForReadsOnly(bridgeGame);
    beast::error_code ignored;
    bridgeGame.non_blocking(true, ignored);

    std::optional<proxy::AddressLimits::Slot> slot = limits_.take(clientAddress_);
    if (!slot) return ::testing::AssertionFailure() << "the client address has no slot left";
    proxy::Registration registration(registry_, loop_.get_executor());
    proxy::Session::start(std::move(ws->bridge), std::move(bridgeGame), std::move(registration),
                          std::move(*slot),
                          {proxy::LogContext::next(), clientAddress_, Clock::now()});
    client_.emplace(std::move(ws->client));
    started_ = true;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult InProcessSession::clientSends(const std::vector<Bytes>& messages) {
    for (const Bytes& m : messages) {
        beast::error_code ec;
        client_->write(net::buffer(m.data(), m.size()), ec);
        if (ec) return ::testing::AssertionFailure() << "the client's write: " << ec.message();
    }
    return ::testing::AssertionSuccess();
}

std::optional<Bytes> InProcessSession::clientReceives() {
    struct Read : Outcome {
        beast::flat_buffer buffer;
    };
    const auto read = std::make_shared<Read>();
    client_->async_read(read->buffer, [read](const beast::error_code& e, std::size_t n) {
        read->ec = e;
        read->bytes = n;
    });
    if (!completes(loop_, *read, client_->next_layer())) {
        ADD_FAILURE() << "no message reached the client";
        return std::nullopt;
    }
    if (*read->ec == websocket::error::closed) {
        closeCode_ = client_->reason().code;
        return std::nullopt;
    }
    if (*read->ec) {
        ADD_FAILURE() << "the client's read: " << read->ec->message();
        return std::nullopt;
    }
    const auto* data = static_cast<const std::uint8_t*>(read->buffer.data().data());
    return Bytes(data, data + read->buffer.size());
}

::testing::AssertionResult InProcessSession::clientCloses(std::uint16_t code) {
    const auto closed = std::make_shared<Outcome>();
    client_->async_close(websocket::close_reason(code),
                         [closed](const beast::error_code& e) { closed->ec = e; });
    if (!completes(loop_, *closed, client_->next_layer())) {
        return ::testing::AssertionFailure() << "the bridge did not answer the close frame";
    }
    if (*closed->ec) return ::testing::AssertionFailure() << "the close: " << closed->ec->message();
    closeCode_ = client_->reason().code;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult InProcessSession::gameSends(ByteView bytes) {
    beast::error_code ec;
    net::write(game_, net::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return ::testing::AssertionFailure() << "the game server's write: " << ec.message();
    return ::testing::AssertionSuccess();
}

std::optional<Bytes> InProcessSession::gameReceives(std::size_t n) {
    struct Read : Outcome {
        Bytes data;
    };
    const auto read = std::make_shared<Read>();
    read->data.resize(n);
    net::async_read(game_, net::buffer(read->data),
                    [read](const beast::error_code& e, std::size_t got) {
                        read->ec = e;
                        read->bytes = got;
                    });
    completes(loop_, *read, game_);
    if (!read->ec || *read->ec) {
        ADD_FAILURE() << "the game server received " << read->bytes << " of " << n
                      << " bytes: " << (read->ec ? read->ec->message() : "no end");
        return std::nullopt;
    }
    return std::move(read->data);
}

::testing::AssertionResult InProcessSession::gameSeesFin() {
    struct Read : Outcome {
        std::uint8_t data[256];
    };
    const auto read = std::make_shared<Read>();
    game_.async_read_some(net::buffer(read->data),
                          [read](const beast::error_code& e, std::size_t got) {
                              read->ec = e;
                              read->bytes = got;
                          });
    if (!completes(loop_, *read, game_)) {
        return ::testing::AssertionFailure() << "no FIN reached the game server";
    }
    if (*read->ec == net::error::eof) return ::testing::AssertionSuccess();
    if (*read->ec) {
        return ::testing::AssertionFailure()
               << "the game server's connection failed: " << read->ec->message();
    }
    return ::testing::AssertionFailure() << read->bytes << " bytes reached the game server first";
}

void InProcessSession::gameCloses() {
    beast::error_code ignored;
    game_.close(ignored);
}

::testing::AssertionResult InProcessSession::sessionFreed() {
    if (registry_.size() != 0) return ::testing::AssertionFailure() << "still registered";
    const std::uint64_t ended = counters_.sessionsEnded.value() - endedBefore_;
    if (ended != 1) return ::testing::AssertionFailure() << ended << " sessions counted as ended";
    if (!limits_.take(clientAddress_)) {
        return ::testing::AssertionFailure() << "the client address's slot is still held";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult InProcessSession::waitUntilFreed() {
    runUntil(loop_, [&] { return registry_.size() == 0; });
    return sessionFreed();
}

}  // namespace sessiontest
