#include "failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace hub::testing {
namespace {

thread_local bool failNext = false;
thread_local bool hasFailed = false;

void* allocate(std::size_t n) {
  if (failNext) {
    failNext = false;
    hasFailed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocateOrNull(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void FailNextAllocation() {
  failNext = true;
  hasFailed = false;
}

bool DisarmAllocationFailure() {
  failNext = false;
  return hasFailed;
}

}  // namespace hub::testing

// Every form but the aligned ones, which the runtime keeps apart (its own allocation, its own release).
void* operator new(std::size_t n) { return hub::testing::allocate(n); }
void* operator new[](std::size_t n) { return hub::testing::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return hub::testing::allocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return hub::testing::allocateOrNull(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
