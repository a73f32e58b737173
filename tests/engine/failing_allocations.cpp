/*
 * Replaces the global operator new and delete with a malloc-backed pair that counts live bytes and
 * can fail one allocation on request. The new forms all go through allocate, which looks at the
 * calling thread's flag before it touches the heap; the delete forms all go through release, which
 * reads the size back from the header. The failure flags belong to one thread while the byte
 * counts are shared, so arm in the thread that runs the code under test.
 */
#include "failing_allocations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace hub::testing {
namespace {

thread_local bool failNext = false;
thread_local bool hasFailed = false;

std::atomic<std::int64_t> inUse{0};
std::atomic<std::int64_t> peak{0};

// Each block carries its size in front of it, so that its release is counted whatever form of delete gives it
// back; the header keeps the block's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void counted(std::int64_t bytes) {
  const std::int64_t now = inUse.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop also ends when another thread has stored a peak at
  // least as high. With seen at 100 and now at 120, 120 is stored.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t n) {
  if (failNext) {
    // Cleared before the throw, so that allocations made while the exception is handled go
    // through.
    failNext = false;
    hasFailed = true;
    throw std::bad_alloc();
  }
  auto* p = static_cast<unsigned char*>(std::malloc(kHeader + n));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  // Only the requested size is counted, without the header: a request for 10 bytes adds 10.
  counted(static_cast<std::int64_t>(n));
  return p + kHeader;
}

// An armed failure reaches a nothrow caller as a null pointer, and hasFailed is set all the same.
void* allocateOrNull(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  auto* p = static_cast<unsigned char*>(block) - kHeader;
  counted(-static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(p)));
  std::free(p);
}

}  // namespace

void FailNextAllocation() {
  failNext = true;
  // Forgets a failure from an earlier arming, so DisarmAllocationFailure answers for this one
  // alone.
  hasFailed = false;
}

bool DisarmAllocationFailure() {
  failNext = false;
  return hasFailed;
}

std::int64_t BytesInUse() {
  return inUse.load(std::memory_order_relaxed);
}

void MarkAllocations() {
  peak.store(inUse.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

std::int64_t PeakBytesSinceMark() {
  return peak.load(std::memory_order_relaxed);
}

}  // namespace hub::testing

// Every form but the aligned ones, which the runtime keeps apart (its own allocation, its own release).
void* operator new(std::size_t n) { return hub::testing::allocate(n); }
void* operator new[](std::size_t n) { return hub::testing::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return hub::testing::allocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return hub::testing::allocateOrNull(n); }
void operator delete(void* p) noexcept { hub::testing::release(p); }
void operator delete[](void* p) noexcept { hub::testing::release(p); }
void operator delete(void* p, std::size_t) noexcept { hub::testing::release(p); }
void operator delete[](void* p, std::size_t) noexcept { hub::testing::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { hub::testing::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { hub::testing::release(p); }
