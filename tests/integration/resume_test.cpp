// Sessions that a client can take back on a new connection (the resume subprotocol), driven from
// outside: a client that offers the subprotocol, loses its connection in the ways a phone does
// (the TCP connection ends, is reset, or falls silent) and resumes with its token and the count
// of messages it has, while the fake game server goes on sending. What is checked is what a
// player would notice: every message once and in order both ways, one game-server connection
// for the whole session, and each refusal's close code and what it does to the held session.
#include <signal.h>

#include <boost/beast/core/string.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"

namespace integration {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr const char* SUBPROTOCOL = "halvane.resume.v1";
constexpr const char* HELD_LINE = "the session is held for";
constexpr std::uint16_t UNKNOWN = 4404, GONE = 4410, MALFORMED = 4400;

// Message n of the client (from 1) and frame n of the game server (from 1): each names its
// number, so that a message out of place shows which it is.
Bytes clientMessage(std::size_t n) { return playerInfo("c" + std::to_string(n)); }
Bytes serverFrame(std::size_t n) { return chat("s" + std::to_string(n)); }

std::string resumeText(std::string_view token, std::uint64_t received) {
    json::object o;
    o["resume"] = token;
    o["received"] = received;
    return json::serialize(o);
}

// The value of the handshake answer's `name` field; empty when it has none.
std::string responseHeader(const testsupport::HttpResponse& r, std::string_view name) {
    for (const auto& [field, value] : r.headers) {
        if (boost::beast::iequals(field, name)) return value;
    }
    return {};
}

std::optional<json::object> textObject(const WsRead& r) {
    if (r.kind != WsRead::Kind::Message || r.binary) return std::nullopt;
    boost::system::error_code ec;
    json::value v = json::parse(r.text(), ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.get_object();
}

// How a client loses its connection.
enum class Cut {
    Ended,   // the TCP connection ends without a close frame
    Reset,   // it is reset: what the bridge had not yet read of it is lost
    Silent,  // the client answers no pings and sends nothing, for two ping intervals
};

const char* cutName(Cut c) {
    switch (c) {
        case Cut::Ended:
            return "ended";
        case Cut::Reset:
            return "reset";
        case Cut::Silent:
            return "silent";
    }
    return "?";
}

// A client of one resumable session across its connections, as a browser client keeps it: what
// it sent (to send again after a resume what the bridge did not get), what it received (to count
// it), and its latest token.
class ResumingClient {
public:
    using FrameOf = Bytes (*)(std::size_t);

    // `frameOf(n)`: the game server's frame n.
    explicit ResumingClient(Bridge& bridge, FrameOf frameOf = serverFrame)
        : bridge_(bridge), frameOf_(frameOf) {}

    // A fresh session: the subprotocol offered and selected, message 1 sent, the game server's
    // connection for it, and the greeting, the bridge's first message.
    ::testing::AssertionResult begin(const std::string& path = "/") {
        DevGameServer& game = bridge_.game();
        const std::size_t before = game.connectionCount();
        if (auto r = connect(path); !r) return r;
        if (auto r = send(1); !r) return r;
        if (!game.waitForConnections(before + 1, WAIT)) {
            return ::testing::AssertionFailure() << "the bridge dialled no game server";
        }
        conn_ = before;
        // The game server speaks at once: its frame still comes after the greeting.
        game.send(conn_, frameOf_(++serverSent_));
        const WsRead first = ws_->read(WAIT);
        const std::optional<json::object> greeting = textObject(first);
        if (!greeting || !greeting->if_contains("resume") || !greeting->at("resume").is_string()) {
            return ::testing::AssertionFailure()
                   << "the first message is no greeting: " << first << " " << first.text();
        }
        greeting_ = *greeting;
        token_ = std::string(greeting->at("resume").get_string());
        return ::testing::AssertionSuccess();
    }

    // Sends the client's messages up to `last`, each kept for a resume.
    ::testing::AssertionResult send(std::size_t last) {
        while (sent_.size() < last) {
            sent_.push_back(clientMessage(sent_.size() + 1));
            if (auto err = ws_->send(sent_.back())) {
                return ::testing::AssertionFailure()
                       << "sending " << sent_.size() << ": " << err.text;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // The game server sends its frames up to `last`.
    void serverSends(std::size_t last) {
        while (serverSent_ < last) bridge_.game().send(conn_, frameOf_(++serverSent_));
    }

    // Reads until `count` binary messages have come in the session, each the next in order.
    ::testing::AssertionResult receiveUpTo(std::size_t count) {
        while (received_ < count) {
            const Bytes expected = envelopeFor(frameOf_(received_ + 1));
            if (auto r = receives(*ws_, expected); !r) {
                return r << " (message " << received_ + 1 << " of the session)";
            }
            ++received_;
        }
        return ::testing::AssertionSuccess();
    }

    // The connection is lost in the way `how`; returns once the bridge holds the session.
    ::testing::AssertionResult cut(Cut how) {
        const std::size_t from = bridge_.messages().size();
        switch (how) {
            case Cut::Ended:
                ws_->drop();
                break;
            case Cut::Reset:
                ws_->reset();
                break;
            case Cut::Silent:
                break;  // the client reads nothing from now on, so it answers no ping
        }
        if (!bridge_.waitForMessage(HELD_LINE, from)) {
            return ::testing::AssertionFailure() << "the bridge does not hold the session";
        }
        return ::testing::AssertionSuccess();
    }

    struct Answer {
        std::uint16_t refusal = 0;    // the close code of a refusal
        std::uint64_t bridgeHas = 0;  // resumed: how many of the client's messages it has
    };

    // A new connection asks for the session back with `text` as its first message; a resume
    // (not refused) takes its new token and sends again what the bridge did not get. The client's
    // old connection stays as it is.
    ::testing::AssertionResult tryResume(const std::string& text, Answer& answer,
                                         const std::string& path = "/") {
        old_ = std::move(ws_);
        if (auto r = connect(path); !r) return r;
        if (auto err = ws_->sendText(text)) return ::testing::AssertionFailure() << err.text;
        const WsRead r = ws_->read(WAIT);
        if (r.kind == WsRead::Kind::Closed) {
            answer = {r.closeCode, 0};
            return ::testing::AssertionSuccess();
        }
        const std::optional<json::object> o = textObject(r);
        if (!o || !o->if_contains("resumed") || o->at("resumed") != json::value(true) ||
            !o->if_contains("received") || !o->at("received").is_number() ||
            !o->if_contains("resume") || !o->at("resume").is_string()) {
            return ::testing::AssertionFailure()
                   << "no answer to the resume: " << r << " " << r.text();
        }
        answer = {0, o->at("received").to_number<std::uint64_t>()};
        if (answer.bridgeHas > sent_.size()) {
            return ::testing::AssertionFailure()
                   << "the bridge has " << answer.bridgeHas << " of " << sent_.size() << " sent";
        }
        token_ = std::string(o->at("resume").get_string());
        for (std::size_t i = answer.bridgeHas; i < sent_.size(); ++i) {
            if (auto err = ws_->send(sent_[i])) return ::testing::AssertionFailure() << err.text;
        }
        return ::testing::AssertionSuccess();
    }

    // A resume with the latest token and the true count, which must be taken.
    ::testing::AssertionResult resume(const std::string& path = "/") {
        Answer a;
        if (auto r = tryResume(resumeText(token_, received_), a, path); !r) return r;
        if (a.refusal != 0) {
            return ::testing::AssertionFailure() << "the resume is refused with " << a.refusal;
        }
        ++resumes_;
        return ::testing::AssertionSuccess();
    }

    // A resume that must be refused with `code`.
    ::testing::AssertionResult refused(const std::string& text, std::uint16_t code) {
        Answer a;
        if (auto r = tryResume(text, a); !r) return r;
        if (a.refusal != code) {
            return ::testing::AssertionFailure()
                   << "expected close " << code << ", got "
                   << (a.refusal == 0 ? std::string("a resume") : std::to_string(a.refusal));
        }
        return ::testing::AssertionSuccess();
    }

    // Everything so far arrived once and in order both ways, over one game-server connection
    // still open; nothing more comes for `quiet`. The game server has had `connections` in all
    // (0: this session's and those before it).
    ::testing::AssertionResult allDelivered(std::chrono::milliseconds quiet = QUIET,
                                            std::size_t connections = 0) {
        if (auto r = receiveUpTo(serverSent_); !r) return r;
        if (auto r = ws_->read(quiet); r.kind != WsRead::Kind::Timeout) {
            return ::testing::AssertionFailure() << "more than was sent: " << r;
        }
        DevGameServer& game = bridge_.game();
        if (!game.waitForFrames(conn_, sent_.size(), WAIT)) {
            return ::testing::AssertionFailure()
                   << "the game server got " << game.frames(conn_).size() << " of " << sent_.size()
                   << " messages";
        }
        std::this_thread::sleep_for(quiet);
        const std::vector<Bytes> frames = game.frames(conn_);
        if (frames.size() != sent_.size()) {
            return ::testing::AssertionFailure() << "the game server got " << frames.size()
                                                 << " frames for " << sent_.size() << " messages";
        }
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (frames[i] != frameFor(sent_[i])) {
                return ::testing::AssertionFailure()
                       << "frame " << i + 1 << " is not message " << i + 1;
            }
        }
        if (game.connectionCount() != (connections != 0 ? connections : conn_ + 1)) {
            return ::testing::AssertionFailure() << "the bridge dialled the game server again";
        }
        if (game.waitForPeerClosed(conn_, 0ms)) {
            return ::testing::AssertionFailure() << "the game server's connection closed";
        }
        return ::testing::AssertionSuccess();
    }

    // The client lets go of its last `n` messages, as one that never got them.
    void forget(std::size_t n) { received_ -= n; }

    WsClient& ws() { return *ws_; }
    WsClient* old() { return old_.get(); }
    std::size_t conn() const { return conn_; }
    const std::string& token() const { return token_; }
    std::size_t received() const { return received_; }
    std::size_t sent() const { return sent_.size(); }
    std::size_t serverSent() const { return serverSent_; }
    unsigned resumes() const { return resumes_; }
    const json::object& greeting() const { return greeting_; }

private:
    ::testing::AssertionResult connect(const std::string& path) {
        ws_ = std::make_unique<WsClient>();
        bridge_.prepare(*ws_);
        if (auto err = ws_->connect(bridge_.port(), path, {{"Sec-WebSocket-Protocol", SUBPROTOCOL}},
                                    WAIT)) {
            return ::testing::AssertionFailure() << err.text;
        }
        const std::string selected =
            responseHeader(ws_->handshakeResponse(), "Sec-WebSocket-Protocol");
        if (selected != SUBPROTOCOL) {
            return ::testing::AssertionFailure()
                   << "the subprotocol selected: \"" << selected << "\"";
        }
        return ::testing::AssertionSuccess();
    }

    Bridge& bridge_;
    FrameOf frameOf_;
    std::unique_ptr<WsClient> ws_;
    std::unique_ptr<WsClient> old_;  // the connection before the last resume, as it was left
    std::size_t conn_ = 0;
    std::string token_;
    json::object greeting_;
    std::vector<Bytes> sent_;
    std::size_t received_ = 0;
    std::size_t serverSent_ = 0;
    unsigned resumes_ = 0;
};

// The session's end line ("session ended: ..."), waited for from the log's `from`-th line on.
std::string endLine(Bridge& bridge, std::size_t from = 0) {
    const auto at = bridge.waitForMessage("session ended:", from);
    return at ? bridge.messages()[*at] : std::string();
}

std::optional<double> metric(const Bridge& bridge, const std::string& series) {
    Metrics m;
    if (!scrape(bridge.adminPort(), m)) return std::nullopt;
    return m.value(series);
}

std::string outcome(const char* label) {
    return std::string("bridge_resumes_total{outcome=\"") + label + "\"}";
}

// A bridge that holds a lost client's session for a second, pings nobody (a client that reads
// nothing for a while is not taken for gone) and serves /metrics.
class Resume : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ok(bridge.start())); }

    static constexpr std::chrono::milliseconds WINDOW = 1s;
    Bridge bridge{{.args = {"--resume-window", "1s", "--ping-interval", "0"}, .admin = true}};
};

TEST(ResumeOff, WithoutTheSubprotocolTheSessionIsThePlainOneAndEndsWithItsConnection) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool offer;
    };
    const Case cases[] = {
        {"no subprotocol offered", {}, false},
        {"resume turned off", {"--resume-window", "0"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge({.args = c.args});
        ASSERT_TRUE(ok(bridge.start()));
        Session s;
        WsClient::Headers headers;
        if (c.offer) headers.emplace_back("Sec-WebSocket-Protocol", SUBPROTOCOL);
        // The bridge dials at once: the client need not speak first.
        ASSERT_TRUE(ok(bridge.open(s, headers)));
        EXPECT_EQ(responseHeader(s.ws->handshakeResponse(), "Sec-WebSocket-Protocol"), "");
        // The first message is the room rules, binary: no greeting before it.
        ASSERT_TRUE(joinsAGame(bridge.game(), s, "plain"));
        s.ws->drop();
        EXPECT_TRUE(bridge.game().waitForPeerClosed(s.conn, PROMPT)) << "not held";
        EXPECT_NE(endLine(bridge).find("cause client_closed"), std::string::npos);
        EXPECT_FALSE(bridge.waitForMessage(HELD_LINE, 0, 0ms));
    }
}

TEST(ResumeGreeting, AFreshSessionIsGreetedWithItsTokenAndWindowBeforeAnyEnvelope) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> instance;
        std::string resumePath;  // where the client resumes: a named bridge is asked by name
    };
    const Case cases[] = {
        {"an unnamed bridge", {"--resume-window", "1500ms"}, std::nullopt, "/"},
        {"a named bridge",
         {"--resume-window", "1500ms", "--instance", "eu-west.2"},
         "eu-west.2",
         "/?bridge=eu-west.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge({.args = c.args});
        ASSERT_TRUE(ok(bridge.start()));
        ResumingClient client(bridge);
        ASSERT_TRUE(client.begin());
        const json::object& g = client.greeting();
        EXPECT_EQ(g.size(), c.instance ? 3u : 2u) << json::serialize(g);
        EXPECT_EQ(client.token().size(), 32u);
        EXPECT_EQ(client.token().find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << "fits a URL as it is";
        ASSERT_TRUE(g.if_contains("window_ms"));
        EXPECT_TRUE(g.at("window_ms").is_number());
        EXPECT_EQ(g.at("window_ms").to_number<std::int64_t>(), 1500);
        if (c.instance) {
            ASSERT_TRUE(g.if_contains("bridge"));
            ASSERT_TRUE(g.at("bridge").is_string());
            EXPECT_EQ(std::string(g.at("bridge").get_string()), *c.instance);
        }
        // The client's first message was message 1, and the game server's frame comes next.
        ASSERT_TRUE(client.receiveUpTo(1));
        ASSERT_TRUE(client.cut(Cut::Ended));
        ASSERT_TRUE(client.resume(c.resumePath));
        ASSERT_TRUE(client.send(2));
        client.serverSends(2);
        EXPECT_TRUE(client.allDelivered());
    }
}

// What a client sends just before its connection goes may be lost with it, and what the game
// server sends meanwhile waits: both come through the resume, once and in order.
using ResumeOverTransport = OverTransport;

TEST_P(ResumeOverTransport, ACutMidStreamLosesNothingEitherWayAndTheNextTokenResumesAgain) {
    // A client is gone after two ping intervals of silence; this one reads at least once a
    // second while its connection stands.
    Bridge bridge({.args = {"--resume-window", "3s", "--ping-interval", "1s"}, .tls = tls()});
    ASSERT_TRUE(ok(bridge.start()));
    for (const Cut how : {Cut::Ended, Cut::Reset, Cut::Silent}) {
        SCOPED_TRACE(cutName(how));
        ResumingClient c(bridge);
        ASSERT_TRUE(c.begin());
        ASSERT_TRUE(c.send(10));
        c.serverSends(20);
        ASSERT_TRUE(c.receiveUpTo(10));  // the other ten are on their way when the cut comes
        ASSERT_TRUE(bridge.game().waitForFrames(c.conn(), 10, WAIT));
        ASSERT_TRUE(c.send(15));  // the bridge may not have read these when the cut comes
        ASSERT_TRUE(c.cut(how));
        c.serverSends(30);  // while held
        const std::string firstToken = c.token();
        ASSERT_TRUE(c.resume());
        ASSERT_TRUE(c.send(20));
        ASSERT_TRUE(c.allDelivered());

        ASSERT_TRUE(c.send(22));
        c.serverSends(32);
        ASSERT_TRUE(c.receiveUpTo(31));
        ASSERT_TRUE(c.cut(Cut::Reset));
        c.serverSends(35);
        const std::string secondToken = c.token();
        ASSERT_NE(secondToken, firstToken);
        ASSERT_TRUE(c.resume());
        ASSERT_TRUE(c.send(25));
        ASSERT_TRUE(c.allDelivered());

        // A token works once; a stranger's attempt with one leaves the session as it was.
        for (const std::string& used : {firstToken, secondToken}) {
            ResumingClient stranger(bridge);
            EXPECT_TRUE(stranger.refused(resumeText(used, c.received()), UNKNOWN));
        }
        c.serverSends(36);
        ASSERT_TRUE(c.send(26));
        ASSERT_TRUE(c.allDelivered());

        const std::size_t from = bridge.messages().size();
        ASSERT_TRUE(ok(c.ws().close(1000)));
        const std::string end = endLine(bridge, from);
        EXPECT_NE(end.find("cause client_closed"), std::string::npos) << end;
        EXPECT_NE(end.find("to server 26 messages"), std::string::npos) << end;
        EXPECT_NE(end.find("to client 36 messages"), std::string::npos) << end;
        EXPECT_NE(end.find(", resumes 2"), std::string::npos) << end;
    }
}

INSTANTIATE_TEST_SUITE_P(, ResumeOverTransport, testsupport::bothTransports(),
                         testsupport::transportName);

TEST_F(Resume, EachRefusalClosesTheNewConnectionAndEndsTheHeldSessionOnlyForABadCount) {
    const std::string neverGiven = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // The last character carries only bits of the secret: the id still finds the session.
    const auto otherSecret = [](std::string t) {
        t.back() = t.back() == 'A' ? 'B' : 'A';
        return t;
    };
    enum class Held { Stays, Ends };
    struct Case {
        const char* name;
        std::function<std::string(const ResumingClient&, const std::string& usedToken)> first;
        std::uint16_t code;
        Held held;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"a token never given",
         [&](const ResumingClient& c, const std::string&) {
             return resumeText(neverGiven, c.received());
         },
         UNKNOWN, Held::Stays, "unknown"},
        {"the token with another secret",
         [&](const ResumingClient& c, const std::string&) {
             return resumeText(otherSecret(c.token()), c.received());
         },
         UNKNOWN, Held::Stays, "unknown"},
        {"a token one character short",
         [](const ResumingClient& c, const std::string&) {
             return resumeText(c.token().substr(1), c.received());
         },
         UNKNOWN, Held::Stays, "unknown"},
        {"a token with a character outside its alphabet",
         [](const ResumingClient& c, const std::string&) {
             std::string t = c.token();
             t[3] = '+';
             return resumeText(t, c.received());
         },
         UNKNOWN, Held::Stays, "unknown"},
        {"the token of the resume before",
         [](const ResumingClient& c, const std::string& used) {
             return resumeText(used, c.received());
         },
         UNKNOWN, Held::Stays, "unknown"},
        {"a count beyond what was sent",
         [](const ResumingClient& c, const std::string&) {
             return resumeText(c.token(), c.received() + 1);
         },
         MALFORMED, Held::Ends, "malformed"},
        {"not JSON", [](const ResumingClient&, const std::string&) { return "resume, please"; },
         MALFORMED, Held::Stays, "malformed"},
        {"a JSON array",
         [](const ResumingClient& c, const std::string&) { return "[\"" + c.token() + "\", 3]"; },
         MALFORMED, Held::Stays, "malformed"},
        {"no token",
         [](const ResumingClient& c, const std::string&) {
             return "{\"received\":" + std::to_string(c.received()) + "}";
         },
         MALFORMED, Held::Stays, "malformed"},
    };
    double expectResumed = 0;
    std::map<std::string, double> expected;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ResumingClient c(bridge);
        ASSERT_TRUE(c.begin());
        ASSERT_TRUE(c.send(2));
        c.serverSends(3);
        ASSERT_TRUE(c.receiveUpTo(3));  // all it was sent: one more is beyond
        ASSERT_TRUE(bridge.game().waitForFrames(c.conn(), 2, WAIT));
        ASSERT_TRUE(c.cut(Cut::Ended));
        // Every case has a token already used: one resume before the refused attempt.
        const std::string used = c.token();
        ASSERT_TRUE(c.resume());
        ++expectResumed;
        ASSERT_TRUE(c.cut(Cut::Reset));

        const std::size_t from = bridge.messages().size();
        ASSERT_TRUE(c.refused(k.first(c, used), k.code));
        ++expected[k.outcome];
        if (k.held == Held::Stays) {
            c.serverSends(4);  // still held: kept for the client
            ASSERT_TRUE(c.resume());
            ++expectResumed;
            EXPECT_TRUE(c.allDelivered());
            ASSERT_TRUE(ok(c.ws().close(1000)));
            EXPECT_TRUE(bridge.game().waitForPeerClosed(c.conn(), PROMPT));
        } else {
            EXPECT_TRUE(bridge.game().waitForPeerClosed(c.conn(), PROMPT))
                << "the held session ends";
            const std::string end = endLine(bridge, from);
            EXPECT_NE(end.find("cause resume_failed"), std::string::npos) << end;
            EXPECT_TRUE(c.refused(resumeText(c.token(), c.received()), UNKNOWN));
            ++expected["unknown"];
        }
    }
    EXPECT_EQ(metric(bridge, outcome("resumed")), expectResumed);
    for (const char* label : {"unknown", "gone", "malformed"}) {
        EXPECT_EQ(metric(bridge, outcome(label)), expected[label]) << label;
    }
    EXPECT_EQ(metric(bridge, "bridge_sessions_held"), 0);
    EXPECT_EQ(metric(bridge, "bridge_session_ends_total{cause=\"resume_failed\"}"), 1);
}

