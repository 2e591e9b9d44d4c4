// deploy-probe player|dialler [--host H] [--port P] [--seconds N] [--tls --ca FILE]: what players
// see while the bridge is reloaded, upgraded or stopped, for `make test-service`.
//
//   player   one session that joins a room and then keeps playing: a join every --interval
//            (250 ms), each answered by the room's rules and the greeting. It passes when the
//            session lasts --seconds; with --seconds 0 it joins once and closes.
//   dialler  a new session every --interval (20 ms) for --seconds: connect, upgrade, join, wait
//            for the answer, close. It passes when no connect is refused, no handshake fails, every
//            join is answered and no handshake (connect, TLS, upgrade) takes over --max-handshake.
//
// Either prints one summary line with its figures on standard output and exits 0 when it
// passed, 1 when it did not, 2 on a bad command line.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "tabrenpb/halvane.pb.h"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int EXIT_PASSED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// How long one step (connect, TLS, upgrade, the answer to a join, the close) may take before the
// probe counts it as failed: long enough for a loaded machine, short enough that a bridge that
// hangs shows.
constexpr milliseconds STEP_LIMIT{5000};
constexpr int ENVELOPES_PER_JOIN = 2;  // the room's rules and the greeting

// Filled by main before any coroutine starts. The coroutines hold it by reference, so it must stay
// alive and unchanged until ioc.run() has returned.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8000;
    double seconds = 5;
    // Zero or a negative value selects the default: 250 ms for the player, 20 ms for the dialler.
    int intervalMs = 0;  // 0: the mode's own
    int maxHandshakeMs = 1000;
    bool tls = false;
    std::string caFile;
    std::string name = "Probe";
    std::int32_t game = 7;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Where a session went wrong, for the counts and the summary line.
enum class Stage { none, connect, handshake, join, close };

// Result of open, and in dialOnce of the whole session. While failedAt is none, why is empty;
// handshakeTime stays zero when the connect, TLS or the upgrade failed.
struct Outcome {
    Stage failedAt = Stage::none;
    std::string why;
    milliseconds handshakeTime{0};
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string hostHeader(const Options& o) {
    const bool v6 = o.host.find(':') != std::string::npos;
    return (v6 ? "[" + o.host + "]" : o.host) + ":" + std::to_string(o.port);
}

std::string describe(const boost::system::error_code& ec, const websocket::close_reason& reason) {
    // This error means that a close frame arrived, so its code and optional text say more than the
    // error's own message. A frame with code 1001 and the text "restart" reads "closed by the
    // bridge with 1001 (restart)".
    if (ec == websocket::error::closed) {
        std::string text = "closed by the bridge with " + std::to_string(reason.code);
        if (!reason.reason.empty())
            text += " (" + std::string(reason.reason.data(), reason.reason.size()) + ")";
        return text;
    }
    return ec.message();
}

template <class Ws>
net::awaitable<boost::system::error_code> sendEnvelope(Ws& ws, const tabren::VaroCtosMsg& m) {
    // The write refers to these bytes without copying them. As a local of the coroutine they live
    // on in its frame while it is suspended.
    const std::string bytes = m.SerializeAsString();
    ws.binary(true);
    // A tcp_stream deadline is a point in time and is not renewed by itself, so every step sets
    // its own. Without this line the write would run under what is left of the previous step's
    // limit.
    beast::get_lowest_layer(ws).expires_after(STEP_LIMIT);
    // as_tuple hands the error back as a value instead of throwing, which lets the caller name the
    // step that failed.
    auto [ec, n] = co_await ws.async_write(net::buffer(bytes), net::as_tuple(net::use_awaitable));
    co_return ec;
}

// Sends a join and reads the answer: the room's rules, then a chat line with the greeting.
template <class Ws>
net::awaitable<std::string> joinOnce(Ws& ws, const Options& o) {
    tabren::VaroCtosMsg join;
    join.mutable_ctos_join_game()->set_version(1);
    join.mutable_ctos_join_game()->set_gameid(o.game);
    if (auto ec = co_await sendEnvelope(ws, join)) co_return "join not sent: " + ec.message();
    // Two flags instead of a fixed order: the envelopes may come either way round, but both must
    // be among the two read. Two rules envelopes leave greeting false and fail the join.
    bool rules = false;
    bool greeting = false;
    for (int i = 0; i < ENVELOPES_PER_JOIN; ++i) {
        beast::flat_buffer buffer;
        // Set anew for each envelope, so a complete answer may take up to twice STEP_LIMIT.
        beast::get_lowest_layer(ws).expires_after(STEP_LIMIT);
        auto [ec, n] = co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
        if (ec) co_return "no answer to the join: " + describe(ec, ws.reason());
        tabren::VaroStocMsg m;
        const auto data = buffer.cdata();
        if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
            co_return "an envelope that does not decode";
        }
        rules = rules || m.has_stoc_join_game();
        greeting = greeting || (m.has_stoc_chat() &&
                                m.stoc_chat().msg().find("Welcome, ") != std::string::npos);
    }
    if (!rules || !greeting) co_return "the answer lacks the room's rules or the greeting";
    // An empty string means success here and in closeNormally; callers test for it with empty().
    co_return std::string();
}

