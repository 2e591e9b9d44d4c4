#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/loopback.hpp"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds POLL_INTERVAL{10};

// This process's environment with `added` in place of the variables of the same name.
std::vector<std::string> environmentWith(const ChildProcess::Environment& added) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : added) replaced = replaced || n == name;
        if (!replaced) environment.emplace_back(entry);
    }
    for (const auto& [n, v] : added) environment.push_back(n + "=" + v);
    return environment;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& s) {
    if (s.exited) return out << "exit code " << s.code;
    return out << "signal " << s.signal << " (" << ::strsignal(s.signal) << ")";
}

std::string besideThisExecutable(std::string_view name) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string(name);
    return (self.parent_path() / name).string();
}

ChildProcess::~ChildProcess() { kill(); }

transform::Error ChildProcess::start(const Spawn& spawn) {
    if (pid_ > 0) return {"already started"};

    std::vector<std::string> args{spawn.executable};
    args.insert(args.end(), spawn.args.begin(), spawn.args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = environmentWith(spawn.env);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // dup2 onto itself would leave the passed descriptor close-on-exec: it moves out of the way.
    int passed = spawn.passed;
    if (passed == PASSED_DESCRIPTOR) {
        passed = ::fcntl(passed, F_DUPFD_CLOEXEC, PASSED_DESCRIPTOR + 1);
        if (passed < 0) return {std::string("fcntl: ") + std::strerror(errno)};
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (spawn.stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, spawn.stdoutFd, 1);
    if (spawn.stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, spawn.stderrFd, 2);
    if (passed >= 0) posix_spawn_file_actions_adddup2(&actions, passed, PASSED_DESCRIPTOR);
    // Asio's sockets are not close-on-exec: without this the child would hold copies of the
    // caller's own sockets, a game server's listener among them, and keep its port taken.
    const int firstClosed = passed >= 0 ? PASSED_DESCRIPTOR + 1 : STDERR_FILENO + 1;
    posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);

    // The caller may block or ignore signals (SIGPIPE above all); the child must start as from a
    // shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (passed != spawn.passed) ::close(passed);
    if (rc != 0) return {"cannot start " + spawn.executable + ": " + std::strerror(rc)};
    pid_ = pid;
    status_.reset();
    return {};
}

bool ChildProcess::reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    status_ = WIFEXITED(raw) ? ExitStatus::exitCode(WEXITSTATUS(raw))
                             : ExitStatus::killedBy(WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    return true;
}

bool ChildProcess::isRunning() { return pid_ > 0 && !reap(false); }

bool ChildProcess::sendSignal(int signal) {
    return pid_ > 0 && !status_ && ::kill(pid_, signal) == 0;
}

std::optional<ExitStatus> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (pid_ > 0 && !reap(false)) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return status_;
}

bool ChildProcess::waitUntilListening(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (acceptsNow(port)) return true;
        if (!isRunning() || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

std::optional<ChildProcess::Stopped> ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return std::nullopt;
    sendSignal(SIGTERM);
    if (auto status = waitExit(grace)) return Stopped{*status, false};
    kill();
    if (!status_) return std::nullopt;
    return Stopped{*status_, true};
}

void ChildProcess::kill() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

}  // namespace testsupport