// A first text message that is not a resume as the bridge reads it.
TEST_F(Resume, AFirstTextThatIsNoResumeIsRefusedWith4400) {
    const std::vector<std::string> shapes = {
        R"({"resume":"TOKEN"})",
        R"({"resume":"TOKEN","received":-1})",
        R"({"resume":"TOKEN","received":1.5})",
        R"({"resume":"TOKEN","received":"3"})",
        R"({"resume":"TOKEN","received":null})",
        R"({"resume":7,"received":3})",
        R"("TOKEN")",
        R"({"resume":"TOKEN","received":3)",
        "",
    };
    for (const std::string& shape : shapes) {
        SCOPED_TRACE(shape);
        ResumingClient c(bridge);
        ASSERT_TRUE(c.begin());
        std::string text = shape;
        if (const auto at = text.find("TOKEN"); at != std::string::npos) {
            text.replace(at, 5, c.token());
        }
        ASSERT_TRUE(c.cut(Cut::Ended));
        EXPECT_TRUE(c.refused(text, MALFORMED));
    }
    EXPECT_EQ(metric(bridge, outcome("malformed")), static_cast<double>(shapes.size()));
}

// A resume from before what the bridge still keeps: what the client missed is gone. The bridge
// keeps the last MiB it sent; these messages are about 98 KB each, so about ten of them.
TEST_F(Resume, AResumeFromBeforeWhatTheBridgeStillKeepsIsRefusedWith4410) {
    constexpr std::size_t SENT = 32;  // 3 MiB
    struct Case {
        const char* name;
        std::size_t back;  // how many of what it got the client says it has not
        std::uint16_t refusal;
    };
    const Case cases[] = {
        {"everything received", 0, 0},
        {"the last five missing, still kept", 5, 0},
        {"the last fifteen missing, fallen out", 15, GONE},
        {"nothing received", SENT, GONE},
    };
    double gone = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ResumingClient c(bridge, largestChat);
        ASSERT_TRUE(c.begin());
        c.serverSends(SENT);
        ASSERT_TRUE(c.receiveUpTo(SENT));
        ASSERT_TRUE(c.cut(Cut::Ended));
        c.forget(k.back);
        if (k.refusal == 0) {
            ASSERT_TRUE(c.resume());
            EXPECT_TRUE(c.allDelivered()) << "what the client said it missed comes again";
            ASSERT_TRUE(ok(c.ws().close(1000)));
            continue;
        }
        const std::size_t from = bridge.messages().size();
        EXPECT_TRUE(c.refused(resumeText(c.token(), c.received()), k.refusal));
        ++gone;
        EXPECT_TRUE(bridge.game().waitForPeerClosed(c.conn(), PROMPT)) << "the held session ends";
        const std::string end = endLine(bridge, from);
        EXPECT_NE(end.find("cause resume_failed"), std::string::npos) << end;
        EXPECT_TRUE(c.refused(resumeText(c.token(), SENT), UNKNOWN));
    }
    EXPECT_EQ(metric(bridge, outcome("gone")), gone);
}

