// The log as an operator reads it: every line of a connection tagged with its id, one end line
// per session with what it did, and the JSON format one parseable object per line.
#include <boost/json/src.hpp>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_http.hpp"

namespace integration {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// What the game of joinsAGame(name) carries each way: two messages to the game server (player
// info and join game), two to the client (the room rules and the greeting).
struct GameTraffic {
    std::size_t toServerBytes;
    std::size_t toClientBytes;
};
GameTraffic gameTraffic(std::string_view name) {
    return {frameFor(playerInfo(name)).size() + frameFor(joinGame(0x1361, 7, "pw")).size(),
            envelopeFor(devserver::roomRulesFrame(devserver::DEV_ROOM_RULES)).size() +
                envelopeFor(chat(devserver::greeting(name))).size()};
}

// The lines of each tag, in their order; the process's own lines under "".
std::map<std::string, std::vector<std::string>> byTag(const std::vector<LogEntry>& entries) {
    std::map<std::string, std::vector<std::string>> out;
    for (const LogEntry& e : entries) out[e.tag].push_back(e.message);
    return out;
}

bool containsLine(const std::vector<std::string>& lines, std::string_view needle) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(needle) != std::string::npos;
    });
}

// Waits until `n` sessions have logged their last line.
::testing::AssertionResult sessionsFinish(Bridge& bridge, std::size_t n) {
    const auto deadline = Clock::now() + WAIT;
    while (true) {
        const auto messages = bridge.messages();
        const auto finished = std::count_if(messages.begin(), messages.end(), [](const auto& m) {
            return m.find("varoEndpoint finished") != std::string::npos;
        });
        if (static_cast<std::size_t>(finished) >= n) return ::testing::AssertionSuccess();
        if (Clock::now() >= deadline) {
            return ::testing::AssertionFailure() << finished << " of " << n << " sessions finished";
        }
        std::this_thread::sleep_for(10ms);
    }
}

using SessionLog = BridgeTest;

TEST_F(SessionLog, EveryLineOfAConnectionCarriesItsIdAndNoTwoConnectionsShareOne) {
    Session first, second;
    ASSERT_TRUE(ok(bridge.open(first)));
    ASSERT_TRUE(joinsAGame(bridge.game(), first, "first"));
    ASSERT_TRUE(ok(bridge.open(second)));
    ASSERT_TRUE(joinsAGame(bridge.game(), second, "second"));
    // Each ends its own way: the client, then the game server.
    ASSERT_TRUE(ok(first.ws->close(1000, "", PROMPT)));
    ASSERT_TRUE(bridge.game().closeConnection(second.conn));
    EXPECT_TRUE(closedWith(*second.ws, 1000, PROMPT));
    ASSERT_TRUE(sessionsFinish(bridge, 2));
    // A refused handshake is a connection too.
    const auto [refused, err] =
        testsupport::httpExchange(bridge.port(), upgradeRequest("POST", {"Content-Length: 0"}));
    ASSERT_FALSE(err) << err.text;
    ASSERT_TRUE(bridge.waitForMessage("handshake refused: 405"));

    const auto entries = bridge.logEntries();
    for (const LogEntry& e : entries) {
        if (e.message.starts_with("listening on ")) {
            EXPECT_EQ(e.tag, "") << "the start line belongs to no connection";
        } else {
            EXPECT_NE(e.tag, "") << "a line without its connection's id: " << e.message;
        }
    }
    auto lines = byTag(entries);
    lines.erase("");
    ASSERT_EQ(lines.size(), 3u) << "one id for each connection";
    const auto tagOf = [&](std::string_view needle) -> std::string {
        for (const LogEntry& e : entries) {
            if (e.message.find(needle) != std::string::npos) return e.tag;
        }
        return "(none)";
    };
    // The sessions opened one after the other: the first success line is the first session's.
    const std::string firstTag = tagOf("[websocket] succeeded!");
    const std::string secondTag = tagOf("the game server ended its stream");
    const std::string refusedTag = tagOf("handshake refused");
    EXPECT_EQ(std::set<std::string>({firstTag, secondTag, refusedTag}).size(), 3u)
        << firstTag << " " << secondTag << " " << refusedTag;
    // Each session's lines, its end and the stop of its other pump among them, under its own id.
    const std::pair<std::string, std::vector<std::string>> sessions[] = {
        {firstTag, {"Websocket closed", "tcpProxy recv stop singal"}},
        {secondTag, {"the game server ended its stream", "wsProxy recv stop singal"}},
    };
    for (const auto& [tag, ending] : sessions) {
        SCOPED_TRACE(tag);
        const std::vector<std::string>& own = lines[tag];
        std::vector<std::string> steps{"[websocket] succeeded!", "client address 127.0.0.1",
                                       "[tcp] succeeded!", "session ended: ",
                                       "varoEndpoint finished"};
        steps.insert(steps.end(), ending.begin(), ending.end());
        for (const std::string& step : steps) {
            EXPECT_TRUE(containsLine(own, step)) << "no line " << step;
        }
        EXPECT_EQ(own.size(), steps.size()) << testing::PrintToString(own);
        EXPECT_EQ(own.back(), "varoEndpoint finished");
    }
    EXPECT_EQ(lines[refusedTag].size(), 1u) << "a refusal is one line";
}

