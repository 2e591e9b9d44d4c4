/*
 * Turns the command line into one Options value, or into a text and an exit status for the caller
 * to print. Defaults are set first, CLI11 then writes what was given over them, and --quick
 * replaces those that were not given. Only after that are the lists of names expanded and the
 * ranges checked, so the checks see the values the run will use. Workloads and routes are kept in
 * the order of their tables, whatever order they were typed in.
 */
#include "bench/loadgen/options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>
#include <thread>

namespace loadgen {
namespace {

// A third of the cores: the bridge gets the rest, and this tool does less per message than the
// bridge does (batched writes, large reads).
std::size_t defaultThreads() {
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. The
    // clamp then gives 2 threads on 4 cores (4 / 3 is 1), 5 on 16 and 8 on 32.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores / 3, 2, 8);
}

// With no line break in the text find returns npos, and substr then takes the whole string.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

bool contains(const std::vector<std::string>& list, const std::string& w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

// Sessions and rates given as lists of the same length, or one of them a single value that
// holds for every entry of the other.
std::optional<std::vector<LobbySize>> pairSizes(const std::vector<std::size_t>& sessions,
                                                const std::vector<double>& rates) {
    // The longer list sets the number of populations. Sessions 1000,2000 with rate 5 give 1000 x 5
    // and 2000 x 5, while three sessions with two rates give nothing, because two is neither the
    // full length nor one. Empty lists are refused here, so the indexing below always has an
    // element 0.
    const std::size_t n = std::max(sessions.size(), rates.size());
    if (sessions.empty() || rates.empty() || (sessions.size() != n && sessions.size() != 1) ||
        (rates.size() != n && rates.size() != 1)) {
        return std::nullopt;
    }
    std::vector<LobbySize> sizes;
    for (std::size_t i = 0; i < n; ++i) {
        sizes.push_back({sessions[sessions.size() == 1 ? 0 : i], rates[rates.size() == 1 ? 0 : i]});
    }
    return sizes;
}

}  // namespace

// Tells only whether the route is in the list, not whether the lobby workload was selected; the
// list is filled in either case, so a caller that cares must test both.
bool Options::lobbyRuns(const std::string& route) const { return contains(lobbyRoutes, route); }

bool Options::saturationRuns(const std::string& route) const {
    return contains(saturationRoutes, route);
}

// A certificate can be needed without --tls, because the lobby and the saturation have wss routes
// of their own. Their route lists count only if the workload itself is selected.
bool Options::needsTls() const {
    return tls || (contains(workloads, "lobby") && lobbyRuns("wss")) ||
           (contains(workloads, "saturation") && saturationRuns("wss"));
}

// Prints nothing and does not exit. The options are registered with references to `o` and to local
// variables, which parse writes into, so these have to stay alive and in place until it has
// returned.
OptionsResult parseOptions(int argc, const char* const* argv) {
    Options o;
    // Set before the option is registered, since capture_default_str records the value it finds at
    // that moment for the help text.
    o.threads = defaultThreads();
    // Stands for a command line without --workload; values given there replace it rather than add
    // to it.
    std::vector<std::string> workloads = {"all"};

    CLI::App app{
        "End-to-end load on the bridge: one process that is the game server and the "
        "clients at once."};
    // The names are not checked by CLI11 but in the loop after the parse, where \"all\" is dealt
    // with too.
    app.add_option("--workload", workloads,
                   "c2s, s2c, c2s16, s2c16, rtt, idle, capacity, held, lobby, saturation, "
                   "handshakes (with --tls), all (these eleven) or soak (comma-separated or "
                   "repeated)")
        ->delimiter(',')
        ->capture_default_str();
    app.add_flag("--direct", o.direct,
                 "also run c2s, s2c, c2s16, s2c16 and rtt with no bridge between client and "
                 "game server (always so with all)");
    app.add_flag(
        "--tls", o.tls,
        "also run c2s, s2c, rtt, idle, capacity and held through the bridge serving wss:// "
        "with a certificate made for the run, and handshakes (always so with all)");
    // Kept as text until the parse is over. The check admits just these two spellings, so the
    // conversion further down needs to test for only one of them.
    std::string tlsVersion = "1.3";
    app.add_option("--tls-version", tlsVersion, "the TLS version the wss clients offer: 1.2 or 1.3")
        ->check(CLI::IsMember({"1.2", "1.3"}))
        ->capture_default_str();
    app.add_option("--bridge", o.bridgePath,
                   "the bridge executable (default: proxy beside loadgen)");
    app.add_option("--bridge-log", o.bridgeLog,
                   "file for the bridge's log (default: a temporary file, kept after a failure)");
    // The returned pointer is kept to ask later whether the option was given, which the value
    // alone cannot tell when someone types the default. The app owns these option objects, so the
    // pointers are good only as long as it lives.
    auto* threads =
        app.add_option("--threads", o.threads,
                       "threads of this tool (the saturation's default: one per core not given "
                       "to the process under test)")
            ->capture_default_str();
    auto* sessions =
        app.add_option("--sessions", o.sessions, "c2s and s2c sessions")->capture_default_str();
    auto* messages = app.add_option("--messages", o.messages, "c2s and s2c messages per session")
                         ->capture_default_str();
    auto* roundTrips = app.add_option("--round-trips", o.roundTrips, "rtt round trips in all")
                           ->capture_default_str();
    // No pointer is kept for options that --quick leaves alone, as it does this one. The number
    // may still be lowered at the end of the function to fit the round trips.
    app.add_option("--rtt-connections", o.rttConnections, "rtt sessions")->capture_default_str();
    auto* idle =
        app.add_option("--idle-sessions", o.idleSessions, "idle sessions")->capture_default_str();
    auto* capacity = app.add_option("--capacity-sessions", o.capacitySessions, "capacity sessions")
                         ->capture_default_str();
    auto* held = app.add_option("--held-sessions", o.heldSessions,
                                "sessions held once their connections are cut (resumable)")
                     ->capture_default_str();
    app.add_option("--connects-in-flight", o.connectsInFlight, "most sessions being opened at once")
        ->capture_default_str();
    auto* hold =
        app.add_option("--hold", o.holdSeconds, "seconds idle, capacity and held hold sessions")
            ->capture_default_str();
    app.add_option("--bridge-cores", o.bridgeCores,
                   "cores the bridge may use in c2s, s2c and rtt (0: all of this process's)")
        ->capture_default_str();
    app.add_option("--memory-cores", o.memoryCores,
                   "cores the bridge may use in idle, capacity and held (0: all of this process's)")
        ->capture_default_str();
    auto* seconds = app.add_option("--seconds", o.seconds, "time limit of each workload run")
                        ->capture_default_str();
    // --quick does not shorten the soak: neither its length nor its sessions are among the values
    // replaced below.
    app.add_option("--soak-seconds", o.soakSeconds, "how long the soak runs")
        ->capture_default_str();
    app.add_option("--soak-sessions", o.soakSessions, "sessions the soak keeps open at once")
        ->capture_default_str();
    // These two lists stay local because they mean something only as pairs, which are made after
    // --quick has had its chance to replace either one.
    std::vector<std::size_t> lobbySessions = {2000};
    std::vector<double> lobbyRates = {5};
    auto* lobbySessionsOpt =
        app.add_option("--lobby-sessions", lobbySessions,
                       "lobby sessions; a list runs each population in turn, paired with "
                       "--lobby-rate")
            ->delimiter(',')
            ->capture_default_str();
    auto* lobbyRatesOpt =
        app.add_option("--lobby-rate", lobbyRates,
                       "join-game requests a second of each lobby session (a list, as above)")
            ->delimiter(',')
            ->capture_default_str();
    auto* warmUp = app.add_option("--lobby-warm-up", o.lobbyWarmUpSeconds,
                                  "seconds of lobby load before the measured window")
                       ->capture_default_str();
    auto* window =
        app.add_option("--lobby-seconds", o.lobbySeconds, "the lobby's measured window in seconds")
            ->capture_default_str();
    // Holds the names as typed; the list in `o` is built from it later, with \"all\" expanded and
    // repetitions dropped.
    std::vector<std::string> lobbyRoutes = {"all"};
    app.add_option("--lobby-routes", lobbyRoutes,
                   "ws, ws-1 (the bridge on one loop), wss, relay-1, relay-all, node, direct or "
                   "all (comma-separated)")
        ->delimiter(',')
        ->capture_default_str();
    app.add_option("--lobby-cores", o.lobbyCores,
                   "cores the bridge, the relay and the Node bridge may use in the lobby (0: all "
                   "of this process's)")
        ->capture_default_str();
    app.add_option("--node", o.node, "the Node executable of the lobby's node route")
        ->capture_default_str();
    // The macro has to be defined by the build. Assigning it before the option is registered makes
    // it the default shown in the help.
    o.nodeBridgeDir = LOADGEN_NODE_BRIDGE_DIR;
    app.add_option("--node-bridge", o.nodeBridgeDir, "the directory of the Node bridge")
        ->capture_default_str();
    auto* saturationCores =
        app.add_option("--saturation-cores", o.saturationCores,
                       "K: cores (and loops, or relay threads) of the process under test in the "
                       "saturation, one climb each; this tool keeps to the other cores")
            ->delimiter(',')
            ->capture_default_str();
    auto* saturationSessions =
        app.add_option("--saturation-sessions", o.saturationSessions,
                       "saturation sessions; the rate each sends grows with the step")
            ->capture_default_str();
    // Given per core so that climbs on different K start at a comparable load: 400 means a first
    // step of 400 round trips a second on one core and 800 on two.
    auto* saturationStart =
        app.add_option("--saturation-start", o.saturationStartPerCore,
                       "round trips a second of the saturation's first step, per core of K")
            ->capture_default_str();
    // The growth compounds, as each step is measured against the one before: from 1000 with 0.2
    // the steps offer 1000, 1200 and 1440.
    app.add_option("--saturation-growth", o.saturationGrowth,
                   "how much more each saturation step offers than the last (0.2: 20 %)")
        ->capture_default_str();
    auto* saturationStep =
        app.add_option("--saturation-step", o.saturationStepSeconds,
                       "seconds measured at each saturation step")
            ->capture_default_str();
    auto* saturationWarmUp =
        app.add_option("--saturation-warm-up", o.saturationWarmUpSeconds,
                       "seconds of load before each saturation step's window")
            ->capture_default_str();
    app.add_option("--saturation-p99", o.saturationP99Ms,
                   "milliseconds: a step whose round trip p99 passes this ends the climb")
        ->capture_default_str();
    auto* saturationMaxSteps =
        app.add_option("--saturation-max-steps", o.saturationMaxSteps,
                       "steps at most in one climb")
            ->capture_default_str();
    // The flag is phrased in the negative while the option it sets is positive, so it is read into
    // a local and stored inverted after the parse.
    bool noRetry = false;
    app.add_flag("--saturation-no-retry", noRetry,
                 "end the climb at the first step not held, without running it again");
    std::vector<std::string> saturationRoutes = {"all"};
    auto* saturationRoutesOpt =
        app.add_option("--saturation-routes", saturationRoutes,
                       "ws, relay, wss, node (on one core) or all (comma-separated)")
            ->delimiter(',')
            ->capture_default_str();
    auto* handshakeCores =
        app.add_option("--handshake-cores", o.handshakeCores,
                       "K: cores of the bridge (K loops) and of nginx (K workers) in handshakes")
            ->capture_default_str();
    auto* handshakeWarmUp = app.add_option("--handshake-warm-up", o.handshakeWarmUpSeconds,
                                           "seconds of handshakes before the measured window")
                                ->capture_default_str();
    auto* handshakeSeconds = app.add_option("--handshake-seconds", o.handshakeSeconds,
                                            "the handshakes' measured window in seconds")
                                 ->capture_default_str();
    auto* handshakeClients =
        app.add_option("--handshake-clients", o.handshakeClients,
                       "client threads of handshakes, one handshake in flight each (0: four per "
                       "core not given to the server)")
            ->capture_default_str();
    app.add_option("--nginx", o.nginx,
                   "the nginx of handshakes (default: /usr/sbin/nginx, else nginx on PATH)");
    app.add_flag("--quick", o.quick, "small counts everywhere: all of it in well under 30 s");
    // CLI11 reports a request for help as an exception derived from ParseError. Its handler must
    // therefore stay first, or --help would end as an error with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return {std::nullopt, 0, app.help()};
    } catch (const CLI::ParseError& e) {
        // Only the first line of the message is used, so the text stays one line on standard
        // error.
        return {std::nullopt, 2, "loadgen: " + firstLine(e.what()) + "\n"};
    }

