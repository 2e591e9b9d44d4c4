/*
 * Checks how command-line arguments, one environment string and a credentials directory become the
 * bridge's settings. The tests go through parse(), except the TLS one, which calls
 * proxy::parseSettings itself because it also passes the directory. A result either holds
 * settings, or holds none and carries an exit status with text to print: 2 and a single line for
 * refused input, 0 for help and version. The tables of accepted and refused values meet at several
 * limits, so moving a limit means editing both. No state is shared between the tests, and the
 * environment is an argument, so none has to change the process's own.
 */
#include "proxy/settings.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Takes `args` by value so that the program name can go in front as argv[0] without touching the
// caller's table row. No null pointer follows the last argument, so the count alone bounds the
// array. A null `env` stands for no origins from the environment.
proxy::SettingsResult parse(std::vector<const char*> args, const char* env = nullptr) {
    args.insert(args.begin(), "proxy");
    return proxy::parseSettings(static_cast<int>(args.size()), args.data(), env);
}

TEST(Settings, DefaultsAreTheBridgesFixedEndpoints) {
    const auto r = parse({});
    // ASSERT rather than EXPECT, since the lines below reach through `settings`, which is empty
    // when parsing fails.
    ASSERT_TRUE(r.settings);
    EXPECT_EQ(r.settings->listen.host, "");
    EXPECT_EQ(r.settings->listen.port, 8000);
    EXPECT_EQ(r.settings->gameServer.text(), "127.0.0.1:3344");
    EXPECT_TRUE(r.settings->allowedOrigins.empty());
}

// Origins from the flags come first, in the order given, then those from the environment. The
// environment's list is split at commas: the blank before the second origin is dropped, and the
// two trailing commas add no empty entries, so two flags and this string give four origins.
TEST(Settings, FlagsAndTheEnvironmentMergeOrigins) {
    const auto r = parse({"--listen", "127.0.0.1:9000", "--game-server", "[::1]:4000",
                          "--allowed-origin", "http://a.example", "--allowed-origin",
                          "http://b.example"},
                         "http://c.example, http://d.example,,");
    ASSERT_TRUE(r.settings);
    EXPECT_EQ(r.settings->listen.text(), "127.0.0.1:9000");
    // The brackets only separate an IPv6 address from its port: `host` is kept without them, and
    // text() puts them back.
    EXPECT_EQ(r.settings->gameServer.host, "::1");
    EXPECT_EQ(r.settings->gameServer.text(), "[::1]:4000");
    EXPECT_EQ(r.settings->allowedOrigins,
              (std::vector<std::string>{"http://a.example", "http://b.example", "http://c.example",
                                        "http://d.example"}));
}

