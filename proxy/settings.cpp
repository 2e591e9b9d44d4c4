/*
 * Turns the command line, an origin list from the environment and an optional credentials
 * directory into one Settings value, or into an exit status and the text to print. CLI11 first
 * collects the flag values, mostly as plain strings; the small parsers above parseSettings then
 * read them and answer with an empty optional, or for an origin with a non-empty problem text,
 * when a value is bad. The first bad value ends the work with status 2 and its message. Help and
 * version requests end with status 0 but no settings, so whether to go on is told by the presence
 * of settings, not by the status.
 */
#include "proxy/settings.hpp"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <charconv>
#include <string_view>

#include "proxy/session/token_bucket.hpp"

namespace proxy {

// The reverse of parseHostPort: a host that holds a colon is an IPv6 literal and gets its brackets
// back, so "::1" with port 8080 gives "[::1]:8080", which parses to the same pair again.
std::string HostPort::text() const {
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives host
// "::1" and port 8080. An empty host passes, as in ":8080", and so does port 0; a caller that
// cannot use them has to refuse them itself, as parseSettings does for the game server.
std::optional<HostPort> parseHostPort(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        // "[]:80" is refused, so that the empty host has one spelling, with nothing before the
        // colon.
        if (host.empty()) return std::nullopt;
    } else if (host.find_first_of("[]:") != std::string::npos) {
        // A bare IPv6 literal is ambiguous: in "::1:8080" the last group could be the port or part
        // of the address. It must be bracketed, and a stray or unpaired bracket is refused too.
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so the end pointer has to be
    // compared as well, or "80x" would pass as 80. Here 70000 fails the range check, while a
    // number too large for unsigned is reported through ec.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
        return std::nullopt;
    }
    return HostPort{host, static_cast<std::uint16_t>(value)};
}

// These characters need no escaping in a URL's query, where the name may come back as
// ?bridge=NAME. The ranges are spelled out so that the locale has no say. An empty name is invalid
// here, so parseSettings asks only when one was given.
bool validInstanceName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Reads a whole number followed directly by one unit: "25s" gives 25000 ms. Fractions, blanks,
// signs and combined units are refused: in "1.5s" the number ends at the point and ".5s" is no
// unit.
std::optional<std::chrono::milliseconds> parseDuration(const std::string& text) {
    // Zero is the one count that may stand without a unit; "0s" and "0ms" take the ordinary way
    // below and give the same.
    if (text == "0") return std::chrono::milliseconds(0);
    std::uint64_t count = 0;
    const char* const end = text.data() + text.size();
    const auto [unit, ec] = std::from_chars(text.data(), end, count);
    if (ec != std::errc() || unit == text.data()) return std::nullopt;
    const std::string_view suffix(unit, static_cast<std::size_t>(end - unit));
    // Stays 0 when the suffix matches no unit, a missing one included, and that refuses the text.
    // The test for 0 must come before the division, which would otherwise divide by zero. For
    // hours the bound is 604800000 / 3600000 = 168, so "168h" passes and "169h" does not.
    std::uint64_t scale = 0;
    if (suffix == "ms") scale = 1;
    if (suffix == "s") scale = 1000;
    if (suffix == "m") scale = 60 * 1000;
    if (suffix == "h") scale = 3600 * 1000;
    // A week at most: longer means nothing for a keep-alive, and the product cannot overflow.
    if (scale == 0 || count > 7 * 24 * 3600 * 1000ull / scale) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(count * scale));
}

