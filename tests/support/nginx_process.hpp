// Debian's nginx run by a test as a child process: one process (no master, no daemon), its own
// prefix in a temporary directory holding its configuration, logs, pid file and temporary
// files, and only the loopback ports the test's configuration names. The test gives what goes
// inside `http { }`: upstreams and servers. Stopped (SIGKILL) and removed with the object.
//
// For one thread. Not copyable or movable.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"
#include "devserver/temp_dir.hpp"
#include "tests/support/proxy_process.hpp"

namespace testsupport {

// Where Debian's package puts the binary.
inline constexpr const char* NGINX_BINARY = "/usr/sbin/nginx";

class NginxProcess {
public:
    NginxProcess() = default;
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    // Writes the configuration around `httpBlock`, checks it with `nginx -t`, starts nginx and
    // waits until each of `ports` takes connections. The error carries nginx's own words.
    transform::Error start(const std::string& httpBlock, const std::vector<std::uint16_t>& ports,
                           std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Only `nginx -t` of the configuration around `httpBlock`: nothing is started.
    transform::Error check(const std::string& httpBlock,
                           std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // A file in nginx's prefix: certificates a configuration names go there too.
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string errorLog() const;
    std::string accessLog() const;

private:
    // Writes the configuration; the arguments that run nginx on it.
    std::pair<std::vector<std::string>, transform::Error> configure(const std::string& httpBlock);

    devserver::TempDir dir_;
    ProxyProcess process_;
};

}  // namespace testsupport