// Connects, upgrades (through TLS when asked) and sends the player's name; the time until the
// upgrade's answer is the handshake time.
template <class Ws>
net::awaitable<Outcome> open(Ws& ws, const Options& o, const tcp::endpoint& endpoint) {
    Outcome out;
    // Taken once and not reset between the steps, so the handshake time adds up connect, TLS and
    // upgrade, although each of them has its own deadline.
    const auto start = Clock::now();
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(STEP_LIMIT);
    if (auto [ec] = co_await lowest.async_connect(endpoint, net::as_tuple(net::use_awaitable));
        ec) {
        co_return Outcome{Stage::connect, "connect: " + ec.message(), {}};
    }
    // if constexpr is needed rather than a plain if: for PlainWs the next layer is a bare
    // tcp_stream, and the calls in this block would not compile.
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        auto& tls = ws.next_layer();
        // Names the host in the TLS client hello; it has to be set before the handshake starts.
        SSL_set_tlsext_host_name(tls.native_handle(), o.host.c_str());
        // Checks that the certificate was issued for this host, beyond the chain check that
        // verify_peer turns on. For an IP address it looks for that address in the certificate.
        tls.set_verify_callback(ssl::host_name_verification(o.host));
        lowest.expires_after(STEP_LIMIT);
        if (auto [ec] = co_await tls.async_handshake(ssl::stream_base::client,
                                                     net::as_tuple(net::use_awaitable));
            ec) {
            co_return Outcome{Stage::handshake, "TLS handshake: " + ec.message(), {}};
        }
    }
    lowest.expires_after(STEP_LIMIT);
    // Receives the HTTP answer even when the upgrade is refused, so a 503 shows up as "(status
    // 503)" after the error text.
    websocket::response_type response;
    if (auto [ec] = co_await ws.async_handshake(response, hostHeader(o), "/",
                                                net::as_tuple(net::use_awaitable));
        ec) {
        std::string why = "upgrade: " + ec.message();
        if (response.result_int() != 0)
            why += " (status " + std::to_string(response.result_int()) + ")";
        co_return Outcome{Stage::handshake, why, {}};
    }
    // Taken before the player info is sent, so that write does not count. The cast cuts off
    // fractions: 12.9 ms is recorded as 12 ms.
    out.handshakeTime = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    tabren::VaroCtosMsg info;
    info.mutable_ctos_player_info()->set_name(o.name);
    if (auto ec = co_await sendEnvelope(ws, info)) {
        // The connection and the upgrade have worked by now, so a failure here counts with the
        // joins, not with the handshakes.
        co_return Outcome{Stage::join, "player info not sent: " + ec.message(), out.handshakeTime};
    }
    co_return out;
}

