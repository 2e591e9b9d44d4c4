// The PROXY protocol on both sides of the bridge: a trusted proxy's header names the client
// (--proxy-protocol), and the bridge names the client to the game server with one of its own
// (--game-server-proxy-protocol). Addresses such as 203.0.113.x appear only inside headers;
// every connection goes to loopback.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "proxy/admission/proxy_header.hpp"
#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/raw_ws.hpp"

namespace integration {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::string_literals;

const std::string V1 = "PROXY TCP4 203.0.113.7 192.0.2.1 40000 443\r\n";
const std::string V1_OTHER = "PROXY TCP4 203.0.113.8 192.0.2.1 40001 443\r\n";
const std::string V1_IPV6 = "PROXY TCP6 2001:db8::7 2001:db8::1 40000 443\r\n";
// 203.0.113.7:40000 -> 192.0.2.1:443, PROXY over TCP/IPv4.
const std::string V2 = "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0C"s + "\xCB\x00\x71\x07"s +
                       "\xC0\x00\x02\x01"s + "\x9C\x40\x01\xBB"s;
// The balancer's own check: the TCP peer stays the client.
const std::string V2_LOCAL = "\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00"s;
const std::string V1_MALFORMED = "PROXY TCP4 203.0.113.07 192.0.2.1 40000 443\r\n";

const std::vector<std::string> PROXY_PROTOCOL{"--proxy-protocol", "--ping-interval", "0"};
const std::vector<std::string> TRUSTING_LOOPBACK{"--proxy-protocol", "--trusted-proxy",
                                                 "127.0.0.1", "--ping-interval", "0"};

// A client that begins its connection with `prefix` (a PROXY header, or nothing), then, over TLS
// when asked, sends an upgrade request and reads the head of the answer. It stays connected,
// holding its session, until it goes.
class PrefixedClient {
public:
    // The status of the answer; 0 when none came (closed, refused TLS, time up).
    // With `splitAt`, the prefix goes in two writes, the second after a pause, so that the
    // bridge sees the first part alone.
    int open(std::uint16_t port, const std::string& prefix, bool tls, std::size_t splitAt = 0) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        if (!step(deadline, [&](auto done) {
                socket_.async_connect({net::ip::make_address("127.0.0.1"), port}, done);
            })) {
            return 0;
        }
        for (std::string_view part : {std::string_view(prefix).substr(0, splitAt),
                                      std::string_view(prefix).substr(splitAt)}) {
            if (part.empty()) continue;
            if (part.data() != prefix.data()) std::this_thread::sleep_for(QUIET);
            if (!step(deadline, [&](auto done) {
                    net::async_write(socket_, net::buffer(part),
                                     [done](error_code ec, std::size_t) { done(ec); });
                })) {
                return 0;
            }
        }
        const std::string request = upgradeRequest("GET");
        std::string head;
        if (tls) {
            context_.set_verify_mode(ssl::verify_none);
            tls_.emplace(socket_, context_);
            if (!step(deadline, [&](auto done) {
                    tls_->async_handshake(ssl::stream_base::client, done);
                })) {
                return 0;
            }
            if (!exchange(*tls_, request, head, deadline)) return 0;
        } else if (!exchange(socket_, request, head, deadline)) {
            return 0;
        }
        const auto [response, err] = testsupport::parseHttpResponse(head);
        return err ? 0 : response.status;
    }

private:
    template <class Start>
    bool step(std::chrono::steady_clock::time_point deadline, Start start) {
        std::optional<error_code> result;
        start([&result](error_code ec) { result = ec; });
        ioc_.restart();
        testsupport::runUntil(ioc_, deadline, [&] { return result.has_value(); });
        return result && !*result;
    }

    template <class Stream>
    bool exchange(Stream& stream, const std::string& request, std::string& head,
                  std::chrono::steady_clock::time_point deadline) {
        return step(deadline,
                    [&](auto done) {
                        net::async_write(stream, net::buffer(request),
                                         [done](error_code ec, std::size_t) { done(ec); });
                    }) &&
               step(deadline, [&](auto done) {
                   net::async_read_until(stream, net::dynamic_buffer(head), "\r\n\r\n",
                                         [done](error_code ec, std::size_t) { done(ec); });
               });
    }