// A held session ends as any other when its game server ends, when the game server sends more
// than it holds, or when nobody resumes it within the window; its token is then worth nothing.
TEST_F(Resume, AHeldSessionEndsWithItsGameServerItsBudgetOrItsWindow) {
    struct Case {
        const char* name;
        std::function<void(ResumingClient&)> meanwhile;  // while held
        const char* cause;
        std::chrono::milliseconds notBefore;  // the session ends no earlier after the cut
    };
    const Case cases[] = {
        {"the game server ends",
         [&](ResumingClient& c) { bridge.game().closeConnection(c.conn()); }, "server_ended", 0ms},
        {"the game server sends more than a MiB", [](ResumingClient& c) { c.serverSends(14); },
         "held_full", 0ms},
        {"nobody resumes", [](ResumingClient&) {}, "resume_window_over", WINDOW - 100ms},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ResumingClient c(bridge, largestChat);
        ASSERT_TRUE(c.begin());
        ASSERT_TRUE(c.receiveUpTo(1));
        const std::size_t from = bridge.messages().size();
        ASSERT_TRUE(c.cut(Cut::Ended));
        const auto cutAt = Clock::now();
        EXPECT_EQ(metric(bridge, "bridge_sessions_held"), 1);
        k.meanwhile(c);
        ASSERT_TRUE(bridge.game().waitForPeerClosed(c.conn(), WINDOW + WAIT));
        EXPECT_GE(Clock::now() - cutAt, k.notBefore);
        const std::string end = endLine(bridge, from);
        EXPECT_NE(end.find(std::string("cause ") + k.cause), std::string::npos) << end;
        EXPECT_NE(end.find(", resumes 0"), std::string::npos) << end;
        EXPECT_EQ(metric(bridge, "bridge_sessions_held"), 0);
        EXPECT_TRUE(c.refused(resumeText(c.token(), c.received()), UNKNOWN));
        EXPECT_EQ(
            metric(bridge, std::string("bridge_session_ends_total{cause=\"") + k.cause + "\"}"), 1);
    }
}