// Sends a close frame with the normal code and waits for the peer's, within STEP_LIMIT. A bridge
// that drops the connection without answering makes this fail.
template <class Ws>
net::awaitable<std::string> closeNormally(Ws& ws) {
    beast::get_lowest_layer(ws).expires_after(STEP_LIMIT);
    auto [ec] =
        co_await ws.async_close(websocket::close_code::normal, net::as_tuple(net::use_awaitable));
    co_return ec ? "close: " + ec.message() : std::string();
}

// The context pointer is dereferenced for TlsWs only; main passes null for plain sessions.
template <class Ws>
Ws makeStream(net::io_context& ioc, ssl::context* tls) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        return Ws(ioc, *tls);
    } else {
        return Ws(ioc);
    }
}

// Opens one session and repeats joinOnce on it until the time is up; the first failed step ends
// the run. The options, and the TLS context if there is one, must outlive the coroutine, while the
// endpoint is its own copy.
template <class Ws>
net::awaitable<int> runPlayer(net::io_context& ioc, ssl::context* tls, const Options& o,
                              tcp::endpoint endpoint) {
    const milliseconds interval{o.intervalMs > 0 ? o.intervalMs : 250};
    const auto start = Clock::now();
    // With --seconds 0 this equals start. The loop below tests the time only after an answered
    // join, so exactly one join is still made.
    const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(o.seconds));
    Ws ws = makeStream<Ws>(ioc, tls);
    const Outcome opened = co_await open(ws, o, endpoint);
    if (opened.failedAt != Stage::none) {
        std::printf("player: no session: %s\n", opened.why.c_str());
        co_return EXIT_FAILED;
    }
    int answered = 0;
    net::steady_timer pace(ioc);
    while (true) {
        const auto roundStart = Clock::now();
        if (std::string why = co_await joinOnce(ws, o); !why.empty()) {
            std::printf("player: session ended after %.1f s, %d joins answered: %s\n",
                        secondsSince(start), answered, why.c_str());
            co_return EXIT_FAILED;
        }
        ++answered;
        // The time is checked only after an answer, so a join already sent is waited for even if
        // the end passes meanwhile.
        if (Clock::now() >= until) break;
        // Rounds are paced from their start: an answer after 40 ms leaves a wait of 210 ms out of
        // 250, and one after 400 ms leaves none. Capping at until shortens the last pause, so a
        // final join still tests the session at its full length.
        pace.expires_at(std::min(roundStart + interval, until));
        co_await pace.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (std::string why = co_await closeNormally(ws); !why.empty()) {
        std::printf("player: session lasted %.1f s, %d joins answered, but %s\n",
                    secondsSince(start), answered, why.c_str());
        co_return EXIT_FAILED;
    }
    std::printf("player: session lasted %.1f s, %d joins answered, handshake %lld ms\n",
                secondsSince(start), answered,
                static_cast<long long>(opened.handshakeTime.count()));
    co_return EXIT_PASSED;
}

// Shared by reference among the running sessions. It needs no lock because one thread runs the
// io_context. It lives in runDialler's frame, which must not finish while inFlight is above zero.
struct DialTally {
    int sessions = 0, refused = 0, failed = 0, unanswered = 0, unclosed = 0, inFlight = 0;
    milliseconds longest{0};
    std::string firstProblem;
};