    net::io_context ioc_;
    tcp::socket socket_{ioc_};
    ssl::context context_{ssl::context::tls_client};
    std::optional<ssl::stream<tcp::socket&>> tls_;
};

bool logged(const Bridge& bridge, const std::string& needle) {
    const auto lines = bridge.messages();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

TEST(ProxyProtocol, ATrustedProxysHeaderNamesTheClientAndOnlyItsHeader) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool tls;
        std::string prefix;
        int status;          // of the answer; 0: none
        const char* logged;  // a message the bridge must have logged
        const char* client;  // the client address the bridge goes by
        std::size_t splitAt = 0;  // the header comes in two parts, split here
    };
    const Case cases[] = {
        {"v1 from a trusted proxy", TRUSTING_LOOPBACK, false, V1, 101, "client address 203.0.113.7",
         "203.0.113.7"},
        {"v1 IPv6 from a trusted proxy", TRUSTING_LOOPBACK, false, V1_IPV6, 101,
         "client address 2001:db8::7", "2001:db8::7"},
        {"v2 from a trusted proxy", TRUSTING_LOOPBACK, false, V2, 101,
         "client address 203.0.113.7", "203.0.113.7"},
        // The bridge waits for the rest of a header, within the signature and after it.
        {"v1 in two parts", TRUSTING_LOOPBACK, false, V1, 101, "client address 203.0.113.7",
         "203.0.113.7", 3},
        {"v1 in two parts, the signature whole", TRUSTING_LOOPBACK, false, V1, 101,
         "client address 203.0.113.7", "203.0.113.7", 20},
        {"v2 in two parts", TRUSTING_LOOPBACK, true, V2, 101, "client address 203.0.113.7",
         "203.0.113.7", 5},
        {"v2 in two parts, the length whole", TRUSTING_LOOPBACK, false, V2, 101,
         "client address 203.0.113.7", "203.0.113.7", 18},
        {"v2 LOCAL keeps the peer", TRUSTING_LOOPBACK, false, V2_LOCAL, 101,
         "client address 127.0.0.1", "127.0.0.1"},
        {"no header from a trusted proxy", TRUSTING_LOOPBACK, false, "", 101,
         "client address 127.0.0.1", "127.0.0.1"},
        {"v2 then the TLS handshake", TRUSTING_LOOPBACK, true, V2, 101,
         "client address 203.0.113.7", "203.0.113.7"},
        {"v1 then the TLS handshake", TRUSTING_LOOPBACK, true, V1, 101,
         "client address 203.0.113.7", "203.0.113.7"},
        // Anybody can send a header: one from an untrusted peer is the start of a bad request.
        {"v1 from an untrusted peer", PROXY_PROTOCOL, false, V1, 400,
         "handshake refused: 400", "127.0.0.1"},
        {"v2 from an untrusted peer", PROXY_PROTOCOL, false, V2, 400, "handshake refused: 400",
         "127.0.0.1"},
        {"v1 without --proxy-protocol", {"--trusted-proxy", "127.0.0.1"}, false, V1, 400,
         "handshake refused: 400", "127.0.0.1"},
        {"v2 before TLS from an untrusted peer", PROXY_PROTOCOL, true, V2, 0, "TLS handshake:",
         "127.0.0.1"},
        {"a malformed header from a trusted proxy", TRUSTING_LOOPBACK, false, V1_MALFORMED, 0,
         "PROXY header refused: version 1 address is not IPv4, client 127.0.0.1", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge({.args = c.args, .tls = c.tls});
        ASSERT_TRUE(ok(bridge.start()));
        PrefixedClient client;
        EXPECT_EQ(client.open(bridge.port(), c.prefix, c.tls, c.splitAt), c.status);
        EXPECT_TRUE(bridge.waitForMessage(c.logged));
        if (c.status == 400) {
            EXPECT_TRUE(bridge.waitForMessage("client " + std::string(c.client)));
        }
        if (std::string(c.client) == "127.0.0.1") {
            EXPECT_FALSE(logged(bridge, "203.0.113.7")) << "the header's address was used";
        }
    }
}