TEST_F(Resume, AClientThatClosesWithACloseFrameIsNotHeld) {
    for (const int code : {1000, 1001}) {
        SCOPED_TRACE(code);
        ResumingClient c(bridge);
        ASSERT_TRUE(c.begin());
        ASSERT_TRUE(c.receiveUpTo(1));
        const std::size_t from = bridge.messages().size();
        ASSERT_TRUE(ok(c.ws().close(static_cast<std::uint16_t>(code))));
        EXPECT_TRUE(bridge.game().waitForPeerClosed(c.conn(), PROMPT));
        EXPECT_NE(endLine(bridge, from).find("cause client_closed"), std::string::npos);
        EXPECT_FALSE(bridge.waitForMessage(HELD_LINE, from, 0ms));
        EXPECT_TRUE(c.refused(resumeText(c.token(), c.received()), UNKNOWN));
    }
}

TEST(ResumeShutdown, TheBridgeStopsAtOnceWithASessionHeldAndEndsItsGameConnection) {
    Bridge bridge({.args = {"--resume-window", "30s", "--ping-interval", "0"}});
    ASSERT_TRUE(ok(bridge.start()));
    ResumingClient c(bridge);
    ASSERT_TRUE(c.begin());
    ASSERT_TRUE(c.cut(Cut::Ended));
    ASSERT_TRUE(bridge.process().sendSignal(SIGTERM));
    EXPECT_TRUE(bridge.game().waitForPeerClosed(c.conn(), WAIT));
    const auto exit = bridge.process().waitExit(WAIT);
    ASSERT_TRUE(exit) << "the bridge waits for the window";
    EXPECT_NE(endLine(bridge).find("cause shutdown"), std::string::npos);
}

