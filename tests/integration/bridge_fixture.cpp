/*
 * Runs the proxy as a child process between test clients and a development game server, and gives
 * tests the means to talk to it and to read its log and metrics. Bridge::start picks ports, builds
 * the flags and waits until the child listens; Bridge::open then connects a client and ties it to
 * the game server connection it caused. Helpers build protobuf envelopes and raw frames, and
 * convert one into the other, so that what arrives at either end can be compared byte by byte. Log
 * lines are split into tag and message, and a strict parser checks the metrics text while
 * collecting its samples. Outcomes mostly come back as transform::Error or as gtest assertion
 * results, which carry the text to show.
 */
#include "tests/integration/bridge_fixture.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/raw_http.hpp"

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;

Bytes encode(const google::protobuf::MessageLite& msg) {
    const std::string s = msg.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

// Hex for failure messages, two digits a byte: 0x05 0xA0 becomes "05 a0". Output stops after 64
// bytes, and a longer input gets its full size appended, such as " ... (70 bytes)".
std::string describe(ByteView bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) {
        if (i > 0) out.push_back(' ');
        out.push_back(DIGITS[bytes[i] >> 4]);
        out.push_back(DIGITS[bytes[i] & 0xF]);
    }
    if (bytes.size() > 64) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

}  // namespace

::testing::AssertionResult ok(const transform::Error& err) {
    // An Error that holds a failure converts to true, hence the negation.
    if (!err) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << err.text;
}

// mutable_ creates the submessage and marks it present, so even an empty name yields an envelope
// with player info in it.
Bytes playerInfo(std::string_view name) {
    pb::VaroCtosMsg env;
    env.mutable_ctos_player_info()->set_name(std::string(name));
    return encode(env);
}

Bytes joinGame(std::int32_t version, std::int32_t gameid, std::string_view passwd) {
    pb::VaroCtosMsg env;
    env.mutable_ctos_join_game()->set_version(version);
    env.mutable_ctos_join_game()->set_gameid(gameid);
    env.mutable_ctos_join_game()->set_passwd(std::string(passwd));
    return encode(env);
}

// Unlike playerInfo and joinGame, this returns a raw frame of the game's side; put it through
// envelopeFor before comparing it with what a WebSocket client reads.
Bytes chat(std::string_view text) { return devserver::chatFrame(0, text); }

// Chats of one common size that can still be told apart: the text starts with the digits of `seq`
// and is padded to the maximum.
Bytes largestChat(std::size_t seq) {
    // PacketLen counts the kind byte, the player number, the units and the 0 unit behind them.
    constexpr std::size_t UNITS = (0xFFFF - 1 - transform::CHAT_HEADER_LEN - 2) / 2;
    const std::string digits = std::to_string(seq);
    std::u16string text(digits.begin(), digits.end());
    // U+4E2D is a single UTF-16 unit but three bytes in UTF-8, so the padding takes half as much
    // room again once the text is UTF-8.
    text.resize(UNITS, u'\u4E2D');
    return devserver::chatFrame(0, std::u16string_view(text));
}

// Converts an envelope to the frame the game server should receive. A failed conversion is
// recorded as a test failure, yet the function still returns, so the caller goes on with whatever
// frame came back.
Bytes frameFor(ByteView envelope) {
    auto [frame, err] = transform::Transform(envelope, transform::ProtobufToRawBuf);
    EXPECT_FALSE(err) << err.text;
    return frame;
}

// The opposite direction of frameFor, for what a client should receive from a game server frame;
// errors are handled the same way.
Bytes envelopeFor(ByteView frame) {
    auto [envelope, err] = transform::Transform(frame, transform::RawBufToProtobuf);
    EXPECT_FALSE(err) << err.text;
    return envelope;
}

