/*
 * Runs the test-support helpers against real counterparts: child processes made of short shell
 * scripts, sockets on loopback, an in-process WebSocket echo server, and certificates written to
 * temporary directories. The echo server's coroutines run on a thread of their own and record what
 * arrives under a mutex; tests ask for those records from their own thread, with waits where a
 * record may come late. The client tests share one fixture, which builds a fresh server for each
 * test and transport, so a test calls prepare() on a client before it connects. Helpers report
 * failure as a value that is true when set, which is why success reads ASSERT_FALSE.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "devserver/temp_dir.hpp"
#include "devserver/tls_files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/raw_ws.hpp"
#include "tests/support/transport.hpp"
#include "tests/support/ws_client.hpp"

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using transform::Bytes;
using transform::ByteView;
using devserver::makeSelfSignedCertificate;
using devserver::TempDir;
using devserver::TlsFiles;

// The limit for things that should happen. A passing test does not use it up, so it can be
// generous. Tests that must show a wait ended early compare against WAIT / 2, which is 2.5 s.
constexpr auto WAIT = 5s;
// The limit for things that should not happen, so a passing test spends it in full. It must stay
// well below EchoServer::PAUSE: the back-pressure tests need a 200 ms write to run out while the
// server is still in its one-second pause.
constexpr auto QUIET = 200ms;

// A loopback port bound but never listening: connects to it are refused, and no test running in
// parallel can take it, as it could a port found free and let go.
class RefusingPort {
public:
    // Opens and binds in separate steps because the acceptor constructor that takes an endpoint
    // would also listen, and connects would then succeed. Port 0 lets the kernel choose a free
    // one.
    RefusingPort() {
        socket_.open(tcp::v4());
        socket_.bind({asio::ip::address_v4::loopback(), 0});
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
    // Declared before the socket, which is built on it and must be destroyed first.
    asio::io_context ioc_;
    tcp::acceptor socket_{ioc_};
};

// A WebSocket server on a free loopback port, on a thread of its own; given certificate files,
// over TLS only. It echoes every message with its kind, except the texts "close" (a close frame
// 4000 "bye"), "drop" (the TCP connection closed without a close frame or a close_notify) and
// "pause" (nothing read for a second, then echoes again). The path "/refuse" is answered 403; a
// request that is not a WebSocket handshake gets Beast's own refusal. It records what tests
// check from the far side.
class EchoServer {
public:
    // The acceptor is listening once it is initialised, so a client may connect as soon as the
    // constructor returns, even if the thread has not reached its first accept. The TLS context is
    // complete before the thread starts, since sessions read it without a lock. `tls` is used only
    // during construction.
    explicit EchoServer(const TlsFiles* tls = nullptr)
        : acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
        if (tls) {
            tls_.emplace(ssl::context::tls_server);
            SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
            boost::system::error_code ec;
            tls_->use_certificate_chain_file(tls->certFile, ec);
            // Loads the key only if the certificate loaded, so `ec` still holds the first error.
            // ADD_FAILURE marks the test as failed without leaving the constructor, so the thread
            // is started in either case and the destructor has one to join.
            if (!ec) tls_->use_private_key_file(tls->keyFile, ssl::context::pem, ec);
            if (ec) ADD_FAILURE() << "the echo server's certificate: " << ec.message();
        }
        // Spawned before the thread starts: run() returns at once when the context has no work,
        // and the pending accept is what keeps it going.
        asio::co_spawn(ioc_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    // stop() makes run() return even while sessions are waiting on their clients. The join has to
    // come before the members go, because the thread uses them.
    ~EchoServer() {
        ioc_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Does not wait. The origin is stored before the handshake is answered, so a client whose
    // connect has succeeded finds it here. A later request without an Origin leaves the earlier
    // value in place.
    std::optional<std::string> origin() {
        std::lock_guard lock(mutex_);
        return origin_;
    }

    // The code of the client's close frame, once one has come.
    std::optional<std::uint16_t> waitForCloseCode(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first wait, so a code that is already recorded
        // returns at once. When the time runs out the optional is still empty and is returned so.
        changed_.wait_for(lock, timeout, [&] { return closeCode_.has_value(); });
        return closeCode_;
    }

    // True once `n` sessions have ended in an error (not the closing handshake) after the upgrade.
    bool waitForBrokenSessions(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The count covers the server's whole life, not the time since this call, so a session
        // that broke earlier counts towards `n`.
        return changed_.wait_for(lock, timeout, [&] { return brokenSessions_ >= n; });
    }

    // TLS handshakes that failed: the client refused the certificate.
    std::size_t failedTlsHandshakes() {
        std::lock_guard lock(mutex_);
        return failedTlsHandshakes_;
    }

private:
    // Gives each connection a coroutine of its own, so one that is paused does not hold up the
    // next accept. They share a single thread and switch only at a co_await. as_tuple hands errors
    // back as values instead of throwing; an accept error ends this loop but not the sessions
    // already running.
    asio::awaitable<void> acceptLoop() {
        while (true) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
        }
    }

    // Takes the socket by value so that it lives in the coroutine's frame; a reference would
    // dangle once acceptLoop() goes round again. The plain and TLS streams are different types, so
    // both go on to the serve() template.
    asio::awaitable<void> session(tcp::socket socket) {
        if (!tls_) {
            co_await serve(std::move(socket));
            co_return;
        }
        beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls_);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec) {
            std::lock_guard lock(mutex_);
            // No notify here, because neither waiting method looks at this count.
            ++failedTlsHandshakes_;
            co_return;
        }
        co_await serve(std::move(stream));
    }

    // Reads the HTTP request itself, rather than leaving that to the WebSocket accept, so that it
    // can look at the target and the Origin first; the parsed request is then passed to
    // async_accept. Returning destroys the stream and with it the TCP connection, which is how a
    // refused client sees the end of the answer.
    template <class Stream>
    asio::awaitable<void> serve(Stream stream) {
        constexpr auto token = asio::as_tuple(asio::use_awaitable);
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [rec, rn] = co_await http::async_read(stream, buffer, req, token);
        // A connection that fails before the upgrade is complete, here or in async_accept, is not
        // counted as a broken session.
        if (rec) co_return;
        {
            std::lock_guard lock(mutex_);
            if (req.count(http::field::origin)) origin_ = std::string(req[http::field::origin]);
        }
        if (req.target() == "/refuse") {
            http::response<http::string_body> res{http::status::forbidden, req.version()};
            res.body() = "refused";
            res.prepare_payload();
            co_await http::async_write(stream, res, token);
            co_return;
        }
        websocket::stream<Stream> ws(std::move(stream));
        ws.read_message_max(LARGEST_MESSAGE);
        auto [aec] = co_await ws.async_accept(req, token);
        if (aec) co_return;
        while (true) {
            // A new buffer for each message, since async_read appends to what the buffer already
            // holds.
            beast::flat_buffer message;
            auto [ec, n] = co_await ws.async_read(message, token);
            if (ec) {
                std::lock_guard lock(mutex_);
                // Beast reports `closed` when the closing handshake has completed, and reason()
                // then holds the peer's code. Other errors, such as a reset or an end of stream
                // without a close frame, count as a broken session.
                if (ec == websocket::error::closed) {
                    closeCode_ = ws.reason().code;
                } else {
                    ++brokenSessions_;
                }
                // Both waiting methods share this condition variable, so all waiters are woken and
                // each tests its own condition again.
                changed_.notify_all();
                co_return;
            }
            // A binary message gives an empty string here, so binary data that happens to spell
            // "drop" is echoed and not obeyed.
            const std::string text =
                ws.got_binary() ? std::string() : beast::buffers_to_string(message.cdata());
            if (text == "close") {
                co_await ws.async_close(
                    websocket::close_reason(static_cast<websocket::close_code>(4000), "bye"),
                    token);
                // The session ends without another read, so a close begun by the server leaves
                // closeCode_ and brokenSessions_ as they were.
                co_return;
            }
            if (text == "drop") {
                // Goes past the WebSocket layer, and the TLS layer if there is one, to the TCP
                // socket, so neither gets to send its goodbye. This does not count as a broken
                // session either.
                beast::get_lowest_layer(ws).close();
                co_return;
            }
            if (text == "pause") {
                // Only this session is suspended. Its socket is not read meanwhile, so the
                // client's data fills the socket buffers and then its writes stall. The command
                // itself is not echoed.
                asio::steady_timer pause(ioc_, PAUSE);
                co_await pause.async_wait(token);
                continue;
            }
            // Sets the kind of the outgoing message from that of the one just read. The write is
            // awaited before the next read, so `message` outlives it and echoes keep their order.
            // Its result is not examined: after a failed write the next read fails as well and
            // records the broken session.
            ws.binary(ws.got_binary());
            co_await ws.async_write(message.cdata(), token);
        }
    }

    // 64 << 20 is 67108864 bytes, twice the 32 MiB message that the back-pressure test has echoed.
    // Beast's default limit of 16 MiB would make that read fail.
    static constexpr std::size_t LARGEST_MESSAGE = 64 << 20;
    // Must be clearly longer than QUIET, and shorter than WAIT: a reset that arrives during the
    // pause is noticed only when reading starts again, and a test waits up to WAIT for that.
    static constexpr auto PAUSE = 1s;

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::optional<ssl::context> tls_;
    std::thread thread_;
    // Guards the four records below it, which the server's thread writes and the test's thread
    // reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> origin_;
    std::optional<std::uint16_t> closeCode_;
    std::size_t brokenSessions_ = 0;
    std::size_t failedTlsHandshakes_ = 0;
};

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The caller owns the result and frees it with X509_free. Null when the file cannot be opened or
// holds no PEM certificate.
X509* readCertificate(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

// The caller frees the result with EVP_PKEY_free; null on failure. No pass phrase callback is
// given, so for an encrypted key OpenSSL would fall back to asking on the terminal.
EVP_PKEY* readPrivateKey(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

// The certificate's public key, DER-encoded.
std::string publicKeyOf(X509* cert) {
    // A null `der` makes i2d_PUBKEY allocate the buffer, hence the OPENSSL_free below. The key
    // from X509_get0_pubkey still belongs to the certificate and is not freed. On failure the
    // result is empty, so two failures would compare equal and fail the test that expects
    // different keys.
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    if (n <= 0) return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

TEST(ProxyProcess, CapturesStderrAndStdoutAndTheExitCode) {
    ProxyProcess p;
    ASSERT_FALSE(p.start("/bin/sh",
                         {"-c", "echo first >&2; echo \"$SUPPORT_VALUE\" >&2; echo out; exit 3"},
                         {{"SUPPORT_VALUE", "from the test"}}));
    EXPECT_EQ(p.waitExit(WAIT), ExitStatus::exitCode(3));
    EXPECT_EQ(p.logLines(), (std::vector<std::string>{"first", "from the test"}));
    EXPECT_EQ(p.stdoutText(), "out\n");
    EXPECT_FALSE(p.isRunning());
}

// Both variables are set in the test process itself and stay set after the test. The child should
// inherit the first and get the second from the list given to start(); "kept old" would mean that
// the list did not win over the inherited value.
TEST(ProxyProcess, AddedEnvironmentReplacesAndKeepsTheRest) {
    ::setenv("SUPPORT_INHERITED", "kept", 1);
    ::setenv("SUPPORT_REPLACED", "old", 1);
    ProxyProcess p;
    ASSERT_FALSE(p.start("/bin/sh", {"-c", "echo \"$SUPPORT_INHERITED $SUPPORT_REPLACED\" >&2"},
                         {{"SUPPORT_REPLACED", "new"}}));
    EXPECT_EQ(p.waitExit(WAIT), ExitStatus::exitCode(0));
    EXPECT_EQ(p.logLines(), std::vector<std::string>{"kept new"});
}

TEST(ProxyProcess, WaitsForALogLineAndDeliversSignals) {
    // The trap proves SIGTERM reaches a handler: the child does not inherit an ignored or
    // blocked signal from the test runner.
    ProxyProcess p;
    // A shell runs a trap only after its foreground command has ended. With sleeps of 0.02 s the
    // handler runs almost at once; a single long sleep would put it off past the wait.
    ASSERT_FALSE(p.start("/bin/sh", {"-c",
                                     "trap 'echo got term >&2; exit 7' TERM; echo ready >&2; "
                                     "while :; do sleep 0.02; done"}));
    EXPECT_EQ(p.waitForLogLine("ready", WAIT), "ready");
    EXPECT_TRUE(p.isRunning());
    // A wait that runs out gives nothing and leaves the child alone, so the later waitExit() can
    // still fetch its status.
    EXPECT_EQ(p.waitExit(QUIET), std::nullopt);
    EXPECT_EQ(p.waitForLogLine("got term", QUIET), std::nullopt);
    ASSERT_TRUE(p.sendSignal(SIGTERM));
    EXPECT_EQ(p.waitExit(WAIT), ExitStatus::exitCode(7));
    // The child has already exited. The line is still found, because lines captured earlier count
    // too.
    EXPECT_EQ(p.waitForLogLine("got term", QUIET), "got term");
    EXPECT_FALSE(p.sendSignal(SIGTERM));
}

TEST(ProxyProcess, ReportsDeathBySignal) {
    ProxyProcess p;
    ASSERT_FALSE(p.start("/bin/sh", {"-c", "kill -KILL $$"}));
    // Death by a signal is kept apart from an exit code; a shell would fold the two together and
    // report 128 + 9 = 137.
    EXPECT_EQ(p.waitExit(WAIT), ExitStatus::killedBy(SIGKILL));
}

TEST(ProxyProcess, ALogLineWaitEndsWhenTheChildEnds) {
    ProxyProcess p;
    ASSERT_FALSE(p.start("/bin/sh", {"-c", "echo something else >&2"}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(p.waitForLogLine("never written", WAIT), std::nullopt);
    // Staying under 2.5 s shows that the wait ended because the child did, not because its 5 s
    // were over.
    EXPECT_LT(std::chrono::steady_clock::now() - started, WAIT / 2);
}

TEST(ProxyProcess, TheDestructorKillsAndReapsARunningChild) {
    pid_t pid = -1;
    {
        ProxyProcess p;
        // exec turns the shell into the sleep, so the pid is that of the sleep itself. Without it,
        // killing the shell could leave the sleep running on its own.
        ASSERT_FALSE(p.start("/bin/sh", {"-c", "exec sleep 30"}));
        pid = p.pid();
        // Makes sure that the child was alive on leaving the block, so that its end is the
        // destructor's doing. Signal 0, used below, delivers nothing and only asks whether the pid
        // exists; for a zombie it would still succeed.
        EXPECT_TRUE(p.isRunning());
    }
    // Reaped: not even a zombie is left under that id.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// The failure is raised at the latest when the ProxyProcess is destroyed, so each object lives
// inside the statement given to EXPECT_NONFATAL_FAILURE. That macro requires exactly one non-fatal
// failure, containing the given text.
TEST(ProxyProcess, ARaceTheChildReportedFailsTheTest) {
    EXPECT_EQ(threadSanitizerReport("a log line\n"), std::nullopt);
    // The report starts at "WARNING", without the "==1==" before it on the same line or the log
    // line above, and runs to the end of the text.
    EXPECT_EQ(threadSanitizerReport("line\n==1==WARNING: ThreadSanitizer: data race\n  #0 f\n"),
              "WARNING: ThreadSanitizer: data race\n  #0 f\n");
    // Found whether the child has ended by itself or is still running when it is killed.
    EXPECT_NONFATAL_FAILURE(
        {
            ProxyProcess p;
            ASSERT_FALSE(p.start("/bin/sh", {"-c",
                                             "echo 'WARNING: ThreadSanitizer: data race' >&2; "
                                             "exit 66"}));
            EXPECT_EQ(p.waitExit(WAIT), ExitStatus::exitCode(66));
        },
        "WARNING: ThreadSanitizer: data race");
    // Here the child would sleep for 30 s, so the destructor has to kill it. "ready" is written
    // after the warning, so once it has been seen the warning has been captured too.
    EXPECT_NONFATAL_FAILURE(
        {
            ProxyProcess p;
            ASSERT_FALSE(p.start("/bin/sh", {"-c",
                                             "echo 'WARNING: ThreadSanitizer: data race' >&2; "
                                             "echo ready >&2; exec sleep 30"}));
            EXPECT_TRUE(p.waitForLogLine("ready", WAIT));
        },
        "WARNING: ThreadSanitizer: data race");
}

TEST(ProxyProcess, ARelativePathIsTakenBesideTheTestBinary) {
    ProxyProcess p;
    // The child is this same test binary. It only lists test names and runs none, so the test does
    // not start itself over and over; finding its own name proves that the right file was run.
    ASSERT_FALSE(p.start("support_test", {"--gtest_list_tests", "--gtest_filter=ProxyProcess.*"}));
    EXPECT_EQ(p.waitExit(WAIT), ExitStatus::exitCode(0));
    EXPECT_NE(p.stdoutText().find("ARelativePathIsTakenBesideTheTestBinary"), std::string::npos);
}

TEST(ProxyProcess, StartFailsAsAValue) {
    ProxyProcess missing;
    EXPECT_TRUE(missing.start("no-such-executable-here"));
    EXPECT_FALSE(missing.isRunning());
    EXPECT_EQ(missing.waitExit(QUIET), std::nullopt);

    // One object runs one child. The second start must be refused whether or not the short first
    // child has already ended.
    ProxyProcess twice;
    ASSERT_FALSE(twice.start("/bin/sh", {"-c", "exit 0"}));
    EXPECT_TRUE(twice.start("/bin/sh", {"-c", "exit 0"}));
}

TEST(ProxyProcess, WaitUntilListeningSeesAListenerAndGivesUpWhenTheChildEnds) {
    ProxyProcess sleeper;
    ASSERT_FALSE(sleeper.start("/bin/sh", {"-c", "exec sleep 30"}));
    {
        // Bound but not yet listening: the port is ours, so no parallel test can take it, and a
        // connect to it is refused until listen().
        asio::io_context ioc;
        tcp::acceptor listener(ioc);
        listener.open(tcp::v4());
        listener.bind({asio::ip::address_v4::loopback(), 0});
        const std::uint16_t port = listener.local_endpoint().port();
        // The listener belongs to the test, not to the child. The check is made by port, and the
        // child matters only for giving up early, as `quitter` shows further down.
        EXPECT_FALSE(sleeper.waitUntilListening(port, QUIET));
        listener.listen();
        EXPECT_TRUE(sleeper.waitUntilListening(port, WAIT));
        EXPECT_TRUE(waitUntilListening(port, WAIT));
    }

    const RefusingPort nobody;
    ProxyProcess quitter;
    ASSERT_FALSE(quitter.start("/bin/sh", {"-c", "exit 1"}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(quitter.waitUntilListening(nobody.port(), WAIT));
    EXPECT_LT(std::chrono::steady_clock::now() - started, WAIT / 2);
}

// All of a pipe's bytes until its last writer closes it.
std::string drain(int fd) {
    // A caller that still holds the write end itself would block here for ever, so it calls
    // closeWrite() first. read() gives 0 at the end and -1 on an error, and either stops the loop.
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
}

// Owns both ends and closes them when it goes. If pipe2 fails both stay -1, which the closing code
// skips and a test can check for. The default flag keeps both ends from crossing an exec.
struct Pipe {
    int read = -1;
    int write = -1;
    explicit Pipe(int flags = O_CLOEXEC) {
        int fds[2];
        if (::pipe2(fds, flags) == 0) std::tie(read, write) = std::tie(fds[0], fds[1]);
    }
    ~Pipe() {
        closeWrite();
        if (read >= 0) ::close(read);
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        // Makes a second call, such as the destructor's, do nothing. The number may by then belong
        // to another open file.
        write = -1;
    }
};

TEST(ChildProcess, HandsOnTheDescriptorsItIsGivenAndNoOthers) {
    Pipe passed;
    ASSERT_GE(passed.read, 0);
    // Not close-on-exec, as Asio's sockets are not: the child must still not get it.
    Pipe stray(0);
    ASSERT_GE(stray.read, 0);
    auto [dir, dirErr] = TempDir::make("support-test-child");
    ASSERT_FALSE(dirErr) << dirErr.text;
    const std::string logPath = dir.file("log");
    // Standard output and standard error both go to this one descriptor; with O_APPEND each write
    // lands at the end of the file.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);

    ChildProcess child;
    // An inherited descriptor keeps its number, so the script can look for this one under /proc.
    // If it is there, "stray" goes to the log and the comparison at the end fails. The passed
    // pipe, in contrast, is expected as descriptor 3.
    const std::string strayFd = std::to_string(stray.read);
    // Named without a directory: looked up on PATH.
    ASSERT_FALSE(child.start({.executable = "sh",
                              .args = {"-c", "echo out; echo err >&2; echo passed >&3; "
                                             "if [ -e /proc/$$/fd/" + strayFd +
                                                 " ]; then echo stray >&2; fi"},
                              .stdoutFd = log,
                              .stderrFd = log,
                              .passed = passed.write}));
    ::close(log);
    // Until the test's own copy of the write end is closed, drain() would not see the end of the
    // pipe.
    passed.closeWrite();
    EXPECT_EQ(child.waitExit(WAIT), ExitStatus::exitCode(0));
    EXPECT_EQ(drain(passed.read), "passed\n");
    std::ifstream in(logPath);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "out\nerr\n");
}

TEST(ChildProcess, StopAsksWithSIGTERMAndKillsAChildThatIgnoresIt) {
    struct Case {
        const char* script;
        ExitStatus status;
        bool killed;
    };
    // In the first case exec leaves a plain sleep, which SIGTERM ends by default. In the second
    // the shell ignores SIGTERM, so stop() has to fall back on SIGKILL once its 200 ms are over,
    // and `killed` reports that.
    for (const Case& c : {Case{"echo ready; exec sleep 30", ExitStatus::killedBy(SIGTERM), false},
                          Case{"trap '' TERM; echo ready; while :; do sleep 0.02; done",
                               ExitStatus::killedBy(SIGKILL), true}}) {
        SCOPED_TRACE(c.script);
        Pipe out;
        ChildProcess child;
        ASSERT_FALSE(child.start({.executable = "/bin/sh",
                                  .args = {"-c", c.script},
                                      .stdoutFd = out.write}));
        // With the test's own write end closed, a child that dies before writing makes the read
        // below return 0 instead of blocking.
        out.closeWrite();
        // The trap is set once the child has written, so the signal cannot come before it.
        char ready[6] = {};
        // "ready" and its newline make 6 bytes. A write this small goes into a pipe in one piece,
        // so a single read gets it whole.
        ASSERT_EQ(::read(out.read, ready, sizeof ready), 6);
        const auto stopped = child.stop(QUIET);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->status, c.status);
        EXPECT_EQ(stopped->killed, c.killed);
        EXPECT_FALSE(child.isRunning());
    }

    // A child that has ended gives its status, and a stop of none started gives nothing.
    ChildProcess ended;
    ASSERT_FALSE(ended.start({.executable = "/bin/sh", .args = {"-c", "exit 4"}}));
    ASSERT_TRUE(ended.waitExit(WAIT));
    const auto stopped = ended.stop(QUIET);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, ExitStatus::exitCode(4));
    EXPECT_FALSE(stopped->killed);
    EXPECT_EQ(ChildProcess().stop(QUIET), std::nullopt);
}

TEST(ParseHttpResponse, ReadsTheStatusLineAndHeaders) {
    const auto [res, err] = parseHttpResponse(
        "HTTP/1.1 403 Forbidden\r\nSec-Websocket-Version: 13\r\nX-Empty:\r\n"
        "Content-Length:  9 \r\n\r\nForbidden");
    ASSERT_FALSE(err) << err.text;
    EXPECT_EQ(res.version, "HTTP/1.1");
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.reason, "Forbidden");
    // Names keep the spelling they came with, and blanks around a value are dropped: "  9 "
    // becomes "9". A header with nothing after its colon is kept with an empty value. The lookups
    // below ignore case.
    EXPECT_EQ(res.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Sec-Websocket-Version", "13"}, {"X-Empty", ""}, {"Content-Length", "9"}}));
    EXPECT_EQ(res.header("sec-websocket-VERSION"), "13");
    EXPECT_EQ(res.header("Upgrade"), std::nullopt);
    EXPECT_EQ(res.headerCount("content-length"), 1u);
    EXPECT_EQ(res.body, "Forbidden");
}

TEST(ParseHttpResponse, RefusesWhatIsNotAResponseHead) {
    struct Case {
        const char* name;
        std::string raw;
    };
    // Each text breaks one rule, so that a refusal can be put down to it. "2x0" and "2000" set the
    // limits for the status code: digits only, and not four of them.
    const Case cases[] = {
        {"nothing", ""},
        {"head not ended", "HTTP/1.1 200 OK\r\nA: b\r\n"},
        {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n"},
        {"no code", "HTTP/1.1\r\n\r\n"},
        {"code not numeric", "HTTP/1.1 2x0 OK\r\n\r\n"},
        {"code too long", "HTTP/1.1 2000 OK\r\n\r\n"},
        {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(parseHttpResponse(c.raw).second);
    }
}

TEST(RawHttp, ReturnsTheWholeAnswerOfAServerThatCloses) {
    EchoServer server;
    const RawHttpResult r =
        rawHttp(server.port(), "GET /refuse HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.end, RawHttpResult::End::PeerClosed) << r.error;
    const auto [res, err] = parseHttpResponse(r.received);
    ASSERT_FALSE(err) << err.text << "\n" << r.received;
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "refused");
}

TEST(RawHttp, StopsAtTheTimeoutWhenThePeerStaysSilent) {
    asio::io_context ioc;
    tcp::acceptor listener(ioc, {asio::ip::address_v4::loopback(), 0});  // never accepts
    const auto started = std::chrono::steady_clock::now();
    // The kernel completes the connect from the listen queue although nobody accepts, so it is the
    // wait for an answer that runs out, and the result is Timeout, not ConnectFailed.
    const RawHttpResult r =
        rawHttp(listener.local_endpoint().port(), "GET / HTTP/1.1\r\n\r\n", QUIET);
    EXPECT_EQ(r.end, RawHttpResult::End::Timeout);
    EXPECT_TRUE(r.received.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, WAIT);
}

TEST(RawHttp, ReportsAFailedConnect) {
    const RefusingPort nobody;
    const RawHttpResult r = rawHttp(nobody.port(), "GET / HTTP/1.1\r\n\r\n", WAIT);
    EXPECT_EQ(r.end, RawHttpResult::End::ConnectFailed);
    EXPECT_FALSE(r.error.empty());
}

// An echo server over the test's transport, and clients that trust its certificate.
class WsClientOver : public ::testing::TestWithParam<Transport> {
protected:
    // Runs before each test, so the server's records start empty. A failed ASSERT here keeps
    // GoogleTest from running the test body, which would otherwise use a null server.
    void SetUp() override {
        if (GetParam() == Transport::Plain) {
            server = std::make_unique<EchoServer>();
            return;
        }
        transform::Error err;
        std::tie(dir, err) = TempDir::make("support-test-tls");
        ASSERT_FALSE(err) << err.text;
        std::tie(files, err) = makeSelfSignedCertificate(dir.path());
        ASSERT_FALSE(err) << err.text;
        server = std::make_unique<EchoServer>(&files);
    }

    void prepare(WsClient& ws) const {
        if (GetParam() == Transport::Tls) ws.useTls(files.certFile);
    }
    void prepare(RawWs& ws) const {
        if (GetParam() == Transport::Tls) ws.useTls(files.certFile);
    }

    // Clients read the certificate file when they connect, so the directory has to last for the
    // whole test. Members are destroyed in reverse order: the server goes first and the directory
    // last.
    TempDir dir;
    TlsFiles files;
    std::unique_ptr<EchoServer> server;
};
using RawWsOver = WsClientOver;

INSTANTIATE_TEST_SUITE_P(, WsClientOver, bothTransports(), transportName);
// RawWsOver is an alias of the same fixture class. GoogleTest goes by the name written in the
// macro, so these tests form a suite of their own and need their own instantiation.
INSTANTIATE_TEST_SUITE_P(, RawWsOver, bothTransports(), transportName);

TEST_P(WsClientOver, HandshakesWithExtraHeadersAndKeepsThe101Answer) {
    WsClient ws;
    prepare(ws);
    ASSERT_FALSE(ws.connect(server->port(), "/", {{"Origin", "http://example.test"}}));
    // No wait is needed: the server stores the origin before it sends its 101.
    EXPECT_EQ(server->origin(), "http://example.test");
    const HttpResponse& res = ws.handshakeResponse();
    EXPECT_EQ(res.status, 101);
    EXPECT_EQ(res.header("upgrade"), "websocket");
    EXPECT_TRUE(res.header("Sec-WebSocket-Accept"));
    EXPECT_TRUE(ws.isOpen());
}

TEST_P(WsClientOver, EchoesKeepTheirKind) {
    WsClient ws;
    prepare(ws);
    ASSERT_FALSE(ws.connect(server->port()));
    struct Case {
        const char* name;
        Bytes data;
        bool binary;
    };
    // The zero byte would expose handling as a C string, and the empty message must arrive as a
    // message, not as nothing. Beast splits large outgoing messages by default, so the echo of
    // 100000 bytes comes back in several frames that read() has to join.
    const Case cases[] = {
        {"binary with a zero byte", {0x0A, 0x00, 0xFF}, true},
        {"text", bytesOf("hello"), false},
        {"empty binary", {}, true},
        {"larger than one frame", Bytes(100000, 0x5A), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(ws.send(c.data, c.binary));
        const WsRead r = ws.read();
        ASSERT_EQ(r.kind, WsRead::Kind::Message) << r;
        EXPECT_EQ(r.binary, c.binary);
        EXPECT_EQ(r.data, c.data);
    }
}

TEST_P(WsClientOver, AReadThatTimesOutLeavesTheStreamUsable) {
    WsClient ws;
    prepare(ws);
    ASSERT_FALSE(ws.connect(server->port()));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ws.read(QUIET).kind, WsRead::Kind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, WAIT);
    ASSERT_FALSE(ws.sendText("after the timeout"));
    const WsRead r = ws.read();
    ASSERT_EQ(r.kind, WsRead::Kind::Message) << r;
    EXPECT_EQ(r.text(), "after the timeout");
}

TEST_P(WsClientOver, PingIsAnsweredWithAPong) {
    WsClient ws;
    prepare(ws);
    ASSERT_FALSE(ws.connect(server->port()));
    // serve() has no code for pings. Beast answers them from inside the async_read that the server
    // keeps pending.
    ASSERT_FALSE(ws.ping("p"));
    EXPECT_TRUE(ws.waitForPong(WAIT));
    EXPECT_FALSE(ws.waitForPong(QUIET));  // one pong per ping
}

TEST_P(WsClientOver, SeesTheServersCloseCodeOrABrokenConnection) {
    struct Case {
        const char* command;
        WsRead::Kind kind;
        std::uint16_t code;
        std::string reason;
    };
    // With "drop" no close frame arrives, so the code and the reason keep their defaults, 0 and
    // empty.
    const Case cases[] = {
        {"close", WsRead::Kind::Closed, 4000, "bye"},
        {"drop", WsRead::Kind::Error, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        WsClient ws;
        prepare(ws);
        ASSERT_FALSE(ws.connect(server->port()));
        ASSERT_FALSE(ws.sendText(c.command));
        const WsRead r = ws.read();
        EXPECT_EQ(r.kind, c.kind) << r;
        EXPECT_EQ(r.closeCode, c.code);
        EXPECT_EQ(r.closeReason, c.reason);
    }
}

TEST_P(WsClientOver, CloseSendsItsCodeEvenWithAReadPending) {
    WsClient ws;
    prepare(ws);
    ASSERT_FALSE(ws.connect(server->port()));
    EXPECT_EQ(ws.read(QUIET).kind, WsRead::Kind::Timeout);  // leaves a read pending
    EXPECT_FALSE(ws.close(4321));
    EXPECT_EQ(server->waitForCloseCode(WAIT), 4321);
}

TEST_P(WsClientOver, DropEndsTheConnectionWithoutAClose) {
    WsClient ws;
    prepare(ws);
    ASSERT_FALSE(ws.connect(server->port()));
    ws.drop();
    // Without a close frame the server's read ends in an error other than `closed`, which adds to
    // the broken sessions and leaves the close code unset.
    EXPECT_TRUE(server->waitForBrokenSessions(1, WAIT));
    EXPECT_EQ(server->waitForCloseCode(QUIET), std::nullopt);
}

TEST_P(WsClientOver, ARefusedHandshakeIsAnErrorWithTheAnswerKept) {
    WsClient ws;
    prepare(ws);
    EXPECT_TRUE(ws.connect(server->port(), "/refuse"));
    EXPECT_EQ(ws.handshakeResponse().status, 403);
    EXPECT_EQ(ws.handshakeResponse().body, "refused");
    EXPECT_FALSE(ws.isOpen());
    // With no connection a read gives Error, not Timeout, so a test can tell a missing connection
    // from a quiet one.
    EXPECT_EQ(ws.read(QUIET).kind, WsRead::Kind::Error);

    // The same client connects again afterwards.
    ASSERT_FALSE(ws.connect(server->port()));
    EXPECT_EQ(ws.handshakeResponse().status, 101);
}

TEST_P(WsClientOver, ConnectFailsInTimeWhenNothingAnswers) {
    WsClient refused;
    prepare(refused);
    const RefusingPort nobody;
    EXPECT_TRUE(refused.connect(nobody.port()));
    EXPECT_EQ(refused.handshakeResponse().status, 0);

    // The kernel completes the TCP connect; nothing ever answers the handshake.
    asio::io_context ioc;
    tcp::acceptor silent(ioc, {asio::ip::address_v4::loopback(), 0});  // never accepts
    WsClient ws;
    prepare(ws);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(ws.connect(silent.local_endpoint().port(), "/", {}, QUIET));
    EXPECT_LT(std::chrono::steady_clock::now() - started, WAIT);
}

TEST_P(RawWsOver, ExchangesFramesAndEndsWithTheClosingHandshake) {
    RawWs ws;
    prepare(ws);
    ASSERT_FALSE(ws.open(server->port(), WAIT));
    const Bytes payload(70000, 0xA5);  // a 64-bit length, and more than one TLS record
    ASSERT_FALSE(ws.send(WsFrame{.payload = payload}));
    const RawWsRead echo = ws.readMessage(WAIT);
    ASSERT_EQ(echo.kind, RawWsRead::Kind::Frame) << echo;
    EXPECT_EQ(echo.frame.opcode, wsop::BINARY);
    EXPECT_TRUE(echo.frame.payload == payload);

    ASSERT_FALSE(ws.send(WsFrame{.opcode = wsop::CLOSE, .payload = closePayload(4100)}));
    const RawWsRead closing = ws.readUntilClose(WAIT);
    ASSERT_EQ(closing.kind, RawWsRead::Kind::Frame) << closing;
    EXPECT_EQ(closing.frame.opcode, wsop::CLOSE);
    // The server ends its side, and its read, only once this side's stream has ended.
    ws.shutdownSend();
    EXPECT_TRUE(ws.waitForEof(WAIT));
    EXPECT_EQ(server->waitForCloseCode(WAIT), 4100);
}

TEST_P(RawWsOver, WriteForShowsBackPressureAndAResumedWriteCompletesTheMessageExactly) {
    RawWs ws;
    prepare(ws);
    // Far more than the socket buffers between hold while the server reads nothing; made before
    // the pause begins, which is short.
    Bytes payload(32 << 20);
    // 7 is odd, so the bytes run through all 256 values before they repeat: i = 37 gives 259,
    // stored as 3. Data shifted by anything but a multiple of 256 therefore differs.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    // Encoded once and sent in two parts, so the count from the first write is an offset into
    // these same bytes, header included. If 2000000 bytes were taken at first, the rest begins at
    // byte 2000000.
    const Bytes frame = encodeFrame(WsFrame{.payload = payload});
    ASSERT_FALSE(ws.open(server->port(), WAIT));
    ASSERT_FALSE(ws.send(WsFrame{.opcode = wsop::TEXT, .payload = bytesOf("pause")}));

    const std::size_t first = ws.writeFor(frame, QUIET);
    EXPECT_GT(first, 0u);
    ASSERT_LT(first, frame.size()) << "a server that reads nothing took all of it";
    // Once the server reads again, the rest follows what was counted, and nothing twice.
    // 32 MiB each way through TLS under ThreadSanitizer, beside the rest of the suite, may take
    // longer than one ordinary wait: what is checked here is the bytes, not the speed.
    constexpr auto BULK = 30s;
    const ByteView rest = ByteView(frame).subspan(first);
    ASSERT_EQ(ws.writeFor(rest, BULK), rest.size());
    const RawWsRead echo = ws.readMessage(BULK);
    ASSERT_EQ(echo.kind, RawWsRead::Kind::Frame) << echo;
    EXPECT_EQ(echo.frame.payload.size(), payload.size());
    EXPECT_TRUE(echo.frame.payload == payload) << "the message came through altered";
}

TEST_P(RawWsOver, AbortResetsAtOnceWhateverIsStillQueued) {
    RawWs ws;
    prepare(ws);
    const Bytes frame = encodeFrame(WsFrame{.payload = Bytes(32 << 20, 0x11)});
    ASSERT_FALSE(ws.open(server->port(), WAIT));
    ASSERT_FALSE(ws.send(WsFrame{.opcode = wsop::TEXT, .payload = bytesOf("pause")}));
    // Proves that part of the frame is still unsent; otherwise abort() would have nothing queued
    // to give up.
    ASSERT_LT(ws.writeFor(frame, QUIET), frame.size());
    const auto started = std::chrono::steady_clock::now();
    ws.abort();
    EXPECT_LT(std::chrono::steady_clock::now() - started, WAIT / 2);
    // The server is still in its pause and meets the reset only when it reads again, up to a
    // second later.
    EXPECT_TRUE(server->waitForBrokenSessions(1, WAIT));
    EXPECT_EQ(server->waitForCloseCode(QUIET), std::nullopt);
}

// A self-signed certificate like makeSelfSignedCertificate's, but for localhost alone: a client
// that dials 127.0.0.1 must refuse it.
std::pair<TlsFiles, transform::Error> certificateForLocalhostOnly(const TempDir& dir) {
    TlsFiles files{dir.file("localhost-only.crt"), dir.file("localhost-only.key")};
    ProxyProcess openssl;
    // In `sh -c` the argument after the script becomes $0, so "sh" fills that place, the key file
    // is $1 and the certificate $2. Passing the paths as arguments keeps their characters out of
    // the script text. -batch stops openssl from asking questions.
    if (auto err = openssl.start(
            "/bin/sh", {"-c",
                        "exec openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc "
                        "-keyout \"$1\" -out \"$2\" -days 2 -subj /CN=localhost "
                        "-addext subjectAltName=DNS:localhost -batch",
                        "sh", files.keyFile, files.certFile})) {
        return {files, err};
    }
    const auto status = openssl.waitExit(20s);
    // If the 20 s run out, `status` is empty and compares unequal too, so a hang is reported as an
    // error like any other failure. The file names are returned even then, so the caller has to
    // check the error first.
    if (status != ExitStatus::exitCode(0)) {
        return {files, transform::Error{"openssl req failed: " + openssl.stderrText()}};
    }
    return {files, transform::Error{}};
}

TEST(TlsClients, TrustTheServerOnlyWithItsCaFileAndItsAddressInTheCertificate) {
    auto [dir, dirErr] = TempDir::make("support-test-tls");
    ASSERT_FALSE(dirErr) << dirErr.text;
    const auto [server, serverErr] = makeSelfSignedCertificate(dir.path(), "server");
    ASSERT_FALSE(serverErr) << serverErr.text;
    const auto [other, otherErr] = makeSelfSignedCertificate(dir.path(), "other");
    ASSERT_FALSE(otherErr) << otherErr.text;
    const auto [localhostOnly, localhostErr] = certificateForLocalhostOnly(dir);
    ASSERT_FALSE(localhostErr) << localhostErr.text;

    struct Case {
        const char* name;
        const TlsFiles& serverFiles;
        std::string caFile;
        bool trusted;
    };
    // Each refused case fails for one reason. The second server's certificate has the right names
    // but is not the one trusted; the third is trusted itself, but names only localhost while the
    // clients dial 127.0.0.1.
    const Case cases[] = {
        {"the server's own certificate as the CA", server, server.certFile, true},
        {"another certificate for the same names", server, other.certFile, false},
        {"a certificate that does not name 127.0.0.1", localhostOnly, localhostOnly.certFile,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so its count of failed handshakes starts at zero.
        EchoServer echo(&c.serverFiles);

        WsClient ws;
        ws.useTls(c.caFile);
        const transform::Error wsErr = ws.connect(echo.port());
        RawWs raw;
        raw.useTls(c.caFile);
        const transform::Error rawErr = raw.open(echo.port(), WAIT);
        if (c.trusted) {
            ASSERT_FALSE(wsErr) << wsErr.text;
            ASSERT_FALSE(rawErr) << rawErr.text;
            ASSERT_FALSE(ws.sendText("trusted"));
            EXPECT_EQ(ws.read().text(), "trusted");
            EXPECT_EQ(echo.failedTlsHandshakes(), 0u);
            continue;
        }
        for (const std::string& text : {wsErr.text, rawErr.text}) {
            EXPECT_NE(text.find("TLS handshake failed"), std::string::npos) << text;
            // This is OpenSSL's own wording for a certificate that fails the checks. Looking for
            // it keeps another handshake failure from passing as a refusal.
            EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
        }
        EXPECT_FALSE(ws.isOpen());
        // TLS failed before any HTTP request could be answered, so there is no status to keep.
        EXPECT_EQ(ws.handshakeResponse().status, 0);
    }
}

TEST(TlsFiles, EachCallMakesANewKeyAndASelfSignedCertificateForLocalhostAnd127001) {
    // Declared outside the block so that the path can still be checked after the TempDir has gone.
    std::string path;
    {
        auto [dir, dirErr] = TempDir::make("support-test-tls");
        ASSERT_FALSE(dirErr) << dirErr.text;
        path = dir.path();
        ASSERT_TRUE(std::filesystem::is_directory(path));
        std::vector<std::string> publicKeys;
        for (const char* name : {"first", "second"}) {
            SCOPED_TRACE(name);
            const auto [files, err] = makeSelfSignedCertificate(dir.path(), name);
            ASSERT_FALSE(err) << err.text;
            EXPECT_EQ(std::filesystem::path(files.certFile).parent_path(), path);
            const std::unique_ptr<X509, decltype(&X509_free)> cert(readCertificate(files.certFile),
                                                                   X509_free);
            const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
                readPrivateKey(files.keyFile), EVP_PKEY_free);
            // The OpenSSL calls below need both pointers, and the readers return null on failure.
            ASSERT_TRUE(cert && key);
            EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
            EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
            EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
            // These checks return 1 for a match, 0 for none and a negative number for an error.
            // Comparing with exactly 0 keeps an error from passing as a mismatch.
            EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 0);
            EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
            EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
            // Valid now, and not for long.
            EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);
            // Positive means later than now. An error gives 0, which fails here as well.
            EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 0);
            int days = 0;
            int seconds = 0;
            // Splits the time between the two dates into whole days and leftover seconds; a
            // certificate valid for exactly 48 hours gives 2 and 0. A return value other than 1
            // means that a date could not be read.
            ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                                     X509_get0_notAfter(cert.get())),
                      1);
            EXPECT_GE(days, 1);
            EXPECT_LE(days, 3);
            publicKeys.push_back(publicKeyOf(cert.get()));
        }
        EXPECT_NE(publicKeys[0], publicKeys[1]);
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "the directory outlived its TempDir";
}

}  // namespace
}  // namespace testsupport
