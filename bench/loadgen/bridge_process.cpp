/*
 * Runs a server program as a child and reports how it started and how it ended. Both ways of
 * starting make a BridgeProcess for a port and go through spawn, which narrows the calling
 * thread's cores while the child is created and publishes its pid. They differ in how they decide
 * that the child is up: startListening probes the port, startOnSocket only allows a short grace.
 * stop ends the child, settles the ending once and clears the published pid; the destructor calls
 * it, so a failed start that drops its pointer also cleans up after the child.
 */
#include "bench/loadgen/bridge_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/loopback.hpp"

namespace loadgen {
namespace {

using testsupport::ExitStatus;

constexpr std::chrono::seconds LISTEN_TIMEOUT{5};  // for the bridge to listen
constexpr std::chrono::seconds SIGTERM_GRACE{5};   // to end; its own shutdown takes 1.5 s at most
constexpr std::chrono::milliseconds START_GRACE{50};

// Holds one pid, so one process at a time: a second spawn would replace the value, and a stop of
// either process would clear it.
std::atomic<pid_t> running{0};

std::string describe(const ExitStatus& s) {
    if (s.exited) return "exit status " + std::to_string(s.code);
    return std::string("signal ") + std::to_string(s.signal) + " (" + strsignal(s.signal) + ")";
}

// This thread on the first `cores` of its cores for as long as it lives (with 0, as it was): a
// child inherits the affinity of the thread that spawns it, and reads it at start.
class CoreConfinement {
public:
    explicit CoreConfinement(unsigned cores) {
        // own_ is filled only when this call is made and succeeds, so the destructor has a mask to
        // restore only when confined_ is true.
        confined_ = cores > 0 && pthread_getaffinity_np(pthread_self(), sizeof own_, &own_) == 0;
        if (!confined_) return;
        cpu_set_t some;
        CPU_ZERO(&some);
        unsigned taken = 0;
        // Takes the lowest-numbered cores this thread may use: from {2, 3, 6} with `cores` 2 it
        // picks {2, 3}. With `cores` 8 it picks all three, as the loop then ends at CPU_SETSIZE.
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
            if (CPU_ISSET(cpu, &own_)) {
                CPU_SET(cpu, &some);
                ++taken;
            }
        }
        pthread_setaffinity_np(pthread_self(), sizeof some, &some);
    }
    ~CoreConfinement() {
        if (confined_) pthread_setaffinity_np(pthread_self(), sizeof own_, &own_);
    }
    CoreConfinement(const CoreConfinement&) = delete;
    CoreConfinement& operator=(const CoreConfinement&) = delete;

private:
    cpu_set_t own_;
    bool confined_ = false;
};

}  // namespace

pid_t runningBridge() { return running.load(); }

Error BridgeProcess::spawn(const std::vector<std::string>& command, const std::string& logPath,
                           unsigned cores, int passed) {
    // Opened to append, so an existing log is kept and the child's two output streams do not
    // overwrite each other. Close-on-exec keeps this extra descriptor out of the child.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return Error{"cannot open " + logPath + ": " + std::strerror(errno)};
    Error err;
    {
        // The block ends the confinement as soon as the child has been started: by then it has
        // inherited the narrowed cores, and this thread needs its own back.
        const CoreConfinement confinement(cores);
        // `command` must not be empty: its first word is the executable and only the rest are
        // passed as arguments.
        err = child_.start({.executable = command.front(),
                            .args = {command.begin() + 1, command.end()},
                            .stdoutFd = log,
                            .stderrFd = log,
                            .passed = passed});
    }
    ::close(log);
    if (!err) running = child_.pid();
    return err;
}

std::pair<std::unique_ptr<BridgeProcess>, Error> BridgeProcess::start(const std::string& path,
                                                                      std::uint16_t gamePort,
                                                                      const std::string& logPath,
                                                                      unsigned cores,
                                                                      const devserver::TlsFiles* tls,
                                                                      unsigned loops) {
    const auto command = [&](std::uint16_t port) {
        std::vector<std::string> args = {path, "--listen", "127.0.0.1:" + std::to_string(port),
                                         "--game-server", "127.0.0.1:" + std::to_string(gamePort)};
        if (tls != nullptr) {
            args.insert(args.end(), {"--tls-cert", tls->certFile, "--tls-key", tls->keyFile});
        }
        // With 0 the option is left out, so the program falls back on its own default.
        if (loops > 0) args.insert(args.end(), {"--loops", std::to_string(loops)});
        return args;
    };
    return startListening(command, logPath, cores);
}

