#include "bench/loadgen/cores_apart.hpp"

#include <dirent.h>

#include <cstdlib>
#include <string>

namespace loadgen {
namespace {

// Every thread of this process, as the kernel lists them.
std::vector<pid_t> ownThreads() {
    std::vector<pid_t> tids;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return tids;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        tids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    }
    ::closedir(dir);
    return tids;
}

}  // namespace

CoresApart::CoresApart(unsigned taken) {
    CPU_ZERO(&own_);
    if (taken == 0 || sched_getaffinity(0, sizeof own_, &own_) != 0) return;
    cpu_set_t rest = own_;
    unsigned skipped = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && skipped < taken; ++cpu) {
        if (CPU_ISSET(cpu, &rest)) {
            CPU_CLR(cpu, &rest);
            ++skipped;
        }
    }
    const int left = CPU_COUNT(&rest);
    if (left == 0) return;
    // The pool's threads are all up before any workload runs; a thread made later starts with
    // the affinity of the one that makes it, which is moved too.
    for (const pid_t tid : ownThreads()) {
        if (sched_setaffinity(tid, sizeof rest, &rest) == 0) moved_.push_back(tid);
    }
    kept_ = static_cast<unsigned>(left);
}

CoresApart::~CoresApart() {
    for (const pid_t tid : moved_) sched_setaffinity(tid, sizeof own_, &own_);
}

}  // namespace loadgen
