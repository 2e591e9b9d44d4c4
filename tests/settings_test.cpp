#include "proxy/settings.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

proxy::SettingsResult parse(std::vector<const char*> args, const char* env = nullptr) {
    args.insert(args.begin(), "proxy");
    return proxy::parseSettings(static_cast<int>(args.size()), args.data(), env);
}

TEST(Settings, DefaultsAreTheBridgesFixedEndpoints) {
    const auto r = parse({});
    ASSERT_TRUE(r.settings);
    EXPECT_EQ(r.settings->listen.host, "");
    EXPECT_EQ(r.settings->listen.port, 8000);
    EXPECT_EQ(r.settings->gameServer.text(), "127.0.0.1:3344");
    EXPECT_TRUE(r.settings->allowedOrigins.empty());
}

TEST(Settings, FlagsAndTheEnvironmentMergeOrigins) {
    const auto r = parse({"--listen", "127.0.0.1:9000", "--game-server", "[::1]:4000",
                          "--allowed-origin", "http://a.example", "--allowed-origin",
                          "http://b.example"},
                         "http://c.example, http://d.example,,");
    ASSERT_TRUE(r.settings);
    EXPECT_EQ(r.settings->listen.text(), "127.0.0.1:9000");
    EXPECT_EQ(r.settings->gameServer.host, "::1");
    EXPECT_EQ(r.settings->gameServer.text(), "[::1]:4000");
    EXPECT_EQ(r.settings->allowedOrigins,
              (std::vector<std::string>{"http://a.example", "http://b.example", "http://c.example",
                                        "http://d.example"}));
}

TEST(Settings, MalformedInputIsOneLineAndStatusTwo) {
    const std::vector<std::vector<const char*>> cases = {
        {"--listen", "8000"},           {"--listen", "host:port"},  {"--listen", ":65536"},
        {"--game-server", ":3344"},     {"--game-server", "h:0"},   {"--no-such-flag"},
        {"--listen"},                   {"--listen", "[::1:80"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + std::string(" ") + (args.size() > 1 ? args[1] : ""));
        const auto r = parse(args);
        EXPECT_FALSE(r.settings);
        EXPECT_EQ(r.exitStatus, 2);
        ASSERT_FALSE(r.output.empty());
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
    }
}

TEST(Settings, HelpAndVersionExitZero) {
    for (const char* flag : {"--help", "--version"}) {
        const auto r = parse({flag});
        EXPECT_FALSE(r.settings);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_FALSE(r.output.empty());
    }
}

}  // namespace