namespace {

// The tag and the message of a text log line.
std::optional<LogEntry> parseLogLine(std::string_view line) {
    // Static, so the expression is compiled once and not for each line. A line ending in
    // "main.cpp:12: [s3] hello" gives the tag "s3" and the message "hello". Brackets that do not
    // fit the tag pattern, such as "[Up] x", stay in the message and leave the tag empty.
    static const std::regex FORMAT(
        R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [A-Za-z0-9_.\-]+\.cpp:\d+: )"
        R"((?:\[([a-z][0-9a-z]*)\] )?(.*)$)");
    std::match_results<std::string_view::const_iterator> m;
    // The whole line has to match; output that the logger did not format gives nullopt.
    if (!std::regex_match(line.begin(), line.end(), m, FORMAT)) return std::nullopt;
    return LogEntry{m[1].str(), m[2].str()};
}

}  // namespace

std::optional<std::string> logMessage(std::string_view line) {
    auto entry = parseLogLine(line);
    if (!entry) return std::nullopt;
    return std::move(entry->message);
}

// An untagged line and a line not in the log format both give nullopt here; logMessage tells them
// apart.
std::optional<std::string> logTag(std::string_view line) {
    auto entry = parseLogLine(line);
    if (!entry || entry->tag.empty()) return std::nullopt;
    return std::move(entry->tag);
}

Bridge::Bridge(BridgeOptions options) : options_(std::move(options)) {}

// The child's log is printed when the running test has already failed, while process_ still
// exists: members are destroyed after this body. Without a start there is no process and nothing
// to print.
Bridge::~Bridge() {
    if (::testing::Test::HasFailure() && process_) {
        std::cerr << "---- log of the bridge on port " << port_ << " ----\n"
                  << process_->stderrText() << "---- end of the bridge's log ----\n";
    }
}

