/*
 * Pins the JSON shape of the payload records and the messages of the strict decoder, mostly from
 * tables. One table sends texts through DecodePayload and WritePayload and expects the same bytes,
 * one holds the written form of each type's empty record, and one pairs faulty or unusual texts
 * with the exact issues that Show prints. The first two are checked against kOpTypes, so a new op
 * type fails here until it has a row in both. The remaining tests follow decoded values into their
 * fields and keep absent, null and empty apart. Only constant tables are shared, so the tests do
 * not depend on their order.
 */
#include "domain/payloads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/ops.hpp"
#include "domain/record_checks.hpp"

namespace hub::domain {
namespace {

// Decodes strictly, expecting success; the failure message carries the issues and the text.
PayloadRecord MustDecode(std::string_view type, std::string_view raw) {
  // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one. After a failure the caller therefore carries on with a default
  // record, which holds the variant's first alternative; a std::get for another alternative then
  // throws and adds a second failure to the first.
  auto r = DecodePayload(type, raw);
  EXPECT_TRUE(r.has_value()) << type << " " << raw << "\n" << (r ? "" : Show(r.error()));
  return r ? *r : PayloadRecord{};
}

// Each payload in its written form: decoding it strictly and writing it again gives the same bytes. Texts use
// the writer's escapes (\u003c for <) and leave optional keys out only where the record does.
struct RoundTrip {
  // Both members are views of string literals, which live as long as the program; a row must not
  // be given a temporary string.
  std::string_view type;
  std::string_view text;
};

// A type may have several rows, one for each shape worth keeping: optional keys present or left
// out, null, or an empty list. The rows may stand in any order, but the keys inside a text must
// follow the record's order, because the comparison is byte for byte. Adjacent literals are joined
// without a separator, so a comma between two keys has to be inside one of them.
const RoundTrip kRoundTrips[] = {
    {"CHECK_OPENED",
     R"({"checkId":"c1","orderType":"DINE_IN","tableId":"t1","guestCount":4,"label":"Pencere önü","waiterUserId":"u1"})"},
    {"CHECK_OPENED", R"({"checkId":"c1","orderType":"TAKEAWAY","tableId":null,"guestCount":1})"},
    {"CHECK_DETAILS_UPDATED",
     R"({"checkId":"c1","guestCount":2,"label":null,"note":"Alerji: fıstık","waiterUserId":"u2"})"},
    {"CHECK_DETAILS_UPDATED", R"({"checkId":"c1"})"},
    {"CHECK_LINES_ADDED",
     R"({"checkId":"c1","lines":[{"lineId":"l1","productId":"p1","quantity":2,"optionIds":["o1","o2"],"note":"az pişmiş","course":2,"hold":true},)"
     R"({"lineId":"l2","productId":"p2","quantity":1,"optionIds":[],"hold":false}]})"},
    {"CHECK_LINE_UPDATED", R"({"checkId":"c1","lineId":"l1","quantity":3,"note":null,"course":1,"optionIds":[]})"},
    {"CHECK_LINE_UPDATED", R"({"checkId":"c1","lineId":"l1","note":"sos ayrı"})"},
    {"CHECK_LINES_REMOVED", R"({"checkId":"c1","lineIds":["l1","l2"]})"},
    {"CHECK_LINES_FIRED", R"({"checkId":"c1"})"},
    {"CHECK_LINES_FIRED", R"({"checkId":"c1","lineIds":[]})"},
    {"CHECK_LINE_VOIDED",
     R"({"checkId":"c1","lineId":"l1","quantity":1,"reason":"Müşteri vazgeçti","voidLineId":"l9"})"},
    {"CHECK_LINE_COMPLIMENTARY_SET", R"({"checkId":"c1","lineId":"l1","complimentary":true,"reason":"İkram"})"},
    {"CHECK_LINE_COMPLIMENTARY_SET", R"({"checkId":"c1","lineId":"l1","complimentary":false})"},
    {"CHECK_LINE_DISCOUNT_SET",
     R"({"checkId":"c1","lineId":"l1","discount":{"kind":"PERCENT","value":1000,"reason":"Personel"}})"},
    {"CHECK_DISCOUNT_SET", R"({"checkId":"c1","discount":null})"},
    {"CHECK_DISCOUNT_SET", R"({"checkId":"c1","discount":{"kind":"AMOUNT","value":500,"reason":"Bozuk para"}})"},
    {"CHECK_LINES_MOVED",
     R"({"checkId":"c1","targetCheckId":"c2","createTarget":{"orderType":"TAKEAWAY","tableId":null,"guestCount":1},)"
     R"("lines":[{"lineId":"l1","quantity":1,"newLineId":"l5"}]})"},
    {"CHECK_LINES_MOVED", R"({"checkId":"c1","targetCheckId":"c2","lines":[]})"},
    {"CHECK_TABLE_CHANGED", R"({"checkId":"c1","tableId":"t2"})"},
    {"CHECK_MERGED", R"({"checkId":"c1","targetCheckId":"c2"})"},
    {"CHECK_BILL_REQUESTED", R"({"checkId":"c1","print":true})"},
    {"CHECK_EQUAL_SPLIT_SET", R"({"checkId":"c1","parts":3})"},
    {"CHECK_EQUAL_SPLIT_SET", R"({"checkId":"c1","parts":null})"},
    {"CHECK_PAYMENT_ADDED",
     R"({"checkId":"c1","paymentId":"y1","method":"ON_ACCOUNT","mealVoucherBrand":"Sodexo","accountId":"a1",)"
     R"("accountName":"Ali \u003cVeli\u003e \u0026 Oğulları","amountKurus":12550,"tenderedKurus":20000,)"
     R"("fiscalReceiptIssued":false,"allocation":{"kind":"ITEMS","items":[{"lineId":"l1","quantity":2}]}})"},
    {"CHECK_PAYMENT_ADDED",
     R"({"checkId":"c1","paymentId":"y2","method":"CASH","amountKurus":3000,"fiscalReceiptIssued":true,)"
     R"("allocation":{"kind":"EQUAL","parts":3,"splitId":"s1"}})"},
    {"CHECK_PAYMENT_VOIDED", R"({"checkId":"c1","paymentId":"y1","reason":"Yanlış tutar"})"},
    {"CHECK_CLOSED", R"({"checkId":"c1","printReceipt":false})"},
    {"CHECK_REOPENED", R"({"checkId":"c1","reason":"Eksik ödeme"})"},
    {"CHECK_VOIDED", R"({"checkId":"c1","reason":"Test adisyonu"})"},
    {"KITCHEN_STATUS_SET", R"({"checkId":"c1","lineIds":["l1"],"status":"READY"})"},
    {"PRODUCT_SOLD_OUT_SET", R"({"productId":"p1","soldOut":true})"},
    {"SHIFT_OPENED", R"({"shiftId":"s1","openingCashKurus":50000})"},
    {"SHIFT_CASH_MOVEMENT_ADDED",
     R"({"shiftId":"s1","movementId":"m1","kind":"PAY_OUT","amountKurus":2500,"reason":"Tüp gaz"})"},
    {"SHIFT_CLOSED", R"({"shiftId":"s1","countedCashKurus":0})"},
    {"SHIFT_CLOSED", R"({"shiftId":"s1","countedCashKurus":48000,"note":""})"},  // a present empty note stays
    {"DAY_CLOSED", R"({"dayClosureId":"d1","businessDate":"2024-03-01","fiscalZTotalKurus":1234567})"},
    {"DAY_CLOSED", R"({"dayClosureId":"d1","businessDate":"2024-03-01","fiscalZTotalKurus":null})"},
    {"DAY_CLOSED", R"({"dayClosureId":"d1","businessDate":"2024-03-01"})"},
    {"DEVICE_PAIRED", R"({"deviceId":"dv1","userId":"u1","deviceName":"Kasa 1","platform":"windows"})"},
    {"DEVICE_REVOKED", R"({"deviceId":"dv1","userId":"u1","reason":"LOGOUT"})"},
    {"HUB_EPOCH_STARTED", R"({"hubEpoch":2,"previousHubId":"h1","restoredFromCloud":true})"},
    {"HUB_EPOCH_STARTED", R"({"hubEpoch":1,"previousHubId":null,"restoredFromCloud":false})"},
    {"CHECK_IMPORTED", R"({"checkId":"c1","fromHubId":"h0","fromHubEpoch":1,"fromVersion":7})"},
    {"SHIFT_IMPORTED", R"({"shiftId":"s1","fromHubId":"h0","fromHubEpoch":1,"fromVersion":3})"},
    {"STOCK_MOVEMENT_RECORDED",
     R"({"movementId":"m2","stockItemId":"si1","kind":"IN","quantityMilli":1500,"unitCostKurus":4200,"note":"Fatura 17"})"},
    {"STOCK_MOVEMENT_RECORDED", R"({"movementId":"m3","stockItemId":"si1","kind":"COUNT","quantityMilli":0})"},
    {"STOCK_CONSUMED",
     R"({"consumptionId":"k1","checkId":"c1","lineIds":["l1"],"items":[{"stockItemId":"si1","quantityMilli":-250}]})"},
};

TEST(PayloadRecords, EveryPayloadDecodesStrictlyAndWritesTheSameBytes) {
  // Collects the types that have a row, for the check against the catalogue after the loop.
  std::set<std::string_view> covered;
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.type);
    covered.insert(c.type);
    auto decoded = MustDecode(c.type, c.text);
    EXPECT_EQ(WritePayload(decoded), c.text);
    // The record is the one of the type's catalogue entry.
    auto fresh = NewPayload(c.type);
    ASSERT_TRUE(fresh.has_value());
    // The index is the alternative's position in the variant. It must agree because DecodePayload
    // and NewPayload each get from a type string to a record, and callers may combine the two.
    EXPECT_EQ(decoded.index(), fresh->index());
  }
  // Goes from the catalogue to the table, so a type that nobody gave a row is named in the
  // failure.
  for (auto type : kOpTypes) EXPECT_TRUE(covered.contains(type)) << "no round trip for " << type;
}