// Once the bridge accepts no more connections (a drain, a hand-over), no resume can reach it: a
// held session ends at once, as it would have without resume, and a client lost during the drain
// is not held. Neither waits for the window nor for the drain's end.
TEST(ResumeDrain, ADrainingBridgeHoldsNothingForAResumeThatCannotReachIt) {
    Bridge bridge({.args = {"--resume-window", "30s", "--ping-interval", "0", "--drain-timeout",
                            "30s"}});
    ASSERT_TRUE(ok(bridge.start()));
    ResumingClient held(bridge);
    ASSERT_TRUE(held.begin());
    ResumingClient live(bridge);
    ASSERT_TRUE(live.begin());
    ASSERT_TRUE(held.cut(Cut::Ended));
    const std::size_t beforeDrain = bridge.messages().size();
    ASSERT_TRUE(bridge.process().sendSignal(SIGTERM));
    EXPECT_TRUE(bridge.game().waitForPeerClosed(held.conn(), PROMPT));
    EXPECT_NE(endLine(bridge, beforeDrain).find("cause client_closed"), std::string::npos);
    // The live one plays on through the drain; once its connection is lost, it simply ends.
    ASSERT_TRUE(live.send(3));
    live.serverSends(2);
    ASSERT_TRUE(live.receiveUpTo(2));
    const std::size_t beforeCut = bridge.messages().size();
    live.ws().drop();
    EXPECT_TRUE(bridge.game().waitForPeerClosed(live.conn(), PROMPT));
    EXPECT_FALSE(bridge.waitForMessage(HELD_LINE, beforeCut, 0ms));
    const auto exit = bridge.process().waitExit(WAIT);
    ASSERT_TRUE(exit) << "the bridge waits for a drain no session needs";
}

