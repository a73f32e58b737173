/*
 * Leads from a command's type string to the function that carries it out. A caller finds the row
 * by type and calls its Handle with the Work and the decoded payload; the wrapper behind that
 * pointer takes out the one record its handler accepts, calls it and passes its result back
 * unchanged. The table is a compile-time constant with no state, so lookups need no lock.
 */
#include "engine/dispatch.hpp"

#include <array>
#include <string>
#include <variant>

#include "domain/ops.hpp"
#include "engine/handlers.hpp"

namespace hub::engine {

namespace {

// The row's payload record is the one DecodePayload makes for its type; any other record is a fault of the
// caller and refused rather than trusted.
template <class P, base::Result<void> (*F)(Work&, const P&)>
base::Result<void> typed(Work& w, const domain::PayloadRecord& payload) {
  // The record type and the handler are template arguments, so each instantiation is a plain
  // function that fits Handler. On a mismatch get_if gives null where std::get would throw.
  const P* p = std::get_if<P>(&payload);
  if (p == nullptr) return base::Fail("engine: payload record does not match the command type");
  return F(w, *p);
}

constexpr CommandRow row(std::string_view type, Handler h) {
  return CommandRow{type, h};
}

using namespace domain;

// The size is written out and must follow the rows: one too many does not compile, one too few
// leaves a row with an empty type and a null handler. Reopening and voiding a check share
// CheckReasonPayload, so the record test cannot tell them apart; only the type string does.
constexpr std::array<CommandRow, 27> kTable = {{
    row(kOpCheckOpened, &typed<CheckOpenedPayload, &checkOpened>),
    row(kOpCheckDetailsUpdated, &typed<CheckDetailsUpdatedPayload, &checkDetailsUpdated>),
    row(kOpCheckLinesAdded, &typed<CheckLinesAddedPayload, &linesAdded>),
    row(kOpCheckLineUpdated, &typed<CheckLineUpdatedPayload, &lineUpdated>),
    row(kOpCheckLinesRemoved, &typed<CheckLinesRemovedPayload, &linesRemoved>),
    row(kOpCheckLinesFired, &typed<CheckLinesFiredPayload, &linesFired>),
    row(kOpCheckLineVoided, &typed<CheckLineVoidedPayload, &lineVoided>),
    row(kOpCheckLineComplimentarySet, &typed<CheckLineComplimentarySetPayload, &lineComplimentary>),
    row(kOpCheckLineDiscountSet, &typed<CheckLineDiscountSetPayload, &lineDiscount>),
    row(kOpCheckDiscountSet, &typed<CheckDiscountSetPayload, &checkDiscount>),
    row(kOpCheckLinesMoved, &typed<CheckLinesMovedPayload, &linesMoved>),
    row(kOpCheckTableChanged, &typed<CheckTableChangedPayload, &tableChanged>),
    row(kOpCheckMerged, &typed<CheckMergedPayload, &merged>),
    row(kOpCheckBillRequested, &typed<CheckBillRequestedPayload, &billRequested>),
    row(kOpCheckEqualSplitSet, &typed<CheckEqualSplitSetPayload, &equalSplitSet>),
    row(kOpCheckPaymentAdded, &typed<CheckPaymentAddedPayload, &paymentAdded>),
    row(kOpCheckPaymentVoided, &typed<CheckPaymentVoidedPayload, &paymentVoided>),
    row(kOpCheckClosed, &typed<CheckClosedPayload, &checkClosed>),
    row(kOpCheckReopened, &typed<CheckReasonPayload, &checkReopened>),
    row(kOpCheckVoided, &typed<CheckReasonPayload, &checkVoided>),
    row(kOpKitchenStatusSet, &typed<KitchenStatusSetPayload, &kitchenStatus>),
    row(kOpProductSoldOutSet, &typed<ProductSoldOutSetPayload, &soldOutSet>),
    row(kOpShiftOpened, &typed<ShiftOpenedPayload, &shiftOpened>),
    row(kOpShiftCashMovementAdded, &typed<ShiftCashMovementAddedPayload, &cashMovement>),
    row(kOpShiftClosed, &typed<ShiftClosedPayload, &shiftClosed>),
    row(kOpDayClosed, &typed<DayClosedPayload, &dayClosed>),
    row(kOpStockMovementRecorded, &typed<StockMovementRecordedPayload, &stockMovement>),
}};

}  // namespace

std::span<const CommandRow> CommandTable() {
  return kTable;
}

// Compares exactly, row by row, and the first match wins. The caller must test for nullptr before
// using Handle.
const CommandRow* FindCommand(std::string_view type) {
  for (const CommandRow& r : kTable) {
    // Taken by reference, so the pointer leads into the static table and stays valid; the address
    // of a copy would dangle.
    if (r.Type == type) return &r;
  }
  return nullptr;
}

}  // namespace hub::engine