// The empty record of each type written: required keys with zero values, "required or null" keys as null,
// optional keys left out. This pins every record's keys, their order and their modes.
struct EmptyForm {
  std::string_view type;
  std::string_view text;
};

// One row per type, in catalogue order, because the test pairs row i with kOpTypes[i].
// CHECK_OPENED shows the three modes: guestCount is required and written as 0, tableId is required
// or null and written as null, label is optional and missing. A required nested record is written
// with its own required keys, as in "allocation":{"kind":""}.
const EmptyForm kEmptyForms[] = {
    {"CHECK_OPENED", R"({"checkId":"","orderType":"","tableId":null,"guestCount":0})"},
    {"CHECK_DETAILS_UPDATED", R"({"checkId":""})"},
    {"CHECK_LINES_ADDED", R"({"checkId":"","lines":[]})"},
    {"CHECK_LINE_UPDATED", R"({"checkId":"","lineId":""})"},
    {"CHECK_LINES_REMOVED", R"({"checkId":"","lineIds":[]})"},
    {"CHECK_LINES_FIRED", R"({"checkId":""})"},
    {"CHECK_LINE_VOIDED", R"({"checkId":"","lineId":"","quantity":0,"reason":"","voidLineId":""})"},
    {"CHECK_LINE_COMPLIMENTARY_SET", R"({"checkId":"","lineId":"","complimentary":false})"},
    {"CHECK_LINE_DISCOUNT_SET", R"({"checkId":"","lineId":"","discount":null})"},
    {"CHECK_DISCOUNT_SET", R"({"checkId":"","discount":null})"},
    {"CHECK_LINES_MOVED", R"({"checkId":"","targetCheckId":"","lines":[]})"},
    {"CHECK_TABLE_CHANGED", R"({"checkId":"","tableId":null})"},
    {"CHECK_MERGED", R"({"checkId":"","targetCheckId":""})"},
    {"CHECK_BILL_REQUESTED", R"({"checkId":"","print":false})"},
    {"CHECK_EQUAL_SPLIT_SET", R"({"checkId":"","parts":null})"},
    {"CHECK_PAYMENT_ADDED",
     R"({"checkId":"","paymentId":"","method":"","amountKurus":0,"fiscalReceiptIssued":false,"allocation":{"kind":""}})"},
    {"CHECK_PAYMENT_VOIDED", R"({"checkId":"","paymentId":"","reason":""})"},
    {"CHECK_CLOSED", R"({"checkId":"","printReceipt":false})"},
    {"CHECK_REOPENED", R"({"checkId":"","reason":""})"},
    {"CHECK_VOIDED", R"({"checkId":"","reason":""})"},
    {"KITCHEN_STATUS_SET", R"({"checkId":"","lineIds":[],"status":""})"},
    {"PRODUCT_SOLD_OUT_SET", R"({"productId":"","soldOut":false})"},
    {"SHIFT_OPENED", R"({"shiftId":"","openingCashKurus":0})"},
    {"SHIFT_CASH_MOVEMENT_ADDED", R"({"shiftId":"","movementId":"","kind":"","amountKurus":0,"reason":""})"},
    {"SHIFT_CLOSED", R"({"shiftId":"","countedCashKurus":0})"},
    {"DAY_CLOSED", R"({"dayClosureId":"","businessDate":""})"},
    {"DEVICE_PAIRED", R"({"deviceId":"","userId":"","deviceName":"","platform":""})"},
    {"DEVICE_REVOKED", R"({"deviceId":"","userId":"","reason":""})"},
    {"HUB_EPOCH_STARTED", R"({"hubEpoch":0,"previousHubId":null,"restoredFromCloud":false})"},
    {"CHECK_IMPORTED", R"({"checkId":"","fromHubId":"","fromHubEpoch":0,"fromVersion":0})"},
    {"SHIFT_IMPORTED", R"({"shiftId":"","fromHubId":"","fromHubEpoch":0,"fromVersion":0})"},
    {"STOCK_MOVEMENT_RECORDED", R"({"movementId":"","stockItemId":"","kind":"","quantityMilli":0})"},
    {"STOCK_CONSUMED", R"({"consumptionId":"","checkId":"","lineIds":[],"items":[]})"},
};

