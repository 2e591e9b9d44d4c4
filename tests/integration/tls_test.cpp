// The bridge serving wss:// itself: which certificate files let it start, which protocol
// versions and cipher suites it speaks, what it says of a key file every user may read, what
// becomes of a client that speaks no TLS at all, and the reload of the certificate on SIGHUP. That
// sessions behave over TLS as over plain TCP is shown by the traffic, origin, session-end and stall
// tests, which run over both.
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devserver/temp_dir.hpp"
#include "devserver/tls_files.hpp"
#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_http.hpp"

namespace integration {
namespace {

using devserver::encryptKey;
using devserver::KeyKind;
using devserver::makeSelfSignedCertificate;
using devserver::TempDir;
using devserver::TlsFiles;
using testsupport::ExitStatus;

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The log lines of `bridge` from index `from` on that contain `needle`.
std::size_t countMessages(Bridge& bridge, std::string_view needle, std::size_t from = 0) {
    const auto messages = bridge.messages();
    std::size_t n = 0;
    for (std::size_t i = from; i < messages.size(); ++i) {
        if (messages[i].find(needle) != std::string::npos) ++n;
    }
    return n;
}

// A session's WebSocket that trusts only `caFile`: whether it opens to the bridge.
transform::Error connectTrusting(Bridge& bridge, const std::string& caFile) {
    WsClient ws;
    ws.useTls(caFile);
    return ws.connect(bridge.port());
}

TEST(TlsStart, FilesThatDoNotLoadStopTheStartWithOneLineAndStatus2) {
    auto [dir, dirErr] = TempDir::make("tls-start");
    ASSERT_TRUE(ok(dirErr));
    auto [good, goodErr] = makeSelfSignedCertificate(dir.path(), "good");
    ASSERT_TRUE(ok(goodErr));
    auto [other, otherErr] = makeSelfSignedCertificate(dir.path(), "other");
    ASSERT_TRUE(ok(otherErr));
    const std::string garbage = dir.file("garbage.pem");
    writeFile(garbage,
              "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    const std::string missing = dir.file("missing.pem");
    // Were the bridge to ask for the passphrase, it would wait on a terminal for it.
    const std::string encrypted = dir.file("encrypted.key");
    ASSERT_TRUE(ok(encryptKey(good.keyFile, encrypted, "a passphrase")));

    const struct {
        const char* what;
        std::string cert, key;
        std::string named;  // the file the line must name
        std::string says{};
    } cases[] = {
        {"a missing certificate", missing, good.keyFile, missing},
        {"a missing key", good.certFile, missing, missing},
        {"a certificate that is no PEM", garbage, good.keyFile, garbage},
        {"a key that is no PEM", good.certFile, garbage, garbage},
        {"the key of another certificate", good.certFile, other.keyFile, other.keyFile},
        {"certificate and key swapped", good.keyFile, good.certFile, good.keyFile},
        {"a key encrypted with a passphrase", good.certFile, encrypted, encrypted,
         "encrypted with a passphrase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ProxyProcess proxy;
        const std::uint16_t port = testsupport::freeLoopbackPort();
        ASSERT_TRUE(ok(proxy.start("proxy", {"--listen", "127.0.0.1:" + std::to_string(port),
                                             "--tls-cert", c.cert, "--tls-key", c.key})));
        EXPECT_EQ(proxy.waitExit(WAIT), ExitStatus::exitCode(2));
        const std::string err = proxy.stderrText();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(err.find("listening on"), std::string::npos) << err;
    }
}

// One TLS handshake at exactly `version` (TLS1_VERSION ... TLS1_3_VERSION), without checking the
// certificate, offering only the TLS 1.2 suites `ciphers` when given: whether it completed.
bool handshakesAt(std::uint16_t port, int version, const char* ciphers = nullptr) {
    const int fd = testsupport::connectLoopback(port);
    if (fd < 0) return false;
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Security level 0: this client offers the old versions that the bridge must refuse.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    if (ciphers != nullptr) SSL_CTX_set_cipher_list(ctx, ciphers);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const bool done = SSL_connect(ssl) == 1;
    if (done) SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return done;
}

TEST(TlsVersions, OnlyTls12And13AreServedAndAClientWithoutTlsIsLoggedAndCounted) {
    Bridge bridge({.admin = true, .tls = true});
    ASSERT_TRUE(ok(bridge.start()));
    const struct {
        const char* name;
        int version;
        bool served;
    } cases[] = {
        {"TLS 1.0", TLS1_VERSION, false},
        {"TLS 1.1", TLS1_1_VERSION, false},
        {"TLS 1.2", TLS1_2_VERSION, true},
        {"TLS 1.3", TLS1_3_VERSION, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = bridge.messages().size();
        EXPECT_EQ(handshakesAt(bridge.port(), c.version), c.served);
        if (!c.served) {
            // The bridge itself refused it, not the client's library before sending anything.
            const auto at = bridge.waitForMessage("TLS handshake:", from);
            ASSERT_TRUE(at);
            EXPECT_NE(bridge.messages()[*at].find("client 127.0.0.1"), std::string::npos)
                << bridge.messages()[*at];
        }
    }

    // A plain upgrade request gets no HTTP answer at all: the connection closes.
    const std::size_t from = bridge.messages().size();
    const auto [answer, answerErr] =
        testsupport::httpExchange(bridge.port(), upgradeRequest("GET"), WAIT);
    EXPECT_EQ(answer.status, 0) << answer.version << " " << answer.status;
    EXPECT_TRUE(bridge.waitForMessage("TLS handshake:", from));

    Metrics m;
    ASSERT_TRUE(scrape(bridge.adminPort(), m));
    EXPECT_EQ(m.value("bridge_tls_handshakes_failed_total"), 3.0);

    // And it serves on.
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "after the refusals"));
}

// TLS 1.2 suites as a client offers them one at a time, against a certificate of each kind of key:
// only an ephemeral key exchange with an AEAD cipher is served.
TEST(TlsCiphers, Tls12IsServedOnlyWithForwardSecretAeadSuites) {
    auto [dir, dirErr] = TempDir::make("tls-ciphers");
    ASSERT_TRUE(ok(dirErr));
    const struct {
        const char* kindName;
        KeyKind kind;
        std::vector<std::pair<const char*, bool>> suites;  // suite, served
    } kinds[] = {
        {"RSA",
         KeyKind::Rsa2048,
         {{"AES128-SHA", false},
          {"AES256-SHA256", false},
          {"AES128-GCM-SHA256", false},     // AEAD, but no forward secrecy
          {"ECDHE-RSA-AES128-SHA", false},  // forward secret, but CBC
          {"ECDHE-RSA-AES256-SHA384", false},
          {"ECDHE-RSA-AES128-GCM-SHA256", true},
          {"ECDHE-RSA-AES256-GCM-SHA384", true},
          {"ECDHE-RSA-CHACHA20-POLY1305", true}}},
        {"EC",
         KeyKind::EcP256,
         {{"ECDHE-ECDSA-AES128-SHA", false},
          {"ECDHE-ECDSA-AES256-SHA384", false},
          {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
          {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
          {"ECDHE-ECDSA-CHACHA20-POLY1305", true}}},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kindName);
        auto [files, filesErr] = makeSelfSignedCertificate(dir.path(), k.kindName, k.kind);
        ASSERT_TRUE(ok(filesErr));
        Bridge bridge({.args = {"--tls-cert", files.certFile, "--tls-key", files.keyFile}});
        ASSERT_TRUE(ok(bridge.start()));
        for (const auto& [suite, served] : k.suites) {
            SCOPED_TRACE(suite);
            const std::size_t from = bridge.messages().size();
            EXPECT_EQ(handshakesAt(bridge.port(), TLS1_2_VERSION, suite), served);
            // Refused by the bridge, not by the client's library before it sent anything.
            if (!served) {
                EXPECT_TRUE(bridge.waitForMessage("TLS handshake:", from));
            }
        }
        // TLS 1.3 keeps the library's suites.
        EXPECT_TRUE(handshakesAt(bridge.port(), TLS1_3_VERSION));
    }
}

TEST(TlsReload, SighupServesNewFilesToNewConnectionsAndKeepsTheOldWhenTheyDoNotLoad) {
    Bridge bridge({.tls = true});
    ASSERT_TRUE(ok(bridge.start()));
    const TlsFiles served = *bridge.tlsFiles();
    const std::string firstCa = readFile(served.certFile);
    auto [dir, dirErr] = TempDir::make("tls-reload");
    ASSERT_TRUE(ok(dirErr));
    writeFile(dir.file("first.crt"), firstCa);

    Session before;
    ASSERT_TRUE(ok(bridge.open(before)));
    ASSERT_TRUE(joinsAGame(bridge.game(), before, "before"));

    // A renewal: new files in place of the old, then the signal.
    auto [renewed, renewErr] = makeSelfSignedCertificate(dir.path(), "renewed");
    ASSERT_TRUE(ok(renewErr));
    writeFile(served.certFile, readFile(renewed.certFile));
    writeFile(served.keyFile, readFile(renewed.keyFile));
    std::size_t from = bridge.messages().size();
    ASSERT_TRUE(bridge.process().sendSignal(SIGHUP));
    ASSERT_TRUE(bridge.waitForMessage("reloaded for new connections", from));
    EXPECT_TRUE(ok(connectTrusting(bridge, renewed.certFile)));
    EXPECT_FALSE(ok(connectTrusting(bridge, dir.file("first.crt"))));
    // The session that began before goes on with what it has.
    EXPECT_TRUE(joinsAGame(bridge.game(), before, "after the reload"));

    // Files that do not load leave the renewed certificate in use, with one line each.
    const struct {
        const char* what;
        std::function<void()> spoil;
        const char* says = "";
    } failures[] = {
        {"a missing key", [&] { std::filesystem::remove(served.keyFile); }},
        {"a certificate that is no PEM",
         [&] {
             writeFile(served.keyFile, readFile(renewed.keyFile));
             writeFile(served.certFile, "garbage\n");
         }},
        {"a key encrypted with a passphrase",
         [&] {
             writeFile(served.certFile, readFile(renewed.certFile));
             ASSERT_TRUE(ok(encryptKey(renewed.keyFile, dir.file("encrypted.key"), "secret")));
             writeFile(served.keyFile, readFile(dir.file("encrypted.key")));
         },
         "encrypted with a passphrase"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        f.spoil();
        from = bridge.messages().size();
        ASSERT_TRUE(bridge.process().sendSignal(SIGHUP));
        const auto at = bridge.waitForMessage("keeping the TLS certificate in use", from);
        ASSERT_TRUE(at);
        EXPECT_NE(bridge.messages()[*at].find(f.says), std::string::npos) << bridge.messages()[*at];
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(countMessages(bridge, "SIGHUP", from), 1u);
        EXPECT_TRUE(ok(connectTrusting(bridge, renewed.certFile)));
    }
    EXPECT_TRUE(bridge.process().isRunning());
}

// A key file that every user may read is served all the same, with a warning naming it and its
// mode at start and after each reload; a key kept from others gets none.
TEST(TlsKeyMode, AKeyReadableByEveryUserIsWarnedOfAtStartAndAtEachReload) {
    auto [dir, dirErr] = TempDir::make("tls-key-mode");
    ASSERT_TRUE(ok(dirErr));
    auto [files, filesErr] = makeSelfSignedCertificate(dir.path());
    ASSERT_TRUE(ok(filesErr));
    ASSERT_EQ(::chmod(files.keyFile.c_str(), 0644), 0);
    Bridge bridge({.args = {"--tls-cert", files.certFile, "--tls-key", files.keyFile}});
    ASSERT_TRUE(ok(bridge.start()));
    const std::string warning = "TLS key " + files.keyFile + " is readable by every user";
    EXPECT_EQ(countMessages(bridge, warning), 1u);
    EXPECT_EQ(countMessages(bridge, "(mode 0644)"), 1u);
    EXPECT_TRUE(ok(connectTrusting(bridge, files.certFile)));

    const struct {
        mode_t mode;
        const char* modeText;  // empty: no warning
    } reloads[] = {
        {0640, ""},  // readable by a group (ssl-cert), as is common
        {0600, ""},
        {0604, "(mode 0604)"},
    };
    for (const auto& r : reloads) {
        SCOPED_TRACE(r.mode);
        ASSERT_EQ(::chmod(files.keyFile.c_str(), r.mode), 0);
        const std::size_t from = bridge.messages().size();
        ASSERT_TRUE(bridge.process().sendSignal(SIGHUP));
        ASSERT_TRUE(bridge.waitForMessage("reloaded for new connections", from));
        std::this_thread::sleep_for(QUIET);
        const bool warned = *r.modeText != 0;
        EXPECT_EQ(countMessages(bridge, warning, from), warned ? 1u : 0u);
        if (warned) {
            EXPECT_EQ(countMessages(bridge, r.modeText, from), 1u);
        }
    }
}

}  // namespace
}  // namespace integration
