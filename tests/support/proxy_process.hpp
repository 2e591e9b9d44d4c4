// A child process for tests that run an executable of the build (the bridge above all) as a
// black box: a ChildProcess with its standard output and standard error captured in temporary
// files, observed through its log and its exit status. The destructor kills (SIGKILL) and reaps
// a child still running and removes the files. A data race that the child, built with
// ThreadSanitizer, reported on its standard error fails the running test: the child's exit
// status alone would not tell, since most tests kill it.
//
// For one thread. Not copyable or movable.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/loopback.hpp"

namespace testsupport {

// The ThreadSanitizer report in a child's standard error, from its first warning on; nullopt
// when there is none.
std::optional<std::string> threadSanitizerReport(std::string_view stderrText);

class ProxyProcess : private ChildProcess {
public:
    using ChildProcess::Environment;

    ProxyProcess() = default;
    ~ProxyProcess();

    // Starts `executable` (a relative path is taken beside the test binary) with `args` after
    // argv[0]. The child gets this process's environment with `env` added, replacing variables
    // of the same name. Fails when already started or when the executable cannot be run.
    transform::Error start(std::string executable, std::vector<std::string> args = {},
                           Environment env = {});

    using ChildProcess::isRunning;
    using ChildProcess::pid;
    using ChildProcess::sendSignal;
    using ChildProcess::waitExit;
    using ChildProcess::waitUntilListening;

    std::string stderrText() const;
    std::string stdoutText() const;
    // The complete lines (ended by a line feed) written to standard error so far, without it.
    std::vector<std::string> logLines() const;
    // The first log line that contains `substring`, waiting for it until the timeout or until the
    // child has ended without writing one.
    std::optional<std::string> waitForLogLine(std::string_view substring,
                                              std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

private:
    std::string executable_;
    std::string stdoutPath_;
    std::string stderrPath_;
};

}  // namespace testsupport