TEST(PayloadRecords, EmptyRecordsPinKeysOrderAndModes) {
  // Has to stop the test on a mismatch: the loop takes its indexes from kOpTypes, and a shorter
  // table would be read past its end.
  ASSERT_EQ(std::size(kEmptyForms), kOpTypes.size());
  for (std::size_t i = 0; i < kOpTypes.size(); ++i) {
    const auto& c = kEmptyForms[i];
    SCOPED_TRACE(c.type);
    // If a row is out of place, this names the two types that differ; the checks below still use
    // the row's own type, so they stay meaningful.
    EXPECT_EQ(c.type, kOpTypes[i]) << "the table follows the catalogue order";
    auto fresh = NewPayload(c.type);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
    EXPECT_EQ(WritePayload(*fresh), c.text);

    // Every key the empty form writes is one the decoder requires (required, or required or null), and no
    // other: "{}" is refused with exactly these keys missing, in order.
    auto tree = json::Parse(c.text);
    // The expected issues are built from the members in the order of the text, so the order of
    // keys in a row also fixes the order of the issues.
    ASSERT_TRUE(tree.has_value());
    std::string wanted;
    // For CHECK_MERGED this gives two lines, one for payload.checkId and one for
    // payload.targetCheckId. Only top-level keys are walked: a missing allocation is a single
    // issue, with none for the kind inside it.
    for (const auto& m : tree->members) wanted += "payload." + m.key + ": Gerekli alan eksik.\n";
    auto refused = DecodePayload(c.type, "{}");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(Show(refused.error()), wanted);
    // And the empty form itself decodes (the validators refuse its empty values later).
    EXPECT_EQ(WritePayload(MustDecode(c.type, c.text)), c.text);
  }
}

