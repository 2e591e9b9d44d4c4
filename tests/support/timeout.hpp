// How long a helper waits for what it was asked to wait for, unless told otherwise: long enough
// for a loaded machine, short enough that a hang fails the test instead of stalling the run.
#pragma once

#include <chrono>

namespace testsupport {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT = 5s;

}  // namespace testsupport
