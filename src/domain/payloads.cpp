/*
 * Turns a payload record into its JSON text and gathers the JSON instantiations of the payload
 * types in one source file. WritePayload looks up which alternative the variant holds and passes
 * that concrete record to json::Write, with the type's field table supplying the keys. The
 * HUB_JSON_INSTANTIATE list names the same types in the same order as the HUB_JSON_EXTERN list at
 * the end of the header, so a new payload type goes into both.
 */
#include "domain/payloads.hpp"

namespace hub::domain {

// The generic lambda is compiled for each alternative of PayloadRecord, so all of them must be
// writable by json::Write. Nothing is added to say which alternative was written, so the
// operation's type has to be kept beside the text. A variant left valueless by an exception makes
// std::visit throw std::bad_variant_access.
std::string WritePayload(const PayloadRecord& payload) {
  return std::visit([](const auto& record) { return json::Write(record); }, payload);
}

}  // namespace hub::domain

HUB_JSON_INSTANTIATE(hub::domain::CheckOpenedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckDetailsUpdatedPayload);
// NewLineInput is not an alternative of PayloadRecord; it is written only as an element of
// CheckLinesAddedPayload::Lines, yet it has its own entry here like the top-level records.
HUB_JSON_INSTANTIATE(hub::domain::NewLineInput);
HUB_JSON_INSTANTIATE(hub::domain::CheckLinesAddedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckLineUpdatedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckLinesRemovedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckLinesFiredPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckLineVoidedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckLineComplimentarySetPayload);
HUB_JSON_INSTANTIATE(hub::domain::DiscountInput);
HUB_JSON_INSTANTIATE(hub::domain::CheckLineDiscountSetPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckDiscountSetPayload);
HUB_JSON_INSTANTIATE(hub::domain::CreateTargetInput);
HUB_JSON_INSTANTIATE(hub::domain::MoveLineInput);
HUB_JSON_INSTANTIATE(hub::domain::CheckLinesMovedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckTableChangedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckMergedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckBillRequestedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckEqualSplitSetPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckPaymentAddedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckPaymentVoidedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckClosedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckReasonPayload);
HUB_JSON_INSTANTIATE(hub::domain::KitchenStatusSetPayload);
HUB_JSON_INSTANTIATE(hub::domain::ProductSoldOutSetPayload);
HUB_JSON_INSTANTIATE(hub::domain::ShiftOpenedPayload);
HUB_JSON_INSTANTIATE(hub::domain::ShiftCashMovementAddedPayload);
HUB_JSON_INSTANTIATE(hub::domain::ShiftClosedPayload);
HUB_JSON_INSTANTIATE(hub::domain::DayClosedPayload);
HUB_JSON_INSTANTIATE(hub::domain::StockMovementRecordedPayload);
HUB_JSON_INSTANTIATE(hub::domain::DevicePairedPayload);
HUB_JSON_INSTANTIATE(hub::domain::DeviceRevokedPayload);
HUB_JSON_INSTANTIATE(hub::domain::HubEpochStartedPayload);
HUB_JSON_INSTANTIATE(hub::domain::CheckImportedPayload);
HUB_JSON_INSTANTIATE(hub::domain::ShiftImportedPayload);
HUB_JSON_INSTANTIATE(hub::domain::StockConsumedItem);
HUB_JSON_INSTANTIATE(hub::domain::StockConsumedPayload);