// One strict decoding with its exact outcome; name appears only in the trace of a failure.
struct StrictCase {
  std::string_view name;
  std::string_view type;
  std::string_view raw;
  std::string_view issues;  // Show() of the expected issues; empty when the payload decodes
};

// The rows show where an issue is placed. A missing or null key inside a list carries the
// element's index from 0, as in payload.lines.1.hold. A value of the wrong type has a path without
// the index, payload.lines.quantity. An unknown key at any depth shown here, and data after the
// object, are reported at payload itself. Letter case matters when required keys are looked for,
// so CheckId leaves checkId missing, while an optional Label is accepted. A bare null decodes,
// although {} would lack its required keys.
const StrictCase kStrictCases[] = {
    {"unknown key", "CHECK_MERGED", R"({"checkId":"c1","targetCheckId":"c2","foo":1})",
     "payload: Tanınmayan alan: foo\n"},
    {"unknown key deep inside", "CHECK_LINES_ADDED",
     R"({"checkId":"c1","lines":[{"lineId":"l1","productId":"p1","quantity":1,"optionIds":[],"hold":false,"extra":true}]})",
     "payload: Tanınmayan alan: extra\n"},
    {"a second object after the payload", "CHECK_MERGED", R"({"checkId":"c1","targetCheckId":"c2"}{})",
     "payload: Fazladan veri var.\n"},
    {"a letter after the payload", "CHECK_MERGED", R"({"checkId":"c1","targetCheckId":"c2"}x)",
     "payload: Fazladan veri var.\n"},
    {"blanks and line breaks after the payload", "CHECK_MERGED", "{\"checkId\":\"c1\",\"targetCheckId\":\"c2\"} \r\n\t",
     ""},
    {"quantity sent as a text in the second line", "CHECK_LINES_ADDED",
     R"({"checkId":"c1","lines":[{"lineId":"l1","productId":"p1","quantity":1,"optionIds":[],"hold":false},)"
     R"({"lineId":"l2","productId":"p1","quantity":"2","optionIds":[],"hold":false}]})",
     "payload.lines.quantity: Beklenen tür: int64.\n"},
    {"quantity with a fraction", "CHECK_LINE_VOIDED",
     R"({"checkId":"c1","lineId":"l1","quantity":1.5,"reason":"r","voidLineId":"l2"})",
     "payload.quantity: Beklenen tür: int64.\n"},
    {"second line without optionIds and hold", "CHECK_LINES_ADDED",
     R"({"checkId":"c1","lines":[{"lineId":"l1","productId":"p1","quantity":1,"optionIds":[],"hold":false},)"
     R"({"lineId":"l2","productId":"p1","quantity":2}]})",
     "payload.lines.1.optionIds: Gerekli alan eksik.\npayload.lines.1.hold: Gerekli alan eksik.\n"},
    {"line without optionIds", "CHECK_LINES_ADDED",
     R"({"checkId":"c1","lines":[{"lineId":"l1","productId":"p1","quantity":1,"hold":false}]})",
     "payload.lines.0.optionIds: Gerekli alan eksik.\n"},
    {"null checkId", "CHECK_LINES_ADDED", R"({"checkId":null,"lines":[]})", "payload.checkId: Boş (null) olamaz.\n"},
    {"null lines", "CHECK_LINES_ADDED", R"({"checkId":"c1","lines":null})", "payload.lines: Boş (null) olamaz.\n"},
    {"required key with a capital letter counts as missing", "CHECK_MERGED",
     R"({"CheckId":"c1","targetCheckId":"c2"})", "payload.checkId: Gerekli alan eksik.\n"},
    {"optional key with a capital letter is accepted", "CHECK_OPENED",
     R"({"checkId":"c1","orderType":"DINE_IN","tableId":null,"guestCount":1,"Label":"Bahçe"})", ""},
    {"payload null", "CHECK_MERGED", "null", ""},
    {"payload of the wrong kind", "CHECK_MERGED", R"(["c1"])", "payload: Beklenen tür: object.\n"},
    {"tableId missing", "CHECK_OPENED", R"({"checkId":"c1","orderType":"TAKEAWAY","guestCount":1})",
     "payload.tableId: Gerekli alan eksik.\n"},
    {"discount null removes it", "CHECK_DISCOUNT_SET", R"({"checkId":"c1","discount":null})", ""},
    {"discount missing", "CHECK_DISCOUNT_SET", R"({"checkId":"c1"})", "payload.discount: Gerekli alan eksik.\n"},
    {"discount without its reason", "CHECK_LINE_DISCOUNT_SET",
     R"({"checkId":"c1","lineId":"l1","discount":{"kind":"AMOUNT","value":100}})",
     "payload.discount.reason: Gerekli alan eksik.\n"},
    {"optional text sent as null", "CHECK_PAYMENT_ADDED",
     R"({"checkId":"c1","paymentId":"y1","method":"CASH","mealVoucherBrand":null,"amountKurus":100,)"
     R"("fiscalReceiptIssued":false,"allocation":{"kind":"FULL"}})",
     ""},
    {"allocation parts null and an item without quantity", "CHECK_PAYMENT_ADDED",
     R"({"checkId":"c1","paymentId":"y1","method":"CASH","amountKurus":100,"fiscalReceiptIssued":false,)"
     R"("allocation":{"kind":"ITEMS","parts":null,"items":[{"lineId":"l1"}]}})",
     "payload.allocation.parts: Boş (null) olamaz.\npayload.allocation.items.0.quantity: Gerekli alan eksik.\n"},
    {"allocation without kind", "CHECK_PAYMENT_ADDED",
     R"({"checkId":"c1","paymentId":"y1","method":"CASH","amountKurus":100,"fiscalReceiptIssued":false,"allocation":{}})",
     "payload.allocation.kind: Gerekli alan eksik.\n"},
    {"every missing key and null at once", "SHIFT_CASH_MOVEMENT_ADDED", R"({"shiftId":null,"kind":"PAY_IN"})",
     "payload.shiftId: Boş (null) olamaz.\npayload.movementId: Gerekli alan eksik.\n"
     "payload.amountKurus: Gerekli alan eksik.\npayload.reason: Gerekli alan eksik.\n"},
    {"tri-state sent as true", "DAY_CLOSED", R"({"dayClosureId":"d1","businessDate":"2024-03-01","fiscalZTotalKurus":true})",
     "payload: Geçersiz JSON: expected null, string or number\n"},
    {"createTarget without its tableId", "CHECK_LINES_MOVED",
     R"({"checkId":"c1","targetCheckId":"c2","createTarget":{"orderType":"TAKEAWAY","guestCount":1},"lines":[]})",
     "payload.createTarget.tableId: Gerekli alan eksik.\n"},
    {"stock consumption item without quantity", "STOCK_CONSUMED",
     R"({"consumptionId":"k1","checkId":"c1","lineIds":[],"items":[{"stockItemId":"si1"}]})",
     "payload.items.0.quantityMilli: Gerekli alan eksik.\n"},
};