// Replaces the server this Bridge created with a new one on the same port, which the running
// bridge already has in its flags. A server passed in through the options is not owned and cannot
// be restarted here.
transform::Error Bridge::restartGameServer() {
    if (!game_) return {"no game server to restart"};
    // The old server has to go before the new one is built, as both use gamePort_. gameServer_ is
    // cleared along with it and stays null if the restart fails, so that it does not point at a
    // destroyed object.
    game_->stop();
    game_.reset();
    gameServer_ = nullptr;
    // The port is free again once the old server's connections have closed on both sides.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (true) {
        try {
            game_ = std::make_unique<DevGameServer>(options_.game, "127.0.0.1", gamePort_);
            gameServer_ = game_.get();
            return {};
        } catch (const std::exception& e) {
            // The deadline is looked at after a failed attempt, so at least one attempt is made,
            // and the last exception's text reaches the caller.
            if (std::chrono::steady_clock::now() >= deadline) {
                return {std::string("restarting the game server: ") + e.what()};
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The members are set after both steps have succeeded, so tlsFiles_ being set means that a
// certificate and key exist. The directory object is kept beside the paths because the files lie
// in it.
transform::Error Bridge::makeTlsFiles() {
    auto [dir, err] = devserver::TempDir::make("bridge-tls");
    if (err) return err;
    auto [files, filesErr] = devserver::makeSelfSignedCertificate(dir.path());
    if (filesErr) return filesErr;
    tlsDir_ = std::move(dir);
    tlsFiles_ = std::move(files);
    return {};
}

const char* Bridge::scheme() const { return options_.tls ? "wss" : "ws"; }

// Gives the client the bridge's own self-signed certificate file, which no system store would
// know. Has to run before the client connects; without TLS it does nothing.
void Bridge::prepare(WsClient& ws) const {
    if (tlsFiles_) ws.useTls(tlsFiles_->certFile);
}

void Bridge::prepare(testsupport::RawWs& client) const {
    if (tlsFiles_) client.useTls(tlsFiles_->certFile);
}

// Settles the game server and its port once, then tries up to three times to bring the bridge up,
// with newly picked ports where the fixture picks them. An empty error means that its listeners
// are open.
transform::Error Bridge::start() {
    // A certificate from an earlier start is used again.
    if (options_.tls && !tlsFiles_) {
        if (auto err = makeTlsFiles()) return err;
    }
    // A server from the options takes precedence over startGameServer and stays owned by the
    // caller; game_ remains empty, which is how restartGameServer recognises it.
    if (options_.gameServer != nullptr) {
        gameServer_ = options_.gameServer;
        gamePort_ = gameServer_->port();
    } else if (options_.startGameServer) {
        game_ = std::make_unique<DevGameServer>(options_.game);
        gameServer_ = game_.get();
        gamePort_ = game_->port();
    } else {
        // No game server is wanted, so the bridge gets a port on which nothing was listening when
        // it was picked.
        gamePort_ = testsupport::freeLoopbackPort();
    }
    constexpr int ATTEMPTS = 3;
    std::string lastLog;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // A port is merely free at the moment it is picked and may be taken before the child binds
        // it, which is why another attempt picks again. A port fixed by the options stays the
        // same.
        port_ = options_.listenPort != 0 ? options_.listenPort : testsupport::freeLoopbackPort();
        if (port_ == 0 || gamePort_ == 0) return {"no free loopback port"};
        std::vector<std::string> flags{"--listen", "127.0.0.1:" + std::to_string(port_),
                                       "--game-server", "127.0.0.1:" + std::to_string(gamePort_)};
        if (options_.admin) {
            adminPort_ = testsupport::freeLoopbackPort();
            if (adminPort_ == 0) return {"no free loopback port"};
            flags.insert(flags.end(),
                         {"--admin-listen", "127.0.0.1:" + std::to_string(adminPort_)});
        }
        if (tlsFiles_) {
            flags.insert(flags.end(),
                         {"--tls-cert", tlsFiles_->certFile, "--tls-key", tlsFiles_->keyFile});
        }
        flags.insert(flags.end(), options_.args.begin(), options_.args.end());
        process_ = std::make_unique<testsupport::ProxyProcess>();
        transform::Error err;
        if (options_.shellScript.empty()) {
            err = process_->start("proxy", flags, options_.env);
        } else {
            // With sh -c, the argument after the script becomes $0 and the rest become the
            // positional parameters. The script therefore starts the bridge with "$0" and passes
            // the flags on with "$@".
            std::vector<std::string> shArgs{"-c", options_.shellScript,
                                            testsupport::besideThisExecutable("proxy")};
            shArgs.insert(shArgs.end(), flags.begin(), flags.end());
            err = process_->start("/bin/sh", shArgs, options_.env);
        }
        if (err) return err;
        // The probe connects and closes without a byte: over TLS no handshake begins, and the
        // bridge logs nothing for it either way.
        // Another process that took the port meanwhile answers the probe too: only the start
        // line, logged once the bridge's own listeners are open, tells that they are its own.
        if (process_->waitUntilListening(port_, WAIT) &&
            (adminPort_ == 0 || process_->waitUntilListening(adminPort_, WAIT)) &&
            process_->waitForLogLine("listening on 127.0.0.1:" + std::to_string(port_), WAIT)) {
            return {};
        }
        // Read the log now: the next attempt replaces process_ and the text would go with it.
        lastLog = process_->stderrText();
        // Only a port that another process took in the meantime is worth a retry, and only when
        // this one chose it.
        const bool adminPortTaken =
            adminPort_ != 0 && lastLog.find(":" + std::to_string(adminPort_)) != std::string::npos;
        const bool listenPortTaken =
            options_.listenPort == 0 && lastLog.find("listen tcp") != std::string::npos;
        // A child that still runs did not give up over a port, so starting another would not help;
        // the loop ends and the log goes into the error.
        if (process_->isRunning() || !(adminPortTaken || listenPortTaken)) break;
    }
    return {"the bridge does not listen on 127.0.0.1:" + std::to_string(port_) +
            (adminPort_ != 0 ? " and 127.0.0.1:" + std::to_string(adminPort_) : "") +
            "; its log:\n" + lastLog};
}

// The count read before connecting becomes the session's index at the game server: with 2
// connections so far, the new one is number 2, counting from 0. This holds as long as no other
// client connects at the same time. Without a game server s.conn is left as it was.
transform::Error Bridge::open(Session& s, const WsClient::Headers& headers) {
    const std::size_t before = gameServer_ ? gameServer_->connectionCount() : 0;
    prepare(*s.ws);
    if (auto err = s.ws->connect(port_, "/", headers, WAIT)) return err;
    if (!gameServer_) return {};
    // An open WebSocket does not by itself show that the game server has its connection, so wait
    // for that before tests use the index.
    if (!gameServer_->waitForConnections(before + 1, WAIT)) {
        return {"the bridge did not connect to the game server"};
    }
    s.conn = before;
    return {};
}

// The same steps for a raw client, with the index handed back through `conn`, which is not written
// on failure or when there is no game server.
transform::Error Bridge::open(testsupport::RawWs& client, std::size_t& conn) {
    const std::size_t before = gameServer_ ? gameServer_->connectionCount() : 0;
    prepare(client);
    if (auto err = client.open(port_, WAIT)) return err;
    if (!gameServer_) return {};
    if (!gameServer_->waitForConnections(before + 1, WAIT)) {
        return {"the bridge did not connect to the game server"};
    }
    conn = before;
    return {};
}

// One entry per log line, and a line in another format is kept whole instead of dropped, so
// indices here match those of logLines() and logEntries(). Needs a started process.
std::vector<std::string> Bridge::messages() const {
    std::vector<std::string> out;
    for (const std::string& line : process_->logLines()) {
        out.push_back(logMessage(line).value_or(line));
    }
    return out;
}

std::vector<LogEntry> Bridge::logEntries() const {
    std::vector<LogEntry> out;
    for (const std::string& line : process_->logLines()) {
        out.push_back(parseLogLine(line).value_or(LogEntry{"", line}));
    }
    return out;
}

// Polls the log and returns the index of the first message at or after `from` that contains
// `needle`. Passing the returned index plus one finds the next occurrence. The log is searched
// before the clock is checked, so a zero timeout still looks once.
std::optional<std::size_t> Bridge::waitForMessage(std::string_view needle, std::size_t from,
                                                  std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const std::vector<std::string> all = messages();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].find(needle) != std::string::npos) return i;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

::testing::AssertionResult receives(WsClient& ws, ByteView expected,
                                    std::chrono::milliseconds timeout) {
    // Takes exactly one message off the connection, so expectations have to be written in the
    // order of arrival; an extra message in between fails the check.
    const WsRead r = ws.read(timeout);
    if (r.kind != WsRead::Kind::Message) {
        return ::testing::AssertionFailure()
               << "expected the message " << describe(expected) << ", read " << r;
    }
    if (!r.binary) return ::testing::AssertionFailure() << "a text message: " << describe(r.data);
    // With both end iterators std::equal compares the lengths too, so a message that is merely a
    // prefix does not pass.
    if (!std::equal(r.data.begin(), r.data.end(), expected.begin(), expected.end())) {
        return ::testing::AssertionFailure()
               << "expected " << describe(expected) << "\n    received " << describe(r.data);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult closedWith(WsClient& ws, std::uint16_t code,
                                      std::chrono::milliseconds timeout) {
    // The close has to be the next thing read: a message still waiting ahead of it is a failure,
    // so read the expected ones first.
    const WsRead r = ws.read(timeout);
    if (r.kind == WsRead::Kind::Message) {
        return ::testing::AssertionFailure()
               << "expected close " << code << ", read a message " << describe(r.data);
    }
    if (r.kind != WsRead::Kind::Closed || r.closeCode != code) {
        return ::testing::AssertionFailure() << "expected close " << code << ", read " << r;
    }
    return ::testing::AssertionSuccess();
}

long residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line looks like "VmRSS:    5120 kB". substr(6) drops the label, and stol skips the
        // blanks and stops before the unit, giving 5120.
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    // The process is gone or its status has no such line.
    return -1;
}

::testing::AssertionResult keepsItsPace(Bridge& bridge, Session& s, int rounds) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        // The number in the name makes each round's greeting different, so a late one from an
        // earlier round cannot pass for the current one.
        if (auto r = joinsAGame(bridge.game(), s, "steady " + std::to_string(i)); !r) return r;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ::testing::Test::RecordProperty("other_session_round_trips_ms", std::to_string(took.count()));
    // The limit is on the total, 200 ms a round on average: 10 rounds may take 2000 ms, and one
    // slow round can be made up for by quick ones.
    if (took > std::chrono::milliseconds(200 * rounds)) {
        return ::testing::AssertionFailure()
               << rounds << " round trips took " << took.count() << " ms";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult joinsAGame(DevGameServer& game, Session& s, std::string_view name) {
    const Bytes info = playerInfo(name);
    const Bytes join = joinGame(0x1361, 7, "pw");
    // Frames are counted from here, so the function can be called repeatedly on one session, as
    // keepsItsPace does.
    const std::size_t before = game.frames(s.conn).size();
    if (auto err = s.ws->send(info)) return ::testing::AssertionFailure() << err.text;
    if (auto err = s.ws->send(join)) return ::testing::AssertionFailure() << err.text;
    if (!game.waitForFrames(s.conn, before + 2, WAIT)) {
        return ::testing::AssertionFailure() << "the game server did not get both frames";
    }
    const auto frames = game.frames(s.conn);
    // Both frames must arrive converted and in the order sent, the player info before the join.
    if (frames[before] != frameFor(info) || frames[before + 1] != frameFor(join)) {
        return ::testing::AssertionFailure() << "the game server got " << describe(frames[before])
                                             << " and " << describe(frames[before + 1]);
    }
    // The answers are built as the development server's raw frames and converted, since the client
    // sees envelopes. The room rules have to come first, then the greeting with the player's name.
    const Bytes rules = envelopeFor(devserver::roomRulesFrame(devserver::DEV_ROOM_RULES));
    if (auto r = receives(*s.ws, rules); !r) return r << " (the room rules)";
    const Bytes welcome = envelopeFor(chat(devserver::greeting(name)));
    if (auto r = receives(*s.ws, welcome); !r) return r << " (the greeting)";
    return ::testing::AssertionSuccess();
}

// The request as text, for clients that write their own bytes. Extra lines are given without a
// line ending and follow the fixed headers, so they can add a header or repeat one; the last CRLF
// is the blank line that ends the head.
std::string upgradeRequest(std::string_view method,
                           const std::vector<std::string>& extraHeaderLines) {
    std::string r = std::string(method) +
                    " / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                    "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (const std::string& line : extraHeaderLines) r += line + "\r\n";
    return r + "\r\n";
}

namespace {

// Digits are allowed anywhere but in front. The casts matter because the <cctype> functions are
// undefined for negative values, which a plain char can hold.
bool isNameChar(char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// The metric name at the front of `s`, taken off it; empty when there is none.
std::string takeName(std::string_view& s, bool allowColon = true) {
    // Label names pass allowColon as false: "a:b" is then read as "a" with ":b" left over, and the
    // caller finds no "=" where it expects one.
    std::size_t n = 0;
    while (n < s.size() && isNameChar(s[n], n == 0) && (allowColon || s[n] != ':')) ++n;
    std::string name(s.substr(0, n));
    s.remove_prefix(n);
    return name;
}

// `{label="value",...}` at the front of `s`, taken off it, as its labels in name order; nullopt
// when malformed. Values keep their escapes (\\, \", \n) as written.
std::optional<std::string> takeLabels(std::string_view& s) {
    // The map sorts by name, so {b="2",a="1"} and {a="1",b="2"} both come out as a="1",b="2" and
    // count as one series.
    std::map<std::string, std::string> labels;
    // The caller has checked that `s` starts with the brace.
    s.remove_prefix(1);  // '{'
    while (true) {
        // Tested again after a comma, so {a="1",} is accepted, and {} gives an empty string, which
        // is not the same as nullopt.
        if (s.starts_with('}')) break;
        const std::string name = takeName(s, false);
        if (name.empty() || !s.starts_with("=\"")) return std::nullopt;
        s.remove_prefix(2);
        std::string value;
        while (!s.empty() && s.front() != '"') {
            if (s.front() == '\\') {
                // A backslash must be followed by one of the three known characters. The pair is
                // copied together, so an escaped quote does not end the value.
                if (s.size() < 2 || (s[1] != '\\' && s[1] != '"' && s[1] != 'n')) {
                    return std::nullopt;
                }
                value.append(s.substr(0, 2));
                s.remove_prefix(2);
            } else if (s.front() == '\n') {
                return std::nullopt;
            } else {
                value.push_back(s.front());
                s.remove_prefix(1);
            }
        }
        // The text ran out before the closing quote.
        if (s.empty()) return std::nullopt;
        s.remove_prefix(1);  // '"'
        // A label name that occurs twice makes the set malformed.
        if (!labels.emplace(name, value).second) return std::nullopt;
        if (s.starts_with(',')) {
            s.remove_prefix(1);
        } else if (!s.starts_with('}')) {
            return std::nullopt;
        }
    }
    s.remove_prefix(1);  // '}'
    std::string joined;
    for (const auto& [name, value] : labels) {
        if (!joined.empty()) joined += ",";
        joined += name + "=\"" + value + "\"";
    }
    return joined;
}

std::optional<double> parseSampleValue(std::string_view text) {
    if (text == "+Inf") return std::numeric_limits<double>::infinity();
    if (text == "-Inf") return -std::numeric_limits<double>::infinity();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    // strtod would also read words such as "inf" and "nan", of which the format's own spellings
    // were handled above; a letter at the end, or in front as tested below, rules them out.
    if (text.empty() || std::isalpha(static_cast<unsigned char>(text.back()))) return std::nullopt;
    // strtod needs a terminating zero, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    const double v = std::strtod(copy.c_str(), &end);
    // The number has to reach to the end of the text: for "1x2" strtod stops after the 1 and the
    // value is refused.
    if (end != copy.c_str() + copy.size() || std::isalpha(static_cast<unsigned char>(copy[0]))) {
        return std::nullopt;
    }
    return v;
}

}  // namespace

// `series` has to be written as parseMetrics stores it: the labels in name order, without blanks,
// and with escapes as they stood in the text, such as name{a="1",b="2"}.
std::optional<double> Metrics::value(const std::string& series) const {
    const auto it = samples.find(series);
    if (it == samples.end()) return std::nullopt;
    return it->second;
}

// Reads the whole text even when it finds flaws, and lists them in `malformed` so that one run
// shows them together. The samples, keyed by series, are collected alongside.
Metrics parseMetrics(std::string_view text) {
    static const std::set<std::string> TYPES{"counter", "gauge", "histogram", "summary",
                                             "untyped"};
    Metrics m;
    std::set<std::string> helped;
    std::set<std::string> finished;  // families whose group of lines has ended
    std::string current;             // the family of the lines just read
    // Notes which family a line belongs to and reports one that comes back after another has
    // begun. For lines of a, b and a again, the second group of a is the flaw, reported on its
    // first line, since a is then current once more.
    const auto enter = [&](const std::string& family, std::string_view line) {
        if (family == current) return;
        if (!current.empty()) finished.insert(current);
        current = family;
        if (finished.contains(family)) {
            m.malformed.push_back("the lines of " + family + " are not one group: " +
                                  std::string(line));
        }
    };
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        auto lineEnd = text.find('\n', lineStart);
        // A last line without a newline is read like the others.
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (line.empty()) continue;
        if (line.starts_with('#')) {
            std::string_view rest = line.substr(1);
            const bool help = rest.starts_with(" HELP ");
            const bool type = rest.starts_with(" TYPE ");
            if (!help && !type) continue;  // a plain comment
            // " HELP " and " TYPE " are both six characters long, so one cut serves either.
            rest.remove_prefix(6);
            const std::string family = takeName(rest);
            // A name must be followed by a blank or the end of the line; anything else means that
            // it holds a character names may not have.
            if (family.empty() || (!rest.empty() && !rest.starts_with(' '))) {
                m.malformed.push_back("no metric name in: " + std::string(line));
                continue;
            }
            enter(family, line);
            if (help && !helped.insert(family).second) {
                m.malformed.push_back("a second # HELP for " + family);
            }
            if (type) {
                const std::string declared(rest.empty() ? rest : rest.substr(1));
                if (!TYPES.contains(declared)) {
                    m.malformed.push_back("an unknown type in: " + std::string(line));
                } else if (!m.types.emplace(family, declared).second) {
                    m.malformed.push_back("a second # TYPE for " + family);
                }
            }
            continue;
        }
        std::string_view rest = line;
        const std::string name = takeName(rest);
        // Starts as an empty string and not as nullopt, because a sample without labels is valid;
        // nullopt then stands for malformed labels.
        std::optional<std::string> labels = std::string();
        if (rest.starts_with('{')) labels = takeLabels(rest);
        if (name.empty() || !labels || !rest.starts_with(' ')) {
            m.malformed.push_back("not a sample line: " + std::string(line));
            continue;
        }
        rest.remove_prefix(1);
        // Without a second blank, find gives npos and substr takes the rest of the line as the
        // value.
        const std::string_view valueText = rest.substr(0, rest.find(' '));
        const std::string_view timestamp =
            valueText.size() < rest.size() ? rest.substr(valueText.size() + 1) : "";
        const auto value = parseSampleValue(valueText);
        const bool timestampOk =
            timestamp.empty() ||
            std::all_of(timestamp.begin() + (timestamp.starts_with('-') ? 1 : 0), timestamp.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        // The last condition catches a blank after the value with no timestamp behind it, as in "x
        // 1 ".
        if (!value || !timestampOk || (valueText.size() < rest.size() && timestamp.empty())) {
            m.malformed.push_back("not a sample line: " + std::string(line));
            continue;
        }
        // The samples of a histogram or a summary carry a suffix behind their family's name.
        std::string family = name;
        // With lat declared a histogram, lat_bucket belongs to lat. A counter named jobs_count
        // keeps its full name, as no histogram or summary called jobs is declared. This relies on
        // the # TYPE line having been read before the samples.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string base =
                name.ends_with(suffix) ? name.substr(0, name.size() - std::strlen(suffix)) : "";
            const auto t = m.types.find(base);
            if (!base.empty() && t != m.types.end() &&
                (t->second == "histogram" || t->second == "summary")) {
                family = base;
            }
        }
        enter(family, line);
        if (!helped.contains(family) || !m.types.contains(family)) {
            m.malformed.push_back("a sample of " + family + " before its # HELP and # TYPE");
        }
        // x and x{} give the same key, so both in one text are reported as a repeated series.
        const std::string series = labels->empty() ? name : name + "{" + *labels + "}";
        // emplace leaves the first value in place when a series is repeated.
        if (!m.samples.emplace(series, *value).second) {
            m.malformed.push_back("the series " + series + " twice");
        }
    }
    return m;
}

::testing::AssertionResult scrape(std::uint16_t adminPort, Metrics& out) {
    const auto [res, err] = testsupport::httpGet(adminPort, "/metrics", WAIT);
    if (err) return ::testing::AssertionFailure() << "GET /metrics: " << err.text;
    if (res.status != 200) {
        return ::testing::AssertionFailure() << "GET /metrics: status " << res.status;
    }
    const std::string type = res.header("Content-Type").value_or("(none)");
    // The semicolon in the second comparison admits further parameters but not a longer version
    // number, such as 0.0.40.
    if (type != "text/plain; version=0.0.4" && !type.starts_with("text/plain; version=0.0.4;")) {
        return ::testing::AssertionFailure() << "GET /metrics: Content-Type " << type;
    }
    // `out` is filled before the flaws are judged, so a caller can still look at the samples after
    // that failure; on the earlier returns it is left untouched.
    out = parseMetrics(res.body);
    if (!out.malformed.empty()) {
        auto failure = ::testing::AssertionFailure() << "the metrics are not well-formed:";
        for (const std::string& flaw : out.malformed) failure << "\n    " << flaw;
        return failure << "\n" << res.body;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace integration
