/*
 * Maps an operation type's name to the payload record that belongs to it, and reads and writes the
 * flat JSON of a command result. NewPayload and DecodePayload both look the name up in one
 * constant table, whose row supplies a function that builds the empty record; DecodePayload then
 * fills that record from the raw JSON. The table is checked against kOpTypes at compile time and
 * holds no mutable state.
 */
#include "domain/ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "domain/text.hpp"
#include "json/strict.hpp"

namespace hub::domain {
namespace {

// ---- the catalogue: each type with the record of its payload ----

template <class T>
PayloadRecord Make() {
  // Choosing the alternative by type compiles only while T occurs exactly once in PayloadRecord.
  return PayloadRecord(std::in_place_type<T>);
}

struct CatalogueEntry {
  std::string_view Type;
  PayloadRecord (*New)();
};

// CHECK_REOPENED and CHECK_VOIDED share CheckReasonPayload, so the alternative a record holds does
// not always tell its operation type; keep the type string beside it.
constexpr std::array<CatalogueEntry, 33> kCatalogue = {{
    {kOpCheckOpened, &Make<CheckOpenedPayload>},
    {kOpCheckDetailsUpdated, &Make<CheckDetailsUpdatedPayload>},
    {kOpCheckLinesAdded, &Make<CheckLinesAddedPayload>},
    {kOpCheckLineUpdated, &Make<CheckLineUpdatedPayload>},
    {kOpCheckLinesRemoved, &Make<CheckLinesRemovedPayload>},
    {kOpCheckLinesFired, &Make<CheckLinesFiredPayload>},
    {kOpCheckLineVoided, &Make<CheckLineVoidedPayload>},
    {kOpCheckLineComplimentarySet, &Make<CheckLineComplimentarySetPayload>},
    {kOpCheckLineDiscountSet, &Make<CheckLineDiscountSetPayload>},
    {kOpCheckDiscountSet, &Make<CheckDiscountSetPayload>},
    {kOpCheckLinesMoved, &Make<CheckLinesMovedPayload>},
    {kOpCheckTableChanged, &Make<CheckTableChangedPayload>},
    {kOpCheckMerged, &Make<CheckMergedPayload>},
    {kOpCheckBillRequested, &Make<CheckBillRequestedPayload>},
    {kOpCheckEqualSplitSet, &Make<CheckEqualSplitSetPayload>},
    {kOpCheckPaymentAdded, &Make<CheckPaymentAddedPayload>},
    {kOpCheckPaymentVoided, &Make<CheckPaymentVoidedPayload>},
    {kOpCheckClosed, &Make<CheckClosedPayload>},
    {kOpCheckReopened, &Make<CheckReasonPayload>},
    {kOpCheckVoided, &Make<CheckReasonPayload>},
    {kOpKitchenStatusSet, &Make<KitchenStatusSetPayload>},
    {kOpProductSoldOutSet, &Make<ProductSoldOutSetPayload>},
    {kOpShiftOpened, &Make<ShiftOpenedPayload>},
    {kOpShiftCashMovementAdded, &Make<ShiftCashMovementAddedPayload>},
    {kOpShiftClosed, &Make<ShiftClosedPayload>},
    {kOpDayClosed, &Make<DayClosedPayload>},
    {kOpDevicePaired, &Make<DevicePairedPayload>},
    {kOpDeviceRevoked, &Make<DeviceRevokedPayload>},
    {kOpHubEpochStarted, &Make<HubEpochStartedPayload>},
    {kOpCheckImported, &Make<CheckImportedPayload>},
    {kOpShiftImported, &Make<ShiftImportedPayload>},
    {kOpStockMovementRecorded, &Make<StockMovementRecordedPayload>},
    {kOpStockConsumed, &Make<StockConsumedPayload>},
}};

// Compares row by row: swapping the CHECK_CLOSED and CHECK_REOPENED rows, for instance, gives a
// mismatch at index 17 and stops the build.
constexpr bool CatalogueFollowsTypeList() {
  for (std::size_t i = 0; i < kOpTypes.size(); ++i) {
    if (kCatalogue[i].Type != kOpTypes[i]) return false;
  }
  return true;
}
static_assert(CatalogueFollowsTypeList(), "the catalogue and kOpTypes must list the same types in one order");

// The pointer refers into the constant table, so it stays valid for the whole run; nullptr means
// no row has exactly this name.
const CatalogueEntry* Find(std::string_view type) {
  for (const auto& e : kCatalogue) {
    if (e.Type == type) return &e;
  }
  return nullptr;
}

}  // namespace

base::Result<PayloadRecord> NewPayload(std::string_view type) {
  const auto* e = Find(type);
  if (e == nullptr) return base::Fail(fmt::format("unknown op type {}", Quote(type)));
  return e->New();
}

std::expected<PayloadRecord, std::vector<Issue>> DecodePayload(std::string_view type, std::string_view raw) {
  const auto* e = Find(type);
  if (e == nullptr) return std::unexpected(std::vector<Issue>{Issue{"type", std::string(kMsgUnknownOpType)}});
  PayloadRecord record = e->New();
  // The visit hands DecodeStrict the concrete payload type that New selected, and the fields are
  // filled in place inside `record`.
  std::vector<Issue> issues =
      std::visit([&](auto& target) { return json::DecodeStrict(raw, target, "payload"); }, record);
  // A single issue discards the whole record, so callers never get a partly decoded payload.
  if (!issues.empty()) return std::unexpected(std::move(issues));
  return record;
}

// An unknown type also gives false, so false alone does not prove that the type is a valid
// command.
bool IsHubInternalOp(std::string_view type) {
  return std::find(kHubInternalOpTypes.begin(), kHubInternalOpTypes.end(), type) != kHubInternalOpTypes.end();
}

}  // namespace hub::domain

namespace hub::json {

using domain::CommandResult;

void Codec<CommandResult>::Write(std::string& out, const CommandResult& v) {
  out.push_back('{');
  bool first = true;
  // `first` carries over into the second call, so a comma separates opId from the first list
  // written.
  WriteMembers(out, v, first);
  WriteMembers(out, v.After, first);
  out.push_back('}');
}

void Codec<CommandResult>::Read(Reader& r, CommandResult& v) {
  const Token t = r.Peek();
  // A null is consumed and leaves `v` as the caller passed it.
  if (t == Token::Null) {
    r.Skip();
    return;
  }
  if (t != Token::Object) {
    r.WrongKind(Expect::Object);
    return;
  }
  r.BeginObject();
  std::string key;
  while (r.NextMember(key)) {
    // The after-state's keys are tried only when the result's own table does not know the key.
    if (ReadMember(r, key, v) || ReadMember(r, key, v.After)) continue;
    r.UnknownKey(key);
    // The unknown member's value must be consumed too, or NextMember would not stand at the next
    // key.
    r.Skip();
  }
}

}  // namespace hub::json

// These six match the HUB_JSON_EXTERN lines in the header; a type added there needs its line here.
HUB_JSON_INSTANTIATE(hub::domain::Command);
HUB_JSON_INSTANTIATE(hub::domain::OpAfter);
HUB_JSON_INSTANTIATE(hub::domain::CommandResult);
HUB_JSON_INSTANTIATE(hub::domain::Op);
HUB_JSON_INSTANTIATE(hub::domain::Cursor);
HUB_JSON_INSTANTIATE(hub::domain::Event);
