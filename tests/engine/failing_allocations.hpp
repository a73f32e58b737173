#pragma once
// Allocations that fail on demand. The test program that links failing_allocations.cpp replaces the global
// operator new and delete (malloc and free underneath, so the sanitizers still see every block); a thread
// that arms the failure has its next allocation throw std::bad_alloc, once. A test arms it where the code
// under test must make no allocation, or must come through one that fails.

namespace hub::testing {

// The next allocation of the calling thread throws std::bad_alloc, and the failure disarms it.
void FailNextAllocation();
// Disarms the calling thread; true when an allocation failed since it was armed.
bool DisarmAllocationFailure();

}  // namespace hub::testing
