// How a fuzz target reports a broken property: what was expected, where, and abort(), which
// libFuzzer turns into a crash whose input it keeps as an artifact for the replay.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

[[noreturn]] inline void propertyFailed(const char* property, const char* expression,
                                        const char* file, int line) {
    std::fprintf(stderr, "\nproperty failed: %s\n  %s is false at %s:%d\n", property, expression,
                 file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz

// FUZZ_CHECK(condition, "what must always hold")
#define FUZZ_CHECK(condition, property)                                                     \
    do {                                                                                    \
        if (!(condition)) ::fuzz::propertyFailed(property, #condition, __FILE__, __LINE__); \
    } while (0)