TEST(ProxyProtocol, ThePerAddressLimitCountsTheHeadersAddress) {
    for (const std::string& header : {V1, V2}) {
        SCOPED_TRACE(header.front() == 'P' ? "v1" : "v2");
        std::vector<std::string> args = TRUSTING_LOOPBACK;
        args.insert(args.end(), {"--max-sessions-per-ip", "1"});
        Bridge bridge({.args = args});
        ASSERT_TRUE(ok(bridge.start()));
        PrefixedClient first, second, other;
        ASSERT_EQ(first.open(bridge.port(), header, false), 101);
        ASSERT_TRUE(bridge.waitForMessage("client address 203.0.113.7"));
        EXPECT_EQ(second.open(bridge.port(), header, false), 429);
        EXPECT_TRUE(bridge.waitForMessage("handshake refused: 429"));
        // All three come from loopback: the header's address alone tells them apart.
        EXPECT_EQ(other.open(bridge.port(), V1_OTHER, false), 101);
    }
}

// The game server gets a header naming the client before the session's first packet, and the
// packets behind it as ever.
TEST(ProxyProtocol, TheGameServerGetsTheClientsAddressFirst) {
    struct Case {
        const char* name;
        const char* version;
        WsClient::Headers headers;
        const char* source;  // the header's source address; its port is the client's or 0
        bool sourcePortKnown;
    };
    const Case cases[] = {
        {"v1", "v1", {}, "127.0.0.1", true},
        {"v2", "v2", {}, "127.0.0.1", true},
        // X-Forwarded-For names an address and no port.
        {"v1 after X-Forwarded-For", "v1", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9",
         false},
        {"v2 after X-Forwarded-For", "v2", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeOptions options{.args = {"--game-server-proxy-protocol", c.version,
                                       "--trusted-proxy", "127.0.0.1", "--ping-interval", "0"}};
        options.game.proxyHeader = true;
        Bridge bridge(options);
        ASSERT_TRUE(ok(bridge.start()));
        Session s;
        ASSERT_TRUE(ok(bridge.open(s, c.headers)));
        ASSERT_TRUE(joinsAGame(bridge.game(), s, "behind a header"));
        const Bytes raw = bridge.game().proxyHeader(s.conn);
        const std::string header(raw.begin(), raw.end());
        EXPECT_EQ(header.front() == 'P', std::string(c.version) == "v1");
        const auto parsed = proxy::parseProxyHeader(header);
        const auto* h = std::get_if<proxy::ParsedProxyHeader>(&parsed);
        ASSERT_NE(h, nullptr) << raw.size() << " bytes";
        EXPECT_EQ(h->length, header.size());
        ASSERT_TRUE(h->source && h->destination);
        EXPECT_EQ(h->source->address().to_string(), c.source);
        EXPECT_EQ(h->source->port() != 0, c.sourcePortKnown);
        EXPECT_EQ(h->destination->address().to_string(), "127.0.0.1");
        EXPECT_EQ(h->destination->port(), bridge.port());
    }
}

}  // namespace
}  // namespace integration

namespace integration {
namespace {

// A trusted proxy's connection that stops in the middle of its header is waited for between
// peeks; a signal still ends the bridge at once, not at the upgrade limit.
TEST(ProxyProtocol, AHeaderHalfSentDoesNotHoldUpTheStop) {
    Bridge bridge({.args = TRUSTING_LOOPBACK});
    ASSERT_TRUE(ok(bridge.start()));
    const int fd = testsupport::connectLoopback(bridge.port());
    ASSERT_GE(fd, 0);
    const std::string half = V1.substr(0, 12);
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    std::this_thread::sleep_for(QUIET);  // the bridge has peeked at it and pauses
    ASSERT_TRUE(bridge.process().sendSignal(SIGTERM));
    EXPECT_EQ(bridge.process().waitExit(PROMPT), testsupport::ExitStatus::exitCode(0));
    ::close(fd);
}

}  // namespace
}  // namespace integration
