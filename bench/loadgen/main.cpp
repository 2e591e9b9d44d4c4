// loadgen: end-to-end load on the bridge. One process is the fake game server and all of the
// clients; it starts the bridge between them, runs the selected workloads, prints one table to
// standard output and exits non-zero when anything was lost, duplicated, reordered or late.
#include <google/protobuf/stubs/common.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "bench/loadgen/bridge_process.hpp"
#include "bench/loadgen/game_frames.hpp"
#include "bench/loadgen/handshake_report.hpp"
#include "bench/loadgen/io_pool.hpp"
#include "bench/loadgen/options.hpp"
#include "bench/loadgen/proc_stats.hpp"
#include "bench/loadgen/saturation_report.hpp"
#include "bench/loadgen/suite.hpp"
#include "bench/loadgen/tls_setup.hpp"

namespace {

using namespace loadgen;

// Every run stops by itself; this is the last resort should one of them not. Its exit runs no
// destructor, so it removes `leftover` (the run's key and certificate) itself.
class Watchdog {
public:
    // The limit and the path are copied into the thread's own closure, so the thread reads nothing
    // of the caller's while it waits. It starts waiting as soon as the object exists, which is why
    // main builds the watchdog before the pool and the suite.
    Watchdog(std::chrono::seconds limit, std::string leftover)
        : thread_([this, limit, leftover = std::move(leftover)] {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate is tested before the first wait as well as after each wake-up, so a
              // run that finishes before this thread gets here is still noticed, and a spurious
              // wake-up does not count as the end. False means the limit passed with done_ still
              // unset; the lock then stays held until the process exits.
              if (done_cv_.wait_for(lock, limit, [this] { return done_; })) return;
              std::cerr << "loadgen: the run overstayed " << limit.count() << " s: giving up"
                        << std::endl;
              // The bridge is a process of its own and would outlive this one, so it goes first,
              // before the files it may be using. The test for a positive pid matters: kill with 0
              // would signal this tool's whole process group.
              if (const pid_t bridge = runningBridge(); bridge > 0) ::kill(bridge, SIGKILL);
              if (!leftover.empty()) {
                  std::error_code ignored;
                  std::filesystem::remove_all(leftover, ignored);
              }
              // Status 3 belongs to an overstayed run alone; main itself returns 1 for failed
              // checks and 2 for a setup that did not work.
              std::_Exit(3);
          }) {}

    // Setting done_ under the mutex closes the gap between the thread's test and its going to
    // sleep, in which a bare notification would be lost. If the limit has already passed, the
    // thread holds the mutex, so this blocks until the process leaves with status 3.
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    // Declared last because members are built in this order: the thread uses the mutex, the
    // condition variable and done_ at once, and they must exist before it starts.
    std::thread thread_;
};

// Sums up the run's counts for the table's header. The lobby's sizes have defaults even when the
// lobby is not selected, so their text is added only if the workload list names it; core limits of
// 0 mean no limit and leave their clause out.
std::string countsLine(const Options& o) {
    std::string lobby;
    for (const LobbySize& size : o.lobbySizes) {
        lobby += (lobby.empty() ? "" : ", ") + std::to_string(size.sessions) + " x " +
                 formatNumber(size.rate, size.rate < 10 ? 1 : 0) + "/s";
    }
    const bool lobbyRuns =
        std::find(o.workloads.begin(), o.workloads.end(), "lobby") != o.workloads.end();
    return "c2s/s2c " + std::to_string(o.sessions) + " x " + std::to_string(o.messages) +
           " (c2s16/s2c16: 16 per write), rtt " + std::to_string(o.roundTrips) + " over " +
           std::to_string(o.rttConnections) + ", idle " + std::to_string(o.idleSessions) +
           ", capacity " + std::to_string(o.capacitySessions) + ", held " +
           std::to_string(o.heldSessions) +
           (o.bridgeCores > 0
                ? ", c2s/s2c/rtt: bridge on " + std::to_string(o.bridgeCores) + " cores"
                : "") +
           (o.memoryCores > 0 ? " (idle, capacity and held: bridge on " +
                                    std::to_string(o.memoryCores) + " cores)"
                              : "") +
           (o.tls ? std::string(", wss offering TLS ") +
                        (o.tlsVersion == TlsVersion::Tls12 ? "1.2" : "1.3") + " only"
                  : "") +
           (std::find(o.workloads.begin(), o.workloads.end(), "soak") != o.workloads.end()
                ? ", soak " + std::to_string(o.soakSessions) + " sessions for " +
                      formatNumber(o.soakSeconds, 0) + " s"
                : "") +
           (lobbyRuns ? ", lobby " + lobby : "");
}

}  // namespace

