/*
 * Starts a successor process with the listening sockets and waits on the event loop for its word
 * that it serves. The signal leads to begin(), which prepares arguments, environment and
 * descriptors, forks twice and starts the time limit. readPipe() then gathers two lines from one
 * pipe, the successor's pid and its ready line, and finishes through handedOver_ or fail(). The
 * new process plays the other part: takePredecessorPipe() at start, reportReady() once it serves.
 * underWay_ is true from the fork to either outcome, and the timer and pipe handlers do nothing
 * once it is false.
 */
#include "proxy/process/hand_over.hpp"

#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "proxy/log.hpp"
#include "proxy/process/listen_sockets.hpp"
#include "proxy/process/next_command.hpp"

extern char** environ;

namespace proxy {
namespace {

constexpr const char* PIPE_VARIABLE = "HALVANE_BRIDGE_READY_FD";
// readPipe() compares all that follows the pid line with this text for equality, so the old and
// the new program must agree on it byte for byte.
constexpr const char* READY = "ready\n";

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Writes `n` in decimal at `out`, with a terminating NUL; safe between fork and exec.
void putDecimal(char* out, long n) {
    // The digits come out lowest first, 407 as 7, 0, 4, and are copied back in reverse. `n` must
    // not be negative.
    char digits[24];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (len > 0) *out++ = digits[--len];
    *out = '\0';
}

void writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        // A write cut short by a signal is tried again; after another error the rest is dropped,
        // and the reader sees only that the pipe ends.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Everything the new process is started with, made before the fork: between fork and exec a
// process of several threads may call only what is safe in a signal handler.
struct Launch {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<int> passed;  // go to 3, 4, ...: the sockets, then the pipe
    std::size_t pidVariable = 0;  // the entry of env that gets LISTEN_PID's value in the child

    std::vector<char*> argv, envp;

    // Called once, after the last change to args and env: the pointers lead into the strings' own
    // storage, which a later push_back could move.
    void seal() {
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// In the grandchild: the passed descriptors at 3, 4, ..., every other one closed, the signal mask
// cleared, LISTEN_PID set to this process; then the program.
[[noreturn]] void execSuccessor(Launch& launch) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int count = static_cast<int>(launch.passed.size());
    // The first number above the targets: two sockets and the pipe go to 3, 4 and 5, so this is 6.
    const int high = SD_LISTEN_FDS_START + count;
    std::vector<int>& fds = launch.passed;  // no allocation: only its elements change
    // Everything is first copied to `high` or above, so that no dup2 below overwrites a source
    // still to be moved: with {4, 3}, putting 4 at 3 directly would lose the second socket. The
    // copies that dup2 makes are not close-on-exec, so they outlive the exec.
    for (int& fd : fds) fd = ::fcntl(fd, F_DUPFD, high);
    for (int i = 0; i < count; ++i) {
        if (fds[static_cast<std::size_t>(i)] < 0 ||
            ::dup2(fds[static_cast<std::size_t>(i)], SD_LISTEN_FDS_START + i) < 0) {
            _exit(126);
        }
    }
    ::close_range(static_cast<unsigned>(high), ~0u, 0);
    // The pid is known only after the second fork, and sd_listen_fds ignores the sockets when
    // LISTEN_PID is not the caller's own. The entry already has room for the digits, so nothing is
    // allocated and envp stays valid.
    std::string& pidEntry = launch.env[launch.pidVariable];
    putDecimal(pidEntry.data() + std::strlen("LISTEN_PID="), static_cast<long>(::getpid()));
    ::execve(launch.argv[0], launch.argv.data(), launch.envp.data());
    // Reached only when execve fails. The exit closes the last write end of the pipe, which is how
    // the waiting process learns of it.
    _exit(127);
}

}  // namespace

int takePredecessorPipe() {
    const char* value = std::getenv(PIPE_VARIABLE);
    if (value == nullptr) return -1;
    int fd = -1;
    const auto [end, ec] = std::from_chars(value, value + std::strlen(value), fd);
    // The whole value must be a number above the standard streams that names an open descriptor:
    // "7x" and "2" are both refused.
    const bool valid = ec == std::errc() && *end == '\0' && fd > 2 && ::fcntl(fd, F_GETFD) >= 0;
    ::unsetenv(PIPE_VARIABLE);
    if (!valid) return -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void reportReady(int pipe) {
    if (pipe < 0) return;
    writeAll(pipe, READY, std::strlen(READY));
    ::close(pipe);
}

HandOver::HandOver(net::io_context& loop, std::vector<std::string> command,
                   std::string nextCommand, Listeners listeners,
                   std::function<bool()> mayStart, std::function<void(pid_t)> handedOver)
    : loop_(loop),
      command_(std::move(command)),
      nextCommand_(std::move(nextCommand)),
      listeners_(listeners),
      mayStart_(std::move(mayStart)),
      handedOver_(std::move(handedOver)),
      signals_(loop, SIGUSR2),
      limit_(loop),
      pipe_(loop) {
    waitForSignal();
}

void HandOver::waitForSignal() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        // The wait is renewed during a hand-over too, so a second signal is answered with a log
        // line and starts no second successor.
        if (underWay_) {
            LOG("SIGUSR2 received: a hand-over is under way already");
        } else if (!mayStart_()) {
            LOG("SIGUSR2 received: no hand-over while the bridge stops");
        } else {
            begin();
        }
        waitForSignal();
    });
}

