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

// Entries of /proc/PID/fd.
std::pair<std::size_t, Error> descriptorCount(pid_t pid);

// This process's user + system time, all threads.
double ownCpuSeconds();

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit now in force.
std::size_t raiseDescriptorLimit();

}  // namespace loadgen
