/*
 * Runs a server program as a child process and sees it through to its end. A start function
 * obtains a loopback port, spawn() launches the command, and the pid and port go into a
 * BridgeProcess that owns the child from then on. endedEarly() collects the exit status without
 * blocking, and stop() builds on it, so both work through the same reaped_ and status_. The pid is
 * also kept in a process-wide atomic, set after a launch and cleared by stop(), which the
 * destructor calls as well. Starting and stopping sleep between polls and so block the calling
 * thread.
 */
#include "bench/loadgen/bridge_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; spawn() passes it on so that the child gets this
// process's environment.
extern char** environ;

namespace loadgen {
namespace {

// The sleep between two looks at the child. The poll counts below rest on it: 500 sleeps of 10 ms
// make 5 s, so changing it alone changes both limits and falsifies the "5 s" in the error texts.
constexpr std::chrono::milliseconds POLL{10};
constexpr int LISTEN_POLLS = 500;   // 5 s for the bridge to listen
constexpr int SIGTERM_POLLS = 500;  // 5 s for it to end; its own shutdown takes 1.5 s at most
constexpr std::chrono::milliseconds START_GRACE{50};

// Atomic because runningBridge() may be called from a thread other than the one that starts and
// stops the child.
std::atomic<pid_t> running{0};

// Port and address are stored in network byte order. Port 0 asks bind() for any free port, which
// getsockname() then tells.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port the kernel just gave out and took back; the bridge binds it a moment later.
std::pair<std::uint16_t, Error> freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {0, {std::string("socket: ") + std::strerror(errno)}};
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (!ok) return {0, {std::string("finding a free port: ") + std::strerror(err)}};
    return {ntohs(a.sin_port), {}};
}

// Probes with a real connection, closed at once. On loopback a port without a listener refuses
// immediately, so a failed probe costs next to nothing.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in a = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Turns a waitpid status into words: a child that returned 3 gives "exit status 3", one killed by
// SIGKILL "signal 9 (Killed)". The last return is a fallback, as waitpid without further options
// reports only children that have ended.
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    }
    return "status " + std::to_string(status);
}

}  // namespace

// From /opt/x/loadgen the name "bridge" gives /opt/x/bridge. If the link cannot be read, the bare
// name comes back, which posix_spawnp would look up on PATH.
std::string besideSelf(const std::string& name) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return name;
    return (self.parent_path() / name).string();
}

pid_t runningBridge() { return running.load(); }

namespace {

// A socket on a free loopback port, listening; the port through `port`.
std::pair<int, Error> listeningSocket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {-1, {std::string("socket: ") + std::strerror(errno)}};
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // Listening before the child exists is what lets clients connect at once: the kernel completes
    // their connections and queues them until the child accepts.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::listen(fd, SOMAXCONN) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (!ok) {
        const int err = errno;
        ::close(fd);
        return {-1, {std::string("a listening socket: ") + std::strerror(err)}};
    }
    // Set only on success. The caller owns the returned descriptor and has to close it.
    port = ntohs(a.sin_port);
    return {fd, {}};
}

// Starts `args` with its output in `logPath`, confined to the first `cores` cores of this
// thread's when `cores` > 0, and with `inherited` (when >= 0) as its descriptor INHERITED_SOCKET.
std::pair<pid_t, Error> spawn(std::vector<std::string> args, const std::string& logPath,
                              unsigned cores, int inherited) {
    // The pointers refer to the strings in `args`, which is this function's own copy and outlives
    // the posix_spawnp call. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    // The child carries these actions out in the order they are added, before it executes the
    // program.
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Opened for appending, so an existing log is extended rather than replaced.
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Has to follow the opening of standard output, so that both streams share the log file and
    // its append mode.
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    // The lowest descriptor to close in the child: 3 keeps only the standard streams, 4 keeps the
    // inherited socket too.
    int keep = 3;
    if (inherited >= 0) {
        // The copy that dup2 makes is not close-on-exec, so it survives into the program although
        // the original does not.
        posix_spawn_file_actions_adddup2(&files, inherited, BridgeProcess::INHERITED_SOCKET);
        keep = BridgeProcess::INHERITED_SOCKET + 1;
    }
    // Asio's sockets are not close-on-exec: without this the child would hold copies of ours.
    posix_spawn_file_actions_addclosefrom_np(&files, keep);

    // This process ignores SIGPIPE; the child gets the default dispositions and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags the two signal sets above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The child inherits the affinity of the thread that spawns it, and reads it at start.
    cpu_set_t own;
    // This thread's affinity is narrowed just for the spawn and put back right after it. If it
    // cannot be read, the child starts unconfined.
    CPU_ZERO(&own);
    const bool confine =
        cores > 0 && pthread_getaffinity_np(pthread_self(), sizeof(own), &own) == 0;
    if (confine) {
        cpu_set_t some;
        CPU_ZERO(&some);
        unsigned taken = 0;
        // Takes the lowest cores this thread may use, not cores 0 and up: with {2, 3, 6, 7}
        // allowed and `cores` 2 the child gets {2, 3}. Asking for more than there are gives it all
        // of them.
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
            if (CPU_ISSET(cpu, &own)) {
                CPU_SET(cpu, &some);
                ++taken;
            }
        }
        pthread_setaffinity_np(pthread_self(), sizeof(some), &some);
    }
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ);
    if (confine) pthread_setaffinity_np(pthread_self(), sizeof(own), &own);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, so the text is made from rc and not from
    // errno.
    if (rc != 0) return {0, Error{"cannot start " + args.front() + ": " + std::strerror(rc)}};
    return {pid, Error{}};
}

}  // namespace

