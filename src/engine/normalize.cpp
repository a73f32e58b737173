// The normalisation of a decoded payload, before its validation: both the validators and the stored
// operation see the trimmed texts and the filled defaults.

#include <string>
#include <type_traits>
#include <variant>

#include "domain/text.hpp"
#include "engine/work.hpp"
#include "json/opt_null.hpp"

namespace hub::engine {

namespace {

void trim(std::string& s) {
  s = std::string(domain::JSTrim(s));
}

void trim(std::optional<std::string>& s) {
  if (s) trim(*s);
}

// A JSON text becomes the JSON text of its trimmed content; absent, null and numbers stay.
void trim(json::OptNull& v) {
  if (auto text = v.StringPtr()) v = json::OptNullOf(domain::JSTrim(*text));
}

template <class P>
void normalize(P& p) {
  using domain::CheckDetailsUpdatedPayload, domain::CheckLinesAddedPayload, domain::CheckLineUpdatedPayload;
  if constexpr (std::is_same_v<P, domain::CheckOpenedPayload>) {
    trim(p.Label);
  } else if constexpr (std::is_same_v<P, CheckDetailsUpdatedPayload>) {
    trim(p.Label);
    trim(p.Note);
  } else if constexpr (std::is_same_v<P, CheckLinesAddedPayload>) {
    for (domain::NewLineInput& l : p.Lines) {
      trim(l.Note);
      if (!l.Course) l.Course = 1;
    }
  } else if constexpr (std::is_same_v<P, CheckLineUpdatedPayload>) {
    trim(p.Note);
  } else if constexpr (std::is_same_v<P, domain::CheckLineVoidedPayload> ||
                       std::is_same_v<P, domain::CheckLineComplimentarySetPayload> ||
                       std::is_same_v<P, domain::CheckPaymentVoidedPayload> ||
                       std::is_same_v<P, domain::CheckReasonPayload> ||
                       std::is_same_v<P, domain::ShiftCashMovementAddedPayload>) {
    trim(p.Reason);
  } else if constexpr (std::is_same_v<P, domain::CheckLineDiscountSetPayload> ||
                       std::is_same_v<P, domain::CheckDiscountSetPayload>) {
    if (p.Discount) trim(p.Discount->Reason);
  } else if constexpr (std::is_same_v<P, domain::CheckPaymentAddedPayload>) {
    trim(p.AccountName);
  } else if constexpr (std::is_same_v<P, domain::ShiftClosedPayload> ||
                       std::is_same_v<P, domain::StockMovementRecordedPayload>) {
    trim(p.Note);
  }
}

}  // namespace

void NormalizePayload(domain::PayloadRecord& payload) {
  std::visit([](auto& p) { normalize(p); }, payload);
}

}  // namespace hub::engine