std::pair<std::unique_ptr<BridgeProcess>, Error> BridgeProcess::startListening(
    const CommandFor& commandFor, const std::string& logPath, unsigned cores) {
    // A port the kernel just gave out and took back; the bridge binds it a moment later.
    const std::uint16_t port = testsupport::freeLoopbackPort();
    if (port == 0) return {nullptr, Error{"no free loopback port"}};
    std::unique_ptr<BridgeProcess> bridge(new BridgeProcess(port));
    if (Error err = bridge->spawn(commandFor(port), logPath, cores, -1)) return {nullptr, err};

    if (bridge->child_.waitUntilListening(port, LISTEN_TIMEOUT)) {
        return {std::move(bridge), Error{}};
    }
    // The wait fails both for a child that died and for one that is alive but silent; asking here
    // tells the two apart. On this return the destructor still runs stop, which clears the
    // published pid.
    if (std::string early = bridge->endedEarly(); !early.empty()) {
        return {nullptr,
                Error{"it ended before it listened: " + early + " (log: " + logPath + ")"}};
    }
    bridge->stop();
    return {nullptr, Error{"nothing listened on 127.0.0.1:" + std::to_string(port) +
                           " within 5 s (log: " + logPath + ")"}};
}

std::pair<std::unique_ptr<BridgeProcess>, Error> BridgeProcess::startOnSocket(
    const std::vector<std::string>& command, const std::string& logPath, unsigned cores) {
    std::uint16_t port = 0;
    const int socket = testsupport::listenLoopback(port);
    if (socket < 0) {
        return {nullptr, Error{std::string("a listening socket: ") + std::strerror(errno)}};
    }
    std::unique_ptr<BridgeProcess> child(new BridgeProcess(port));
    // Our copy of the socket is closed after the spawn, whether it worked or not. That leaves the
    // child's copy as the only one, so the port stops listening when the child ends.
    const Error err = child->spawn(command, logPath, cores, socket);
    ::close(socket);
    if (err) return {nullptr, err};
    // A command line it refuses ends it at once; later failures show in the run's checks.
    std::this_thread::sleep_for(START_GRACE);
    if (std::string early = child->endedEarly(); !early.empty()) {
        return {nullptr, Error{"it ended as it started: " + early + " (log: " + logPath + ")"}};
    }
    return {std::move(child), Error{}};
}

BridgeProcess::~BridgeProcess() { stop(); }

std::string BridgeProcess::endedEarly() {
    if (child_.isRunning()) return {};
    // The zero timeout keeps this from waiting: it collects the status of a child already found
    // not running. Without a status the result is empty, which callers read as still running.
    const std::optional<ExitStatus> status = child_.waitExit(std::chrono::milliseconds{0});
    return status ? describe(*status) : std::string();
}

BridgeProcess::Ending BridgeProcess::stop() {
    if (stopped_) return ending_;
    stopped_ = true;
    // Has to come before the SIGTERM: a child that had already exited, even with status 0, is not
    // a clean ending.
    if (const std::string early = endedEarly(); !early.empty()) {
        ending_ = {false, "the bridge ended before it was stopped: " + early};
    } else if (const auto stopped = child_.stop(SIGTERM_GRACE); !stopped || stopped->killed) {
        ending_ = {false, "the bridge did not end within 5 s of SIGTERM: killed"};
    } else {
        // Only an exit with code 0 is clean. A child that SIGTERM itself kills gives "on SIGTERM:
        // signal 15 (Terminated)" and clean = false.
        const bool zero = stopped->status == ExitStatus::exitCode(0);
        ending_ = {zero, zero ? "exit status 0" : "on SIGTERM: " + describe(stopped->status)};
    }
    // Once the child is gone the system may give its pid to another process, so it must not stay
    // published for the watchdog to kill.
    running = 0;
    return ending_;
}

}  // namespace loadgen