std::pair<std::unique_ptr<BridgeProcess>, Error> BridgeProcess::start(const std::string& path,
                                                                      std::uint16_t gamePort,
                                                                      const std::string& logPath,
                                                                      unsigned cores,
                                                                      const devserver::TlsFiles* tls,
                                                                      unsigned loops) {
    // Captures by reference, which holds because startListening calls it before start() returns.
    // Options left at null or 0 add no argument, so the program's own defaults apply.
    const auto command = [&](std::uint16_t port) {
        std::vector<std::string> args = {path, "--listen", "127.0.0.1:" + std::to_string(port),
                                         "--game-server", "127.0.0.1:" + std::to_string(gamePort)};
        if (tls != nullptr) {
            args.insert(args.end(), {"--tls-cert", tls->certFile, "--tls-key", tls->keyFile});
        }
        if (loops > 0) args.insert(args.end(), {"--loops", std::to_string(loops)});
        return args;
    };
    return startListening(command, logPath, cores);
}

std::pair<std::unique_ptr<BridgeProcess>, Error> BridgeProcess::startListening(
    const CommandFor& commandFor, const std::string& logPath, unsigned cores) {
    auto [port, portErr] = freePort();
    if (portErr) return {nullptr, portErr};
    auto [pid, err] = spawn(commandFor(port), logPath, cores, -1);
    if (err) return {nullptr, err};

    std::unique_ptr<BridgeProcess> bridge(new BridgeProcess(pid, port));
    // Set before the wait, so that runningBridge() already names a child that is slow to listen.
    running = pid;
    for (int i = 0; i < LISTEN_POLLS; ++i) {
        // Checked before the probe, so a child that has died is reported at once with its status
        // instead of after the full wait. Returning destroys `bridge`, whose stop() clears
        // `running`.
        if (std::string early = bridge->endedEarly(); !early.empty()) {
            return {nullptr,
                    Error{"it ended before it listened: " + early + " (log: " + logPath + ")"}};
        }
        if (accepts(port)) return {std::move(bridge), Error{}};
        std::this_thread::sleep_for(POLL);
    }
    bridge->stop();
    return {nullptr, Error{"nothing listened on 127.0.0.1:" + std::to_string(port) +
                           " within 5 s (log: " + logPath + ")"}};
}

std::pair<std::unique_ptr<BridgeProcess>, Error> BridgeProcess::startOnSocket(
    const std::vector<std::string>& command, const std::string& logPath, unsigned cores) {
    std::uint16_t port = 0;
    auto [socket, socketErr] = listeningSocket(port);
    if (socketErr) return {nullptr, socketErr};
    // dup2 onto itself would leave it close-on-exec.
    if (socket == INHERITED_SOCKET) {
        // Copies the socket to the lowest free descriptor from 4 up, so the dup2 in spawn() has a
        // different source and target.
        const int moved = ::fcntl(socket, F_DUPFD_CLOEXEC, INHERITED_SOCKET + 1);
        ::close(socket);
        if (moved < 0) return {nullptr, Error{std::string("fcntl: ") + std::strerror(errno)}};
        socket = moved;
    }
    auto [pid, err] = spawn(command, logPath, cores, socket);
    ::close(socket);
    // The child now holds the only copy of the socket. Were ours still open, the port would go on
    // taking connections after the child's death, and clients would hang instead of being refused.
    if (err) return {nullptr, err};
    std::unique_ptr<BridgeProcess> child(new BridgeProcess(pid, port));
    running = pid;
    // A command line it refuses ends it at once; later failures show in the run's checks.
    std::this_thread::sleep_for(START_GRACE);
    if (std::string early = child->endedEarly(); !early.empty()) {
        return {nullptr, Error{"it ended as it started: " + early + " (log: " + logPath + ")"}};
    }
    return {std::move(child), Error{}};
}

BridgeProcess::~BridgeProcess() { stop(); }

std::string BridgeProcess::endedEarly() {
    // A pid is waited for successfully only once; afterwards the system may give it to another
    // process. reaped_ guards against that, and the kept status answers later calls.
    if (!reaped_) {
        const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) reaped_ = true;
    }
    return reaped_ ? describe(status_) : std::string();
}

BridgeProcess::Ending BridgeProcess::stop() {
    if (stopped_) return ending_;
    stopped_ = true;
    // An end before the request is never clean, even with exit status 0. Past this check the child
    // is not yet reaped, so its pid cannot have been reused and the signal reaches the right
    // process.
    if (const std::string early = endedEarly(); !early.empty()) {
        ending_ = {false, "the bridge ended before it was stopped: " + early};
        running = 0;
        return ending_;
    }
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < SIGTERM_POLLS && !reaped_; ++i) {
        std::this_thread::sleep_for(POLL);
        // Called for its effect on reaped_, which ends the loop.
        endedEarly();
    }
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        // SIGKILL cannot be caught or ignored, so the blocking wait before this comes to an end.
        reaped_ = true;
        ending_ = {false, "the bridge did not end within 5 s of SIGTERM: killed"};
    } else {
        const bool zero = WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
        ending_ = {zero, zero ? "exit status 0" : "on SIGTERM: " + describe(status_)};
    }
    running = 0;
    return ending_;
}

}  // namespace loadgen
