// A child process for tests that run an executable of the build (the bridge above all) as a
// black box: started with arguments and extra environment, its standard output and standard
// error captured in temporary files, observed through its log and its exit status. Every wait is
// bounded by its timeout. The destructor kills (SIGKILL) and reaps a child still running and
// removes the files, so no test leaves a process behind. A data race that the child, built with
// ThreadSanitizer, reported on its standard error fails the running test: the child's exit
// status alone would not tell, since most tests kill it.
//
// For one thread. Not copyable or movable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"
#include "tests/support/raw_http.hpp"

namespace testsupport {

struct ExitStatus {
    bool exited = false;  // true: ended by exit(code); false: ended by `signal`
    int code = 0;
    int signal = 0;

    bool operator==(const ExitStatus&) const = default;
    static ExitStatus exitCode(int c) { return {true, c, 0}; }
    static ExitStatus killedBy(int s) { return {false, 0, s}; }
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& s);

// `name` in the directory of the running test executable: the build puts every executable there.
std::string besideTestBinary(std::string_view name);

// A TCP port of 127.0.0.1 that was free a moment ago (bound to port 0, read, closed); 0 when no
// socket could be bound.
std::uint16_t freeLoopbackPort();

// The ThreadSanitizer report in a child's standard error, from its first warning on; nullopt
// when there is none.
std::optional<std::string> threadSanitizerReport(std::string_view stderrText);

// True once a TCP connect to 127.0.0.1:port succeeds; tries every few milliseconds.
bool waitUntilListening(std::uint16_t port, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

class ProxyProcess {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    ProxyProcess() = default;
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    // Starts `executable` (a relative path is taken beside the test binary) with `args` after
    // argv[0]. The child gets this process's environment with `env` added, replacing variables
    // of the same name, /dev/null as standard input, default signal dispositions and an empty
    // signal mask. Fails when already started or when the executable cannot be run.
    transform::Error start(std::string executable, std::vector<std::string> args = {},
                           Environment env = {});

    pid_t pid() const { return pid_; }
    bool isRunning();
    bool sendSignal(int signal);

    // The exit status once the child has ended; nullopt while it still runs at the timeout.
    std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // waitUntilListening, giving up early when the child ends. The probe connections send
    // nothing and close at once.
    bool waitUntilListening(std::uint16_t port,
                            std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    std::string stderrText() const;
    std::string stdoutText() const;
    // The complete lines (ended by a line feed) written to standard error so far, without it.
    std::vector<std::string> logLines() const;
    // The first log line that contains `substring`, waiting for it until the timeout or until the
    // child has ended without writing one.
    std::optional<std::string> waitForLogLine(std::string_view substring,
                                              std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    std::string executable_;
    std::optional<ExitStatus> status_;
    std::string stdoutPath_;
    std::string stderrPath_;
};

}  // namespace testsupport
