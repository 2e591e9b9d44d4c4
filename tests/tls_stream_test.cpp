// The bridge's TLS stream as the server, against Asio's TLS stream as the client over a loopback
// connection, both on one event loop driven by the test.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devserver/temp_dir.hpp"
#include "devserver/tls_files.hpp"
#include "proxy/admission/tls_context.hpp"
#include "proxy/stream/tls_stream.hpp"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using proxy::TlsStream;
using namespace std::chrono_literals;

// Bounds a single runUntil call, not a whole test. Nothing waits this long unless something hangs.
constexpr auto LIMIT = 10s;

// Bytes that tell their own position, so that a loss or a reordering shows.
std::string patterned(std::size_t n, std::uint8_t seed) {
    std::string s(n, '\0');
    // 131 is odd, so the bytes run through all 256 values before the pattern repeats. Seed 1 gives
    // 1, 132, 7 and so on (2 * 131 + 1 = 263, and 263 & 0xff = 7). Another seed shifts the values,
    // so swapped pieces do not compare equal.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return s;
}

// Records the client received, counted by their headers.
void countRecords(int writeP, int, int contentType, const void*, std::size_t, SSL*, void* arg) {
    // OpenSSL also calls back for message contents. The header pseudo-type comes once per record,
    // and writeP is 0 for what was received, so the count is of incoming records only.
    if (writeP == 0 && contentType == SSL3_RT_HEADER) ++*static_cast<int*>(arg);
}

// Both ends live on one io_context and one thread, so handlers run only while a test runs the
// loop. An operation that needs the other end to act must therefore be started without waiting,
// and the loop run afterwards.
class TlsStreamTest : public ::testing::Test {
protected:
    using Acceptor = net::basic_socket_acceptor<tcp, net::io_context::executor_type>;

    // GoogleTest runs this once for each suite built on the fixture, parameterised ones included,
    // so a suite's tests share one certificate.
    static void SetUpTestSuite() {
        auto [d, dirErr] = devserver::TempDir::make("tls-stream-test");
        ASSERT_FALSE(dirErr) << dirErr.text;
        auto [f, filesErr] = devserver::makeSelfSignedCertificate(d.path());
        ASSERT_FALSE(filesErr) << filesErr.text;
        // The locals move to the heap only after both steps succeeded. A failed assertion above
        // returns early and leaves the static pointers as they were.
        dir_ = new devserver::TempDir(std::move(d));
        files_ = new devserver::TlsFiles(std::move(f));
    }
    static void TearDownTestSuite() {
        delete files_;
        delete dir_;
    }

    void SetUp() override {
        std::string error;
        serverContext_ = proxy::loadTlsContext({files_->certFile, files_->keyFile}, error);
        ASSERT_TRUE(serverContext_) << error;
        clientContext_.load_verify_file(files_->certFile);
        clientContext_.set_verify_mode(ssl::verify_peer);
    }

    // The TCP connection: the bridge's stream on the accepted side, `client` on the other.
    void connect() {
        bool accepted = false;
        acceptor_.async_accept([&](error_code ec, TlsStream::Socket socket) {
            // An ASSERT in a handler leaves only the lambda. The flag then stays false, and the
            // runUntil below reports the failure to the caller once LIMIT has passed.
            ASSERT_FALSE(ec) << ec.message();
            server_ = std::make_unique<TlsStream>(std::move(socket),
                                                  serverContext_->native_handle());
            accepted = true;
        });
        bool connected = false;
        client_.next_layer().async_connect(acceptor_.local_endpoint(), [&](error_code ec) {
            ASSERT_FALSE(ec) << ec.message();
            connected = true;
        });
        // Both flags are needed: the client's connect can complete before the accept handler has
        // run, and `server_` exists only after that handler.
        ASSERT_TRUE(runUntil([&] { return accepted && connected; }));
    }

