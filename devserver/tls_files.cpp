/*
 * Runs the `openssl` command as a child process to make key and certificate files, and turns its
 * outcome into an error value. The two public functions only build argument lists; both go through
 * runTool, which has runQuietly spawn and wait, then reads and removes the captured error output.
 * Calls block until the tool ends or its time is up. Two calls that share an output name also
 * share the error file, so they must not overlap.
 */
#include "devserver/tls_files.hpp"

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

namespace devserver {
namespace {

using Clock = std::chrono::steady_clock;

// Making a P-256 key takes milliseconds; the bound is for a tool that hangs.
constexpr std::chrono::seconds TOOL_LIMIT{20};

// A file that cannot be opened reads as an empty string, so a lost error file only shortens the
// message.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs `args` (args[0] looked up in PATH) with no input, its standard output discarded and its
// standard error in `errPath`; the exit status as waitpid gives it, or an error.
std::pair<int, transform::Error> runQuietly(std::vector<std::string> args,
                                            const std::string& errPath) {
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errFd < 0) return {0, {"open " + errPath + ": " + std::strerror(errno)}};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The actions run in this order in the child: errFd must become descriptor 2 before everything
    // from 3 up is closed. The copy does not inherit close-on-exec, so it survives the exec.
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    // The caller's sockets are not all close-on-exec; the tool has no use for them.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The pointers refer to the strings in `args`, taken by value, which must stay unchanged until
    // the spawn returns.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errFd);
    // posix_spawnp returns its error number, so the text comes from rc and not from errno.
    if (rc != 0) return {0, {"posix_spawnp " + args[0] + ": " + std::strerror(rc)}};

    const auto deadline = Clock::now() + TOOL_LIMIT;
    int status = 0;
    while (true) {
        // WNOHANG gives 0 while the tool still runs, which lets the loop check the deadline
        // between short sleeps.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return {status, {}};
        if (r < 0 && errno != EINTR) return {0, {std::string("waitpid: ") + std::strerror(errno)}};
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // The killed child still has to be reaped, or it would stay a zombie; this wait may
            // block, since SIGKILL cannot be caught.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return {
                0,
                {args[0] + " did not finish within " + std::to_string(TOOL_LIMIT.count()) + " s"}};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs `args` quietly (see runQuietly), its error output kept in `errPath` only until it ends: an
// error, with that output, unless it exited with status 0.
transform::Error runTool(std::vector<std::string> args, const std::string& errPath,
                         const std::string& what) {
    auto [status, err] = runQuietly(std::move(args), errPath);
    const std::string toolErrors = err ? std::string() : readWholeFile(errPath);
    // With an error_code, remove does not throw on failure, so a leftover file never hides the
    // tool's result.
    std::error_code ignored;
    std::filesystem::remove(errPath, ignored);
    if (err) return err;
    // The status is still encoded: on Linux exit code 1 arrives as 256, and death by SIGKILL as 9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string how = WIFEXITED(status)
                                    ? "exit code " + std::to_string(WEXITSTATUS(status))
                                    : "signal " + std::to_string(WTERMSIG(status));
        return {what + " ended with " + how + ": " + toolErrors};
    }
    return {};
}

}  // namespace

std::pair<TlsFiles, transform::Error> makeSelfSignedCertificate(const std::string& directory,
                                                                std::string_view name,
                                                                KeyKind kind) {
    const std::filesystem::path dir(directory);
    TlsFiles files{(dir / (std::string(name) + ".crt")).string(),
                   (dir / (std::string(name) + ".key")).string()};
    std::vector<std::string> args{"openssl", "req", "-x509"};
    if (kind == KeyKind::Rsa2048) {
        args.insert(args.end(), {"-newkey", "rsa:2048"});
    } else {
        args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    }
    // With -noenc and -batch the tool asks nothing, which matters because its input is /dev/null.
    args.insert(args.end(), {"-noenc", "-keyout", files.keyFile, "-out", files.certFile, "-days",
                             "2", "-subj", "/CN=localhost", "-addext",
                             "subjectAltName=DNS:localhost,IP:127.0.0.1", "-batch"});
    if (auto err =
            runTool(std::move(args), (dir / (std::string(name) + ".openssl-errors")).string(),
                    "openssl req")) {
        return {{}, std::move(err)};
    }
    return {std::move(files), {}};
}

transform::Error encryptKey(const std::string& keyFile, const std::string& encryptedFile,
                            std::string_view passphrase) {
    // The "pass:" prefix hands over the passphrase as an argument, so no prompt is needed.
    return runTool({"openssl", "pkey", "-in", keyFile, "-out", encryptedFile, "-aes256", "-passout",
                    "pass:" + std::string(passphrase)},
                   encryptedFile + ".openssl-errors", "openssl pkey");
}

}  // namespace devserver