// Says what is wrong with an allowed origin, or returns an empty string when it is acceptable. The
// checks run from left to right through the text (scheme, host, port), and the first that fails
// decides the message.
std::string originProblem(const std::string& origin) {
    const std::string example = "list it as scheme://host[:port], e.g. https://game.example";
    if (origin == "*") return "the bridge takes no wildcard: " + example;
    const auto sep = origin.find("://");
    if (sep == std::string::npos || sep == 0) return "no scheme: " + example;
    for (std::size_t i = 0; i < sep; ++i) {
        const char c = origin[i];
        // Digits, '+', '-' and '.' may appear in a scheme but not begin it, hence the test on i.
        // Capitals are refused since browsers send the scheme in lower case.
        const bool schemeChar = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') ||
                                                                     c == '+' || c == '-' || c == '.'));
        if (!schemeChar) return "a scheme is lower-case letters: " + example;
    }
    const std::string rest = origin.substr(sep + 3);
    if (rest.empty()) return "no host: " + example;
    if (const auto cut = rest.find_first_of("/?#"); cut != std::string::npos) {
        return "a browser's Origin has no path: drop \"" + rest.substr(cut) + "\"";
    }
    for (const char c : rest) {
        // The cast matters where char is signed: without it the bytes of a non-ASCII character
        // would be negative and count as control characters.
        if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '\\' || c == 0x7f) {
            return "a host has no blanks, control characters, '@' or '\\': " + example;
        }
    }
    // What follows the last colon outside an IPv6 literal's brackets is the port.
    const auto close = rest.rfind(']');
    const auto colon = rest.rfind(':');
    // In "[::1]" the last colon lies before the bracket, so there is no port to check; in
    // "[::1]:8443" it lies after it, and 8443 is checked.
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        const std::string port = rest.substr(colon + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (colon == 0) return "no host: " + example;
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
            value > 65535) {
            return "the port is a number from 1 to 65535: " + example;
        }
    }
    return {};
}

