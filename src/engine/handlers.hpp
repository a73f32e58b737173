#pragma once
// The command handlers: free functions on the unit of work and the decoded, normalised, validated payload.
// Each returns an error value; an error drops the whole command. Internal to the engine.

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "domain/payloads.hpp"
#include "engine/work.hpp"

namespace hub::engine {

// Check lifecycle.
[[nodiscard]] base::Result<void> checkOpened(Work& w, const domain::CheckOpenedPayload& p);
[[nodiscard]] base::Result<void> checkDetailsUpdated(Work& w, const domain::CheckDetailsUpdatedPayload& p);
[[nodiscard]] base::Result<void> billRequested(Work& w, const domain::CheckBillRequestedPayload& p);
[[nodiscard]] base::Result<void> checkClosed(Work& w, const domain::CheckClosedPayload& p);
[[nodiscard]] base::Result<void> checkReopened(Work& w, const domain::CheckReasonPayload& p);
[[nodiscard]] base::Result<void> checkVoided(Work& w, const domain::CheckReasonPayload& p);

// Lines.
[[nodiscard]] base::Result<void> linesAdded(Work& w, const domain::CheckLinesAddedPayload& p);
[[nodiscard]] base::Result<void> lineUpdated(Work& w, const domain::CheckLineUpdatedPayload& p);
[[nodiscard]] base::Result<void> linesRemoved(Work& w, const domain::CheckLinesRemovedPayload& p);
[[nodiscard]] base::Result<void> linesFired(Work& w, const domain::CheckLinesFiredPayload& p);
// The priced options of a line of the product from the chosen option ids; "OPTION_SELECTION_INVALID".
[[nodiscard]] base::Result<std::vector<domain::LineOption>> resolveOptions(
    const Work& w, std::string_view productID, const std::vector<std::string>& optionIDs);

// Voids, complimentary items and discounts.
[[nodiscard]] base::Result<void> lineVoided(Work& w, const domain::CheckLineVoidedPayload& p);
[[nodiscard]] base::Result<void> lineComplimentary(Work& w,
                                                   const domain::CheckLineComplimentarySetPayload& p);
[[nodiscard]] base::Result<void> lineDiscount(Work& w, const domain::CheckLineDiscountSetPayload& p);
[[nodiscard]] base::Result<void> checkDiscount(Work& w, const domain::CheckDiscountSetPayload& p);

// Moving lines, table change, merging.
[[nodiscard]] base::Result<void> linesMoved(Work& w, const domain::CheckLinesMovedPayload& p);
[[nodiscard]] base::Result<void> tableChanged(Work& w, const domain::CheckTableChangedPayload& p);
[[nodiscard]] base::Result<void> merged(Work& w, const domain::CheckMergedPayload& p);
// Whether the source's lines may join the target under their check discounts and the actor's permissions.
[[nodiscard]] base::Result<void> mergeDiscountRule(const Work& w, const domain::Check& source,
                                                   const domain::Check& target);

// Payments and equal split.
[[nodiscard]] base::Result<void> equalSplitSet(Work& w, const domain::CheckEqualSplitSetPayload& p);
[[nodiscard]] base::Result<void> paymentAdded(Work& w, const domain::CheckPaymentAddedPayload& p);
[[nodiscard]] base::Result<void> paymentVoided(Work& w, const domain::CheckPaymentVoidedPayload& p);

// ---- kitchen status, sold-out marks, cash shifts, day closure and stock ----

// Kitchen states of fired lines, and the manual sold-out mark of a product.
[[nodiscard]] base::Result<void> kitchenStatus(Work& w, const domain::KitchenStatusSetPayload& p);
[[nodiscard]] base::Result<void> soldOutSet(Work& w, const domain::ProductSoldOutSetPayload& p);

// The shift a command names: a copy of the open shift; "SHIFT_CLOSED" for a stored shift that is not the open
// one, "SHIFT_NOT_FOUND" for an id no shift has, "HUB_STORAGE_ERROR" when the read fails.
[[nodiscard]] base::Result<domain::Shift> shiftFor(const Work& w, std::string_view shiftID);
// The cash the drawer should hold: opening cash, the shift's cash payments on the engine's committed live
// checks (not this command's copies), pay-ins, less pay-outs.
int64_t expectedCash(const Work& w, const domain::Shift& shift);
[[nodiscard]] base::Result<void> shiftOpened(Work& w, const domain::ShiftOpenedPayload& p);
[[nodiscard]] base::Result<void> cashMovement(Work& w, const domain::ShiftCashMovementAddedPayload& p);
[[nodiscard]] base::Result<void> shiftClosed(Work& w, const domain::ShiftClosedPayload& p);
[[nodiscard]] base::Result<void> dayClosed(Work& w, const domain::DayClosedPayload& p);

// A recorded stock movement: goods in, goods out, waste or a count.
[[nodiscard]] base::Result<void> stockMovement(Work& w, const domain::StockMovementRecordedPayload& p);
// After every command's finalize, before its operation is built: settled lines follow their lines, firing
// and closing consume recipes, then the automatic sold-out pass.
[[nodiscard]] base::Result<void> stockPass(Work& w);

}  // namespace hub::engine
