// Keeps this process off the cores a measured process was given. The process under test runs on
// the first K of this process's cores (BridgeProcess confines it there as it starts); while a
// CoresApart lives, every thread of this one (the clients, the fake game server, the coordinator)
// runs on the others, so that the two never take turns on a core and the measured process's CPU
// is all its own.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <vector>

namespace loadgen {

class CoresApart {
public:
    // `taken`: how many of this process's first cores to leave free; nothing is moved when that
    // would leave no core, or when `taken` is 0.
    explicit CoresApart(unsigned taken);
    // Every thread back on the cores it had.
    ~CoresApart();

    CoresApart(const CoresApart&) = delete;
    CoresApart& operator=(const CoresApart&) = delete;

    // How many cores this process keeps; 0 when it was not moved.
    unsigned kept() const { return kept_; }

private:
    cpu_set_t own_;
    std::vector<pid_t> moved_;
    unsigned kept_ = 0;
};

}  // namespace loadgen
