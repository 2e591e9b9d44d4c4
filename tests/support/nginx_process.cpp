/*
 * Generates an nginx configuration in a temporary prefix and runs nginx on it. configure() fills
 * dir_ and builds the arguments, check() lets a short-lived process judge the result, and start()
 * launches process_ only once that judgement was good, then probes the ports. The logs are read
 * back from the same dir_, so they belong to the configuration written last.
 */
#include "tests/support/nginx_process.hpp"

#include <fstream>
#include <sstream>

namespace testsupport {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::pair<std::vector<std::string>, transform::Error> NginxProcess::configure(
    const std::string& httpBlock) {
    auto [dir, dirErr] = devserver::TempDir::make("nginx");
    if (dirErr) return {{}, dirErr};
    dir_ = std::move(dir);
    const std::string p = dir_.path();
    std::ofstream conf(dir_.file("nginx.conf"));
    // Without daemon and master, the process spawned here is the one that serves, so its pid,
    // signals and exit status are nginx's own.
    conf << "daemon off;\n"
            "master_process off;\n"
            "pid " << p << "/nginx.pid;\n"
            "error_log " << p << "/error.log info;\n"
            "events { worker_connections 1024; }\n"
            "http {\n"
            "    access_log " << p << "/access.log;\n"
            "    client_body_temp_path " << p << "/client_body;\n"
            "    proxy_temp_path " << p << "/proxy;\n"
            "    fastcgi_temp_path " << p << "/fastcgi;\n"
            "    uwsgi_temp_path " << p << "/uwsgi;\n"
            "    scgi_temp_path " << p << "/scgi;\n"
         << httpBlock << "\n}\n";
    conf.close();
    return {{"-p", p, "-c", dir_.file("nginx.conf"), "-e", dir_.file("error.log")}, {}};
}

transform::Error NginxProcess::check(const std::string& httpBlock,
                                     std::chrono::milliseconds timeout) {
    auto [args, err] = configure(httpBlock);
    if (err) return err;
    args.push_back("-t");
    ProxyProcess check;
    if (auto startErr = check.start(NGINX_BINARY, args)) return startErr;
    // A timeout gives nullopt, which is unequal to exit code 0, so a check that hangs fails too,
    // and its process is killed when `check` goes out of scope.
    if (check.waitExit(timeout) != ExitStatus::exitCode(0)) return {"nginx -t: " + check.stderrText()};
    return {};
}

transform::Error NginxProcess::start(const std::string& httpBlock,
                                     const std::vector<std::uint16_t>& ports,
                                     std::chrono::milliseconds timeout) {
    // check() has also filled dir_ through configure(), so the arguments below repeat
    // configure()'s without the -t.
    if (auto err = check(httpBlock, timeout)) return err;
    std::vector<std::string> args{"-p", dir_.path(), "-c", dir_.file("nginx.conf"), "-e",
                                  dir_.file("error.log")};
    if (auto err = process_.start(NGINX_BINARY, args)) return err;
    for (const std::uint16_t port : ports) {
        // The timeout starts anew for each port: with two ports and 5 s, this loop may take 10 s.
        if (!process_.waitUntilListening(port, timeout)) {
            return {"nginx does not listen on " + std::to_string(port) + ": " + errorLog()};
        }
    }
    return {};
}

std::string NginxProcess::errorLog() const { return readAll(dir_.file("error.log")); }
std::string NginxProcess::accessLog() const { return readAll(dir_.file("access.log")); }

}  // namespace testsupport