TEST(Settings, MalformedInputIsOneLineAndStatusTwo) {
    // Each row is a command line of its own, and a row with a flag alone tests a missing value.
    // Several rows sit one past a limit: port 65536, 1025 loops, 100000001 sessions, a rate of
    // 1000001, and prefixes of 33 and 129 bits where an address has 32 or 128.
    const std::vector<std::vector<const char*>> cases = {
        {"--listen", "8000"},           {"--listen", "host:port"},  {"--listen", ":65536"},
        {"--game-server", ":3344"},     {"--game-server", "h:0"},   {"--no-such-flag"},
        {"--listen"},                   {"--listen", "[::1:80"},
        // A keep-alive interval is a whole number of ms, s, m or h, or a plain 0.
        {"--ping-interval", "abc"},     {"--ping-interval", "-1s"}, {"--ping-interval", "10"},
        {"--ping-interval", "1.5s"},    {"--ping-interval", "5x"},  {"--ping-interval", "s"},
        {"--ping-interval", ""},        {"--ping-interval"},
        // The operator flags: a count, a duration, an address block, an address.
        {"--max-sessions", "abc"},      {"--max-sessions", "3x"},   {"--max-sessions"},
        {"--max-sessions-per-ip", "x"}, {"--drain-timeout", "x"},   {"--drain-timeout", "1.5s"},
        {"--loops", "0"},               {"--loops", "1025"},        {"--loops", "two"},
        {"--drain-timeout", "5x"},      {"--drain-timeout"},        {"--trusted-proxy", "nonsense"},
        {"--stall-timeout", "x"},       {"--stall-timeout", "1.5s"}, {"--stall-timeout", "60"},
        {"--stall-timeout", "-1s"},     {"--stall-timeout"},
        {"--resume-window", "1.5s"},    {"--resume-window", "x"},   {"--resume-window"},
        // An instance name goes as it is into a URL's query and a JSON string.
        {"--instance", "a b"},          {"--instance", "a&bridge=b"}, {"--instance", "\"a\""},
        {"--instance", "ä"},            {"--instance", "x/y"},
        {"--instance", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"--trusted-proxy", "10.0.0.0/33"}, {"--trusted-proxy", "::1/129"},
        {"--trusted-proxy", "10.0.0.0/"},   {"--trusted-proxy", "10.0.0.0/8x"},
        {"--trusted-proxy", "10.0.0/8"},    {"--admin-listen", "nohost"},
        {"--admin-listen", "127.0.0.1:65536"}, {"--admin-listen", "[::1:9100"},
        // A certificate without its key, or a key without its certificate.
        {"--tls-cert", "cert.pem"},     {"--tls-key", "key.pem"},   {"--tls-cert"},
        // Counts have no sign and stay far from overflowing what is computed from them.
        {"--max-sessions-per-ip", "-1"}, {"--max-sessions", "-1"},
        {"--max-sessions", "9223372036854775808"}, {"--max-sessions", "100000001"},
        {"--max-sessions-per-ip", "18446744073709551615"}, {"--max-sessions-per-ip", " 2"},
        {"--log-format", "xml"},        {"--log-format", ""},
        {"--client-rate", "-1"},        {"--client-rate", "fast"},  {"--client-rate", "1000001"},
        // A PROXY header is of version 1 or 2, spelled as the flag's help says.
        {"--game-server-proxy-protocol", "v3"}, {"--game-server-proxy-protocol", "2"},
        {"--game-server-proxy-protocol", ""},   {"--game-server-proxy-protocol"},
        // Origins a browser never sends: each would refuse every player with 403.
        {"--allowed-origin", "https://game.example/"}, {"--allowed-origin", "game.example"},
        {"--allowed-origin", "*"},      {"--allowed-origin", "https://"},
        {"--allowed-origin", "https://game.example:0"}, {"--allowed-origin", "HTTPS://a.example"},
        {"--allowed-origin", "https://a.example:80x"}, {"--allowed-origin", "https://a b.example"},
        {"--allowed-origin", "https://a.example/?x"}, {"--allowed-origin", "://a.example"},
    };
    for (const auto& args : cases) {
        // A row may hold only the flag, so args[1] is read only when it exists.
        SCOPED_TRACE(args[0] + std::string(" ") + (args.size() > 1 ? args[1] : ""));
        const auto r = parse(args);
        EXPECT_FALSE(r.settings);
        EXPECT_EQ(r.exitStatus, 2);
        // Must stop the row's checks here: for an empty output find() gives npos and size() - 1
        // wraps round to the same value, so the next comparison would pass.
        ASSERT_FALSE(r.output.empty());
        // The first newline has to be the last character, which means one line, and a terminated
        // one. For "proxy: --stall-timeout: not a duration: soon\n", 45 characters long, both
        // sides are 44.
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
    }
}

