#include "tests/integration/bridge_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;

Bytes encode(const google::protobuf::MessageLite& msg) {
    const std::string s = msg.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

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
    if (!err) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << err.text;
}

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

Bytes chat(std::string_view text) { return devserver::chatFrame(0, text); }

Bytes largestChat(std::size_t seq) {
    // PacketLen counts the kind byte, the player number, the units and the 0 unit behind them.
    constexpr std::size_t UNITS = (0xFFFF - 1 - transform::CHAT_HEADER_LEN - 2) / 2;
    const std::string digits = std::to_string(seq);
    std::u16string text(digits.begin(), digits.end());
    text.resize(UNITS, u'\u4E2D');
    return devserver::chatFrame(0, std::u16string_view(text));
}

Bytes frameFor(ByteView envelope) {
    auto [frame, err] = transform::Transform(envelope, transform::ProtobufToRawBuf);
    EXPECT_FALSE(err) << err.text;
    return frame;
}

Bytes envelopeFor(ByteView frame) {
    auto [envelope, err] = transform::Transform(frame, transform::RawBufToProtobuf);
    EXPECT_FALSE(err) << err.text;
    return envelope;
}

std::optional<std::string> logMessage(std::string_view line) {
    static const std::regex FORMAT(
        R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [A-Za-z0-9_.\-]+\.cpp:\d+: (.*)$)");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(line.begin(), line.end(), m, FORMAT)) return std::nullopt;
    return m[1].str();
}

Bridge::Bridge(BridgeOptions options) : options_(std::move(options)) {}

Bridge::~Bridge() {
    if (::testing::Test::HasFailure() && process_) {
        std::cerr << "---- log of the bridge on port " << port_ << " ----\n"
                  << process_->stderrText() << "---- end of the bridge's log ----\n";
    }
}

transform::Error Bridge::restartGameServer() {
    if (!game_) return {"no game server to restart"};
    game_->stop();
    game_.reset();
    // The port is free again once the old server's connections have closed on both sides.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (true) {
        try {
            game_ = std::make_unique<DevGameServer>(options_.game, "127.0.0.1", gamePort_);
            return {};
        } catch (const std::exception& e) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return {std::string("restarting the game server: ") + e.what()};
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

transform::Error Bridge::start() {
    if (options_.startGameServer) {
        game_ = std::make_unique<DevGameServer>(options_.game);
        gamePort_ = game_->port();
    } else {
        gamePort_ = testsupport::freeLoopbackPort();
    }
    constexpr int ATTEMPTS = 3;
    std::string lastLog;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        port_ = testsupport::freeLoopbackPort();
        if (port_ == 0 || gamePort_ == 0) return {"no free loopback port"};
        std::vector<std::string> flags{"--listen", "127.0.0.1:" + std::to_string(port_),
                                       "--game-server", "127.0.0.1:" + std::to_string(gamePort_)};
        flags.insert(flags.end(), options_.args.begin(), options_.args.end());
        process_ = std::make_unique<testsupport::ProxyProcess>();
        transform::Error err;
        if (options_.shellScript.empty()) {
            err = process_->start("proxy", flags, options_.env);
        } else {
            std::vector<std::string> shArgs{"-c", options_.shellScript,
                                            testsupport::besideTestBinary("proxy")};
            shArgs.insert(shArgs.end(), flags.begin(), flags.end());
            err = process_->start("/bin/sh", shArgs, options_.env);
        }
        if (err) return err;
        if (process_->waitUntilListening(port_, WAIT)) return {};
        lastLog = process_->stderrText();
        // Only a listen port that another process took in the meantime is worth a retry.
        if (process_->isRunning() || lastLog.find("listen tcp") == std::string::npos) break;
    }
    return {"the bridge does not listen on 127.0.0.1:" + std::to_string(port_) + "; its log:\n" +
            lastLog};
}

transform::Error Bridge::open(Session& s, const WsClient::Headers& headers) {
    const std::size_t before = game_ ? game_->connectionCount() : 0;
    if (auto err = s.ws->connect(port_, "/", headers, WAIT)) return err;
    if (!game_) return {};
    if (!game_->waitForConnections(before + 1, WAIT)) {
        return {"the bridge did not connect to the game server"};
    }
    s.conn = before;
    return {};
}

transform::Error Bridge::open(testsupport::RawWs& client, std::size_t& conn) {
    const std::size_t before = game_ ? game_->connectionCount() : 0;
    if (auto err = client.open(port_, WAIT)) return err;
    if (!game_) return {};
    if (!game_->waitForConnections(before + 1, WAIT)) {
        return {"the bridge did not connect to the game server"};
    }
    conn = before;
    return {};
}

std::vector<std::string> Bridge::messages() const {
    std::vector<std::string> out;
    for (const std::string& line : process_->logLines()) {
        out.push_back(logMessage(line).value_or(line));
    }
    return out;
}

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
    const WsRead r = ws.read(timeout);
    if (r.kind != WsRead::Kind::Message) {
        return ::testing::AssertionFailure()
               << "expected the message " << describe(expected) << ", read " << r;
    }
    if (!r.binary) return ::testing::AssertionFailure() << "a text message: " << describe(r.data);
    if (!std::equal(r.data.begin(), r.data.end(), expected.begin(), expected.end())) {
        return ::testing::AssertionFailure()
               << "expected " << describe(expected) << "\n    received " << describe(r.data);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult closedWith(WsClient& ws, std::uint16_t code,
                                      std::chrono::milliseconds timeout) {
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
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

::testing::AssertionResult keepsItsPace(Bridge& bridge, Session& s, int rounds) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (auto r = joinsAGame(bridge.game(), s, "steady " + std::to_string(i)); !r) return r;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ::testing::Test::RecordProperty("other_session_round_trips_ms", std::to_string(took.count()));
    if (took > std::chrono::milliseconds(200 * rounds)) {
        return ::testing::AssertionFailure()
               << rounds << " round trips took " << took.count() << " ms";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult joinsAGame(DevGameServer& game, Session& s, std::string_view name) {
    const Bytes info = playerInfo(name);
    const Bytes join = joinGame(0x1361, 7, "pw");
    const std::size_t before = game.frames(s.conn).size();
    if (auto err = s.ws->send(info)) return ::testing::AssertionFailure() << err.text;
    if (auto err = s.ws->send(join)) return ::testing::AssertionFailure() << err.text;
    if (!game.waitForFrames(s.conn, before + 2, WAIT)) {
        return ::testing::AssertionFailure() << "the game server did not get both frames";
    }
    const auto frames = game.frames(s.conn);
    if (frames[before] != frameFor(info) || frames[before + 1] != frameFor(join)) {
        return ::testing::AssertionFailure() << "the game server got " << describe(frames[before])
                                             << " and " << describe(frames[before + 1]);
    }
    const Bytes rules = envelopeFor(devserver::roomRulesFrame(devserver::DEV_ROOM_RULES));
    if (auto r = receives(*s.ws, rules); !r) return r << " (the room rules)";
    const Bytes welcome = envelopeFor(chat(devserver::greeting(name)));
    if (auto r = receives(*s.ws, welcome); !r) return r << " (the greeting)";
    return ::testing::AssertionSuccess();
}

}  // namespace integration
