/*
 * Reads figures about a process from text files and directories under /proc, and about the calling
 * process from system calls. The functions that take a pid build their path with procPath and
 * return a value paired with an Error that is empty on success. Callers must look at the error
 * first, because the value beside a failure is a plain zero that could pass for a measurement.
 * Nothing is cached, so figures taken one after the other belong to slightly different moments.
 */
#include "bench/loadgen/proc_stats.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace loadgen {
namespace {

std::string procPath(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

std::pair<double, Error> cpuSeconds(pid_t pid) {
    std::ifstream in(procPath(pid, "stat"));
    std::string line;
    if (!std::getline(in, line)) return {0, {"cannot read " + procPath(pid, "stat")}};
    // The command name may hold blanks and parentheses: fields are counted from its last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return {0, {"malformed " + procPath(pid, "stat")}};
    // For "42 (a b) S 1 ..." this text begins at S, which is field 3, so eleven reads bring the
    // stream to utime.
    std::istringstream fields(line.substr(close + 1));
    std::string skip;
    // Fields 3 (state) to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> skip;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (!(fields >> utime >> stime)) return {0, {"malformed " + procPath(pid, "stat")}};
    const long tick = sysconf(_SC_CLK_TCK);
    // With 100 ticks a second, utime 250 and stime 50 give 3.0 seconds. The fallback keeps a
    // failed sysconf, which returns -1, out of the division.
    return {static_cast<double>(utime + stime) / static_cast<double>(tick > 0 ? tick : 100), {}};
}

std::pair<long, Error> statusKib(pid_t pid, std::string_view field) {
    std::ifstream in(procPath(pid, "status"));
    std::string line;
    for (int i = 0; i < 200 && std::getline(in, line); ++i) {
        // The length test makes the index field.size() valid, and the colon demands the whole
        // name: "VmR" does not match "VmRSS:".
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
            line[field.size()] == ':') {
            std::istringstream value(line.substr(field.size() + 1));
            long kib = 0;
            if (value >> kib) return {kib, {}};
        }
    }
    // A file that could not be opened ends here too, since its first getline fails.
    return {0, {"no " + std::string(field) + " in " + procPath(pid, "status")}};
}

std::pair<ContextSwitches, Error> contextSwitches(pid_t pid) {
    ContextSwitches total;
    std::error_code ec;
    std::filesystem::directory_iterator it(procPath(pid, "task"), ec);
    if (ec) return {total, {"cannot list " + procPath(pid, "task") + ": " + ec.message()}};
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A thread that has ended since the listing has nothing more to add.
        std::ifstream in(it->path() / "status");
        std::string line;
        for (int i = 0; i < 200 && std::getline(in, line); ++i) {
            std::istringstream fields(line);
            std::string name;
            unsigned long long n = 0;
            // Lines whose second word is not a number are passed over. A status file that did not
            // open gives no lines, so its thread adds nothing.
            if (!(fields >> name >> n)) continue;
            // The name is read up to a blank and so keeps its colon; comparing it whole keeps the
            // two counters apart.
            if (name == "voluntary_ctxt_switches:") total.voluntary += n;
            if (name == "nonvoluntary_ctxt_switches:") total.involuntary += n;
        }
    }
    return {total, {}};
}

std::pair<std::size_t, Error> descriptorCount(pid_t pid) {
    std::error_code ec;
    std::filesystem::directory_iterator it(procPath(pid, "fd"), ec);
    if (ec) return {0, {"cannot list " + procPath(pid, "fd") + ": " + ec.message()}};
    std::size_t n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return {0, {"listing " + procPath(pid, "fd") + ": " + ec.message()}};
        ++n;
    }
    return {n, {}};
}

double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Both ways out give at least 1, as hardware_concurrency may return 0 when it cannot tell.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        // Read back rather than assumed: if setrlimit was refused, the old soft limit is what gets
        // returned. A result of 0 means the limit could not be read at all.
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace loadgen
