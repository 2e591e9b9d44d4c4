// What /proc tells about a process, the bridge above all: CPU time, memory, descriptors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <utility>

#include "Nimbrel/transform/bytes.hpp"

namespace loadgen {

using transform::Error;

// utime + stime of /proc/PID/stat, in seconds (clock ticks / sysconf(_SC_CLK_TCK)).
std::pair<double, Error> cpuSeconds(pid_t pid);

// A "Vm..." line of /proc/PID/status ("VmRSS", "VmHWM"), in KiB.
std::pair<long, Error> statusKib(pid_t pid, std::string_view field);

// Context switches of every thread of the process, from /proc/PID/task/*/status: those it asked
// for by waiting (voluntary) and those the scheduler made (involuntary). A process's own status
// counts its first thread only.
struct ContextSwitches {
    unsigned long long voluntary = 0;
    unsigned long long involuntary = 0;
};
std::pair<ContextSwitches, Error> contextSwitches(pid_t pid);

// Entries of /proc/PID/fd.
std::pair<std::size_t, Error> descriptorCount(pid_t pid);

// This process's user + system time, all threads.
double ownCpuSeconds();

// What `nproc` prints: the cores this process may run on, fewer than the machine's under taskset.
unsigned usableCores();

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit now in force.
std::size_t raiseDescriptorLimit();

}  // namespace loadgen