    // Pass false when the test has already called connect(), for instance to set options on the
    // server's SSL object, which exists only after the accept and must be set up before the
    // handshake.
    void connectAndHandshake(bool connectFirst = true) {
        if (connectFirst) {
            // A fatal failure in a helper returns only from that helper. The wrapper makes this
            // function return as well instead of using a null `server_`.
            ASSERT_NO_FATAL_FAILURE(connect());
        }
        std::optional<error_code> serverEc, clientEc;
        // Both sides start before the loop runs, since neither handshake can finish without the
        // other's messages.
        server_->async_handshake(ssl::stream_base::server, [&](error_code ec) { serverEc = ec; });
        client_.async_handshake(ssl::stream_base::client, [&](error_code ec) { clientEc = ec; });
        ASSERT_TRUE(runUntil([&] { return serverEc && clientEc; }));
        ASSERT_FALSE(*serverEc) << serverEc->message();
        ASSERT_FALSE(*clientEc) << clientEc->message();
    }

    // Runs the loop until `done`; false when LIMIT passed first.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + LIMIT;
        // The condition is tested before the clock, so one that already holds gives true without
        // running any handler, even at the deadline.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ioc_.restart();  // a loop that ran out of work stays stopped until then
            // Runs at most one handler, then looks at `done` again, so the loop stops right after
            // the handler that fulfils it. The 10 ms cap keeps the deadline checked while nothing
            // is ready.
            ioc_.run_one_for(10ms);
        }
        return true;
    }

    // A server read pending for as long as it takes: what it ended with.
    std::optional<error_code> serverRead(std::string& into) {
        // Stays empty if the read has not completed within LIMIT, which lets callers tell a
        // hanging read from one that ended in an error.
        std::optional<error_code> result;
        into.resize(1024);
        server_->async_read_some(net::buffer(into), [&](error_code ec, std::size_t n) {
            // The buffer was sized to 1024 bytes for the read; this cuts it to what arrived, so
            // callers can compare the string directly.
            into.resize(n);
            result = ec;
        });
        runUntil([&] { return result.has_value(); });
        return result;
    }

    // A write far larger than the socket buffers toward a client that does not read: it waits,
    // and its outcome lands in `result`.
    void startWaitingWrite(std::optional<error_code>& result) {
        // Static because async_write does not copy the data and the write is still pending when
        // this function returns. 64 << 20 is 67,108,864 bytes. The caller's `result` must likewise
        // outlive the write.
        static const std::string lots(64 << 20, 'x');
        net::async_write(*server_, net::buffer(lots),
                         [&result](error_code ec, std::size_t) { result = ec; });
        net::steady_timer grace(ioc_, 200ms);
        bool over = false;
        grace.async_wait([&](error_code) { over = true; });
        ASSERT_TRUE(runUntil([&] { return over; }));
        // If the write has already finished, or failed, there is no waiting write and the calling
        // test would prove nothing.
        ASSERT_FALSE(result.has_value()) << "the socket took everything";
    }

    inline static devserver::TempDir* dir_ = nullptr;
    inline static devserver::TlsFiles* files_ = nullptr;

    // Declared first, so it is built before the acceptor and the sockets that use it and destroyed
    // after them.
    net::io_context ioc_;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; connect()
    // asks the acceptor which one it got.
    Acceptor acceptor_{ioc_, {net::ip::address_v4::loopback(), 0}};
    std::shared_ptr<ssl::context> serverContext_;
    ssl::context clientContext_{ssl::context::tls_client};
    ssl::stream<tcp::socket> client_{ioc_, clientContext_};
    std::unique_ptr<TlsStream> server_;
};

struct Exchange {
    const char* name;
    std::vector<std::size_t> serverPieces;  // one write of these pieces, gathered or not
    std::size_t clientBytes;
    std::chrono::milliseconds clientReadsAfter;  // the server's write waits meanwhile
};

class TlsStreamExchange : public TlsStreamTest,
                          public ::testing::WithParamInterface<Exchange> {};

