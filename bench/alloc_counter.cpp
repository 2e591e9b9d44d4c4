/*
 * Replaces the global operator new and delete with malloc and free, adding one to a per-thread
 * count for each request, which allocationsOnThisThread reads; frees leave the count as it is.
 */
#include "bench/alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::uint64_t allocations = 0;
}

namespace bench {
std::uint64_t allocationsOnThisThread() { return allocations; }
}  // namespace bench

void* operator new(std::size_t n) {
    ++allocations;
    // malloc(0) may return null, which would read as exhausted memory here, so a request for 0
    // bytes asks for 1.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
