/*
 * Runs nginx as a TLS server for one benchmark run and accounts for its CPU time. Starting it
 * makes a private directory, picks the cores, writes a configuration for the port it is given and
 * launches the master through BridgeProcess, then watches /proc until the expected workers have
 * appeared. The pids found then are the ones whose CPU time is summed later. Finishing stops the
 * master first and reads the error log afterwards, where text of whatever kind counts as a
 * problem.
 */
#include "bench/loadgen/nginx_server.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/loadgen/proc_stats.hpp"

namespace loadgen {
namespace {

// How long the master may take, once it listens, to fork all its workers.
constexpr std::chrono::seconds WORKERS_TIMEOUT{5};

// The CPU numbers of the first `cores` cores this thread may use: where BridgeProcess starts the
// master, and where the workers are pinned one each.
std::vector<int> firstCores(unsigned cores) {
    // The list comes back in ascending order and may be short, or empty when the affinity cannot
    // be read, so the caller has to compare its size with what it asked for. With CPUs 2, 3 and 6
    // allowed, asking for two gives 2 and 3.
    std::vector<int> ids;
    cpu_set_t own;
    if (pthread_getaffinity_np(pthread_self(), sizeof own, &own) != 0) return ids;
    for (int cpu = 0; cpu < CPU_SETSIZE && ids.size() < cores; ++cpu) {
        if (CPU_ISSET(cpu, &own)) ids.push_back(cpu);
    }
    return ids;
}

// nginx's affinity masks: one per worker, CPU 0 the rightmost digit.
std::string affinityMasks(const std::vector<int>& cpus) {
    // All masks get the width of the highest CPU number plus one. CPUs 0 and 2 give \" 001 100\":
    // for CPU 0 the digit at index 2 - 0 is set, for CPU 2 the digit at index 0. The space in
    // front of each mask also separates the first from the directive's name.
    int highest = 0;
    for (const int cpu : cpus) highest = std::max(highest, cpu);
    std::string masks;
    for (const int cpu : cpus) {
        std::string mask(static_cast<std::size_t>(highest) + 1, '0');
        mask[static_cast<std::size_t>(highest - cpu)] = '1';
        masks += " " + mask;
    }
    return masks;
}

std::string configuration(const std::string& dir, std::uint16_t port,
                          const devserver::TlsFiles& tls, TlsVersion version,
                          const std::vector<int>& cpus) {
    // In the foreground the process that was launched stays the master. As a daemon nginx would
    // fork and let that process exit, and the pid kept for finding workers and for stopping would
    // be the wrong one.
    std::string c = "daemon off;\n";
    c += "master_process on;\n";
    c += "worker_processes " + std::to_string(cpus.size()) + ";\n";
    c += "worker_cpu_affinity" + affinityMasks(cpus) + ";\n";
    c += "pid " + dir + "/nginx.pid;\n";
    // Level error keeps notices out of the file. That matters because finish reports a log that is
    // not empty as a problem.
    c += "error_log " + dir + "/error.log error;\n";
    c += "events { worker_connections 4096; }\n";
    c += "http {\n";
    c += "    access_log off;\n";
    // nginx has built-in locations for these directories that an ordinary user often cannot write
    // to, so each is moved into the run's own directory.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        c += std::string("    ") + kind + "_temp_path " + dir + "/" + kind + ";\n";
    }
    c += "    server {\n";
    c += "        listen 127.0.0.1:" + std::to_string(port) + " ssl;\n";
    c += "        ssl_certificate " + tls.certFile + ";\n";
    c += "        ssl_certificate_key " + tls.keyFile + ";\n";
    c += std::string("        ssl_protocols ") +
         (version == TlsVersion::Tls12 ? "TLSv1.2" : "TLSv1.3") + ";\n";
    // A 204 has no body, so no file is read and the work left is mostly the connection and its
    // handshake.
    c += "        return 204;\n";
    c += "    }\n";
    c += "}\n";
    return c;
}

// The parent's pid, field 4 of /proc/PID/stat; 0 when unreadable.
pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The second field is the program's name in parentheses, and the name may itself hold spaces
    // or parentheses, so the search is for the last one. From \"812 (a) b) S 790\" the rest is \"
    // S 790\", which gives state S and parent 790.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// Finds direct children only, by asking each process in /proc for its parent. A process that ends
// between the listing and the reading yields parent 0 and is passed over.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Entries such as \"self\" give 0, and a name with something after its digits leaves end
        // short of the terminator; neither is a process.
        if (pid <= 0 || *end != '\0') continue;
        if (parentOf(static_cast<pid_t>(pid)) == parent) {
            children.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return children;
}

// A file that is missing or cannot be opened gives the same empty string as an empty one, and the
// callers take both as nothing to report.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::string findNginx() {
    constexpr const char* DEBIAN = "/usr/sbin/nginx";
    if (::access(DEBIAN, X_OK) == 0) return DEBIAN;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // By custom an empty PATH entry stands for the current directory; here it is skipped.
        if (dir.empty()) continue;
        const std::string candidate = dir + "/nginx";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Each early return destroys the half-built server. Its process_ is declared after dir_ and so is
// destroyed before it, which means nginx is stopped while the directory it works in still exists.
std::pair<std::unique_ptr<NginxServer>, Error> NginxServer::start(const std::string& binary,
                                                                  const devserver::TlsFiles& tls,
                                                                  TlsVersion version,
                                                                  unsigned cores,
                                                                  const std::string& logPath) {
    std::unique_ptr<NginxServer> server(new NginxServer());
    auto [dir, dirErr] = devserver::TempDir::make("loadgen-nginx-");
    if (dirErr) return {nullptr, dirErr};
    server->dir_ = std::move(dir);
    const std::string d = server->dir_.path();
    const std::vector<int> cpus = firstCores(cores);
    if (cpus.size() != cores) {
        return {nullptr, Error{"fewer than " + std::to_string(cores) + " cores"}};
    }
    Error written;
    // Called with the port to listen on, so that the configuration file and the command line are
    // made together. It can return only a command, and therefore leaves a failure to write in the
    // captured variable.
    const auto command = [&](std::uint16_t port) {
        std::ofstream conf(server->dir_.file("nginx.conf"));
        conf << configuration(d, port, tls, version, cpus);
        if (!conf) written = Error{"cannot write " + server->dir_.file("nginx.conf")};
        // -e: its log from the first line on, before it has read where the configuration puts it.
        return std::vector<std::string>{binary,
                                        "-p",
                                        d,
                                        "-c",
                                        server->dir_.file("nginx.conf"),
                                        "-e",
                                        server->dir_.file("error.log")};
    };
    auto [process, err] = BridgeProcess::startListening(command, logPath, cores);
    // Tested before the launch error: without its configuration nginx would fail to start too, and
    // the unwritten file is the cause worth reporting.
    if (written) return {nullptr, written};
    if (err) {
        const std::string log = readAll(server->dir_.file("error.log"));
        return {nullptr, Error{log.empty() ? err.text : err.text + ": " + log}};
    }
    server->process_ = std::move(process);
    // The master listens before it forks its workers.
    const pid_t master = server->process_->pid();
    const auto deadline = std::chrono::steady_clock::now() + WORKERS_TIMEOUT;
    std::vector<pid_t> workers = childrenOf(master);
    while (workers.size() < cores && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        workers = childrenOf(master);
    }
    // Too many children are refused as well as too few, since each worker is meant to have one
    // core to itself.
    if (workers.size() != cores) {
        return {nullptr,
                Error{std::to_string(workers.size()) + " workers, not " + std::to_string(cores) +
                      ": " + readAll(server->dir_.file("error.log"))}};
    }
    // The list is taken once, master first. A worker that the master starts later in place of a
    // dead one is not in it.
    server->pids_ = {master};
    server->pids_.insert(server->pids_.end(), workers.begin(), workers.end());
    return {std::move(server), Error{}};
}

std::optional<double> NginxServer::cpuSeconds() const {
    double total = 0;
    for (const pid_t pid : pids_) {
        // The qualification is needed because the member function of the same name hides the free
        // one. One unreadable process voids the whole sum, as a partial total would pass for a
        // smaller CPU cost.
        auto [cpu, err] = loadgen::cpuSeconds(pid);
        if (err) return std::nullopt;
        total += cpu;
    }
    return total;
}

// Stopping comes before reading the log so that messages written during the shutdown are included.
// The log's text is cut to its first 500 characters.
void NginxServer::finish(std::vector<std::string>& problems) {
    const BridgeProcess::Ending ending = process_->stop();
    if (!ending.clean) problems.push_back("nginx: " + ending.text);
    const std::string log = readAll(dir_.file("error.log"));
    if (!log.empty()) problems.push_back("nginx's error log: " + log.substr(0, 500));
}

}  // namespace loadgen
