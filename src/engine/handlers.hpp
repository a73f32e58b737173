#pragma once
// The command handlers: free functions on the unit of work and the decoded, normalised, validated payload.
// Each returns an error value; an error drops the whole command. Internal to the engine.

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

// Stock: after every command's finalize, before its operation is built.
[[nodiscard]] base::Result<void> stockPass(Work& w);

}  // namespace hub::engine