namespace {

// Appends to what out already holds. Items lose the blanks and tabs around them, and empty items
// are skipped, so "a, b,," adds "a" and "b", and an empty list adds nothing.
void addOrigins(std::vector<std::string>& out, const std::string& commaSeparated) {
    std::size_t start = 0;
    // start may equal the size after a trailing comma; substr still allows that position and gives
    // an empty item, which is then skipped.
    while (start <= commaSeparated.size()) {
        const auto comma = commaSeparated.find(',', start);
        const auto end = comma == std::string::npos ? commaSeparated.size() : comma;
        std::string item = commaSeparated.substr(start, end - start);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// Without a newline find gives npos, and substr then returns the whole text.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The one line and status 2 of a flag whose value does not read.
SettingsResult malformed(const std::string& program, const char* flag, const char* what,
                         const std::string& value) {
    // For example, --listen 8080 under the name proxy gives "proxy: --listen: not HOST:PORT:
    // 8080".
    return {std::nullopt, 2, program + ": " + flag + ": not " + what + ": " + value + "\n"};
}

// A decimal count of at most `most`: no sign, no blank, nothing after it.
std::optional<unsigned long> parseCount(const std::string& text, unsigned long most) {
    unsigned long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // A number too large for unsigned long sets ec, so the comparison with the limit is reached
    // only by a value that was read exactly.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > most) {
        return std::nullopt;
    }
    return n;
}

// A missing file and one that may not be read both give false. access() judges by the real user
// and group of the process, not the effective ones.
bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace

// The last component of the path, for use in messages and help. A null or empty argv0 falls back
// to a fixed name, since a program may be started without one.
std::string programName(const char* argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return "proxy";
    const std::string_view path(argv0);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Both pointers may be null, meaning that the environment gave no such value. Values stay text
// until the whole command line has parsed, so that a bad duration or address gets the same kind of
// message from malformed() as a bad count.
SettingsResult parseSettings(int argc, const char* const* argv, const char* allowedOriginsEnv,
                             const char* credentialsDirectory) {
    // The variables must hold their defaults before the options are added: capture_default_str
    // copies the value of that moment into the help text.
    std::string listen = DEFAULT_LISTEN;
    std::string gameServer = DEFAULT_GAME_SERVER;
    std::vector<std::string> origins;
    std::string pingInterval = "25s";
    std::string adminListen;
    std::string drainTimeout = "0s";
    std::string stallTimeout = "60s";
    std::string resumeWindow = "30s";
    std::string instance;
    bool reusePort = false;
    // Empty stands for "not given" here and for loops, since 0 is refused for both; maxPerAddress
    // and clientRate can start at "0" because there it means no limit.
    std::string maxSessions;
    std::string maxPerAddress = "0";
    std::string clientRate = "0";
    std::string loops;
    std::vector<std::string> trusted;
    std::string tlsCertificate;
    std::string tlsKey;
    std::string logFormat = "text";
    bool check = false;
    std::string handOverCommand;
    bool proxyProtocol = false;
    std::string gameServerProxyProtocol;

    const std::string program = programName(argc > 0 ? argv[0] : nullptr);
    CLI::App app{"Bridges browser WebSocket clients to the game server's TCP packets.", program};
    app.set_version_flag("--version", PROXY_VERSION);
    app.add_option("--listen", listen, "HOST:PORT to serve WebSockets on (empty host: every interface)")
        ->capture_default_str();
    app.add_option("--game-server", gameServer, "HOST:PORT of the game server")
        ->capture_default_str();
    app.add_option("--allowed-origin", origins,
                   "an Origin accepted besides same-host ones (repeatable; ALLOWED_ORIGINS adds a "
                   "comma-separated list)");
    app.add_option("--ping-interval", pingInterval,
                   "how often each client is pinged (\"25s\", \"500ms\"; 0: never); a client "
                   "silent for two intervals is gone")
        ->capture_default_str();
    app.add_option("--admin-listen", adminListen,
                   "HOST:PORT for plain HTTP GET /healthz and GET /metrics (none by default)");
    app.add_option("--drain-timeout", drainTimeout,
                   "on SIGTERM or SIGINT, stop accepting and let sessions run on for this long "
                   "before closing the rest with 1001 (0s: close every session at once; a second "
                   "signal ends the drain)")
        ->capture_default_str();
    app.add_option("--stall-timeout", stallTimeout,
                   "end a session whose client or game server takes nothing for this long while "
                   "bytes wait for it (0: never)")
        ->capture_default_str();
    app.add_option("--resume-window", resumeWindow,
                   "how long the session of a client that asked to resume it (subprotocol "
                   "halvane.resume.v1) is held once its connection is lost (0: no resumes, the "
                   "subprotocol is not selected)")
        ->capture_default_str();
    app.add_option("--instance", instance,
                   "this bridge's name, given to resuming clients so that a front with several "
                   "bridges can route a resume (?bridge=NAME) to the one that holds the session; "
                   "letters, digits, '.', '_' and '-', at most 64");
    app.add_flag("--reuse-port", reusePort,
                 "set SO_REUSEPORT on the listener, so that a second bridge can listen on the "
                 "same address (a hand-over on SIGUSR2 needs none)");
    app.add_option("--max-sessions", maxSessions,
                   "most sessions and upgrades in progress; beyond it 503 (default: what the "
                   "descriptor limit allows)");
    app.add_option("--max-sessions-per-ip", maxPerAddress,
                   "most sessions from one client address; beyond it 429 (0: no limit)")
        ->capture_default_str();
    app.add_option("--client-rate", clientRate,
                   "most messages a second from one client, in bursts of up to twice as many; "
                   "beyond it the session ends with 1008 (0: no limit)")
        ->capture_default_str();
    app.add_option("--loops", loops,
                   "event loops, each on a thread of its own; a session stays on one (default: one "
                   "per core the bridge may use; a few serve many quiet sessions for less CPU)");
    app.add_option("--trusted-proxy", trusted,
                   "a proxy's address or CIDR block whose X-Forwarded-For names the client "
                   "(repeatable)");
    app.add_option("--tls-cert", tlsCertificate,
                   "PEM file of the certificate (then any intermediates) to serve wss:// with; "
                   "needs --tls-key; SIGHUP reloads both for new connections");
    app.add_option("--tls-key", tlsKey,
                   "PEM file of the private key of --tls-cert (without both flags, the "
                   "credentials tls-cert and tls-key of the service manager, when it passes them)");
    app.add_option("--log-format", logFormat,
                   "text: one line of text a message; json: one JSON object a line")
        ->capture_default_str();
    app.add_flag("--check", check,
                 "check the settings (flags, ALLOWED_ORIGINS, the TLS files, the addresses), "
                 "print one line and exit: 0 when the bridge would start with them, else 2");
    app.add_option("--hand-over-command", handOverCommand,
                   "with --check: save the checked arguments and ALLOWED_ORIGINS to FILE; "
                   "otherwise: on SIGUSR2, hand over to a bridge started with what FILE holds "
                   "(its own settings when there is no FILE)");
    app.add_flag("--proxy-protocol", proxyProtocol,
                 "a connection from a --trusted-proxy may start with a PROXY protocol header "
                 "(version 1 or 2), whose source address is then the client's");
    // The option is kept so that its count can be asked after parsing. The app owns it, so the
    // pointer is good for as long as app lives.
    const CLI::Option* gameServerProxy = app.add_option(
        "--game-server-proxy-protocol", gameServerProxyProtocol,
        "v1 or v2: write a PROXY protocol header with the client's address to the game server "
        "before the first packet (default: none)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // Help and version arrive as exceptions derived from ParseError, so their handlers have to
        // stand before the general one, or asking for help would end with status 2.
        return {std::nullopt, 0, app.help()};
    } catch (const CLI::CallForVersion&) {
        return {std::nullopt, 0, std::string(PROXY_VERSION) + "\n"};
    } catch (const CLI::ParseError& e) {
        return {std::nullopt, 2, program + ": " + firstLine(e.what()) + "\n"};
    }

    Settings s;
    const auto l = parseHostPort(listen);
    if (!l) return malformed(program, "--listen", "HOST:PORT", listen);
    const auto g = parseHostPort(gameServer);
    // The bridge connects to this address, so unlike the listening one it needs a real host and a
    // port other than 0.
    if (!g || g->host.empty() || g->port == 0) {
        return malformed(program, "--game-server", "HOST:PORT", gameServer);
    }
    const auto ping = parseDuration(pingInterval);
    if (!ping) return malformed(program, "--ping-interval", "a duration", pingInterval);
    s.pingInterval = *ping;
    // The text is kept as it was typed beside the parsed value: "25s" next to 25000 ms. The other
    // durations do the same.
    s.pingIntervalText = pingInterval;
    if (!adminListen.empty()) {
        s.adminListen = parseHostPort(adminListen);
        if (!s.adminListen) return malformed(program, "--admin-listen", "HOST:PORT", adminListen);
    }
    const auto drain = parseDuration(drainTimeout);
    if (!drain) return malformed(program, "--drain-timeout", "a duration", drainTimeout);
    s.drainTimeout = *drain;
    s.drainTimeoutText = drainTimeout;
    const auto stall = parseDuration(stallTimeout);
    if (!stall) return malformed(program, "--stall-timeout", "a duration", stallTimeout);
    s.stallTimeout = *stall;
    s.stallTimeoutText = stallTimeout;
    const auto window = parseDuration(resumeWindow);
    if (!window) return malformed(program, "--resume-window", "a duration", resumeWindow);
    s.resumeWindow = *window;
    s.resumeWindowText = resumeWindow;
    // An empty name means that none was given and skips the check, which would refuse it.
    if (!instance.empty() && !validInstanceName(instance)) {
        return malformed(program, "--instance", "a name of letters, digits, '.', '_' and '-', "
                                                "at most 64", instance);
    }
    s.instance = instance;
    s.reusePort = reusePort;
    const std::string sessionRange = "a count from 1 to " + std::to_string(MAX_SESSION_COUNT);
    if (!maxSessions.empty()) {
        s.maxSessions = parseCount(maxSessions, MAX_SESSION_COUNT);
        // Zero would admit no session at all, so it is refused here, whereas zero sessions per
        // address below lifts that limit.
        if (!s.maxSessions || *s.maxSessions == 0) {
            return malformed(program, "--max-sessions", sessionRange.c_str(), maxSessions);
        }
    }
    const auto perAddress = parseCount(maxPerAddress, MAX_SESSION_COUNT);
    if (!perAddress) {
        const std::string range = "a count from 0 to " + std::to_string(MAX_SESSION_COUNT);
        return malformed(program, "--max-sessions-per-ip", range.c_str(), maxPerAddress);
    }
    s.maxSessionsPerAddress = *perAddress;
    const auto rate = parseCount(clientRate, MAX_CLIENT_RATE);
    if (!rate) {
        const std::string range = "a count from 0 to " + std::to_string(MAX_CLIENT_RATE);
        return malformed(program, "--client-rate", range.c_str(), clientRate);
    }
    s.clientRate = *rate;
    if (!loops.empty()) {
        const auto count = parseCount(loops, MAX_LOOPS);
        if (!count || *count == 0 || *count > MAX_LOOPS) {
            const std::string range = "a count from 1 to " + std::to_string(MAX_LOOPS);
            return malformed(program, "--loops", range.c_str(), loops);
        }
        s.loops = static_cast<unsigned>(*count);
    }
    for (const std::string& t : trusted) {
        const auto cidr = parseCidr(t);
        if (!cidr) return malformed(program, "--trusted-proxy", "an address or CIDR block", t);
        // Both lists grow together, so an entry's text has the same index as its parsed block.
        s.trustedProxies.push_back(*cidr);
        s.trustedProxyTexts.push_back(t);
    }
    // True when exactly one of the two was given. Past this point an empty certificate path means
    // that the key path is empty as well.
    if (tlsCertificate.empty() != tlsKey.empty()) {
        return {std::nullopt, 2, program + ": --tls-cert and --tls-key go together\n"};
    }
    // The flags win: the credentials directory is looked at only when neither was given.
    if (tlsCertificate.empty() && credentialsDirectory != nullptr && *credentialsDirectory != 0) {
        const std::string dir = credentialsDirectory;
        const std::string cert = dir + "/" + TLS_CERT_CREDENTIAL;
        const std::string key = dir + "/" + TLS_KEY_CREDENTIAL;
        // One readable file without the other stops the start instead of silently leaving TLS off.
        // When neither is readable, both paths stay empty and no credentials are used.
        if (readable(cert) != readable(key)) {
            return {std::nullopt, 2,
                    program + ": the credentials " + TLS_CERT_CREDENTIAL + " and " +
                        TLS_KEY_CREDENTIAL + " go together; only " +
                        (readable(cert) ? TLS_CERT_CREDENTIAL : TLS_KEY_CREDENTIAL) +
                        " was passed\n"};
        }
        // The check above has shown that both are readable or neither is, so asking about the
        // certificate answers for the key too. The paths then go on just as if the flags had named
        // them.
        if (readable(cert)) {
            tlsCertificate = cert;
            tlsKey = key;
        }
    }
    if (logFormat != "text" && logFormat != "json") {
        return malformed(program, "--log-format", "text or json", logFormat);
    }
    s.jsonLog = logFormat == "json";
    s.proxyProtocol = proxyProtocol;
    // Asks whether the flag was given rather than whether its value is empty, so an explicitly
    // empty value is refused like any other that is not v1 or v2.
    if (gameServerProxy->count() > 0) {
        if (gameServerProxyProtocol != "v1" && gameServerProxyProtocol != "v2") {
            return malformed(program, "--game-server-proxy-protocol", "v1 or v2",
                             gameServerProxyProtocol);
        }
        s.gameServerProxyProtocol = gameServerProxyProtocol == "v1" ? 1 : 2;
    }
    s.check = check;
    s.handOverCommand = handOverCommand;
    // Copied only now, since the credentials may have filled in both paths.
    s.tlsCertificate = tlsCertificate;
    s.tlsKey = tlsKey;
    s.listen = *l;
    s.gameServer = *g;
    s.allowedOrigins = origins;
    // Added to the origins from the flags before the loop below, so that entries from both sources
    // pass the same check, and one bad entry from either refuses the start.
    if (allowedOriginsEnv != nullptr) addOrigins(s.allowedOrigins, allowedOriginsEnv);
    for (const std::string& origin : s.allowedOrigins) {
        if (const std::string problem = originProblem(origin); !problem.empty()) {
            return {std::nullopt, 2,
                    program + ": allowed origin \"" + origin + "\": " + problem + "\n"};
        }
    }
    return {std::move(s), 0, {}};
}

}  // namespace proxy
