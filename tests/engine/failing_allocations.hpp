#pragma once
// Allocations that fail on demand, and counted. The test program that links failing_allocations.cpp replaces
// the global operator new and delete (malloc and free underneath, so the sanitizers still see every block).
// A thread that arms the failure has its next allocation throw std::bad_alloc, once: a test arms it where
// the code under test must make no allocation, or must come through one that fails. Every block's size is
// counted while it lives, over all threads, so that a test can see the most the code under test held at once.

#include <cstdint>

namespace hub::testing {

// The next allocation of the calling thread throws std::bad_alloc, and the failure disarms it.
void FailNextAllocation();
// Disarms the calling thread; true when an allocation failed since it was armed.
bool DisarmAllocationFailure();

// The bytes operator new has handed out and not had back, over every thread.
std::int64_t BytesInUse();
// Starts a new high-water mark of BytesInUse at its value now.
void MarkAllocations();
// The highest BytesInUse since the last mark.
std::int64_t PeakBytesSinceMark();

}  // namespace hub::testing
