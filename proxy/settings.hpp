// The bridge's settings: where it listens, which game server it dials, and the WebSocket origins
// it accepts besides same-host ones. Defaults are the bridge's fixed endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace proxy {

inline constexpr const char* DEFAULT_LISTEN = ":8000";
inline constexpr const char* DEFAULT_GAME_SERVER = "127.0.0.1:3344";
inline constexpr const char* PROXY_VERSION = "0.1.0";

struct HostPort {
    std::string host;  // empty: every local interface
    std::uint16_t port = 0;

    std::string text() const;  // "host:port", IPv6 hosts in brackets
};

// "HOST:PORT", ":PORT" or "[V6]:PORT"; the port must be a decimal number from 0 to 65535.
std::optional<HostPort> parseHostPort(const std::string& text);

struct Settings {
    HostPort listen;
    HostPort gameServer;
    std::vector<std::string> allowedOrigins;
};

// Outcome of the command line: settings to run with, or an exit status with what to print.
struct SettingsResult {
    std::optional<Settings> settings;
    int exitStatus = 0;
    std::string output;  // for stdout on status 0 (help, version), for stderr otherwise
};

// Flags: --listen HOST:PORT, --game-server HOST:PORT, --allowed-origin ORIGIN (repeatable),
// --help, --version. `allowedOriginsEnv` is the comma-separated ALLOWED_ORIGINS, merged after the
// flags. A malformed flag or address gives exit status 2 and a one-line error.
SettingsResult parseSettings(int argc, const char* const* argv, const char* allowedOriginsEnv);

}  // namespace proxy
