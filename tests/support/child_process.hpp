// A child process driven from outside, by the tests and by the load tool alike: started with
// posix_spawn as from a shell (its standard input /dev/null, default signal dispositions, an
// empty signal mask, none of this process's descriptors but those it is handed), then watched
// through its exit status and the ports it listens on, and stopped. Every wait is bounded by its
// timeout. The destructor kills (SIGKILL) and reaps a child still running, so that no caller
// leaves a process behind. Where its output goes, and what it is started on, is the caller's.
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
#include "tests/support/timeout.hpp"

namespace testsupport {

struct ExitStatus {
    bool exited = false;  // true: ended by exit(code); false: ended by `signal`
    int code = 0;
    int signal = 0;

    bool operator==(const ExitStatus&) const = default;
    static ExitStatus exitCode(int c) { return {true, c, 0}; }
    static ExitStatus killedBy(int s) { return {false, 0, s}; }
};
// "exit code 3", "signal 9 (Killed)".
std::ostream& operator<<(std::ostream& out, const ExitStatus& s);

// `name` in the directory of the running executable: the build puts every executable there.
std::string besideThisExecutable(std::string_view name);

class ChildProcess {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // The descriptor number under which the child finds Spawn::passed.
    static constexpr int PASSED_DESCRIPTOR = 3;

    struct Spawn {
        std::string executable{};  // looked up on PATH when it names no directory
        std::vector<std::string> args{};  // after argv[0]
        Environment env{};  // added to this process's environment, replacing the same names
        int stdoutFd = -1;  // the child's standard output; -1: this process's own
        int stderrFd = -1;  // likewise; may be stdoutFd, for one log of both
        int passed = -1;    // >= 0: handed to the child as PASSED_DESCRIPTOR
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The child runs on the cores of the calling thread. Fails when already started or when the
    // executable cannot be run. The descriptors stay the caller's to close.
    transform::Error start(const Spawn& spawn);

    pid_t pid() const { return pid_; }
    bool isRunning();
    bool sendSignal(int signal);

    // The exit status once the child has ended; nullopt while it still runs at the timeout.
    std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // waitUntilListening, giving up early when the child ends.
    bool waitUntilListening(std::uint16_t port,
                            std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    struct Stopped {
        ExitStatus status;
        bool killed = false;  // it had not ended within the grace and was sent SIGKILL
    };
    // SIGTERM, then SIGKILL when the child has not ended within `grace`; reaps it either way. A
    // child that had ended already gives its status. Nullopt when none was started (or another
    // reaped it).
    std::optional<Stopped> stop(std::chrono::milliseconds grace);

    // SIGKILL and reaps, when it still runs.
    void kill();

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

}  // namespace testsupport