TEST_F(SessionLog, TheEndLineNamesTheCauseTheDurationAndWhatEachWayCarried) {
    const GameTraffic game = gameTraffic("counted");
    struct Case {
        const char* name;
        void (*end)(Bridge&, Session&);
        const char* cause;
    };
    const Case cases[] = {
        {"the client closes",
         [](Bridge&, Session& s) { EXPECT_TRUE(ok(s.ws->close(1000, "", PROMPT))); },
         "client_closed"},
        {"the game server ends its stream",
         [](Bridge& b, Session& s) {
             EXPECT_TRUE(b.game().closeConnection(s.conn));
             EXPECT_TRUE(closedWith(*s.ws, 1000, PROMPT));
         },
         "server_ended"},
        // The refused message is not counted: it never became a packet.
        {"the translator refuses a message",
         [](Bridge&, Session& s) {
             EXPECT_TRUE(ok(s.ws->send(Bytes{})));
             EXPECT_TRUE(closedWith(*s.ws, 1003, PROMPT));
         },
         "client_refused"},
    };
    const std::regex END(R"(session ended: client 127\.0\.0\.1, cause ([a-z_]+), (\d+\.\d{3}) s, )"
                         R"(to server (\d+) messages (\d+) bytes, to client (\d+) messages (\d+) )"
                         R"(bytes)");
    constexpr auto HELD = 300ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logged = bridge.messages().size();
        const auto opened = Clock::now();
        Session s;
        ASSERT_TRUE(ok(bridge.open(s)));
        ASSERT_TRUE(joinsAGame(bridge.game(), s, "counted"));
        std::this_thread::sleep_for(HELD);
        c.end(bridge, s);
        const auto at = bridge.waitForMessage("session ended: ", logged);
        const double took = std::chrono::duration<double>(Clock::now() - opened).count();
        ASSERT_TRUE(at);
        const auto messages = bridge.messages();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(messages[*at], m, END)) << messages[*at];
        EXPECT_EQ(m[1].str(), c.cause);
        const double seconds = std::stod(m[2].str());
        EXPECT_GE(seconds, std::chrono::duration<double>(HELD).count());
        EXPECT_LE(seconds, took + 0.001) << "longer than the test watched it";
        EXPECT_EQ(m[3].str(), "2");
        EXPECT_EQ(m[4].str(), std::to_string(game.toServerBytes));
        EXPECT_EQ(m[5].str(), "2");
        EXPECT_EQ(m[6].str(), std::to_string(game.toClientBytes));
        // It comes right before the session's last line, so a reader of that line has it.
        ASSERT_LT(*at + 1, messages.size());
        EXPECT_EQ(messages[*at + 1], "varoEndpoint finished");
    }
}

