#include "domain/check.hpp"

namespace hub::domain {

void Check::Normalize() {}

CheckLine CheckLine::Clone() const { return *this; }

Payment Payment::Clone() const { return *this; }

Check Check::Clone() const {
  Check c = *this;
  c.Normalize();
  return c;
}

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

std::string CheckPageCursor(const Check& check) { return check.UpdatedAt + "|" + check.ID; }

}  // namespace hub::domain
