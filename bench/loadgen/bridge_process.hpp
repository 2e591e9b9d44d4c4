// The bridge under test as a child process: started with posix_spawn on a free loopback port in
// front of the fake game server, awaited until it accepts connections, and stopped with SIGTERM,
// then SIGKILL when it has not ended in time. Its log goes to a file: a terminal would make
// thousands of session lines the slowest part of a run.
//
// Another process can stand in its place, measured the same way: the Node bridge, started like
// the bridge, and the relay, which is handed a socket that listens already (see startOnSocket).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"
#include "devserver/tls_files.hpp"
#include "tests/support/child_process.hpp"

namespace loadgen {

using transform::Error;

class BridgeProcess {
public:
    // `cores` > 0: the bridge may run on only the first `cores` of this thread's cores.
    // `tls`: it serves wss:// with that certificate and key, and nothing plain.
    static std::pair<std::unique_ptr<BridgeProcess>, Error> start(
        const std::string& path, std::uint16_t gamePort, const std::string& logPath,
        unsigned cores = 0, const devserver::TlsFiles* tls = nullptr, unsigned loops = 0);

    // The command `commandFor(port)` (its first word looked up on PATH), which is to listen on
    // 127.0.0.1:port; awaited like the bridge.
    using CommandFor = std::function<std::vector<std::string>(std::uint16_t port)>;
    static std::pair<std::unique_ptr<BridgeProcess>, Error> startListening(
        const CommandFor& commandFor, const std::string& logPath, unsigned cores = 0);

    // `command` with a loopback socket of ours that listens already as its descriptor
    // INHERITED_SOCKET. Nothing has to be awaited, as connections wait in the socket's backlog,
    // and no probe connection passes through to the game server.
    static constexpr int INHERITED_SOCKET = testsupport::ChildProcess::PASSED_DESCRIPTOR;
    static std::pair<std::unique_ptr<BridgeProcess>, Error> startOnSocket(
        const std::vector<std::string>& command, const std::string& logPath, unsigned cores = 0);
    ~BridgeProcess();  // stop()

    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    pid_t pid() const { return child_.pid(); }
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
    explicit BridgeProcess(std::uint16_t port) : port_(port) {}

    // Starts `command` with its output in `logPath`, on the first `cores` of this thread's cores
    // when `cores` > 0, and with `passed` (when >= 0) as its INHERITED_SOCKET.
    Error spawn(const std::vector<std::string>& command, const std::string& logPath,
                unsigned cores, int passed);

    testsupport::ChildProcess child_;
    std::uint16_t port_;
    Ending ending_;
    bool stopped_ = false;
};

// The bridge running now, or 0: the watchdog kills it when the whole run overstays.
pid_t runningBridge();

}  // namespace loadgen