// The JSON format: each line an object, time in UTC with milliseconds, the session's fields on
// its lines, and the end line's figures as numbers.
TEST(JsonLog, EveryLineIsAnObjectWithItsFieldsAndTheEndLineItsFigures) {
    Bridge bridge({.args = {"--log-format", "json"}});
    ASSERT_TRUE(ok(bridge.start()));
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    ASSERT_TRUE(joinsAGame(bridge.game(), s, "counted"));
    ASSERT_TRUE(ok(s.ws->close(1000, "", PROMPT)));
    ASSERT_TRUE(bridge.waitForMessage("varoEndpoint finished"));

    const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    const std::regex source(R"([a-z_]+\.cpp:\d+)");
    const std::set<std::string> levels{"info", "warning", "error"};
    std::set<std::string> sessions;
    std::optional<json::object> end;
    const auto lines = bridge.process().logLines();
    ASSERT_GE(lines.size(), 8u);
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        json::error_code ec;
        json::value v = json::parse(line, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(v.is_object());
        const json::object& o = v.as_object();
        for (const char* key : {"time", "level", "message", "source"}) {
            ASSERT_TRUE(o.contains(key) && o.at(key).is_string()) << "no string " << key;
        }
        EXPECT_TRUE(std::regex_match(std::string(o.at("time").as_string()), time));
        EXPECT_TRUE(levels.contains(std::string(o.at("level").as_string())));
        EXPECT_TRUE(std::regex_match(std::string(o.at("source").as_string()), source));
        const std::string message(o.at("message").as_string());
        if (message.starts_with("listening on ")) {
            EXPECT_FALSE(o.contains("session"));
            continue;
        }
        ASSERT_TRUE(o.contains("session") && o.at("session").is_string());
        sessions.insert(std::string(o.at("session").as_string()));
        if (message.starts_with("session ended: ")) end = o;
    }
    EXPECT_EQ(sessions.size(), 1u) << "one session, one id";
    ASSERT_TRUE(end) << "no end line";
    const GameTraffic game = gameTraffic("counted");
    EXPECT_EQ(end->at("client").as_string(), "127.0.0.1");
    EXPECT_EQ(end->at("cause").as_string(), "client_closed");
    ASSERT_TRUE(end->at("duration_s").is_number());
    EXPECT_GT(end->at("duration_s").to_number<double>(), 0);
    EXPECT_EQ(end->at("to_server_messages").to_number<std::uint64_t>(), 2u);
    EXPECT_EQ(end->at("to_server_bytes").to_number<std::uint64_t>(), game.toServerBytes);
    EXPECT_EQ(end->at("to_client_messages").to_number<std::uint64_t>(), 2u);
    EXPECT_EQ(end->at("to_client_bytes").to_number<std::uint64_t>(), game.toClientBytes);
}

// A game server that cannot be dialled is the operator's to look into: its line is an error.
TEST(JsonLog, AFailedDialIsAnErrorOfItsSession) {
    Bridge bridge({.startGameServer = false, .args = {"--log-format", "json"}});
    ASSERT_TRUE(ok(bridge.start()));
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    EXPECT_TRUE(closedWith(*s.ws, 1013, PROMPT));
    const auto line = bridge.process().waitForLogLine("dial tcp ");
    ASSERT_TRUE(line);
    json::error_code ec;
    const json::value v = json::parse(*line, ec);
    ASSERT_FALSE(ec) << ec.message() << ": " << *line;
    EXPECT_EQ(v.at("level").as_string(), "error") << *line;
    EXPECT_TRUE(v.as_object().contains("session")) << *line;
}

}  // namespace
}  // namespace integration