// Missing and null keys are gathered, not cut off at the first. {"shiftId":null,"kind":"PAY_IN"}
// gives four lines in the record's key order: shiftId is null, then movementId, amountKurus and
// reason are missing; kind was sent and adds none.
TEST(PayloadRecords, StrictDecodingOfRealPayloads) {
  for (const auto& c : kStrictCases) {
    SCOPED_TRACE(c.name);
    auto r = DecodePayload(c.type, c.raw);
    // One comparison serves both outcomes. A payload that decodes counts as an empty text, so it
    // fails a row that expects issues, and a refused one fails a row that expects none. The error
    // is read only when there is no value.
    EXPECT_EQ(r ? std::string() : Show(r.error()), c.issues) << c.raw;
  }
}

TEST(PayloadRecords, MalformedPayloadIsOneIssueAtPayload) {
  // An empty text, an unclosed object, a key without a value and a cut-off null. None of them is
  // JSON, so the search for required keys must not add anything: CHECK_MERGED has two of them, yet
  // only one issue may come back.
  for (std::string_view raw : {"", "{", R"({"checkId":})", "nul"}) {
    auto r = DecodePayload("CHECK_MERGED", raw);
    ASSERT_FALSE(r.has_value()) << raw;
    // Stops the test here because the first issue is read by index below.
    ASSERT_EQ(r.error().size(), 1u) << Show(r.error());
    EXPECT_EQ(r.error()[0].Path, "payload");
    // Only the prefix is fixed; what follows describes the parse error and may differ from text to
    // text.
    EXPECT_THAT(r.error()[0].Message, ::testing::StartsWith("Geçersiz JSON: ")) << raw;
  }
}

