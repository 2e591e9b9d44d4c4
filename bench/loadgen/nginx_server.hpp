// Debian's nginx as a TLS server beside the bridge: a master and K workers, each worker on one of
// the first K cores of this process, terminating the run's certificate and answering any request
// with 204. Its configuration, pid file and logs live in a temporary directory of its own, and
// it runs in the foreground as the current user. Stopped with SIGTERM (a fast shutdown), then
// SIGKILL, with the object.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/loadgen/bridge_process.hpp"
#include "bench/loadgen/options.hpp"
#include "devserver/temp_dir.hpp"
#include "devserver/tls_files.hpp"

namespace loadgen {

// Where Debian's package puts it, else the first nginx on PATH; empty when there is none.
std::string findNginx();

class NginxServer {
public:
    static std::pair<std::unique_ptr<NginxServer>, Error> start(const std::string& binary,
                                                                const devserver::TlsFiles& tls,
                                                                TlsVersion version, unsigned cores,
                                                                const std::string& logPath);

    std::uint16_t port() const { return process_->port(); }
    // The master and its workers.
    const std::vector<pid_t>& pids() const { return pids_; }
    // Their CPU time together, in seconds; nothing when one of them could not be read.
    std::optional<double> cpuSeconds() const;
    // Adds to `problems` what went wrong: nginx ending before it was stopped, or not cleanly.
    void finish(std::vector<std::string>& problems);

private:
    NginxServer() = default;

    devserver::TempDir dir_;
    std::unique_ptr<BridgeProcess> process_;
    std::vector<pid_t> pids_;
};

}  // namespace loadgen