// Runs one session from connect to close and enters its result in the tally. The run's start is
// passed in so that the first problem can be placed in time.
template <class Ws>
net::awaitable<void> dialOnce(net::io_context& ioc, ssl::context* tls, const Options& o,
                              tcp::endpoint endpoint, DialTally& tally, Clock::time_point start) {
    Ws ws = makeStream<Ws>(ioc, tls);
    Outcome out = co_await open(ws, o, endpoint);
    if (out.failedAt == Stage::none) {
        // Sessions that did not get through open are left out; they fail the run through their own
        // counters instead.
        tally.longest = std::max(tally.longest, out.handshakeTime);
        // The close is tried only after an answered join. After a failed one the stream is simply
        // destroyed, so one session does not count as both unanswered and unclosed.
        if (std::string why = co_await joinOnce(ws, o); !why.empty()) {
            out = Outcome{Stage::join, why, out.handshakeTime};
        } else if (std::string closeWhy = co_await closeNormally(ws); !closeWhy.empty()) {
            out = Outcome{Stage::close, closeWhy, out.handshakeTime};
        }
    }
    switch (out.failedAt) {
        case Stage::none:
            break;
        case Stage::connect:
            ++tally.refused;
            break;
        case Stage::handshake:
            ++tally.failed;
            break;
        case Stage::join:
            ++tally.unanswered;
            break;
        case Stage::close:
            ++tally.unclosed;
            break;
    }
    // Kept from the first session to finish with a failure, which need not be the first one
    // started: a refused connect ends at once, while a silent one takes up to STEP_LIMIT.
    if (out.failedAt != Stage::none && tally.firstProblem.empty()) {
        char at[32];
        std::snprintf(at, sizeof at, " at %.2f s", secondsSince(start));
        // Reads, for example, "connect: Connection refused at 1.25 s", counted from the start of
        // the run.
        tally.firstProblem = out.why + at;
    }
}

