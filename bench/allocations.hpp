// Counts the heap allocations of each thread, for benchmarks that report
// allocations per item. A plain counter per thread keeps the count from
// slowing what it measures. Include it in one file of a program.
#pragma once

#include <cstdint>  // std::uint64_t
#include <cstdlib>  // std::malloc, std::free
#include <new>      // operator new, std::bad_alloc

namespace tessaline::bench {
inline thread_local std::uint64_t allocations = 0;
}  // namespace tessaline::bench

// (g++ cannot see that these replace the global operators, hence the pragma.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++tessaline::bench::allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
