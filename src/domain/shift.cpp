#include "domain/shift.hpp"

namespace hub::domain {

void Shift::Normalize() {}

Shift Shift::Clone() const {
  Shift s = *this;
  s.Normalize();
  return s;
}

void DaySummary::Normalize() {}

}  // namespace hub::domain
