// Counts heap allocations made through operator new on this thread, so that a benchmark can report
// allocations per translation beside its time.
#pragma once

#include <cstdint>

namespace bench {

std::uint64_t allocationsOnThisThread();

}  // namespace bench
