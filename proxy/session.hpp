// One client's session: its WebSocket, its game-server connection and the four queues between
// the tasks that serve them. Every task of a session runs on the session's event loop, so none of
// this state needs a lock.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "Nimbrel/transform/bytes.hpp"
#include "Nimbrel/transform/reassembler.hpp"
#include "proxy/bounded_queue.hpp"
#include "proxy/client_stream.hpp"
#include "proxy/read_deadlines.hpp"

namespace proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

inline constexpr std::size_t CHANNEL_SIZE = 4096;  // items in each of a session's queues
// Bytes of one read from the game server. The buffer read into is the thread's, shared by its
// sessions: a session waits for its socket to be readable without holding one.
inline constexpr std::size_t BUFFER_SIZE = 4096;
inline constexpr std::chrono::seconds TIME_OUT{5};  // longest wait of one server read

inline constexpr std::chrono::seconds UPGRADE_TIME_LIMIT{30};
// How long a peer that does not take what is still queued for it delays the session's end.
inline constexpr std::chrono::milliseconds TEARDOWN_GRACE{1000};

// Sockets bound to their event loop's executor type: the operations on them dispatch without the
// indirection of a type-erased executor.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using Ws = websocket::stream<ClientStream<Socket>, false>;

// Why a session ended; the first cause recorded stands.
enum class EndCause {
    None,
    ClientClosed,       // close frame or broken connection: nothing more reaches the client
    ClientTooBig,       // a message over upgrader.maxMessageSize; the layer has sent 1009
    ClientRefused,      // a message the translator refused: close 1003
    ClientWriteFailed,  // nothing more reaches the client
    ServerEnded,        // the game server ended its stream: close 1000
    ServerFailed,       // a refused packet or a read error: close 1011
    ServerWriteFailed,  // close 1011
    Shutdown,           // the process is stopping: close 1001
};

// What the client pump holds between its steps.
struct ClientPumpState {
    transform::Bytes message;  // one client message, read frame by frame into room that grows
    std::size_t used = 0;
    transform::Bytes packet;  // translated, waiting for room in wsCh
};

// What the server pump holds between its steps.
struct ServerPumpState {
    transform::FrameReassembler frames;
    transform::ByteView input;  // what the last read brought and is not yet framed
    // The rest of a read while the pump waits for room in tcpCh: the thread's read buffer is
    // not the pump's to keep across a wait.
    transform::Bytes unsent;
    std::optional<transform::Bytes> envelope;  // translated, waiting for room in tcpCh
};

struct Session {
    Session(Ws&& client, Socket&& server)
        : ws(std::move(client)),
          tcp(std::move(server)),
          pumpsDone(ws.get_executor()),
          loopWaker(ws.get_executor()),
          wsCh(ws.get_executor(), CHANNEL_SIZE, &loopWaker),
          tcpCh(ws.get_executor(), CHANNEL_SIZE, &loopWaker),
          wsStopCh(ws.get_executor(), CHANNEL_SIZE, nullptr),
          tcpStopCh(ws.get_executor(), CHANNEL_SIZE, nullptr) {
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void pumpEnded() {
        if (--pumpsRunning == 0) pumpsDone.notify();
    }

    void end(EndCause c) {
        if (cause == EndCause::None) cause = c;
    }

    // Asks the forwarding loop to end the session, as for a signal.
    void requestShutdown() {
        shutdownRequested = true;
        loopWaker.notify();
    }

    Ws ws;
    Socket tcp;
    ReadDeadline readDeadline;  // bounds the server pump's waits
    ClientPumpState clientPump;
    ServerPumpState serverPump;
    int pumpsRunning = 0;
    Waker pumpsDone;
    Waker loopWaker;  // the forwarding loop waits on wsCh and tcpCh through it
    BoundedQueue<transform::Bytes> wsCh;   // packets for the game server
    BoundedQueue<transform::Bytes> tcpCh;  // envelopes for the client
    BoundedQueue<bool> wsStopCh;
    BoundedQueue<bool> tcpStopCh;
    EndCause cause = EndCause::None;
    bool shutdownRequested = false;
};

}  // namespace proxy