    // A count of 0 means the option was absent from the command line. With --quick --messages 500
    // the messages stay at 500 and the sessions drop to 10. This has to run after the parse, when
    // the counts are known, and before the checks.
    if (o.quick) {
        // Counts given on the command line win.
        if (sessions->count() == 0) o.sessions = 10;
        if (messages->count() == 0) o.messages = 2000;
        if (roundTrips->count() == 0) o.roundTrips = 2000;
        if (idle->count() == 0) o.idleSessions = 100;
        if (capacity->count() == 0) o.capacitySessions = 500;
        if (held->count() == 0) o.heldSessions = 100;
        if (hold->count() == 0) o.holdSeconds = 0.2;
        if (seconds->count() == 0) o.seconds = 15;
        // Sessions and rates are replaced independently, and each replacement is a single value,
        // so it pairs with a list of whatever length given for the other: --quick --lobby-sessions
        // 100,200 runs 100 x 20 and 200 x 20.
        if (lobbySessionsOpt->count() == 0) lobbySessions = {40};
        if (lobbyRatesOpt->count() == 0) lobbyRates = {20};
        if (warmUp->count() == 0) o.lobbyWarmUpSeconds = 0.2;
        if (window->count() == 0) o.lobbySeconds = 1;
        // Two short steps on one core, plain and relay: that the climb runs and stops, and that
        // the ratios come out.
        if (saturationCores->count() == 0) o.saturationCores = {1};
        if (saturationSessions->count() == 0) o.saturationSessions = 40;
        // On the one core set above this makes a first step of 400 round trips a second, or 10 for
        // each of the 40 sessions.
        if (saturationStart->count() == 0) o.saturationStartPerCore = 400;
        if (saturationStep->count() == 0) o.saturationStepSeconds = 0.5;
        if (saturationWarmUp->count() == 0) o.saturationWarmUpSeconds = 0.2;
        if (saturationMaxSteps->count() == 0) o.saturationMaxSteps = 2;
        if (saturationRoutesOpt->count() == 0) saturationRoutes = {"ws", "relay"};
        // A fraction of a second on one core each: that both servers run and are measured.
        if (handshakeCores->count() == 0) o.handshakeCores = 1;
        if (handshakeWarmUp->count() == 0) o.handshakeWarmUpSeconds = 0.1;
        if (handshakeSeconds->count() == 0) o.handshakeSeconds = 0.3;
        if (handshakeClients->count() == 0) o.handshakeClients = 4;
    }
    // The number always holds something, so this flag is what lets the saturation apply its own
    // default when nobody asked for a particular count.
    o.threadsGiven = threads->count() > 0;
    // Takes both the tables and the vectors. The tables' entries are C strings, and comparing them
    // with a std::string compares the text, not the pointers.
    const auto known = [](const auto& list, const std::string& w) {
        return std::find(std::begin(list), std::end(list), w) != std::end(list);
    };
    bool all = false;
    // The loop goes on after \"all\", so a misspelt name next to it is still refused.
    for (const std::string& w : workloads) {
        if (w == "all") {
            all = true;
            continue;
        }
        if (!known(WORKLOADS, w) && !known(LONG_WORKLOADS, w)) {
            return {std::nullopt, 2, "loadgen: --workload: unknown workload " + w + "\n"};
        }
    }
    // Since \"all\" is also the default, a run without --workload includes the direct and the TLS
    // variants.
    if (all) {
        o.direct = true;
        o.tls = true;
    }
    o.tlsVersion = tlsVersion == "1.2" ? TlsVersion::Tls12 : TlsVersion::Tls13;
    // Each named once, in the table's order.
    for (const char* w : WORKLOADS) {
        // Walking the table instead of the typed list gives its order and drops repetitions:
        // rtt,c2s,rtt selects each of the two once.
        if (all || known(workloads, w)) o.workloads.push_back(w);
    }
    // \"all\" does not reach these: a long workload runs only when it is named, as in all,soak.
    for (const char* w : LONG_WORKLOADS) {
        if (known(workloads, w)) o.workloads.push_back(w);
    }
    // A hold time of 0 is allowed, unlike the other times here; only a negative one is refused.
    if (o.sessions == 0 || o.messages == 0 || o.roundTrips == 0 || o.rttConnections == 0 ||
        o.idleSessions == 0 || o.capacitySessions == 0 || o.heldSessions == 0 ||
        o.connectsInFlight == 0 || o.threads == 0 || o.seconds <= 0 || o.holdSeconds < 0 ||
        o.soakSeconds <= 0 || o.soakSessions == 0) {
        return {std::nullopt, 2, "loadgen: counts, threads and --seconds must be positive\n"};
    }
    auto sizes = pairSizes(lobbySessions, lobbyRates);
    if (!sizes) {
        return {std::nullopt, 2,
                "loadgen: --lobby-sessions and --lobby-rate: lists of the same length, or one "
                "a single value\n"};
    }
    o.lobbySizes = std::move(*sizes);
    // Unknown names are reported here because the loop below looks only for names it knows and
    // would drop a misspelt route without a word.
    for (const std::string& r : lobbyRoutes) {
        if (r != "all" && !known(LOBBY_ROUTES, r)) {
            return {std::nullopt, 2, "loadgen: --lobby-routes: unknown route " + r + "\n"};
        }
    }
    for (const char* r : LOBBY_ROUTES) {
        if (contains(lobbyRoutes, "all") || contains(lobbyRoutes, r)) o.lobbyRoutes.push_back(r);
    }
    for (const LobbySize& size : o.lobbySizes) {
        // Written as a negated comparison so that NaN is refused too: it compares false with
        // everything, and a test for rate <= 0 would let it pass.
        if (size.sessions == 0 || !(size.rate > 0)) {
            return {std::nullopt, 2, "loadgen: lobby sessions and rates must be positive\n"};
        }
    }
    // The warm-up may be 0, which starts the measured window with no load before it; the window
    // itself must have a length.
    if (o.lobbyWarmUpSeconds < 0 || !(o.lobbySeconds > 0)) {
        return {std::nullopt, 2,
                "loadgen: --lobby-seconds must be positive, the warm-up not "
                "negative\n"};
    }
    o.saturationRetries = !noRetry;
    for (const std::string& r : saturationRoutes) {
        if (r != "all" && !known(SATURATION_ROUTES, r)) {
            return {std::nullopt, 2, "loadgen: --saturation-routes: unknown route " + r + "\n"};
        }
    }
    for (const char* r : SATURATION_ROUTES) {
        if (contains(saturationRoutes, "all") || contains(saturationRoutes, r)) {
            o.saturationRoutes.push_back(r);
        }
    }
    // A single 0 among the cores refuses the whole list, so 1,0,2 does not run as 1,2. An empty
    // list is refused as well, as it would leave no climb to run.
    if (o.saturationCores.empty() ||
        std::find(o.saturationCores.begin(), o.saturationCores.end(), 0u) !=
            o.saturationCores.end() ||
        o.saturationSessions == 0 || !(o.saturationStartPerCore > 0) ||
        !(o.saturationGrowth > 0) || !(o.saturationStepSeconds > 0) ||
        o.saturationWarmUpSeconds < 0 || !(o.saturationP99Ms > 0) || o.saturationMaxSteps == 0) {
        return {std::nullopt, 2,
                "loadgen: the saturation's cores, sessions, start, growth, step, p99 and steps "
                "must be positive, its warm-up not negative\n"};
    }
    // The number of client threads is left out of this check because 0 has a meaning there: four
    // per core not given to the server.
    if (o.handshakeCores == 0 || o.handshakeWarmUpSeconds < 0 || !(o.handshakeSeconds > 0)) {
        return {std::nullopt, 2,
                "loadgen: the handshakes' cores and window must be positive, the warm-up not "
                "negative\n"};
    }
    // Leaves at least one round trip for each connection: 10 round trips over 64 connections
    // become 10 over 10. Both numbers were found positive above, so the result is never 0, and the
    // cast cannot lose anything because the value is smaller than the one it replaces.
    if (o.rttConnections > o.roundTrips) o.rttConnections = static_cast<std::size_t>(o.roundTrips);
    return {std::move(o), 0, {}};
}

}  // namespace loadgen