TEST(PayloadRecords, DecodedValuesLandInTheirFields) {
  // std::get on the temporary variant yields an rvalue, and auto moves the record into an object
  // of its own. Binding a reference here instead would leave it dangling after this statement.
  auto opened = std::get<CheckOpenedPayload>(
      MustDecode("CHECK_OPENED", R"({"checkId":"c1","orderType":"DINE_IN","tableId":null,"guestCount":3,"Label":"Bahçe"})"));
  EXPECT_EQ(opened.CheckID, "c1");
  // This nullopt comes from an explicit null, the one for WaiterUserID below from a key that was
  // not sent. A plain optional cannot tell these apart; fields that need the difference use the
  // tri-state type, as shown further down.
  EXPECT_EQ(opened.TableID, std::nullopt);
  EXPECT_EQ(opened.GuestCount, 3);
  EXPECT_EQ(opened.Label, "Bahçe");  // matched ignoring letter case
  EXPECT_EQ(opened.WaiterUserID, std::nullopt);

  // Absent and present-but-empty fire lists are told apart: the handler picks lines only for the absent one.
  auto all = std::get<CheckLinesFiredPayload>(MustDecode("CHECK_LINES_FIRED", R"({"checkId":"c1"})"));
  EXPECT_FALSE(all.LineIDs.has_value());
  auto none = std::get<CheckLinesFiredPayload>(MustDecode("CHECK_LINES_FIRED", R"({"checkId":"c1","lineIds":[]})"));
  // Has to hold before the arrow on the next line, as dereferencing an empty optional is
  // undefined.
  ASSERT_TRUE(none.LineIDs.has_value());
  EXPECT_TRUE(none.LineIDs->empty());
  // A null list is accepted here and reads as absent, so it has the same effect as leaving the key
  // out. An allocation's items differ: there null is refused.
  auto nulled = std::get<CheckLinesFiredPayload>(MustDecode("CHECK_LINES_FIRED", R"({"checkId":"c1","lineIds":null})"));
  EXPECT_FALSE(nulled.LineIDs.has_value());

  // Tri-state fields: absent, null and a value.
  auto details = std::get<CheckDetailsUpdatedPayload>(
      MustDecode("CHECK_DETAILS_UPDATED", R"({"checkId":"c1","label":null,"note":"Kapı yanı"})"));
  // A label sent as null counts as set. Code that asks IsSet alone would take the null for a
  // value, so both questions are needed to tell the three states apart.
  EXPECT_TRUE(details.Label.IsSet());
  EXPECT_TRUE(details.Label.IsNull());
  EXPECT_EQ(details.Note.StringPtr(), "Kapı yanı");
  EXPECT_FALSE(details.WaiterUserID.IsSet());

  auto payment = std::get<CheckPaymentAddedPayload>(MustDecode(
      "CHECK_PAYMENT_ADDED", R"({"checkId":"c1","paymentId":"y1","method":"CARD","amountKurus":100,)"
                             R"("fiscalReceiptIssued":true,"allocation":{"kind":"ITEMS","items":[{"lineId":"l1","quantity":2}]}})"));
  // The expected allocation is built by hand and compared as a whole, instead of checking the kind
  // and the items one by one.
  PaymentAllocation items;
  items.Kind = "ITEMS";
  // The outer braces are the list, the inner ones its single element, line l1 with quantity 2.
  items.Items = std::vector<ItemAllocation>{{.LineID = "l1", .Quantity = 2}};
  EXPECT_EQ(payment.Allocation, items);
  // A tendered amount that was not sent stays absent and does not turn into 0, which would be an
  // amount.
  EXPECT_EQ(payment.TenderedKurus, std::nullopt);
}

