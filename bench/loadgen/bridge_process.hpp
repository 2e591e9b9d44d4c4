// The bridge under test as a child process: started with posix_spawn on a free loopback port in
// front of the fake game server, awaited until it accepts connections, and stopped with SIGTERM,
// then SIGKILL when it has not ended in time. Its log goes to a file: a terminal would make
// thousands of session lines the slowest part of a run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Nimbrel/transform/bytes.hpp"
#include "bench/loadgen/certificate.hpp"

namespace loadgen {

using transform::Error;

// `name` in the directory of this executable (/proc/self/exe).
std::string besideSelf(const std::string& name);

class BridgeProcess {
public:
    // `cores` > 0: the bridge may run on only the first `cores` of this thread's cores.
    // `tls`: it serves wss:// with that certificate and key, and nothing plain.
    static std::pair<std::unique_ptr<BridgeProcess>, Error> start(
        const std::string& path, std::uint16_t gamePort, const std::string& logPath,
        unsigned cores = 0, const CertificateFiles* tls = nullptr);
    ~BridgeProcess();  // stop()

    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }

    // Empty while it runs; how it ended when it ended by itself.
    std::string endedEarly();

    struct Ending {
        bool clean = false;  // it was running, and exited with status 0 on SIGTERM
        std::string text;
    };
    // Idempotent: later calls return the first call's ending.
    Ending stop();

private:
    BridgeProcess(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}

    pid_t pid_;
    std::uint16_t port_;
    bool reaped_ = false;
    int status_ = 0;
    Ending ending_;
    bool stopped_ = false;
};

// The bridge running now, or 0: the watchdog kills it when the whole run overstays.
pid_t runningBridge();

}  // namespace loadgen
