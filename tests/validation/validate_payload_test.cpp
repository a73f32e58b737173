/*
 * Takes payload texts through domain::DecodePayload and then ValidatePayload, and compares the
 * issues found with an expected list. The table tests hand rows to ExpectCases, which fills in the
 * identifiers, requires the text to decode and compares both lists as text. A row therefore tests
 * what the validator says about a payload the decoder has already accepted, such as a number in a
 * text field that is kept for the rules to judge. Two tests at the end work without a table: one
 * uses a record that holds no alternative, the other filters the issues through
 * domain::FormatIssues. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "domain/ops.hpp"
#include "validate_fixtures.hpp"
#include "validation/limits.hpp"
#include "validation/validator.hpp"

namespace hub::validation {
namespace {

using namespace testfix;

// The payloads below are JSON texts with these placeholders for identifiers, so each reads like what a
// terminal sends: $1, $2, $3 are sound UUIDs.
std::string Expand(std::string_view text) {
  std::string out;
  // The text is read once from left to right and the result is built apart from it, so an inserted
  // identifier is not searched for placeholders again.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test stands before the read of the next character, so a dollar sign at the very
    // end is copied as it is instead of reading past the view. Just one digit from 1 to 3 is
    // taken: "$4" stays as written, and "$12" becomes the first identifier followed by a 2.
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '3') {
      out += text[i + 1] == '1' ? kID1 : text[i + 1] == '2' ? kID2 : kID3;
      // Skips the digit, while the loop's own step skips the dollar sign. Without it the digit
      // would be copied behind the identifier and make it one character too long.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One row of a table. The type selects how the text is decoded, the text still holds its
// placeholders, and want lists the expected issues in the order in which the validator reports
// them. An empty want means that the payload must pass without an issue.
struct PayloadCase {
  std::string type;
  std::string text;
  std::vector<json::Issue> want;
};

// Runs the rows one after another. A text that does not decode ends this function through
// ASSERT_TRUE, so the rows behind it are not tested, although the calling test goes on after the
// call. A wrong list of issues is recorded by EXPECT_EQ and the next row still runs. ASSERT_TRUE
// returns without a value, which is why this helper has to stay void.
void ExpectCases(const std::vector<PayloadCase>& cases) {
  for (const auto& c : cases) {
    const std::string text = Expand(c.text);
    auto decoded = domain::DecodePayload(c.type, text);
    // The assertion also guards the dereference below. The error is read just when there is no
    // value, and the decoder's own issues then appear in the failure message.
    ASSERT_TRUE(decoded.has_value()) << c.type << " " << text << "\n" << (decoded ? "" : Show(decoded.error()));
    EXPECT_EQ(Show(ValidatePayload(*decoded)), Show(c.want)) << c.type << " " << text;
  }
}

// Builds long lists and long texts for the limit cases. The default separator suits JSON arrays,
// while an empty one joins pieces inside a single string, as the rows with repeated escapes need.
std::string Repeat(std::string_view piece, int n, std::string_view sep = ",") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // The separator is written before each piece except the first, so no comma trails at the end,
    // which JSON would refuse. Three pieces "a" give "a,a,a", and a count of 0 or less gives an
    // empty text.
    if (i > 0) out += sep;
    out += piece;
  }
  return out;
}

// Many rows sit on the edge of what is allowed, such as 99 guests, a quantity of 999, 20 parts or
// a percentage value of 10000, so a bound tightened by one fails here. Others record what is not
// checked: 30 February passes as a business date, an empty lineIds passes for CHECK_LINES_FIRED,
// and CHECK_LINES_MOVED may use the same identifier for the check and for a new line, since
// identifiers are not compared with one another.
TEST(PayloadValidator, SoundPayloadOfEveryTypePasses) {
  const std::vector<PayloadCase> cases = {
      {"CHECK_OPENED", R"({"checkId":"$1","orderType":"DINE_IN","tableId":"$2","guestCount":99,"label":"Pencere","waiterUserId":"u1"})", {}},
      {"CHECK_DETAILS_UPDATED", R"({"checkId":"$1","guestCount":0,"label":"A","note":"B","waiterUserId":"u1"})", {}},
      {"CHECK_LINES_ADDED", R"({"checkId":"$1","lines":[{"lineId":"$2","productId":"p1","quantity":999,"optionIds":["$3"],"note":"az","course":5,"hold":true}]})", {}},
      {"CHECK_LINE_UPDATED", R"({"checkId":"$1","lineId":"$2","quantity":1,"note":"x","course":1,"optionIds":[]})", {}},
      {"CHECK_LINES_REMOVED", R"({"checkId":"$1","lineIds":["$2"]})", {}},
      {"CHECK_LINES_FIRED", R"({"checkId":"$1","lineIds":[]})", {}},
      {"CHECK_LINE_VOIDED", R"({"checkId":"$1","lineId":"$2","quantity":1,"reason":"Vazgeçti","voidLineId":"$3"})", {}},
      {"CHECK_LINE_COMPLIMENTARY_SET", R"({"checkId":"$1","lineId":"$2","complimentary":true,"reason":"İkram"})", {}},
      {"CHECK_LINE_DISCOUNT_SET", R"({"checkId":"$1","lineId":"$2","discount":{"kind":"PERCENT","value":10000,"reason":"Tam"}})", {}},
      {"CHECK_DISCOUNT_SET", R"({"checkId":"$1","discount":null})", {}},
      {"CHECK_LINES_MOVED", R"({"checkId":"$1","targetCheckId":"$2","createTarget":{"orderType":"TAKEAWAY","tableId":null,"guestCount":0},"lines":[{"lineId":"$3","quantity":2,"newLineId":"$1"}]})", {}},
      {"CHECK_TABLE_CHANGED", R"({"checkId":"$1","tableId":null})", {}},
      {"CHECK_MERGED", R"({"checkId":"$1","targetCheckId":"$2"})", {}},
      {"CHECK_BILL_REQUESTED", R"({"checkId":"$1","print":true})", {}},
      {"CHECK_EQUAL_SPLIT_SET", R"({"checkId":"$1","parts":20})", {}},
      {"CHECK_PAYMENT_ADDED", R"({"checkId":"$1","paymentId":"$2","method":"ON_ACCOUNT","accountId":"$3","accountName":"Ahmet","amountKurus":1000000000,"fiscalReceiptIssued":false,"allocation":{"kind":"EQUAL","parts":2}})", {}},
      {"CHECK_PAYMENT_VOIDED", R"({"checkId":"$1","paymentId":"$2","reason":"Hata"})", {}},
      {"CHECK_CLOSED", R"({"checkId":"$1","printReceipt":false})", {}},
      {"CHECK_REOPENED", R"({"checkId":"$1","reason":"Eksik"})", {}},
      {"CHECK_VOIDED", R"({"checkId":"$1","reason":"Müşteri gitti"})", {}},
      {"KITCHEN_STATUS_SET", R"({"checkId":"$1","lineIds":["$2","$3"],"status":"SERVED"})", {}},
      {"PRODUCT_SOLD_OUT_SET", R"({"productId":"p1","soldOut":true})", {}},
      {"SHIFT_OPENED", R"({"shiftId":"$1","openingCashKurus":0})", {}},
      {"SHIFT_CASH_MOVEMENT_ADDED", R"({"shiftId":"$1","movementId":"$2","kind":"PAY_IN","amountKurus":1,"reason":"Bozuk"})", {}},
      {"SHIFT_CLOSED", R"({"shiftId":"$1","countedCashKurus":1000000000000,"note":"tamam"})", {}},
      {"DAY_CLOSED", R"({"dayClosureId":"$1","businessDate":"2024-02-30","fiscalZTotalKurus":100})", {}},
      {"DEVICE_PAIRED", R"({"deviceId":"$1","userId":"u1","deviceName":"Kasa 1","platform":"web"})", {}},
      {"DEVICE_REVOKED", R"({"deviceId":"$1","userId":"u1","reason":"IDLE"})", {}},
      {"HUB_EPOCH_STARTED", R"({"hubEpoch":1,"previousHubId":null,"restoredFromCloud":false})", {}},
      {"CHECK_IMPORTED", R"({"checkId":"$1","fromHubId":"$2","fromHubEpoch":1,"fromVersion":1})", {}},
      {"SHIFT_IMPORTED", R"({"shiftId":"$1","fromHubId":"$2","fromHubEpoch":1,"fromVersion":1})", {}},
      {"STOCK_MOVEMENT_RECORDED", R"({"movementId":"$1","stockItemId":"$2","kind":"IN","quantityMilli":1000000000000,"unitCostKurus":500,"note":"Fatura"})", {}},
      {"STOCK_CONSUMED", R"({"consumptionId":"$1","checkId":"$2","lineIds":["$3"],"items":[{"stockItemId":"$1","quantityMilli":1000000000000000}]})", {}},
  };
  // The set drops repeated types, so a second row for one type cannot make up for a type that has
  // none.
  std::set<std::string> types;
  for (const auto& c : cases) types.insert(c.type);
  // This compares numbers and not names. A type added to domain::kOpTypes fails the test until a
  // row for it is added above, and the mismatch is recorded without stopping the rows from being
  // run.
  EXPECT_EQ(types.size(), domain::kOpTypes.size()) << "every operation type has a sound payload here";
  ExpectCases(cases);
}

// A value under its minimum is a format issue and a value over its maximum a limit issue, though
// both can carry the same message: -1 guests and 100 guests are told the same range but differ in
// kind. Bounds are mostly tested one step outside, such as 1 and 21 for parts that may run from 2
// to 20. A bad field does not end the checks, so the first row collects six issues from one
// payload.
TEST(PayloadValidator, ChecksAndLines) {
  // Texts are trimmed before they are measured: the label of two blanks and 41 letters counts 41
  // against a maximum of 40, and the reason " a " counts 1 against a minimum of 2. An absent
  // optional field is skipped, but a present empty one is checked, so an empty voidLineId is an
  // invalid identifier. List limits depend on the operation: CHECK_LINES_REMOVED takes 1 to 50
  // line ids and KITCHEN_STATUS_SET at most 100, while CHECK_LINES_FIRED takes up to 500 and
  // accepts a missing list.
  ExpectCases({
      {"CHECK_OPENED", R"({"checkId":"c1","orderType":"DELIVERY","tableId":"t1","guestCount":-1,"label":"  )" + std::string(41, 'l') + R"(","waiterUserId":""})",
       {Format("payload.checkId", "Geçersiz kimlik."), Format("payload.orderType", "Geçersiz değer."),
        Format("payload.tableId", "Geçersiz kimlik."), Format("payload.guestCount", "Değer 0 ile 99 arasında olmalı."),
        Limit("payload.label", "En fazla 40 karakter olabilir."), Format("payload.waiterUserId", "Çok kısa.")}},
      {"CHECK_LINES_ADDED", R"({"checkId":"$1","lines":[]})", {Format("payload.lines", "En az 1 öğe olmalı.")}},
      {"CHECK_LINES_ADDED",
       R"({"checkId":"$1","lines":[{"lineId":"l1","productId":"","quantity":0,"optionIds":["$1","o2"],"note":" )" +
           std::string(141, 'n') + R"( ","course":0,"hold":false}]})",
       {Format("payload.lines.0.lineId", "Geçersiz kimlik."), Format("payload.lines.0.productId", "Çok kısa."),
        Format("payload.lines.0.quantity", "Değer 1 ile 999 arasında olmalı."),
        Format("payload.lines.0.optionIds.1", "Geçersiz kimlik."),
        Limit("payload.lines.0.note", "En fazla 140 karakter olabilir."),
        Format("payload.lines.0.course", "Değer 1 ile 5 arasında olmalı.")}},
      {"CHECK_LINES_ADDED",
       R"({"checkId":"$1","lines":[)" +
           Repeat(R"({"lineId":"$2","productId":"p","quantity":1,"optionIds":[)" + Repeat(R"("$3")", 21) + R"(],"hold":false})", 51) +
           "]}",
       [] {
         // A list that is too long is still walked to its end. The payload has 51 lines with 21
         // options each, so the issue for the list comes first and is followed by one for each
         // line, from 0 to 50, which makes 52. The lambda is called on the spot because a braced
         // list cannot hold a loop.
         std::vector<json::Issue> want = {Limit("payload.lines", "En fazla 50 öğe olabilir.")};
         for (int i = 0; i < 51; ++i)
           want.push_back(Limit("payload.lines." + std::to_string(i) + ".optionIds", "En fazla 20 öğe olabilir."));
         return want;
       }()},
      {"CHECK_LINE_UPDATED", R"({"checkId":"$1","lineId":"$2","quantity":1000,"note":null,"course":6,"optionIds":["x"]})",
       {Limit("payload.quantity", "Değer 1 ile 999 arasında olmalı."), Limit("payload.course", "Değer 1 ile 5 arasında olmalı."),
        Format("payload.optionIds.0", "Geçersiz kimlik.")}},
      {"CHECK_LINE_UPDATED", R"({"checkId":"$1","lineId":"$2","note":7})", {Format("payload.note", "Metin olmalı.")}},
      {"CHECK_LINES_REMOVED", R"({"checkId":"$1","lineIds":[]})", {Format("payload.lineIds", "En az 1 öğe olmalı.")}},
      {"CHECK_LINES_REMOVED", R"({"checkId":"$1","lineIds":[)" + Repeat(R"("$2")", 51) + "]}",
       {Limit("payload.lineIds", "En fazla 50 öğe olabilir.")}},
      {"CHECK_LINES_FIRED", R"({"checkId":"$1"})", {}},
      {"CHECK_LINES_FIRED", R"({"checkId":"$1","lineIds":[)" + Repeat(R"("$2")", 500) + "]}", {}},
      {"CHECK_LINES_FIRED", R"({"checkId":"$1","lineIds":[)" + Repeat(R"("$2")", 501) + "]}",
       {Limit("payload.lineIds", "En fazla 500 öğe olabilir.")}},
      {"CHECK_LINE_VOIDED", R"({"checkId":"$1","lineId":"$2","quantity":0,"reason":" a ","voidLineId":""})",
       {Format("payload.quantity", "Değer 1 ile 999 arasında olmalı."),
        Format("payload.reason", "Gerekçe en az 2 karakter olmalı."), Format("payload.voidLineId", "Geçersiz kimlik.")}},
      {"CHECK_LINE_COMPLIMENTARY_SET", R"({"checkId":"$1","lineId":"$2","complimentary":false})", {}},
      {"CHECK_LINE_COMPLIMENTARY_SET", R"({"checkId":"$1","lineId":"$2","complimentary":true,"reason":"x"})",
       {Format("payload.reason", "Gerekçe en az 2 karakter olmalı.")}},
      {"CHECK_LINES_MOVED",
       R"({"checkId":"$1","targetCheckId":"t","createTarget":{"orderType":"X","tableId":"t","guestCount":100},"lines":[{"lineId":"$2","quantity":1000,"newLineId":"n"}]})",
       {Format("payload.targetCheckId", "Geçersiz kimlik."), Format("payload.createTarget.orderType", "Geçersiz değer."),
        Format("payload.createTarget.tableId", "Geçersiz kimlik."),
        Limit("payload.createTarget.guestCount", "Değer 0 ile 99 arasında olmalı."),
        Limit("payload.lines.0.quantity", "Değer 1 ile 999 arasında olmalı."),
        Format("payload.lines.0.newLineId", "Geçersiz kimlik.")}},
      {"CHECK_LINES_MOVED", R"({"checkId":"$1","targetCheckId":"$2","lines":[]})",
       {Format("payload.lines", "En az 1 öğe olmalı.")}},
      {"CHECK_TABLE_CHANGED", R"({"checkId":"$1","tableId":"Masa 4"})", {Format("payload.tableId", "Geçersiz kimlik.")}},
      {"CHECK_MERGED", R"({"checkId":"","targetCheckId":""})",
       {Format("payload.checkId", "Geçersiz kimlik."), Format("payload.targetCheckId", "Geçersiz kimlik.")}},
      {"CHECK_EQUAL_SPLIT_SET", R"({"checkId":"$1","parts":null})", {}},
      {"CHECK_EQUAL_SPLIT_SET", R"({"checkId":"$1","parts":1})", {Format("payload.parts", "Değer 2 ile 20 arasında olmalı.")}},
      {"CHECK_EQUAL_SPLIT_SET", R"({"checkId":"$1","parts":21})", {Limit("payload.parts", "Değer 2 ile 20 arasında olmalı.")}},
      {"KITCHEN_STATUS_SET", R"({"checkId":"$1","lineIds":[],"status":"COOKING"})",
       {Format("payload.lineIds", "En az 1 öğe olmalı."), Format("payload.status", "Geçersiz değer.")}},
      {"KITCHEN_STATUS_SET", R"({"checkId":"$1","lineIds":[)" + Repeat(R"("$2")", 101) + R"(],"status":"READY"})",
       {Limit("payload.lineIds", "En fazla 100 öğe olabilir.")}},
      {"PRODUCT_SOLD_OUT_SET", R"({"productId":")" + std::string(129, 'p') + R"(","soldOut":false})",
       {Limit("payload.productId", "En fazla 128 karakter olabilir.")}},
  });
}

// These fields accept null as well as a value, and null passes without an issue. A value of the
// wrong kind is let through by the decoder and refused by the validator, with a path to the field,
// as the rows with numbers in place of texts show. A change that makes the decoder refuse such
// values would fail these rows at the decoding step, not at the comparison.
TEST(PayloadValidator, ClearableFieldsTellTextsFromOtherValues) {
  ExpectCases({
      {"CHECK_DETAILS_UPDATED", R"({"checkId":"$1","label":null,"note":null,"waiterUserId":null})", {}},
      {"CHECK_DETAILS_UPDATED", R"({"checkId":"$1","label":5,"note":-1.5,"waiterUserId":7})",
       {Format("payload.label", "Metin olmalı."), Format("payload.note", "Metin olmalı."),
        Format("payload.waiterUserId", "Metin olmalı.")}},
      {"CHECK_DETAILS_UPDATED", R"({"checkId":"$1","guestCount":100,"label":"  ","note":"\u00a0)" + std::string(200, 'n') + R"(\u3000"})",
       {Limit("payload.guestCount", "Değer 0 ile 99 arasında olmalı.")}},
      {"CHECK_DETAILS_UPDATED", R"({"checkId":"$1","label":")" + std::string(41, 'l') + R"(","note":")" + std::string(201, 'n') + R"("})",
       {Limit("payload.label", "En fazla 40 karakter olabilir."), Limit("payload.note", "En fazla 200 karakter olabilir.")}},
      // Escaped texts are measured after decoding: twenty "\u00e7" are twenty characters.
      {"CHECK_DETAILS_UPDATED", R"({"checkId":"$1","label":")" + Repeat("\\u00e7", 40, "") + R"("})", {}},
      {"CHECK_DETAILS_UPDATED", R"({"checkId":"$1","label":")" + Repeat("\\u00e7", 41, "") + R"("})",
       {Limit("payload.label", "En fazla 40 karakter olabilir.")}},
      // A user id is not trimmed: blanks count, and an empty one is too short.
      {"CHECK_DETAILS_UPDATED", R"({"checkId":"$1","waiterUserId":""})", {Format("payload.waiterUserId", "Çok kısa.")}},
      {"CHECK_DETAILS_UPDATED", R"({"checkId":"$1","waiterUserId":" "})", {}},
      {"CHECK_DETAILS_UPDATED", R"({"checkId":"$1","waiterUserId":")" + std::string(127, 'u') + R"(\t\t"})",
       {Limit("payload.waiterUserId", "En fazla 128 karakter olabilir.")}},
      {"DAY_CLOSED", R"({"dayClosureId":"$1","businessDate":"2024-03-01"})", {}},
      {"DAY_CLOSED", R"({"dayClosureId":"$1","businessDate":"2024-03-01","fiscalZTotalKurus":null})", {}},
      {"DAY_CLOSED", R"({"dayClosureId":"$1","businessDate":"2024-03-01","fiscalZTotalKurus":"100"})",
       {Format("payload.fiscalZTotalKurus", "Tam sayı olmalı.")}},
      {"DAY_CLOSED", R"({"dayClosureId":"$1","businessDate":"2024-03-01","fiscalZTotalKurus":100.5})",
       {Format("payload.fiscalZTotalKurus", "Tam sayı olmalı.")}},
      {"DAY_CLOSED", R"({"dayClosureId":"x","businessDate":"20240301","fiscalZTotalKurus":1000000001})",
       {Format("payload.dayClosureId", "Geçersiz kimlik."),
        Format("payload.businessDate", "Tarih YYYY-AA-GG biçiminde olmalı."),
        Limit("payload.fiscalZTotalKurus", "Değer 0 ile 1000000000 arasında olmalı.")}},
      {"DAY_CLOSED", R"({"dayClosureId":"$1","businessDate":"2024-03-01","fiscalZTotalKurus":-1})",
       {Format("payload.fiscalZTotalKurus", "Değer 0 ile 1000000000 arasında olmalı.")}},
  });
}

// The value is first held to 1 to 1000000000 whatever the kind is, and a percentage then has a
// tighter bound of its own. A percentage is written in hundredths of a percent, so 10000 means
// 100%. The value 10001 passes as an AMOUNT, but as a PERCENT it is refused. That issue names the
// whole discount and not its value, and it is a format issue although an upper bound is broken.
TEST(PayloadValidator, DiscountInputs) {
  // Kinds are compared with regard to case, so "percent" is an unknown kind. The value and the
  // reason are still checked after it, which gives three issues in that row. A null discount
  // passes for a check as well as for a line.
  ExpectCases({
      {"CHECK_DISCOUNT_SET", R"({"checkId":"$1","discount":{"kind":"PERCENT","value":10001,"reason":"Tam"}})",
       {Format("payload.discount", "Yüzde en fazla %100 olabilir.")}},
      {"CHECK_DISCOUNT_SET", R"({"checkId":"$1","discount":{"kind":"AMOUNT","value":10001,"reason":"Tam"}})", {}},
      {"CHECK_DISCOUNT_SET", R"({"checkId":"$1","discount":{"kind":"AMOUNT","value":1000000001,"reason":"Tam"}})",
       {Limit("payload.discount.value", "Değer 1 ile 1000000000 arasında olmalı.")}},
      {"CHECK_LINE_DISCOUNT_SET", R"({"checkId":"$1","lineId":"$2","discount":{"kind":"percent","value":0,"reason":""}})",
       {Format("payload.discount.kind", "Geçersiz değer."),
        Format("payload.discount.value", "Değer 1 ile 1000000000 arasında olmalı."),
        Format("payload.discount.reason", "Gerekçe en az 2 karakter olmalı.")}},
      {"CHECK_LINE_DISCOUNT_SET", R"({"checkId":"$1","lineId":"$2","discount":null})", {}},
  });
}

// The account fields belong to ON_ACCOUNT alone, and each is judged by itself: a card payment with
// both gets two issues, a cash payment with just the name gets one. With ON_ACCOUNT a missing
// field has a message that asks for it, while a present but bad one gets the usual message for an
// identifier or a short text. The amount paid starts at 1, but the amount tendered may be 0.
TEST(PayloadValidator, PaymentsWithTheirAccountsAndInputAllocations) {
  // The text stops after a comma, so each row that uses it adds the method and the allocation and
  // closes the object. The placeholders are still in it and are filled in by ExpectCases. The row
  // with an amount of 0 is written out in full because the amount here is fixed at 100.
  const std::string base = R"({"checkId":"$1","paymentId":"$2","amountKurus":100,"fiscalReceiptIssued":false,)";
  // A field that does not belong to the allocation's kind is reported on the allocation as a
  // whole, not under the field's name. A field that the kind needs is reported under its own path:
  // EQUAL without parts gets the range message for 2 to 20 as a format issue, just like a value
  // that is too low. An unknown kind such as SPLIT gives a single issue, on the kind itself.
  ExpectCases({
      {"CHECK_PAYMENT_ADDED", base + R"("method":"CARD","accountId":"$3","accountName":"Ahmet","allocation":{"kind":"FULL"}})",
       {Format("payload.accountId", "Cari hesap yalnız cari ödemede seçilir."),
        Format("payload.accountName", "Cari hesap yalnız cari ödemede seçilir.")}},
      {"CHECK_PAYMENT_ADDED", base + R"("method":"CASH","accountName":"Ahmet","allocation":{"kind":"FULL"}})",
       {Format("payload.accountName", "Cari hesap yalnız cari ödemede seçilir.")}},
      {"CHECK_PAYMENT_ADDED", base + R"("method":"ON_ACCOUNT","allocation":{"kind":"FULL"}})",
       {Format("payload.accountId", "Cari hesap seçin."), Format("payload.accountName", "Cari hesap adı gerekli.")}},
      {"CHECK_PAYMENT_ADDED", base + R"("method":"ON_ACCOUNT","accountId":"a","accountName":"  ","allocation":{"kind":"FULL"}})",
       {Format("payload.accountId", "Geçersiz kimlik."), Format("payload.accountName", "Çok kısa.")}},
      {"CHECK_PAYMENT_ADDED",
       R"({"checkId":"$1","paymentId":"$2","method":"GOLD","mealVoucherBrand":")" + std::string(31, 'b') +
           R"(","amountKurus":0,"tenderedKurus":1000000001,"fiscalReceiptIssued":false,"allocation":{"kind":"FULL"}})",
       {Format("payload.method", "Geçersiz değer."), Limit("payload.mealVoucherBrand", "En fazla 30 karakter olabilir."),
        Format("payload.amountKurus", "Değer 1 ile 1000000000 arasında olmalı."),
        Limit("payload.tenderedKurus", "Değer 0 ile 1000000000 arasında olmalı.")}},
      // A new payment's equal allocation carries no split id: the hub takes the check's.
      {"CHECK_PAYMENT_ADDED", base + R"("method":"CASH","allocation":{"kind":"EQUAL","parts":2,"splitId":"$3"}})",
       {Format("payload.allocation", "Tanınmayan alan.")}},
      {"CHECK_PAYMENT_ADDED", base + R"("method":"CASH","allocation":{"kind":"EQUAL"}})",
       {Format("payload.allocation.parts", "Değer 2 ile 20 arasında olmalı.")}},
      {"CHECK_PAYMENT_ADDED", base + R"("method":"CASH","allocation":{"kind":"ITEMS","items":[{"lineId":"$1","quantity":1000}]}})",
       {Limit("payload.allocation.items.0.quantity", "Değer 1 ile 999 arasında olmalı.")}},
      {"CHECK_PAYMENT_ADDED", base + R"("method":"CASH","allocation":{"kind":"AMOUNT","parts":3}})",
       {Format("payload.allocation", "Tanınmayan alan.")}},
      // Only ITEMS names items: a present list is refused for the other kinds even when it is empty.
      {"CHECK_PAYMENT_ADDED", base + R"("method":"CASH","allocation":{"kind":"FULL","items":[]}})",
       {Format("payload.allocation", "Tanınmayan alan.")}},
      {"CHECK_PAYMENT_ADDED", base + R"("method":"CASH","allocation":{"kind":"AMOUNT","items":[]}})",
       {Format("payload.allocation", "Tanınmayan alan.")}},
      {"CHECK_PAYMENT_ADDED", base + R"("method":"CASH","allocation":{"kind":"EQUAL","parts":2,"items":[]}})",
       {Format("payload.allocation", "Tanınmayan alan.")}},
      {"CHECK_PAYMENT_ADDED", base + R"("method":"CASH","allocation":{"kind":"ITEMS","items":[]}})",
       {Format("payload.allocation.items", "En az 1 öğe olmalı.")}},
      {"CHECK_PAYMENT_ADDED", base + R"("method":"CASH","allocation":{"kind":"SPLIT"}})",
       {Format("payload.allocation.kind", "Geçersiz bölme türü.")}},
      {"CHECK_PAYMENT_VOIDED", R"({"checkId":"$1","paymentId":"p","reason":")" + std::string(121, 'r') + R"("})",
       {Format("payload.paymentId", "Geçersiz kimlik."), Limit("payload.reason", "En fazla 120 karakter olabilir.")}},
  });
}

// The money bounds differ by field. Opening cash may reach 1000000000, but counted cash may reach
// 1000000000000, so one more than that is needed to break the limit. Epochs and versions are
// tested against a minimum of 1 alone, and their message names no upper bound.
TEST(PayloadValidator, ShiftsDaysDevicesAndImports) {
  // Each operation has its own set of kinds: "IN" is refused for a cash movement, where "PAY_IN"
  // is accepted, although stock movements do use "IN". A device name of three blanks is trimmed to
  // nothing and is too short, whereas 61 letters break the limit of 60.
  ExpectCases({
      {"SHIFT_OPENED", R"({"shiftId":"s","openingCashKurus":1000000001})",
       {Format("payload.shiftId", "Geçersiz kimlik."), Limit("payload.openingCashKurus", "Değer 0 ile 1000000000 arasında olmalı.")}},
      {"SHIFT_CASH_MOVEMENT_ADDED", R"({"shiftId":"$1","movementId":"m","kind":"IN","amountKurus":0,"reason":"x"})",
       {Format("payload.movementId", "Geçersiz kimlik."), Format("payload.kind", "Geçersiz değer."),
        Format("payload.amountKurus", "Değer 1 ile 1000000000 arasında olmalı."),
        Format("payload.reason", "Gerekçe en az 2 karakter olmalı.")}},
      {"SHIFT_CLOSED", R"({"shiftId":"$1","countedCashKurus":1000000000001,"note":")" + std::string(201, 'n') + R"("})",
       {Limit("payload.countedCashKurus", "Değer 0 ile 1000000000000 arasında olmalı."),
        Limit("payload.note", "En fazla 200 karakter olabilir.")}},
      {"SHIFT_CLOSED", R"({"shiftId":"$1","countedCashKurus":-1})",
       {Format("payload.countedCashKurus", "Değer 0 ile 1000000000000 arasında olmalı.")}},
      {"DEVICE_PAIRED", R"({"deviceId":"d","userId":"","deviceName":"   ","platform":"linux"})",
       {Format("payload.deviceId", "Geçersiz kimlik."), Format("payload.userId", "Çok kısa."),
        Format("payload.deviceName", "Çok kısa."), Format("payload.platform", "Geçersiz değer.")}},
      {"DEVICE_PAIRED", R"({"deviceId":"$1","userId":"u","deviceName":")" + std::string(61, 'd') + R"(","platform":"ios"})",
       {Limit("payload.deviceName", "En fazla 60 karakter olabilir.")}},
      {"DEVICE_REVOKED", R"({"deviceId":"$1","userId":"u","reason":"logout"})", {Format("payload.reason", "Geçersiz değer.")}},
      {"HUB_EPOCH_STARTED", R"({"hubEpoch":0,"previousHubId":"h","restoredFromCloud":true})",
       {Format("payload.hubEpoch", "Değer en az 1 olmalı."), Format("payload.previousHubId", "Geçersiz kimlik.")}},
      {"CHECK_IMPORTED", R"({"checkId":"c","fromHubId":"h","fromHubEpoch":0,"fromVersion":0})",
       {Format("payload.checkId", "Geçersiz kimlik."), Format("payload.fromHubId", "Geçersiz kimlik."),
        Format("payload.fromHubEpoch", "Değer en az 1 olmalı."), Format("payload.fromVersion", "Değer en az 1 olmalı.")}},
      {"SHIFT_IMPORTED", R"({"shiftId":"s","fromHubId":"$1","fromHubEpoch":1,"fromVersion":0})",
       {Format("payload.shiftId", "Geçersiz kimlik."), Format("payload.fromVersion", "Değer en az 1 olmalı.")}},
  });
}

// Two rules depend on the kind of movement. A quantity of 0 passes for COUNT but not for OUT, and
// a unit cost is accepted for IN alone. These rules run after the range checks and do not look at
// their outcome, so an OUT movement with -1 in both fields gets four issues: the two ranges first,
// then the two rules of the kind, each field being named twice.
TEST(PayloadValidator, StockMovementsAndConsumptions) {
  const std::string head = R"({"movementId":"$1","stockItemId":"$2",)";
  // In the last row the first item is bad and 500 sound ones follow, so the list holds 501 and
  // breaks its limit. Both list issues are reported before those of the first item. A consumed
  // quantity may reach 1000000000000000, a thousand times the most that a single movement may
  // record, and must be at least 1.
  ExpectCases({
      {"STOCK_MOVEMENT_RECORDED", head + R"("kind":"COUNT","quantityMilli":0})", {}},
      {"STOCK_MOVEMENT_RECORDED", head + R"("kind":"OUT","quantityMilli":0})",
       {Format("payload.quantityMilli", "Miktar sıfırdan büyük olmalı.")}},
      {"STOCK_MOVEMENT_RECORDED", head + R"("kind":"WASTE","quantityMilli":5,"unitCostKurus":100})",
       {Format("payload.unitCostKurus", "Birim fiyat yalnız stok girişinde yazılır.")}},
      {"STOCK_MOVEMENT_RECORDED", head + R"("kind":"COUNT","quantityMilli":5,"unitCostKurus":100})",
       {Format("payload.unitCostKurus", "Birim fiyat yalnız stok girişinde yazılır.")}},
      {"STOCK_MOVEMENT_RECORDED", head + R"("kind":"OUT","quantityMilli":-1,"unitCostKurus":-1})",
       {Format("payload.quantityMilli", "Değer 0 ile 1000000000000 arasında olmalı."),
        Format("payload.unitCostKurus", "Değer 0 ile 1000000000 arasında olmalı."),
        Format("payload.quantityMilli", "Miktar sıfırdan büyük olmalı."),
        Format("payload.unitCostKurus", "Birim fiyat yalnız stok girişinde yazılır.")}},
      {"STOCK_MOVEMENT_RECORDED", head + R"("kind":"IN","quantityMilli":1000000000001,"note":")" + std::string(81, 'n') + R"("})",
       {Limit("payload.quantityMilli", "Değer 0 ile 1000000000000 arasında olmalı."),
        Limit("payload.note", "En fazla 80 karakter olabilir.")}},
      {"STOCK_MOVEMENT_RECORDED", head + R"("kind":"CONSUMPTION","quantityMilli":5})", {Format("payload.kind", "Geçersiz değer.")}},
      {"STOCK_CONSUMED", R"({"consumptionId":"$1","checkId":"$2","lineIds":[],"items":[]})",
       {Format("payload.lineIds", "En az 1 öğe olmalı."), Format("payload.items", "En az 1 öğe olmalı.")}},
      {"STOCK_CONSUMED",
       R"({"consumptionId":"$1","checkId":"$2","lineIds":[)" + Repeat(R"("$3")", 501) + R"(],"items":[{"stockItemId":"s","quantityMilli":0},)" +
           Repeat(R"({"stockItemId":"$1","quantityMilli":1})", 500) + "]}",
       {Limit("payload.lineIds", "En fazla 500 öğe olabilir."), Limit("payload.items", "En fazla 500 öğe olabilir."),
        Format("payload.items.0.stockItemId", "Geçersiz kimlik."),
        Format("payload.items.0.quantityMilli", "Değer 1 ile 1000000000000000 arasında olmalı.")}},
  });
}

TEST(PayloadValidator, AVariantHoldingNoRecordIsAnUnknownPayload) {
  // A variant is left without a value when a throwing assignment is interrupted; the rules must not guess.
  struct Throws {
    operator domain::CheckOpenedPayload() const { throw 1; }  // NOLINT
  };
  // A default-constructed variant holds its first alternative, so the record starts with a value
  // and has to lose it in the step below.
  domain::PayloadRecord record;
  // Building the payload calls the conversion operator, which throws after emplace may already
  // have destroyed the old value. Catching int alone lets any other exception reach the test
  // runner and fail the test.
  try {
    record.emplace<domain::CheckOpenedPayload>(Throws{});
  } catch (int) {
  }
  // The standard allows a variant to keep a value after a failed emplace, so the state is
  // confirmed before it is used. Otherwise the comparison below could fail for a reason that has
  // nothing to do with the validator.
  ASSERT_TRUE(record.valueless_by_exception());
  // std::visit throws std::bad_variant_access on such a record, so ValidatePayload has to answer
  // for this state itself. The issue names the payload as a whole, since there is no field to
  // point to.
  EXPECT_EQ(Show(ValidatePayload(record)), Show({Format("payload", "Bilinmeyen yük.")}));
}

// The issues that refuse a command before its handler are the format ones; limit breaches wait for the op.
TEST(PayloadValidator, FormatIssuesKeepOnlyWhatRefusesTheCommandBeforeItsHandler) {
  auto percent = domain::DecodePayload(
      "CHECK_DISCOUNT_SET",
      Expand(R"({"checkId":"$1","discount":{"kind":"PERCENT","value":10001,"reason":"Tam"}})"));
  ASSERT_TRUE(percent.has_value());
  // The percentage bound survives the filter because it is reported as a format issue, even though
  // it reads like a maximum. Turning it into a limit would let the command go on to its handler.
  EXPECT_EQ(Show(domain::FormatIssues(ValidatePayload(*percent))),
            Show({Format("payload.discount", "Yüzde en fazla %100 olabilir.")}));

  auto amount = domain::DecodePayload(
      "CHECK_DISCOUNT_SET",
      Expand(R"({"checkId":"$1","discount":{"kind":"AMOUNT","value":1000000001,"reason":"Tam"}})"));
  ASSERT_TRUE(amount.has_value());
  // The count is needed for the next check to mean anything: it proves that the validator did find
  // an issue, so the empty text below comes from the filter and not from a payload that passed.
  EXPECT_EQ(ValidatePayload(*amount).size(), 1u);
  EXPECT_EQ(Show(domain::FormatIssues(ValidatePayload(*amount))), "");
}

}  // namespace
}  // namespace hub::validation