TEST(Settings, APingIntervalIsAWholeNumberOfMillisecondsSecondsMinutesOrHours) {
    using namespace std::chrono_literals;
    // The expected values convert to milliseconds without loss, so "1m" has to come out as 60000
    // and "2h" as 7200000. Zero is accepted with or without a unit, whereas a bare "10" is among
    // the refused values above.
    const struct {
        const char* text;
        std::chrono::milliseconds value;
    } cases[] = {
        {"25s", 25s}, {"500ms", 500ms}, {"1m", 1min}, {"2h", 2h},
        {"0", 0ms},   {"0s", 0ms},      {"7ms", 7ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse({"--ping-interval", c.text});
        ASSERT_TRUE(r.settings) << r.output;
        EXPECT_EQ(r.settings->pingInterval, c.value);
    }
    const auto defaults = parse({});
    ASSERT_TRUE(defaults.settings);
    // Equal to the first row's value, so that row alone could not show that the flag has an
    // effect; the others do.
    EXPECT_EQ(defaults.settings->pingInterval, 25s);
    EXPECT_NE(parse({"--help"}).output.find("--ping-interval"), std::string::npos);
}

TEST(Settings, AStallTimeoutIsADurationAndZeroTurnsTheWatchOff) {
    using namespace std::chrono_literals;
    // The duration is kept twice, as a number and as it was spelled: "5m" stays "5m" and does not
    // become "300s". With no flag, the text is that of the default.
    const struct {
        std::vector<const char*> args;
        std::chrono::milliseconds value;
        const char* text;  // as the start line names it
    } cases[] = {
        {{}, 60s, "60s"},
        {{"--stall-timeout", "2s"}, 2s, "2s"},
        {{"--stall-timeout", "500ms"}, 500ms, "500ms"},
        {{"--stall-timeout", "5m"}, 5min, "5m"},
        {{"--stall-timeout", "0"}, 0ms, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse(c.args);
        ASSERT_TRUE(r.settings) << r.output;
        EXPECT_EQ(r.settings->stallTimeout, c.value);
        EXPECT_EQ(r.settings->stallTimeoutText, c.text);
    }
    const auto bad = parse({"--stall-timeout", "soon"});
    EXPECT_FALSE(bad.settings);
    // Compares the whole message: the program, the flag, the reason and the offending value, then
    // the newline.
    EXPECT_EQ(bad.output, "proxy: --stall-timeout: not a duration: soon\n");
    EXPECT_NE(parse({"--help"}).output.find("--stall-timeout"), std::string::npos);
}

TEST(Settings, AResumeWindowIsADurationAndAnInstanceAName) {
    using namespace std::chrono_literals;
    const auto defaults = parse({});
    ASSERT_TRUE(defaults.settings);
    EXPECT_EQ(defaults.settings->resumeWindow, 30s);
    EXPECT_EQ(defaults.settings->instance, "");
    // The name mixes letters and digits with a hyphen, a dot and an underscore, the punctuation
    // that is accepted here; the refused rows hold a space, a quote, a slash and others.
    const auto set = parse({"--resume-window", "0", "--instance", "eu-1.b_2"});
    ASSERT_TRUE(set.settings) << set.output;
    EXPECT_EQ(set.settings->resumeWindow, 0ms);
    EXPECT_EQ(set.settings->instance, "eu-1.b_2");
    // A named string keeps the characters alive while parse() works with the bare pointer.
    const auto longest = std::string(64, 'z');
    EXPECT_TRUE(parse({"--instance", longest.c_str()}).settings);
    EXPECT_NE(parse({"--help"}).output.find("--resume-window"), std::string::npos);
}

TEST(Settings, OperatorFlagsTakeWellFormedValues) {
    // The counterpart of the refused table: 1024 loops, 100000000 sessions and a rate of 1000000
    // are still taken. The row of trusted proxies repeats its flag five times, down to a prefix of
    // 0 bits, and the certificate appears together with its key because either one alone is
    // refused.
    const std::vector<std::vector<const char*>> cases = {
        {"--admin-listen", "127.0.0.1:9100"},
        {"--admin-listen", "[::1]:9100"},
        {"--drain-timeout", "0s"},
        {"--drain-timeout", "30s"},
        {"--drain-timeout", "1m"},
        {"--reuse-port"},
        {"--max-sessions", "3"},
        {"--max-sessions-per-ip", "0"},
        {"--max-sessions-per-ip", "2"},
        {"--loops", "1"},
        {"--loops", "1024"},
        {"--trusted-proxy", "127.0.0.1/32", "--trusted-proxy", "::1/128", "--trusted-proxy",
         "127.0.0.0/8", "--trusted-proxy", "2001:db8::/32", "--trusted-proxy", "10.0.0.0/0"},
        // Whether the files load is found at start, not here.
        {"--tls-cert", "cert.pem", "--tls-key", "key.pem"},
        {"--max-sessions", "100000000"},
        {"--max-sessions-per-ip", "100000000"},
        {"--client-rate", "0"},
        {"--client-rate", "50"},
        {"--client-rate", "1000000"},
        {"--log-format", "json"},
        {"--log-format", "text"},
        {"--check"},
        {"--allowed-origin", "https://game.example"},
        {"--allowed-origin", "http://localhost:8080"},
        {"--allowed-origin", "http://[::1]:8080"},
        {"--allowed-origin", "app-scheme+x.1://host"},
        {"--proxy-protocol", "--trusted-proxy", "10.0.0.0/8"},
        {"--game-server-proxy-protocol", "v1"},
        {"--game-server-proxy-protocol", "v2"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + std::string(" ") + (args.size() > 1 ? args[1] : ""));
        const auto r = parse(args);
        // Asks only whether the row is accepted; the values that come out are compared in the
        // tests made for single flags.
        EXPECT_TRUE(r.settings) << r.output;
    }
    const std::string help = parse({"--help"}).output;
    for (const char* flag : {"--admin-listen", "--drain-timeout", "--reuse-port",
                             "--max-sessions-per-ip", "--loops", "--trusted-proxy", "--tls-cert",
                             "--tls-key", "--client-rate", "--proxy-protocol",
                             "--game-server-proxy-protocol"}) {
        // A plain substring search. "--proxy-protocol" is not found by accident inside
        // "--game-server-proxy-protocol", as only one hyphen stands before "proxy" there.
        EXPECT_NE(help.find(flag), std::string::npos) << flag;
    }
}

TEST(Settings, AClientRateIsOffByDefaultAndTakenAsGiven) {
    // Leaving the flag out and giving 0 must yield the same rate, 0.
    const struct {
        std::vector<const char*> args;
        unsigned long rate;
    } cases[] = {{{}, 0}, {{"--client-rate", "0"}, 0}, {{"--client-rate", "50"}, 50}};
    for (const auto& c : cases) {
        const auto r = parse(c.args);
        ASSERT_TRUE(r.settings) << r.output;
        EXPECT_EQ(r.settings->clientRate, c.rate);
    }
}

// Both sides of the PROXY protocol are off unless asked for, each on its own.
TEST(Settings, ProxyProtocolFlagsSayWhichHeadersAreReadAndWritten) {
    // `written` is the version of the header sent to the game server, 0 for none. The last row
    // sets both flags, to show that neither disturbs the other.
    const struct {
        std::vector<const char*> args;
        bool read;
        unsigned written;
    } cases[] = {
        {{}, false, 0},
        {{"--proxy-protocol"}, true, 0},
        {{"--game-server-proxy-protocol", "v1"}, false, 1},
        {{"--proxy-protocol", "--game-server-proxy-protocol", "v2"}, true, 2},
    };
    for (const auto& c : cases) {
        // The first row has no arguments, and back() on an empty vector is undefined, hence the
        // check.
        SCOPED_TRACE(c.args.empty() ? "no flags" : c.args.back());
        const auto r = parse(c.args);
        ASSERT_TRUE(r.settings) << r.output;
        EXPECT_EQ(r.settings->proxyProtocol, c.read);
        EXPECT_EQ(r.settings->gameServerProxyProtocol, c.written);
    }
}

TEST(Settings, AnOriginFromTheEnvironmentIsCheckedWithAHint) {
    // In the last row a well-formed origin precedes the bad one: a single bad entry refuses the
    // whole list rather than being skipped.
    const struct {
        const char* env;
        const char* hint;
    } cases[] = {
        {"https://game.example/", "drop \"/\""},
        {"game.example", "no scheme"},
        {"https://a.example, *", "no wildcard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        const auto r = parse({}, c.env);
        EXPECT_FALSE(r.settings);
        EXPECT_EQ(r.exitStatus, 2);
        EXPECT_NE(r.output.find(c.hint), std::string::npos) << r.output;
        // An empty output would satisfy this comparison, but the hint found above already rules
        // that out.
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
    }
}

// The service manager passes the TLS files as credentials: used when no TLS flag is given.
TEST(Settings, TlsFilesComeFromCredentialsWhenNoFlagNamesThem) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("settings-credentials-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the next parse. Its content is no real certificate or key, and parsing still
    // succeeds.
    const auto write = [&](const char* name) { std::ofstream(dir / name) << "pem"; };
    const std::string d = dir.string();
    const auto args = [](std::vector<const char*> a) {
        a.insert(a.begin(), "proxy");
        return a;
    };

    // The steps build on one another: the directory is empty first, then holds the key, then both
    // files. Changing their order changes what each parse finds.
    auto none = args({});
    auto r = proxy::parseSettings(static_cast<int>(none.size()), none.data(), nullptr, d.c_str());
    ASSERT_TRUE(r.settings);
    EXPECT_TRUE(r.settings->tlsCertificate.empty());

    write("tls-key");
    // A key without its certificate is an error, as it is with the flags, and not a quiet start
    // without TLS.
    r = proxy::parseSettings(static_cast<int>(none.size()), none.data(), nullptr, d.c_str());
    EXPECT_FALSE(r.settings);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.output.find("only tls-key"), std::string::npos) << r.output;

    write("tls-cert");
    r = proxy::parseSettings(static_cast<int>(none.size()), none.data(), nullptr, d.c_str());
    ASSERT_TRUE(r.settings) << r.output;
    EXPECT_EQ(r.settings->tlsCertificate, d + "/tls-cert");
    EXPECT_EQ(r.settings->tlsKey, d + "/tls-key");

    auto flags = args({"--tls-cert", "c.pem", "--tls-key", "k.pem"});
    // Both credential files still exist at this point, so the flag's path in the result shows that
    // flags win over the directory.
    r = proxy::parseSettings(static_cast<int>(flags.size()), flags.data(), nullptr, d.c_str());
    ASSERT_TRUE(r.settings);
    EXPECT_EQ(r.settings->tlsCertificate, "c.pem");
    std::filesystem::remove_all(dir);
}

// An absent `settings` is not a failure by itself: here there is text to print and status 0, so a
// caller has to go by `exitStatus`.
TEST(Settings, HelpAndVersionExitZero) {
    for (const char* flag : {"--help", "--version"}) {
        const auto r = parse({flag});
        EXPECT_FALSE(r.settings);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_FALSE(r.output.empty());
    }
}

}  // namespace