TEST_P(TlsStreamExchange, BytesArriveWholeAndInOrderBothWaysWithAReadAndAWriteOutstandingAtOnce) {
    const Exchange& x = GetParam();
    ASSERT_NO_FATAL_FAILURE(connectAndHandshake());
    std::vector<std::string> pieces;
    std::string sent;
    for (std::size_t i = 0; i < x.serverPieces.size(); ++i) {
        // The index is the seed, so pieces written in the wrong order change the result.
        pieces.push_back(patterned(x.serverPieces[i], static_cast<std::uint8_t>(i)));
        sent += pieces.back();
    }
    std::vector<net::const_buffer> buffers;
    // A separate loop, because these buffers point into the strings. Filling them while `pieces`
    // still grows would leave them dangling: a reallocation moves the strings, and short ones such
    // as the 2-byte piece can hold their bytes inside the object.
    for (const std::string& p : pieces) buffers.push_back(net::buffer(p));
    const std::string fromClient = patterned(x.clientBytes, 7);

    std::optional<error_code> serverWrote, serverRead, clientWrote, clientRead;
    std::string readByServer(x.clientBytes, '\0');
    std::string readByClient(sent.size(), '\0');
    // The server's write and read are both started before the loop runs again, so they are
    // outstanding together. async_write may issue several writes on the stream, so no other write
    // may start there until it completes.
    net::async_write(*server_, buffers, [&](error_code ec, std::size_t) { serverWrote = ec; });
    net::async_read(*server_, net::buffer(readByServer),
                    [&](error_code ec, std::size_t) { serverRead = ec; });
    net::async_write(client_, net::buffer(fromClient),
                     [&](error_code ec, std::size_t) { clientWrote = ec; });
    net::steady_timer later(ioc_, x.clientReadsAfter);
    // The client's read starts only when the timer fires. Until then the server can send no more
    // than the socket buffers take; with 0ms the read starts almost at once.
    later.async_wait([&](error_code) {
        net::async_read(client_, net::buffer(readByClient),
                        [&](error_code ec, std::size_t) { clientRead = ec; });
    });

    ASSERT_TRUE(runUntil([&] { return serverWrote && serverRead && clientWrote && clientRead; }));
    EXPECT_FALSE(*serverWrote) << serverWrote->message();
    EXPECT_FALSE(*serverRead) << serverRead->message();
    EXPECT_FALSE(*clientWrote) << clientWrote->message();
    EXPECT_FALSE(*clientRead) << clientRead->message();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, which
    // here can be megabytes.
    EXPECT_TRUE(readByServer == fromClient) << "the client's bytes arrived changed";
    EXPECT_TRUE(readByClient == sent) << "the server's bytes arrived changed";
}

