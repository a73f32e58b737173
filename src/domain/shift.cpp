/*
 * Instantiates the JSON code of the shift and day-closure types and defines their normalising and
 * copying methods.
 */
#include "domain/shift.hpp"

namespace hub::domain {

void Shift::Normalize() {}

Shift Shift::Clone() const {
  // The member-wise copy duplicates the movements vector too, so changing the clone leaves the
  // original alone.
  Shift s = *this;
  s.Normalize();
  return s;
}

void DaySummary::Normalize() {}

}  // namespace hub::domain

HUB_JSON_INSTANTIATE(hub::domain::CashMovement);
HUB_JSON_INSTANTIATE(hub::domain::Shift);
HUB_JSON_INSTANTIATE(hub::domain::PaymentSummary);
HUB_JSON_INSTANTIATE(hub::domain::OrderTypeSummary);
HUB_JSON_INSTANTIATE(hub::domain::DayCash);
HUB_JSON_INSTANTIATE(hub::domain::DaySummary);
HUB_JSON_INSTANTIATE(hub::domain::DayClosure);