int main(int argc, char** argv) {
    OptionsResult parsed = parseOptions(argc, argv);
    // Missing options do not always mean an error: a request for help comes back the same way,
    // with status 0, and goes to standard output, while a bad command line goes to standard error.
    if (!parsed.options) {
        (parsed.exitStatus == 0 ? std::cout : std::cerr) << parsed.output;
        return parsed.exitStatus;
    }
    const Options options = std::move(*parsed.options);
    // A peer's reset must come back as an error value, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    const std::size_t descriptors = raiseDescriptorLimit();

    if (Error e = selfCheck()) {
        std::cerr << "loadgen: self-check: " << e.text << std::endl;
        return 2;
    }
    const std::string bridgePath = options.bridgePath.empty()
                                       ? testsupport::besideThisExecutable("proxy")
                                       : options.bridgePath;
    if (::access(bridgePath.c_str(), X_OK) != 0) {
        std::cerr << "loadgen: no bridge executable at " << bridgePath << " (see --bridge)"
                  << std::endl;
        return 2;
    }
    // Remembered for the end of the run, when only a log this tool named itself may be deleted.
    // The pid in the name keeps two runs at the same time from writing to one file.
    const bool tempLog = options.bridgeLog.empty();
    const std::string bridgeLog = tempLog
                                      ? (std::filesystem::temp_directory_path() /
                                         ("loadgen-bridge-" + std::to_string(::getpid()) + ".log"))
                                            .string()
                                      : options.bridgeLog;
    std::cerr << "loadgen: bridge " << bridgePath << ", its log in " << bridgeLog << ", "
              << options.threads << " threads, descriptor limit " << descriptors << std::endl;
    // Declared outside the block below so that the certificate's directory outlives the pool and
    // the suite, which gets only a raw pointer to this object. It stays null when no selected
    // route needs TLS.
    std::unique_ptr<TlsSetup> tls;
    if (options.needsTls()) {
        auto [made, err] = makeTlsSetup(options.tlsVersion);
        if (err) {
            std::cerr << "loadgen: the certificate for wss: " << err.text << std::endl;
            return 2;
        }
        tls = std::move(made);
    }

    SuiteResult result;
    {
        // Built before the pool and so destroyed after it: a pool that hangs while shutting down
        // still falls under the time limit.
        Watchdog watchdog(runLimit(options), tls ? tls->directory.path() : std::string());
        IoPool pool(options.threads);
        Context ctx{pool, options, bridgePath, bridgeLog, tls.get()};
        result = runSuite(ctx);
    }
    // The key goes as soon as no bridge can need it.
    tls.reset();

    TableHeader header;
    header.nproc = usableCores();
    header.threads = options.threads;
    header.counts = countsLine(options);
    header.notes = result.notes;
    // The figures are printed before the failures are looked at, so a failed run still shows what
    // it measured.
    printTable(std::cout, header, result.rows);
    if (!result.lobbyRows.empty()) {
        printLobbyTable(std::cout, result.lobbyRows, result.relayLoops, result.lobbyNotes);
    }
    if (!result.climbs.empty() || !result.saturationNotes.empty()) {
        printSaturation(std::cout, result.climbs, result.saturationNotes);
    }
    if (!result.handshakeNotes.empty()) {
        printHandshakes(std::cout, result.bridgeHandshakes, result.nginxHandshakes,
                        result.handshakeNotes);
    }
    if (!result.failures.empty()) {
        std::cout << "FAILED (" << result.failures.size() << " problems; bridge log: " << bridgeLog
                  << ")\n";
        for (const std::string& f : result.failures) std::cout << "  " << f << '\n';
        return 1;
    }
    std::cout << "all checks passed: nothing lost, duplicated or reordered\n";
    // Reached only when there were no failures, since the return above leaves the log in place for
    // reading. A deletion that fails does not change the exit status.
    if (tempLog) {
        std::error_code ignored;
        std::filesystem::remove(bridgeLog, ignored);
    }
    // Frees protobuf's global state, so it has to stay behind the last use of a message; protobuf
    // may not be used after this call.
    google::protobuf::ShutdownProtobufLibrary();
    return 0;
}