// A new session starts every interval whether or not the ones before it have finished, as
// arriving players do; the summary comes once the last of them has.
template <class Ws>
net::awaitable<int> runDialler(net::io_context& ioc, ssl::context* tls, const Options& o,
                               tcp::endpoint endpoint) {
    const milliseconds interval{o.intervalMs > 0 ? o.intervalMs : 20};
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(o.seconds));
    DialTally tally;
    net::steady_timer pace(ioc);
    // Start times are multiples of the interval from the start, so delays do not add up, and a
    // loop that falls behind catches up without waiting. 5 seconds at 20 ms give 250 sessions, the
    // last at 4.98 s.
    for (auto next = start; next < until; next += interval) {
        pace.expires_at(next);
        co_await pace.async_wait(net::as_tuple(net::use_awaitable));
        ++tally.sessions;
        // Raised before the session is spawned and lowered in its completion handler, so the drain
        // loop below cannot miss a session that has yet to run.
        ++tally.inFlight;
        net::co_spawn(ioc, dialOnce<Ws>(ioc, tls, o, endpoint, tally, start),
                      [&tally](std::exception_ptr e) {
                          --tally.inFlight;
                          // Expected errors come back as values, so an exception is something
                          // else, such as a failed allocation. It has to count, or a broken
                          // session would pass unnoticed.
                          if (e) ++tally.unanswered;
                      });
    }
    // Each wait gives the thread back to the sessions, whose handlers lower inFlight. The loop
    // comes to an end because every network step in a session has a deadline.
    while (tally.inFlight > 0) {
        pace.expires_after(milliseconds(10));
        co_await pace.async_wait(net::as_tuple(net::use_awaitable));
    }
    // One failure of any kind fails the run, as does a single slow handshake; one of exactly
    // --max-handshake still passes. With --seconds 0 no session starts, and the zero counts pass.
    const bool passed = tally.refused + tally.failed + tally.unanswered + tally.unclosed == 0 &&
                        tally.longest <= milliseconds(o.maxHandshakeMs);
    std::printf(
        "dialler: %d sessions in %.1f s, %d connects refused, %d handshakes failed, "
        "%d joins unanswered, %d closes failed, longest handshake %lld ms%s%s\n",
        tally.sessions, secondsSince(start), tally.refused, tally.failed, tally.unanswered,
        tally.unclosed, static_cast<long long>(tally.longest.count()),
        tally.firstProblem.empty() ? "" : "; first: ", tally.firstProblem.c_str());
    co_return passed ? EXIT_PASSED : EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays, or dials again and again, through the bridge while it is deployed."};
    // Exactly one of the two modes has to be named; none at all is a parse error and exits 2.
    app.require_subcommand(1);
    Options o;
    // Both modes bind the same Options object. Only the mode named on the command line is parsed,
    // so the other leaves the values alone.
    auto addCommon = [&o](CLI::App* mode) {
        mode->add_option("--host", o.host, "the bridge's IP address")->capture_default_str();
        mode->add_option("--port", o.port, "the bridge's port")->capture_default_str();
        mode->add_option("--seconds", o.seconds, "how long to go on")->capture_default_str();
        // No default is shown in the help, because 0 merely stands for the mode's own interval.
        mode->add_option("--interval", o.intervalMs, "milliseconds between joins or sessions");
        mode->add_flag("--tls", o.tls, "wss:// instead of ws://");
        mode->add_option("--ca", o.caFile,
                         "PEM file of the certificates to verify the bridge's "
                         "against (with --tls; default: the system's)");
        mode->add_option("--name", o.name, "the player's name")->capture_default_str();
        mode->add_option("--game", o.game, "the game id to join")->capture_default_str();
    };
    CLI::App* player = app.add_subcommand("player", "one session that keeps playing");
    addCommon(player);
    CLI::App* dialler = app.add_subcommand("dialler", "a new session again and again");
    addCommon(dialler);
    dialler
        ->add_option("--max-handshake", o.maxHandshakeMs,
                     "milliseconds a handshake may take before the run fails")
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help also arrives as a ParseError, with exit code 0; app.exit prints the help text and
        // returns that code. Real errors go on to the usage exit.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "deploy-probe: %s\n", e.what());
        return EXIT_USAGE;
    }

    boost::system::error_code ec;
    // Accepts literal addresses only and resolves no names, so a slow or failing name lookup
    // cannot be mistaken for trouble with the bridge.
    const auto address = net::ip::make_address(o.host, ec);
    if (ec) {
        std::fprintf(stderr, "deploy-probe: --host %s is not an IP address\n", o.host.c_str());
        return EXIT_USAGE;
    }
    const tcp::endpoint endpoint(address, o.port);

    // Declared before the io_context and so destroyed after it: streams made from this context
    // cannot outlive it.
    std::optional<ssl::context> tls;
    if (o.tls) {
        tls.emplace(ssl::context::tls_client);
        tls->set_verify_mode(ssl::verify_peer);
        if (o.caFile.empty()) {
            tls->set_default_verify_paths();
        } else {
            tls->load_verify_file(o.caFile, ec);
            if (ec) {
                std::fprintf(stderr, "deploy-probe: --ca %s: %s\n", o.caFile.c_str(),
                             ec.message().c_str());
                return EXIT_USAGE;
            }
        }
    }

    net::io_context ioc;
    // Stays at failed unless the coroutine reports a result, so a run that ends without one does
    // not pass.
    int status = EXIT_FAILED;
    // Completion handler of either mode. When e is set, result is only a default-constructed 0,
    // which equals EXIT_PASSED, so the exception must be looked at first.
    auto record = [&status](std::exception_ptr e, int result) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                std::printf("deploy-probe: %s\n", ex.what());
            }
            status = EXIT_FAILED;
        } else {
            status = result;
        }
    };
    ssl::context* tlsContext = tls ? &*tls : nullptr;
    const bool asPlayer = player->parsed();
    // The stream type is fixed at compile time, so the choice made at run time picks between two
    // instantiations. The conditional expression creates only the coroutine of the chosen mode.
    if (o.tls) {
        net::co_spawn(ioc,
                      asPlayer ? runPlayer<TlsWs>(ioc, tlsContext, o, endpoint)
                               : runDialler<TlsWs>(ioc, tlsContext, o, endpoint),
                      record);
    } else {
        net::co_spawn(ioc,
                      asPlayer ? runPlayer<PlainWs>(ioc, tlsContext, o, endpoint)
                               : runDialler<PlainWs>(ioc, tlsContext, o, endpoint),
                      record);
    }
    // Runs everything on this thread and returns when no work is left, that is, after the mode's
    // coroutine has finished and record has set the status.
    ioc.run();
    std::fflush(stdout);
    return status;
}