// An allocation's item list keeps absent and present-but-empty apart on the way in, so that a validator can
// refuse the key; on the way out both leave the key out, as before.
TEST(PayloadRecords, AllocationItemsKeepAbsentAndEmptyApart) {
  // The rows follow one allocation in and out. [] arrives as a present list of length 0 but is
  // written without the key, just like an allocation that never had one, so its row cannot be
  // covered by the byte-for-byte table above. null gives an issue and leaves the list absent.
  const struct {
    const char* json;
    std::optional<std::size_t> items;  // absent, or the list's length
    const char* written;
    const char* issues;
  } cases[] = {
      {R"({"kind":"FULL"})", std::nullopt, R"({"kind":"FULL"})", ""},
      {R"({"kind":"FULL","items":[]})", 0, R"({"kind":"FULL"})", ""},
      {R"({"kind":"ITEMS","items":[{"lineId":"l1","quantity":2}]})", 1,
       R"({"kind":"ITEMS","items":[{"lineId":"l1","quantity":2}]})", ""},
      {R"({"kind":"FULL","items":null})", std::nullopt, R"({"kind":"FULL"})", "items: Boş (null) olamaz.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh record for each row, because decoding fills the object it is given; items left over
    // from the row with one element could otherwise show up in the next.
    PaymentAllocation a;
    std::string issues;
    // The issues are joined in the same "path: message" form that Show uses. The allocation is
    // decoded on its own here, so the path is items; inside a payment it would begin with
    // payload.allocation.
    for (const auto& i : json::DecodeStrict(c.json, a, "")) issues += i.Path + ": " + i.Message + "\n";
    EXPECT_EQ(issues, c.issues);
    // Compares presence first and stops on a difference. After it, an expected length implies that
    // the decoded list exists, which makes the arrow below valid.
    ASSERT_EQ(a.Items.has_value(), c.items.has_value());
    if (c.items) {
      EXPECT_EQ(a.Items->size(), *c.items);
    }
    // Runs for the refused row as well: kind was filled in despite the issue about items, so the
    // record still writes as {"kind":"FULL"}.
    EXPECT_EQ(json::Write(a), c.written);
  }
}

TEST(PayloadRecords, AbsentShiftNoteIsLeftOutWhenWritten) {
  ShiftClosedPayload p;
  p.ShiftID = "s1";
  p.CountedCashKurus = 100;
  // An absent note drops its key. The third state, a note that is present but empty, is covered by
  // a SHIFT_CLOSED row in the round trip table and is written as "note":"".
  EXPECT_EQ(WritePayload(p), R"({"shiftId":"s1","countedCashKurus":100})");
  p.Note = "Kasa eksik";
  // The same record with a note: the key is added at the end and the text before it stays as it
  // was.
  EXPECT_EQ(WritePayload(p), R"({"shiftId":"s1","countedCashKurus":100,"note":"Kasa eksik"})");
}

}  // namespace
}  // namespace hub::domain
