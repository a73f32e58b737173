/*
 * Refuses no lock: construction and destruction do nothing, and Active() is constantly false.
 */
#include "locks_refused.hpp"

namespace hub::backup::testing {

LocksRefused::LocksRefused() = default;
LocksRefused::~LocksRefused() = default;
bool LocksRefused::Active() const { return false; }

}  // namespace hub::backup::testing
