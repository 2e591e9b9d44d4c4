/*
 * Spawns a child with its output going to two temporary files and follows it by polling. start()
 * sets pid_ and the file paths; reap() is the one place that collects the exit status, and it
 * keeps it in status_, which the other methods consult before they wait or signal. The log methods
 * read the stderr file afresh at each call, so they work while the child runs and after it has
 * ended. The destructor ends the child first, then reads its report, then deletes the files.
 */
#include "tests/support/proxy_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds POLL_INTERVAL{10};
// Enough of a report for its two stacks; the rest is the same again for the next race.
constexpr std::size_t REPORT_SHOWN = 16 * 1024;

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An empty file of its own in the temporary directory; returns its descriptor, or -1.
int makeTempFile(const std::string& role, std::string& path) {
    // mkstemp writes the chosen name over the X's, so it needs a writable string. `path` is set
    // only on success: an empty path means that there is no file to read or remove.
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("proxy-process-" + role + "-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) path = pattern;
    return fd;
}

bool connectsNow(std::uint16_t port) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    // A connect to loopback is answered at once, accepted or refused: a blocking one is bounded.
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& s) {
    if (s.exited) return out << "exit code " << s.code;
    return out << "signal " << s.signal << " (" << ::strsignal(s.signal) << ")";
}

// The /proc link names the executable itself, so the result does not depend on the working
// directory. If the link cannot be read, the bare name is returned.
std::string besideTestBinary(std::string_view name) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string(name);
    return (self.parent_path() / name).string();
}

// The acceptor closes on return, which frees the port for the caller but reserves nothing: another
// process may take it before it is used.
std::uint16_t freeLoopbackPort() {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (ec) return 0;
    return acceptor.local_endpoint().port();
}

// The probe comes before the look at the clock, so even a timeout of zero makes one attempt.
bool waitUntilListening(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (connectsNow(port)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

std::optional<std::string> threadSanitizerReport(std::string_view stderrText) {
    const auto at = stderrText.find("WARNING: ThreadSanitizer:");
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(stderrText.substr(at, REPORT_SHOWN));
}

ProxyProcess::~ProxyProcess() {
    // Once status_ is set the child has been reaped and the system may give its pid to another
    // process, so no signal may go to it.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        // The blocking wait makes sure that the child can write no more before its standard error
        // is searched below.
        reap(true);
    }
    if (auto report = threadSanitizerReport(stderrText())) {
        ADD_FAILURE() << executable_ << " (pid " << pid_ << ") reported:\n" << *report;
    }
    std::error_code ignored;
    if (!stdoutPath_.empty()) std::filesystem::remove(stdoutPath_, ignored);
    if (!stderrPath_.empty()) std::filesystem::remove(stderrPath_, ignored);
}

transform::Error ProxyProcess::start(std::string executable, std::vector<std::string> args,
                                     Environment env) {
    // pid_ stays set after the child has ended, so one object runs at most one child. A start that
    // failed leaves pid_ at -1 and may be tried again, which is why files of an earlier attempt
    // are removed below.
    if (pid_ > 0) return {"already started"};
    if (!executable.starts_with('/')) executable = besideTestBinary(executable);
    std::error_code ignored;
    for (std::string* path : {&stdoutPath_, &stderrPath_}) {
        if (!path->empty()) std::filesystem::remove(*path, ignored);
        path->clear();
    }

    const int outFd = makeTempFile("stdout", stdoutPath_);
    const int errFd = makeTempFile("stderr", stderrPath_);
    if (outFd < 0 || errFd < 0) {
        if (outFd >= 0) ::close(outFd);
        if (errFd >= 0) ::close(errFd);
        return {std::string("temporary file: ") + std::strerror(errno)};
    }

    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // An entry without '=' is taken whole as the name. With {"PATH", "/x"} in `env`, the
        // inherited "PATH=/usr/bin" is left out here and "PATH=/x" is added after the loop, so the
        // child sees the name once.
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : env) replaced = replaced || n == name;
        if (!replaced) environment.emplace_back(entry);
    }
    for (const auto& [n, v] : env) environment.push_back(n + "=" + v);

    // argv and envp hold bare pointers into `executable`, `args` and `environment`. Those strings
    // must be complete before the pointers are taken and stay unchanged until posix_spawn returns;
    // growing `environment` later could move them.
    std::vector<char*> argv{executable.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child carries out these actions in the order they were added: both files must be
    // duplicated onto 1 and 2 before everything from 3 up is closed, since that closes outFd and
    // errFd as well.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    // Asio's sockets are not close-on-exec: without this the child would hold copies of the
    // test's own sockets, a game server's listener among them, and keep its port taken.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // A test runner may block or ignore signals; the child must start as from a shell.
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
    // The mask and the default set take effect only through these flags; without them posix_spawn
    // ignores both.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outFd);
    ::close(errFd);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) return {"posix_spawn " + executable + ": " + std::strerror(rc)};
    pid_ = pid;
    executable_ = executable;
    return {};
}

// Collects the exit status if there is one, waiting for it only when `block` is set. True means
// that status_ is filled. The result is kept because waitpid hands out the status of an ended
// child just once.
bool ProxyProcess::reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int raw = 0;
    pid_t r;
    do {
        // With WNOHANG a child still running gives 0, which differs from pid_ and so returns false
        // below.
        r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    status_ = WIFEXITED(raw) ? ExitStatus::exitCode(WEXITSTATUS(raw))
                             : ExitStatus::killedBy(WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    return true;
}

bool ProxyProcess::isRunning() { return pid_ > 0 && !reap(false); }

// False before a start and after the child was reaped. A child that has ended but was not yet
// reaped still takes the signal, so true does not prove that it is running.
bool ProxyProcess::sendSignal(int signal) {
    return pid_ > 0 && !status_ && ::kill(pid_, signal) == 0;
}

// Without a started child the loop is skipped and the result is nullopt at once, without waiting
// for the timeout.
std::optional<ExitStatus> ProxyProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (pid_ > 0 && !reap(false)) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return status_;
}

bool ProxyProcess::waitUntilListening(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (connectsNow(port)) return true;
        if (!isRunning() || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

std::string ProxyProcess::stderrText() const {
    return stderrPath_.empty() ? std::string() : readWholeFile(stderrPath_);
}

std::string ProxyProcess::stdoutText() const {
    return stdoutPath_.empty() ? std::string() : readWholeFile(stdoutPath_);
}

// "a\nb\nc" gives "a" and "b"; "c" may be half written and appears in a later call, once its line
// feed has arrived.
std::vector<std::string> ProxyProcess::logLines() const {
    const std::string text = stderrText();
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// Each round searches the whole log from its start, so a line written before the call counts, and
// calling again with the same substring returns the same line.
std::optional<std::string> ProxyProcess::waitForLogLine(std::string_view substring,
                                                        std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Checked before reading, so that the last lines of a child that has just ended count.
        const bool ended = !isRunning();
        for (std::string& line : logLines()) {
            if (line.find(substring) != std::string::npos) return std::move(line);
        }
        if (ended || Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

}  // namespace testsupport