void HandOver::begin() {
    Launch launch;
    launch.args = command_;
    std::optional<NextCommand> next;
    if (!nextCommand_.empty()) {
        std::string error;
        next = takeNextCommand(nextCommand_, error);
        if (!error.empty()) {
            LOG_ERROR("hand-over refused:", error);
            return;
        }
    }
    // Only what follows the program is replaced: {bridge, --a} with saved {--b} becomes {bridge,
    // --b}. Without a saved command the arguments of this process are used again.
    if (next) {
        launch.args.resize(1);
        launch.args.insert(launch.args.end(), next->args.begin(), next->args.end());
    }
    // Names are joined by colons in the order of the descriptors, since the new process pairs them
    // by position. The admin name always brings its colon, so at least one client listener must
    // come before it.
    std::string names;
    for (tcp::acceptor& a : *listeners_.clients) {
        launch.passed.push_back(a.native_handle());
        names += std::string(names.empty() ? "" : ":") + CLIENT_LISTENER;
    }
    if (listeners_.admin != nullptr && listeners_.admin->is_open()) {
        launch.passed.push_back(listeners_.admin->native_handle());
        names += std::string(":") + ADMIN_LISTENER;
    }
    // The write end must end up with the new process alone; then its death before the ready line
    // shows here as the end of the pipe.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        LOG_ERROR("hand-over failed: pipe:", std::strerror(errno));
        return;
    }
    // Counted before the pipe joins the list: LISTEN_FDS covers the sockets only, and the pipe
    // takes the number after them, 5 when there are two.
    const int sockets = static_cast<int>(launch.passed.size());
    launch.passed.push_back(ends[1]);
    // Variables set again below are left out, so that none appears twice. With a saved command,
    // ALLOWED_ORIGINS goes even if the command has no value for it, and is then unset in the new
    // process.
    for (char** e = environ; *e != nullptr; ++e) {
        if (startsWith(*e, "LISTEN_PID=") || startsWith(*e, "LISTEN_FDS=") ||
            startsWith(*e, "LISTEN_FDNAMES=") || startsWith(*e, PIPE_VARIABLE) ||
            (next && startsWith(*e, "ALLOWED_ORIGINS="))) {
            continue;
        }
        launch.env.emplace_back(*e);
    }
    if (next && next->allowedOrigins) launch.env.push_back("ALLOWED_ORIGINS=" + *next->allowedOrigins);
    launch.env.push_back("LISTEN_FDS=" + std::to_string(sockets));
    launch.env.push_back("LISTEN_FDNAMES=" + names);
    launch.env.push_back(std::string(PIPE_VARIABLE) + "=" +
                         std::to_string(SD_LISTEN_FDS_START + sockets));
    launch.pidVariable = launch.env.size();
    launch.env.push_back("LISTEN_PID=" + std::string(24, '\0'));
    launch.seal();

    const pid_t intermediate = ::fork();
    if (intermediate == 0) {
        const pid_t successor = ::fork();
        if (successor == 0) execSuccessor(launch);
        // The first fork tells this process only the intermediate's pid, so the successor's own is
        // sent through the pipe as a line such as "4217".
        if (successor > 0) {
            char line[32];
            putDecimal(line, static_cast<long>(successor));
            const std::size_t len = std::strlen(line);
            line[len] = '\n';
            writeAll(ends[1], line, len + 1);
        }
        _exit(successor > 0 ? 0 : 1);
    }
    ::close(ends[1]);
    if (intermediate < 0) {
        ::close(ends[0]);
        LOG_ERROR("hand-over failed: fork:", std::strerror(errno));
        return;
    }
    // Only reaps the intermediate, which exits at once. Its status is not needed: if the second
    // fork failed, the pipe ends without a pid line.
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    underWay_ = true;
    heard_.clear();
    successor_ = -1;
    pipe_.assign(ends[0]);
    LOG("SIGUSR2 received: handing over to a new", command_.front(), "process",
        next ? "with the settings checked last" : "with this one's settings");
    limit_.expires_after(HAND_OVER_LIMIT);
    limit_.async_wait([this](const boost::system::error_code& ec) {
        // A timer that has already expired can no longer be cancelled, and its handler arrives
        // without an error; underWay_ then shows that the attempt is over.
        if (ec || !underWay_) return;
        // Keeps a late successor from serving beside this process. The test matters: kill with -1
        // would signal every process this one may signal.
        if (successor_ > 0) ::kill(successor_, SIGKILL);
        fail("the new process was not ready within " + std::to_string(HAND_OVER_LIMIT.count()) +
             " seconds");
    });
    readPipe();
}