// A TLS record carries at most 16,384 bytes of plaintext, so in the second case the 30,000-byte
// piece needs at least two records and the 40,000-byte one at least three, with small pieces next
// to them. The names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, TlsStreamExchange,
    ::testing::Values(
        Exchange{"SmallPieces", {2, 7, 300}, 500, 0ms},
        Exchange{"PiecesAcrossRecords", {10, 30000, 3, 40000}, 70000, 0ms},
        // Far more than the socket buffers hold: the write waits for the client many times over.
        Exchange{"LargeWriteUnderBackPressure", {2, 24 << 20}, 3 << 20, 300ms}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(TlsStreamTest, AFrameHeaderAndItsPayloadLeaveAsOneRecord) {
    int records = 0;
    SSL_set_msg_callback(client_.native_handle(), countRecords);
    SSL_set_msg_callback_arg(client_.native_handle(), &records);
    ASSERT_NO_FATAL_FAILURE(connect());
    // No session tickets: after the handshake, every record is the frame's.
    SSL_set_num_tickets(server_->native_handle(), 0);
    // Passes false because the connection is already made: the ticket setting needed `server_` to
    // exist and has to precede the handshake.
    ASSERT_NO_FATAL_FAILURE(connectAndHandshake(false));
    // The callback has been counting handshake records too, so the count starts afresh here.
    records = 0;
    const std::string header = "\x82\x7e\x01\x00", payload = patterned(256, 1);
    const std::vector<net::const_buffer> frame{net::buffer(header), net::buffer(payload)};
    std::optional<error_code> wrote, read;
    std::size_t written = 0;
    // A single async_write_some, not async_write, which would hide a partial write by calling
    // again. The `written` check below shows that one call took both buffers.
    server_->async_write_some(frame, [&](error_code ec, std::size_t n) {
        wrote = ec;
        written = n;
    });
    std::string got(header.size() + payload.size(), '\0');
    net::async_read(client_, net::buffer(got), [&](error_code ec, std::size_t) { read = ec; });
    ASSERT_TRUE(runUntil([&] { return wrote && read; }));
    EXPECT_FALSE(*wrote) << wrote->message();
    EXPECT_EQ(written, got.size());
    EXPECT_EQ(got, header + payload);
    EXPECT_EQ(records, 1);
}

// A read takes all the socket holds; records it took beyond the caller's buffer are handed out
// by the next reads, with nothing more coming from the socket.
TEST_F(TlsStreamTest, RecordsReadAheadComeOutWithoutMoreFromTheSocket) {
    ASSERT_NO_FATAL_FAILURE(connectAndHandshake());
    client_.next_layer().set_option(tcp::no_delay(true));  // the second record goes out at once
    const std::string first = patterned(100, 1), second = patterned(100, 2);
    std::optional<error_code> wroteFirst, wroteSecond;
    // The second write starts in the first one's handler, so the two strings are encrypted by
    // separate writes and travel as separate records.
    net::async_write(client_, net::buffer(first), [&](error_code ec, std::size_t) {
        wroteFirst = ec;
        net::async_write(client_, net::buffer(second),
                         [&](error_code ec2, std::size_t) { wroteSecond = ec2; });
    });
    ASSERT_TRUE(runUntil([&] { return wroteFirst && wroteSecond; }));
    ASSERT_FALSE(*wroteFirst || *wroteSecond);
    // Sleeps instead of running the loop: the kernel delivers the bytes by itself, and no server
    // read has started yet.
    std::this_thread::sleep_for(20ms);  // both records wait in the socket

    std::string got;
    for (const std::string* expected : {&first, &second}) {
        // Exactly one record's size, so the first read has no room for the second record, which
        // must then come out of the next read.
        std::string piece(expected->size(), '\0');
        std::optional<error_code> read;
        std::size_t n = 0;
        server_->async_read_some(net::buffer(piece), [&](error_code ec, std::size_t k) {
            read = ec;
            n = k;
        });
        // The client sends nothing further, so a second read that went to the socket for data the
        // stream already holds would wait until LIMIT.
        ASSERT_TRUE(runUntil([&] { return read.has_value(); })) << "a read waited for more";
        ASSERT_FALSE(*read) << read->message();
        got += piece.substr(0, n);
    }
    EXPECT_EQ(got, first + second);
}

struct Ending {
    const char* name;
    void (*end)(ssl::stream<tcp::socket>& client);
    error_code expected;
};

class TlsStreamEnding : public TlsStreamTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(TlsStreamEnding, APendingReadEndsAsTheClientEndedTheConnection) {
    ASSERT_NO_FATAL_FAILURE(connectAndHandshake());
    // Only starts the ending. An asynchronous shutdown makes its progress while serverRead runs
    // the loop.
    GetParam().end(client_);
    std::string got;
    const std::optional<error_code> ec = serverRead(got);
    ASSERT_TRUE(ec.has_value()) << "the read never completed";
    EXPECT_EQ(*ec, GetParam().expected) << ec->message();
}

// A close_notify marks a deliberate end and reads as eof. A bare FIN could equally be a connection
// cut short, so it must be reported as truncation and not as a normal end.
INSTANTIATE_TEST_SUITE_P(
    Endings, TlsStreamEnding,
    ::testing::Values(
        Ending{"CloseNotify",
               [](ssl::stream<tcp::socket>& c) { c.async_shutdown([](error_code) {}); },
               net::error::eof},
        Ending{"TcpFinWithoutCloseNotify",
               [](ssl::stream<tcp::socket>& c) { c.next_layer().shutdown(tcp::socket::shutdown_send); },
               ssl::error::stream_truncated}),
    [](const auto& test) { return std::string(test.param.name); });

struct FailedHandshake {
    const char* name;
    void (*start)(ssl::stream<tcp::socket>& client);
};

class TlsStreamFailedHandshake : public TlsStreamTest,
                                 public ::testing::WithParamInterface<FailedHandshake> {};

TEST_P(TlsStreamFailedHandshake, EndsInAnErrorOfTheLibrary) {
    ASSERT_NO_FATAL_FAILURE(connect());
    std::optional<error_code> result;
    server_->async_handshake(ssl::stream_base::server, [&](error_code ec) { result = ec; });
    GetParam().start(client_);
    ASSERT_TRUE(runUntil([&] { return result.has_value(); })) << "the handshake hangs";
    // Only the category is compared, as the exact code differs between the cases. A plain socket
    // error or eof would fail here.
    EXPECT_EQ(result->category(), net::error::get_ssl_category()) << result->message();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TlsStreamFailedHandshake,
    ::testing::Values(
        FailedHandshake{"GarbageBytes",
                        [](ssl::stream<tcp::socket>& c) {
                            // Static because the write is still under way when the lambda returns.
                            // The text goes to the TCP socket below the TLS layer, so the server
                            // finds 'G' where a record type belongs.
                            static const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
                            net::async_write(c.next_layer(), net::buffer(request),
                                             [](error_code, std::size_t) {});
                        }},
        // TLS 1.2 with a static RSA suite only, which the bridge never serves.
        FailedHandshake{"NoSuiteInCommon",
                        [](ssl::stream<tcp::socket>& c) {
                            SSL* ssl = c.native_handle();
                            // The cipher list set next governs TLS 1.2 and below only. Without
                            // this cap the two sides could still agree on a TLS 1.3 suite and the
                            // handshake would succeed.
                            SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
                            SSL_set_cipher_list(ssl, "AES128-GCM-SHA256");
                            c.async_handshake(ssl::stream_base::client, [](error_code) {});
                        }}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(TlsStreamTest, ClosingTheSocketAbortsAPendingReadAndAPendingWrite) {
    ASSERT_NO_FATAL_FAILURE(connectAndHandshake());
    std::optional<error_code> wrote;
    ASSERT_NO_FATAL_FAILURE(startWaitingWrite(wrote));
    std::optional<error_code> read;
    std::string into(64, '\0');
    server_->async_read_some(net::buffer(into), [&](error_code ec, std::size_t) { read = ec; });
    // Runs whatever is ready without blocking. The client has sent nothing, so the read must still
    // be pending when the socket is closed.
    ioc_.poll();
    ASSERT_FALSE(read.has_value());
    // Closes the TCP socket directly, with no TLS shutdown. The aborted operations report through
    // their handlers, which need the loop to run again.
    server_->next_layer().close();
    ASSERT_TRUE(runUntil([&] { return wrote && read; }));
    EXPECT_EQ(*wrote, net::error::operation_aborted) << wrote->message();
    EXPECT_EQ(*read, net::error::operation_aborted) << read->message();
}

TEST_F(TlsStreamTest, ACancelledReadEndsAndTheStreamReadsOnAfterwards) {
    ASSERT_NO_FATAL_FAILURE(connectAndHandshake());
    net::cancellation_signal cancel;
    std::optional<error_code> cancelled;
    std::string into(64, '\0');
    // The slot travels with the handler, so the signal reaches this one read and leaves the socket
    // open, unlike closing it.
    server_->async_read_some(
        net::buffer(into),
        net::bind_cancellation_slot(cancel.slot(),
                                    [&](error_code ec, std::size_t) { cancelled = ec; }));
    ioc_.poll();
    ASSERT_FALSE(cancelled.has_value());
    cancel.emit(net::cancellation_type::terminal);
    ASSERT_TRUE(runUntil([&] { return cancelled.has_value(); }));
    EXPECT_EQ(*cancelled, net::error::operation_aborted) << cancelled->message();

    // A read cancelled while waiting for the socket has taken nothing: the next one gets it all.
    const std::string sent = "after the cancel";
    net::async_write(client_, net::buffer(sent), [](error_code, std::size_t) {});
    std::string got;
    const std::optional<error_code> ec = serverRead(got);
    ASSERT_TRUE(ec.has_value());
    EXPECT_FALSE(*ec) << ec->message();
    // The 16 bytes fit in one record and in serverRead's buffer, so a single read returns the
    // whole text; a missing start would mean the cancelled read had consumed something.
    EXPECT_EQ(got, sent);
}

TEST_F(TlsStreamTest, ShutdownSendsCloseNotifyWithoutWaitingForThePeers) {
    ASSERT_NO_FATAL_FAILURE(connectAndHandshake());
    std::optional<error_code> shut, clientRead;
    server_->async_shutdown([&](error_code ec) { shut = ec; });
    char byte = 0;
    // The client only reads and never starts a shutdown of its own, so the server's shutdown has
    // to complete without an answer. eof here, not truncation, shows that the close_notify was
    // really sent.
    client_.async_read_some(net::buffer(&byte, 1),
                            [&](error_code ec, std::size_t) { clientRead = ec; });
    ASSERT_TRUE(runUntil([&] { return shut && clientRead; }));
    EXPECT_FALSE(*shut) << shut->message();
    EXPECT_EQ(*clientRead, net::error::eof) << clientRead->message();
}

}  // namespace
