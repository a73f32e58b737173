/*
 * Value copies, id lookups and paging cursors for checks, plus their records' JSON instantiations.
 */
#include "domain/check.hpp"

namespace hub::domain {

void Check::Normalize() {}

CheckLine CheckLine::Clone() const { return *this; }

Payment Payment::Clone() const { return *this; }

Check Check::Clone() const {
  // Memberwise copying is already deep: the vectors and optionals hold values, not pointers.
  Check c = *this;
  c.Normalize();
  return c;
}

// The index goes stale once Lines is reordered or erased from.
int Check::LineByID(std::string_view id) const {
  for (size_t i = 0; i < Lines.size(); ++i) {
    if (Lines[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

int Check::PaymentByID(std::string_view id) const {
  for (size_t i = 0; i < Payments.size(); ++i) {
    if (Payments[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

// UpdatedAt "T" and ID "c7" give "T|c7"; a bar inside the id would break the split.
std::string CheckPageCursor(const Check& check) { return check.UpdatedAt + "|" + check.ID; }

}  // namespace hub::domain

// Pairs with the header's HUB_JSON_EXTERN list; keep both in step.
HUB_JSON_INSTANTIATE(hub::domain::LineOption);
HUB_JSON_INSTANTIATE(hub::domain::LineVoid);
HUB_JSON_INSTANTIATE(hub::domain::Complimentary);
HUB_JSON_INSTANTIATE(hub::domain::Discount);
HUB_JSON_INSTANTIATE(hub::domain::CheckLine);
HUB_JSON_INSTANTIATE(hub::domain::PaymentVoid);
HUB_JSON_INSTANTIATE(hub::domain::ItemAllocation);
HUB_JSON_INSTANTIATE(hub::domain::PaymentAllocation);
HUB_JSON_INSTANTIATE(hub::domain::Payment);
HUB_JSON_INSTANTIATE(hub::domain::EqualSplit);
HUB_JSON_INSTANTIATE(hub::domain::VatGroup);
HUB_JSON_INSTANTIATE(hub::domain::CheckTotals);
HUB_JSON_INSTANTIATE(hub::domain::Check);