void HandOver::readPipe() {
    pipe_.async_read_some(net::buffer(chunk_), [this](const boost::system::error_code& ec,
                                                      std::size_t n) {
        // Closing the pipe in fail() makes the pending read complete with an error, which must not
        // be reported as a second failure.
        if (!underWay_) return;
        heard_.append(chunk_, n);
        const auto newline = heard_.find('\n');
        // The text may arrive in pieces, "42" and then "17\nready\n", so the search covers
        // everything heard so far and the pid is taken only once its line is whole.
        if (successor_ < 0 && newline != std::string::npos) {
            successor_ = std::atoi(heard_.substr(0, newline).c_str());
        }
        // With "4217\nrea" the rest is not yet equal and reading goes on; with "4217\nready\n" it
        // is.
        if (newline != std::string::npos && heard_.compare(newline + 1, std::string::npos, READY) == 0) {
            underWay_ = false;
            limit_.cancel();
            boost::system::error_code ignored;
            pipe_.close(ignored);
            LOG("hand-over: process", successor_, "serves from now on");
            handedOver_(successor_);
            return;
        }
        if (ec) {
            fail(successor_ > 0 ? "the new process ended before it was ready (see its lines)"
                                : "the new process could not be started");
            return;
        }
        readPipe();
    });
}

// Shared by the time limit and the end of the pipe. The listeners were never closed here, so
// nothing has to be reopened to go on serving.
void HandOver::fail(const std::string& why) {
    underWay_ = false;
    limit_.cancel();
    boost::system::error_code ignored;
    pipe_.close(ignored);
    LOG_ERROR("hand-over failed:", why + "; this process goes on serving");
}

}  // namespace proxy