// A phone that moved to another network resumes while its old connection still looks open to
// the bridge: the new connection takes the session, the old one is closed.
TEST_F(Resume, AResumeWhileTheOldConnectionStillLooksOpenTakesTheSessionOver) {
    ResumingClient c(bridge);
    ASSERT_TRUE(c.begin());
    ASSERT_TRUE(c.send(5));
    c.serverSends(6);
    ASSERT_TRUE(c.receiveUpTo(3));
    ASSERT_TRUE(bridge.game().waitForFrames(c.conn(), 5, WAIT));
    ASSERT_TRUE(c.resume());  // no cut
    ASSERT_NE(c.old(), nullptr);
    // The old connection ends without a close frame: what was on its way there comes again on
    // the new one, and nothing more goes to the old.
    WsRead r;
    const auto deadline = Clock::now() + WAIT;
    do {
        r = c.old()->read(until(deadline));
    } while (r.kind == WsRead::Kind::Message);
    EXPECT_EQ(r.kind, WsRead::Kind::Error) << r;
    ASSERT_TRUE(c.send(8));
    c.serverSends(9);
    EXPECT_TRUE(c.allDelivered());
    EXPECT_EQ(metric(bridge, outcome("resumed")), 1);
}

// A resume arrives on whichever loop took its connection; the session moves there.
TEST(ResumeAcrossLoops, EveryResumeIsServedWhicheverLoopItLandsOn) {
    Bridge bridge(
        {.args = {"--loops", "4", "--resume-window", "5s", "--ping-interval", "0"}, .admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    constexpr std::size_t SESSIONS = 12;
    constexpr std::size_t ROUNDS = 4;
    std::vector<std::unique_ptr<ResumingClient>> clients;
    for (std::size_t i = 0; i < SESSIONS; ++i) {
        clients.push_back(std::make_unique<ResumingClient>(bridge));
        ASSERT_TRUE(clients.back()->begin());
    }
    for (std::size_t round = 1; round <= ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (auto& c : clients) {
            ASSERT_TRUE(c->send(round * 4));
            c->serverSends(round * 5);
            ASSERT_TRUE(c->receiveUpTo(round * 5 - 2));
            ASSERT_TRUE(c->cut(round % 2 == 0 ? Cut::Ended : Cut::Reset));
            c->serverSends(round * 5 + 2);
        }
        // All held at once; each resume lands on the next loop of the bridge's turn.
        for (auto& c : clients) ASSERT_TRUE(c->resume());
        for (auto& c : clients) ASSERT_TRUE(c->allDelivered(0ms, SESSIONS));
    }
    EXPECT_EQ(metric(bridge, outcome("resumed")), static_cast<double>(SESSIONS * ROUNDS));
    for (auto& c : clients) ASSERT_TRUE(ok(c->ws().close(1000)));
    for (auto& c : clients) EXPECT_TRUE(bridge.game().waitForPeerClosed(c->conn(), PROMPT));
    EXPECT_EQ(metric(bridge, "bridge_sessions_held"), 0);
    EXPECT_EQ(metric(bridge, "bridge_sessions_active"), 0);
}

// Quiet sessions gather on fewer loops (their seats with them); each still resumes with the
// token it was given before it moved, and loses nothing either way.
TEST(ResumeAcrossLoops, SessionsGatheredOntoAnotherLoopResumeWithTheirTokens) {
    Bridge bridge(
        {.args = {"--loops", "4", "--resume-window", "5s", "--ping-interval", "0"}, .admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    constexpr std::size_t SESSIONS = 12;
    std::vector<std::unique_ptr<ResumingClient>> clients;
    for (std::size_t i = 0; i < SESSIONS; ++i) {
        clients.push_back(std::make_unique<ResumingClient>(bridge));
        ASSERT_TRUE(clients.back()->begin());
        ASSERT_TRUE(clients.back()->send(3));
        clients.back()->serverSends(4);
        ASSERT_TRUE(clients.back()->allDelivered(0ms));
    }
    // The game server trickles a frame to each session every 100 ms: a silent session would
    // stay where it is.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && metric(bridge, "bridge_sessions_moved_total").value_or(0) <
                                     static_cast<double>(SESSIONS * 3 / 4)) {
        for (auto& c : clients) {
            c->serverSends(c->serverSent() + 1);
            ASSERT_TRUE(c->receiveUpTo(c->serverSent()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(metric(bridge, "bridge_sessions_moved_total").value_or(0), SESSIONS * 3 / 4);
    for (auto& c : clients) {
        const std::size_t trickled = c->serverSent();
        ASSERT_TRUE(c->send(6));
        c->serverSends(trickled + 4);
        ASSERT_TRUE(c->receiveUpTo(trickled + 2));
        ASSERT_TRUE(c->cut(Cut::Reset));
        c->serverSends(trickled + 6);
    }
    for (auto& c : clients) ASSERT_TRUE(c->resume());
    for (auto& c : clients) {
        ASSERT_TRUE(c->send(8));
        ASSERT_TRUE(c->allDelivered(0ms, SESSIONS));
    }
    EXPECT_EQ(metric(bridge, outcome("resumed")), static_cast<double>(SESSIONS));
    for (auto& c : clients) ASSERT_TRUE(ok(c->ws().close(1000)));
    for (auto& c : clients) EXPECT_TRUE(bridge.game().waitForPeerClosed(c->conn(), PROMPT));
    // A session is counted as ended once its last handler has run, a moment after its game
    // server's connection closed.
    const auto ended = Clock::now() + WAIT;
    while (Clock::now() < ended && metric(bridge, "bridge_sessions_active").value_or(-1) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(metric(bridge, "bridge_sessions_active"), 0);
}

}  // namespace
}  // namespace integration
