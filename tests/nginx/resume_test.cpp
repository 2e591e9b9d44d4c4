// Two bridges of one game server behind the sample site for resumes
// (contrib/nginx/halvane-bridge-resumable.conf), each named with --instance: new sessions spread
// over both, and a client whose connection broke takes its session back through the front at the
// bridge that holds it, while the other bridge, which does not know the session, refuses it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/nginx/resumable_client.hpp"
#include "tests/nginx/sample_site.hpp"
#include "tests/support/nginx_process.hpp"

namespace integration {
namespace {

using testsupport::freeLoopbackPort;
using testsupport::NginxProcess;

constexpr std::uint16_t RESUME_UNKNOWN = 4404;

class NginxResume : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ok(a.start()));
        ASSERT_TRUE(ok(b.start()));
        ASSERT_TRUE(makeCertificate(cert));
        // The sample's own addresses of the two bridges.
        const std::string site =
            sampleSite("halvane-bridge-resumable.conf", cert, front,
                       {{"10.0.0.21:8000", loopback(a.port())},
                        {"10.0.0.22:8000", loopback(b.port())}});
        ASSERT_FALSE(site.empty());
        ASSERT_TRUE(ok(nginx.start(site, {front}))) << nginx.errorLog();
    }

    Bridge& named(const std::string& name) { return name == "a" ? a : b; }

    DevGameServer game{{.answerJoinGame = true, .readIncoming = true, .log = false}};
    Bridge a{{.args = {"--instance", "a"}, .gameServer = &game}};
    Bridge b{{.args = {"--instance", "b"}, .gameServer = &game}};
    Certificate cert;
    const std::uint16_t front = freeLoopbackPort();
    NginxProcess nginx;
};

// What a bridge logs for each WebSocket it accepts.
constexpr const char* SERVED = "[websocket] succeeded!";

std::size_t sessionsServed(const Bridge& bridge) {
    std::size_t n = 0;
    for (const std::string& m : bridge.messages()) n += m.find(SERVED) != std::string::npos;
    return n;
}

TEST_F(NginxResume, NewSessionsSpreadOverBothBridgesWhoseGreetingsNameThem) {
    // No bridge named, or one the front does not know: the balanced upstream takes each.
    const char* const paths[] = {"/", "/?bridge=elsewhere", "/?bridge=", "/?room=1"};
    std::vector<std::unique_ptr<ResumableClient>> clients;
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        const std::size_t linesOfA = a.messages().size(), linesOfB = b.messages().size();
        clients.push_back(std::make_unique<ResumableClient>(cert.files.certFile));
        ResumableClient& client = *clients.back();
        ASSERT_TRUE(ok(client.start(front, path, playerInfo("player"), WAIT)));
        ASSERT_TRUE(client.bridge() == "a" || client.bridge() == "b") << client.bridge();
        EXPECT_TRUE(named(client.bridge())
                        .waitForMessage(SERVED, client.bridge() == "a" ? linesOfA : linesOfB))
            << "the greeting names another bridge than the one that served the session";
    }
    // least_conn evens out sessions that stay open.
    EXPECT_EQ(sessionsServed(a), 2u);
    EXPECT_EQ(sessionsServed(b), 2u);
    EXPECT_EQ(game.connectionCount(), 4u);
}

TEST_F(NginxResume, ALostConnectionResumesAtTheBridgeItNamesAndTheOtherRefusesIt) {
    ResumableClient client(cert.files.certFile);
    ASSERT_TRUE(ok(client.start(front, "/", playerInfo("player"), WAIT)));
    ASSERT_TRUE(game.waitForConnections(1, WAIT));
    const std::size_t conn = 0;
    const std::string holder = client.bridge();
    ASSERT_TRUE(holder == "a" || holder == "b") << holder;
    const std::string stranger = holder == "a" ? "b" : "a";

    // What the game server sends, as the client must get it, and how much of it the client has.
    std::vector<Bytes> toClient;
    std::size_t taken = 0;
    const auto serverSends = [&](const std::string& text) {
        const Bytes frame = chat(text);
        ASSERT_TRUE(game.send(conn, frame));
        toClient.push_back(envelopeFor(frame));
    };
    const auto clientTakesAll = [&]() -> ::testing::AssertionResult {
        for (; taken < toClient.size(); ++taken) {
            const WsRead r = client.read(WAIT);
            if (r.kind != WsRead::Kind::Message) {
                return ::testing::AssertionFailure() << "message " << taken + 1 << ": " << r;
            }
            if (r.data != toClient[taken]) {
                return ::testing::AssertionFailure()
                       << "message " << taken + 1 << " is another (" << r.data.size()
                       << " bytes, " << toClient[taken].size() << " expected)";
            }
        }
        return ::testing::AssertionSuccess();
    };

    ASSERT_TRUE(ok(client.send(playerInfo("before"), WAIT)));
    serverSends("before the cut");
    ASSERT_TRUE(clientTakesAll());
    // Twice: the counts of a resume cover the whole session, and each resume has a new token.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("resume " + std::to_string(round));
        const std::string n = std::to_string(round);
        // The last message before the break may or may not make it; the resume's answer says.
        ASSERT_TRUE(ok(client.send(playerInfo("last " + n), WAIT)));
        client.cut();
        serverSends("while away " + n + ", first");
        serverSends("while away " + n + ", second");
        if (round == 1) {
            std::uint16_t refusal = 0;
            ASSERT_TRUE(ok(client.resume(front, stranger, refusal, WAIT)));
            EXPECT_EQ(refusal, RESUME_UNKNOWN) << "at the bridge that does not hold the session";
            EXPECT_TRUE(named(stranger).waitForMessage("closing with 4404"));
        }
        std::uint16_t refusal = 0;
        ASSERT_TRUE(ok(client.resume(front, holder, refusal, WAIT)));
        ASSERT_EQ(refusal, 0) << "at the bridge that holds the session";
        ASSERT_TRUE(clientTakesAll());
        ASSERT_TRUE(ok(client.send(playerInfo("back " + n), WAIT)));
        serverSends("after resume " + n);
        ASSERT_TRUE(clientTakesAll());
    }
    EXPECT_EQ(client.read(QUIET).kind, WsRead::Kind::Timeout) << "a message came twice";

    // Every message of the client reached the game server once, in order, on the one connection
    // the holding bridge dialled at the start.
    ASSERT_TRUE(game.waitForFrames(conn, client.sent().size(), WAIT));
    std::vector<Bytes> expected;
    for (const Bytes& envelope : client.sent()) expected.push_back(frameFor(envelope));
    EXPECT_EQ(game.frames(conn), expected);
    EXPECT_EQ(game.connectionCount(), 1u);
    EXPECT_EQ(sessionsServed(named(stranger)), 1u) << "only the refused resume";
    EXPECT_TRUE(named(holder).waitForMessage("(resume 2 of the session)"));
}

}  // namespace
}  // namespace integration
