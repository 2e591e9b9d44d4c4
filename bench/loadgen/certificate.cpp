/*
 * Has the `openssl` command write a key and a self-signed certificate, and turns whatever goes
 * wrong into an Error. makeSelfSignedCertificate() builds the paths and the command line, and
 * runQuietly() runs it, polling until it ends or a deadline passes. The tool's standard error
 * passes through a temporary file in the same directory, which is read back for the error text and
 * then removed. The calling thread is blocked meanwhile.
 */
#include "bench/loadgen/certificate.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace loadgen {
namespace {

using Clock = std::chrono::steady_clock;

// A P-256 key takes milliseconds to make; the bound is for a tool that hangs.
constexpr std::chrono::seconds TOOL_LIMIT{20};
// Short, because this sleep is the most that polling adds to a tool that finishes quickly.
constexpr std::chrono::milliseconds POLL{5};

// A file that cannot be opened gives an empty string, so a caller cannot tell it from an empty
// one.
std::string wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Runs `args`, args[0] looked up in PATH, with no input, its standard output discarded and its
// standard error into `errPath`; its exit status as waitpid gives it.
std::pair<int, Error> runQuietly(std::vector<std::string> args, const std::string& errPath) {
    // Opened here rather than in the child, so that a failure is reported with its path.
    // Truncating drops the text of an earlier run, and close-on-exec leaves the child only the
    // copy made as its standard error.
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errFd < 0) return {0, Error{"open " + errPath + ": " + std::strerror(errno)}};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, errFd, STDERR_FILENO);
    // Asio's sockets are not close-on-exec; the tool has no use for them.
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    // This process ignores SIGPIPE; the tool gets the default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The set of default signals takes effect only with this flag.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // The pointers stay valid because `args` is this function's own copy and is not changed after
    // this.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    ::close(errFd);
    if (rc != 0) return {0, Error{"cannot run " + args[0] + ": " + std::strerror(rc)}};

    const auto deadline = Clock::now() + TOOL_LIMIT;
    int status = 0;
    while (true) {  // bounded by the deadline
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // An empty Error means only that the tool ran to an end; whether it succeeded is in the
        // status, which the caller must decode.
        if (r == pid) return {status, Error{}};
        // waitpid gives 0 while the tool runs. That and an interrupted call both go on to the
        // deadline check.
        if (r < 0 && errno != EINTR)
            return {0, Error{std::string("waitpid: ") + std::strerror(errno)}};
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // Reaps the killed tool so that no zombie stays behind, starting again when a signal
            // interrupts the wait.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return {0, Error{args[0] + " did not end within " + std::to_string(TOOL_LIMIT.count()) +
                             " s"}};
        }
        std::this_thread::sleep_for(POLL);
    }
}

}  // namespace

std::pair<CertificateFiles, Error> makeSelfSignedCertificate(const std::string& directory) {
    // The directory must exist: nothing here creates it, and a missing one shows as a failure to
    // open openssl.err.
    const std::filesystem::path dir(directory);
    CertificateFiles files{(dir / "server.crt").string(), (dir / "server.key").string()};
    const std::string errPath = (dir / "openssl.err").string();
    // -noenc leaves the key without a passphrase and -batch suppresses questions, which nobody
    // could answer with /dev/null as input. The subjectAltName entries matter because TLS clients
    // check the host against them, and an IP address needs an entry of its own kind.
    auto [status, err] = runQuietly(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-noenc", "-keyout", files.privateKey, "-out", files.certificate, "-days", "2", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-batch"},
        errPath);
    // Read before the file is removed. When the tool could not be run or was killed, `err` already
    // says why.
    const std::string toolErrors = err ? std::string() : wholeFile(errPath);
    // A temporary file that cannot be removed does not make the certificate unusable.
    std::error_code ignored;
    std::filesystem::remove(errPath, ignored);
    if (err) return {{}, std::move(err)};
    // The exit code has meaning only after a normal exit, so WIFEXITED is tested first; death by a
    // signal counts as failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {{}, Error{"openssl req ended with " + describe(status) + ": " + toolErrors}};
    }
    return {std::move(files), Error{}};
}

}  // namespace loadgen
