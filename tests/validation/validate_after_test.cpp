/*
 * Checks how the validator treats the after-state of an operation, by breaking records that are
 * otherwise sound and comparing the reported issues with a written list. Each table row changes a
 * new copy of the sound state, runs it through a new validator and compares the issues as text, so
 * path, message and order all count. The rows pair values at a bound with values just past it,
 * from the list counts down to single fields of checks, payments, shifts, day closures and stock.
 * The global allocation operators are replaced for the whole program, but they count only while
 * one test has the switch on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "domain/ops.hpp"
#include "validate_fixtures.hpp"
#include "validation/validator.hpp"

// Counts the allocations of this program while `gCounting` is set, to show that sound records are validated
// without allocating.
namespace {
// Read by every call of the replaced operator new, including those made while other globals are
// being built. Its constant initial value is in place before any of that code runs.
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
}  // namespace

// g++ cannot see that these replace the global pair, and takes free() of operator new's pointer for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Relaxed order is enough because the counter publishes no other data, and the test reads it on
  // the thread that ran the validator. The default array form of new calls this operator too, so
  // array allocations are counted as well.
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a lack of memory, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  // This form of operator new must not return null; callers do not check for it.
  throw std::bad_alloc();
}
// Memory comes from malloc above, so it has to go back through free.
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may choose the sized form, so it is replaced too and ignores the size. Leaving it
// out would make the pair depend on what the library's own version does.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace hub::validation {
namespace {

using namespace testfix;

// A new validator for each call keeps the issues of one state out of the next. The first argument
// is the root of every reported path, which is why expected paths start with "after".
std::vector<json::Issue> AfterIssues(const domain::OpAfter& after) {
  validator v;
  v.after("after", after);
  return v.take();
}

struct AfterCase {
  std::string name;
  // Edits a sound state in place. Many of these functions index lists and dereference optionals
  // directly, so SoundAfter() must keep those entries filled.
  std::function<void(domain::OpAfter&)> change;
  // In the order the validator reports them, which is its own field order and not the order of the
  // assignments in change. An empty list means the changed state must pass.
  std::vector<json::Issue> want;
};

void ExpectCases(const std::vector<AfterCase>& cases) {
  for (const auto& c : cases) {
    // Built anew for each row, so a change cannot leak into the next one and the expected issues
    // come from this row alone.
    domain::OpAfter a = SoundAfter();
    c.change(a);
    // Both lists are compared as text, so a failure prints them side by side. The state itself is
    // cut to 2000 bytes because some rows hold hundreds of records.
    EXPECT_EQ(Show(AfterIssues(a)), Show(c.want)) << c.name << "\n" << json::Write(a).substr(0, 2000);
  }
}

// Path of the first check, and below it of that check's first line; most rows break exactly these
// two records.
const std::string kCheck = "after.checks.0";
const std::string kLine = "after.checks.0.lines.0";

TEST(AfterValidator, SoundRecordsWithEveryOptionalPartPass) {
  const domain::OpAfter a = SoundAfter();
  EXPECT_EQ(Show(AfterIssues(a)), "") << json::Write(a);
  // A state with nothing in it passes as well: no list has to have an element.
  EXPECT_EQ(Show(AfterIssues(domain::OpAfter{})), "");
}

TEST(AfterValidator, ASoundAfterStateIsValidatedWithoutAllocating) {
  domain::OpAfter a = SoundAfter();
  // The lists are filled to their upper bounds, 3 checks of 500 lines each and 500 stock
  // movements, so 1500 lines are walked. An allocation made once per record would show up as a
  // large count.
  a.Checks.resize(3, SoundCheck());
  for (domain::Check& c : a.Checks) c.Lines.resize(500, SoundLine());
  a.StockMovements.resize(500, SoundStockMovement());
  // Decoding allocates, so it is done before counting starts; only the validation of the decoded
  // payload is measured.
  auto decoded = domain::DecodePayload("CHECK_DETAILS_UPDATED",
                                       R"({"checkId":")" + kID1 + R"(","label":"Pencere","note":null})");
  ASSERT_TRUE(decoded.has_value());

  // Built before the switch goes on, so whatever its construction allocates is not counted.
  validator v;
  gAllocations = 0;
  // Only the two validator calls may stand between setting and clearing the switch. An assertion
  // or a string built in between would be counted as the validator's own allocation.
  gCounting = true;
  v.after("after", a);
  v.payload("payload", *decoded);
  gCounting = false;
  EXPECT_EQ(gAllocations.load(), 0);
  // Shows that the records really were sound, since the claim of no allocation is made for a state
  // without issues.
  EXPECT_TRUE(v.empty()) << Show(v.issues());
}

TEST(AfterValidator, ListCountsAreBoundedAndEveryElementIsStillValidated) {
  ExpectCases({
      {"four checks, the last one broken",
       [](domain::OpAfter& a) {
         // Four checks exceed the limit of 3, yet the fourth is still looked into: its number is
         // reported at index 3. The issue for the list comes before those of its elements.
         a.Checks.resize(4, SoundCheck());
         a.Checks[3].Number = 0;
       },
       {Limit("after.checks", "En fazla 3 öğe olabilir."),
        Format("after.checks.3.number", "Değer en az 1 olmalı.")}},
      {"two shifts",
       [](domain::OpAfter& a) { a.Shifts.push_back(SoundShift()); },
       {Limit("after.shifts", "En fazla 1 öğe olabilir.")}},
      {"two day closures",
       [](domain::OpAfter& a) { a.DayClosures.push_back(SoundDayClosure()); },
       {Limit("after.dayClosures", "En fazla 1 öğe olabilir.")}},
      {"two sold-out marks, the second broken",
       [](domain::OpAfter& a) {
         // The second mark is over the limit of 1 and is validated all the same. Its time is a
         // word instead of an instant, and its user id has 129 characters against a bound of 128.
         a.SoldOut.push_back(domain::SoldOut{"", false, "dün", std::string(129, 'u')});
       },
       {Limit("after.soldOut", "En fazla 1 öğe olabilir."), Format("after.soldOut.1.productId", "Çok kısa."),
        Format("after.soldOut.1.at", "Geçersiz zaman."),
        Limit("after.soldOut.1.byUserId", "En fazla 128 karakter olabilir.")}},
      {"500 stock levels", [](domain::OpAfter& a) { a.StockLevels.resize(500, SoundStockLevel()); }, {}},
      {"501 stock levels",
       [](domain::OpAfter& a) { a.StockLevels.resize(501, SoundStockLevel()); },
       {Limit("after.stockLevels", "En fazla 500 öğe olabilir.")}},
      {"501 stock movements",
       [](domain::OpAfter& a) { a.StockMovements.resize(501, SoundStockMovement()); },
       {Limit("after.stockMovements", "En fazla 500 öğe olabilir.")}},
      {"500 lines", [](domain::OpAfter& a) { a.Checks[0].Lines.resize(500, SoundLine()); }, {}},
      {"501 lines, the thirteenth broken",
       [](domain::OpAfter& a) {
         // One line over the limit of 500. The broken line is the thirteenth, at index 12, and its
         // quantity of 1000 is one above the bound of 999.
         a.Checks[0].Lines.resize(501, SoundLine());
         a.Checks[0].Lines[12].Quantity = 1000;
       },
       {Limit(kCheck + ".lines", "En fazla 500 öğe olabilir."),
        Limit(kCheck + ".lines.12.quantity", "Değer 1 ile 999 arasında olmalı.")}},
      {"101 payments",
       [](domain::OpAfter& a) { a.Checks[0].Payments.resize(101, SoundPayment("FULL")); },
       {Limit(kCheck + ".payments", "En fazla 100 öğe olabilir.")}},
      {"21 options",
       [](domain::OpAfter& a) { a.Checks[0].Lines[0].Options.resize(21, a.Checks[0].Lines[0].Options[0]); },
       {Limit(kLine + ".options", "En fazla 20 öğe olabilir.")}},
      {"VAT groups of a check have no count bound, but each is validated",
       [](domain::OpAfter& a) {
         // Six groups bring no issue about their number, unlike the VAT list of a day summary,
         // which stops at 4. Only the last group is changed, so the other five, equal copies of
         // one another, also show that repeated rates are not reported.
         auto& vat = a.Checks[0].Totals.Vat;
         vat.resize(6, vat[0]);
         vat[5].RatePercent = 8;
         vat[5].BaseKurus = -1;
       },
       {Format(kCheck + ".totals.vat.5.ratePercent", "Geçersiz KDV oranı."),
        Format(kCheck + ".totals.vat.5.baseKurus", "Değer 0 ile 1000000000 arasında olmalı.")}},
      {"summary lists",
       [](domain::OpAfter& a) {
         // Each list is one element over its own bound: 65 against 64, 5 against 4 and 3 against
         // 2. The added elements are copies of a sound one, so only the counts are reported.
         domain::DaySummary& s = a.DayClosures[0].Summary;
         s.ByPayment.resize(65, s.ByPayment[0]);
         s.Vat.resize(5, s.Vat[0]);
         s.ByOrderType.resize(3, s.ByOrderType[0]);
       },
       {Limit("after.dayClosures.0.summary.byPayment", "En fazla 64 öğe olabilir."),
        Limit("after.dayClosures.0.summary.vat", "En fazla 4 öğe olabilir."),
        Limit("after.dayClosures.0.summary.byOrderType", "En fazla 2 öğe olabilir.")}},
      {"501 cash movements",
       [](domain::OpAfter& a) { a.Shifts[0].Movements.resize(501, a.Shifts[0].Movements[0]); },
       {Limit("after.shifts.0.movements", "En fazla 500 öğe olabilir.")}},
  });
}

TEST(AfterValidator, CheckFields) {
  ExpectCases({
      {"identifiers, date and enumerations",
       [](domain::OpAfter& a) {
         // A good identifier wrapped in braces is refused, and so are a date without leading zeros
         // and an order type in lower case. The issues follow the validator's field order: tableId
         // is changed before businessDate here but reported after orderType.
         domain::Check& c = a.Checks[0];
         c.ID = "";
         c.HubID.assign("{").append(kID1).append("}");
         c.TableID = "t1";
         c.MergedIntoCheckID = "m1";
         c.BusinessDate = "2024-3-1";
         c.OrderType = "dine_in";
         c.Status = "PAID";
       },
       {Format(kCheck + ".id", "Geçersiz kimlik."), Format(kCheck + ".hubId", "Geçersiz kimlik."),
        Format(kCheck + ".businessDate", "Tarih YYYY-AA-GG biçiminde olmalı."),
        Format(kCheck + ".orderType", "Geçersiz değer."), Format(kCheck + ".tableId", "Geçersiz kimlik."),
        Format(kCheck + ".status", "Geçersiz değer."),
        Format(kCheck + ".mergedIntoCheckId", "Geçersiz kimlik.")}},
      {"instants",
       [](domain::OpAfter& a) {
         // An instant needs its milliseconds, so the first value fails without them. The second is
         // well formed but names 30 February, a day that does not exist even in the leap year
         // 2024, and the third uses hour 24.
         domain::Check& c = a.Checks[0];
         c.OpenedAt = "2024-03-01T09:05:07Z";
         c.ClosedAt = "2024-02-30T09:05:07.042Z";
         c.BillRequestedAt = "2024-03-01T24:00:00.000Z";
         c.UpdatedAt = "";
       },
       {Format(kCheck + ".openedAt", "Geçersiz zaman."), Format(kCheck + ".closedAt", "Geçersiz zaman."),
        Format(kCheck + ".billRequestedAt", "Geçersiz zaman."),
        Format(kCheck + ".updatedAt", "Geçersiz zaman.")}},
      {"names copied from the configuration at their bounds",
       [](domain::OpAfter& a) {
         // Each text is exactly as long as allowed: 12, 40, 120, 120 and 128 characters. The next
         // row adds one to four of these lengths and must bring four issues, so the two rows
         // together fix the bounds.
         domain::Check& c = a.Checks[0];
         c.TableName = std::string(12, 't');
         c.AreaName = std::string(40, 'a');
         c.WaiterName = std::string(120, 'w');
         c.VoidReason = std::string(120, 'v');
         c.RestaurantID = std::string(128, 'r');
       },
       {}},
      {"names copied from the configuration just past their bounds",
       [](domain::OpAfter& a) {
         // The Turkish letters in the table name take two bytes each, so a count of bytes would
         // report a fifth issue here. The row after this one adds a single character to the same
         // name and does bring the issue.
         domain::Check& c = a.Checks[0];
         c.RestaurantID = std::string(129, 'r');
         c.TableName = "Bahçe 12 Üst";  // 12 characters in 14 bytes passes ...
         c.AreaName = std::string(41, 'a');
         c.WaiterName = std::string(121, 'w');
         c.VoidReason = std::string(121, 'v');
       },
       {Limit(kCheck + ".restaurantId", "En fazla 128 karakter olabilir."),
        Limit(kCheck + ".areaName", "En fazla 40 karakter olabilir."),
        Limit(kCheck + ".waiterName", "En fazla 120 karakter olabilir."),
        Limit(kCheck + ".voidReason", "En fazla 120 karakter olabilir.")}},
      {"a table name of 13 units",
       [](domain::OpAfter& a) { a.Checks[0].TableName = "Bahçe 12 Üst1"; },
       {Limit(kCheck + ".tableName", "En fazla 12 karakter olabilir.")}},
      {"typed texts are trimmed first",
       [](domain::OpAfter& a) {
         // The label holds 44 characters in all, but the two spaces on either side are not
         // counted, so the remaining 40 pass. The note has no spaces to lose and fails with 201
         // against 200.
         a.Checks[0].Label.emplace("  ").append(40, 'l').append("  ");
         a.Checks[0].Note = std::string(201, 'n');
       },
       {Limit(kCheck + ".note", "En fazla 200 karakter olabilir.")}},
      {"numbers",
       [](domain::OpAfter& a) {
         // Which kind of issue is expected depends on the side of the range: a value above the
         // upper bound, such as 100 guests, is a Limit, while one below the lower bound, such as a
         // balance of -1, is a Format. The message names the whole range in both cases.
         domain::Check& c = a.Checks[0];
         c.HubEpoch = 0;
         c.GuestCount = 100;
         c.Version = 0;
         c.Totals.TotalKurus = 1'000'000'001;
         c.Totals.BalanceKurus = -1;
       },
       {Format(kCheck + ".hubEpoch", "Değer en az 1 olmalı."),
        Limit(kCheck + ".guestCount", "Değer 0 ile 99 arasında olmalı."),
        Limit(kCheck + ".totals.totalKurus", "Değer 0 ile 1000000000 arasında olmalı."),
        Format(kCheck + ".totals.balanceKurus", "Değer 0 ile 1000000000 arasında olmalı."),
        Format(kCheck + ".version", "Değer en az 1 olmalı.")}},
      {"users",
       [](domain::OpAfter& a) {
         // The user ids are plain texts with a length bound and not identifiers of the kind
         // checked for tableId: 129 characters are one too many. The waiter is reported before the
         // user who opened the check, although it is set second.
         a.Checks[0].OpenedByUserID = "";
         a.Checks[0].WaiterUserID = "";
         a.Checks[0].VoidedByUserID = std::string(129, 'u');
       },
       {Format(kCheck + ".waiterUserId", "Çok kısa."), Format(kCheck + ".openedByUserId", "Çok kısa."),
        Limit(kCheck + ".voidedByUserId", "En fazla 128 karakter olabilir.")}},
      {"equal split",
       [](domain::OpAfter& a) {
         // Both numbers are 21 but have different ranges, 2 to 20 for parts and 0 to 20 for
         // paidParts. Each is checked against its fixed range, and no issue compares one with the
         // other.
         a.Checks[0].EqualSplit = domain::EqualSplit{"x", 21, 21};
       },
       {Format(kCheck + ".equalSplit.id", "Geçersiz kimlik."),
        Limit(kCheck + ".equalSplit.parts", "Değer 2 ile 20 arasında olmalı."),
        Limit(kCheck + ".equalSplit.paidParts", "Değer 0 ile 20 arasında olmalı.")}},
      {"equal split of one part",
       [](domain::OpAfter& a) { a.Checks[0].EqualSplit->Parts = 1; },
       {Format(kCheck + ".equalSplit.parts", "Değer 2 ile 20 arasında olmalı.")}},
  });
}

// Lengths are counted in UTF-16 units, where the cup sign takes two. With 158 letters the name has
// 160 units and passes; with 159 it has 161 and fails. Counting code points would give 160 and let
// the second name through, while counting UTF-8 bytes would give 162 and refuse the first.
TEST(AfterValidator, LineFields) {
  ExpectCases({
      {"a name of 160 units, one astral character counting 2",
       [](domain::OpAfter& a) { a.Checks[0].Lines[0].Name.assign(158, 'n').append("\U0001F375"); },
       {}},
      {"a name of 161 units",
       [](domain::OpAfter& a) { a.Checks[0].Lines[0].Name.assign(159, 'n').append("\U0001F375"); },
       {Limit(kLine + ".name", "En fazla 160 karakter olabilir.")}},
      {"an empty name and an over-long category",
       [](domain::OpAfter& a) {
         a.Checks[0].Lines[0].Name = "";
         // One character over the category's bound of 120, which is lower than the 160 allowed for
         // the line's name.
         a.Checks[0].Lines[0].Category = std::string(121, 'c');
       },
       {Format(kLine + ".name", "Çok kısa."), Limit(kLine + ".category", "En fazla 120 karakter olabilir.")}},
      {"option fields",
       [](domain::OpAfter& a) {
         // The option's two names are bounded at 60, far below the line's own name. A price
         // difference may not be negative, so -5 is refused and an option cannot lower the price.
         domain::LineOption& o = a.Checks[0].Lines[0].Options[0];
         o.OptionID = "o1";
         o.GroupID = "g1";
         o.GroupName = std::string(61, 'g');
         o.Name = std::string(61, 'n');
         o.PriceDeltaKurus = -5;
       },
       {Format(kLine + ".options.0.optionId", "Geçersiz kimlik."),
        Format(kLine + ".options.0.groupId", "Geçersiz kimlik."),
        Limit(kLine + ".options.0.groupName", "En fazla 60 karakter olabilir."),
        Limit(kLine + ".options.0.name", "En fazla 60 karakter olabilir."),
        Format(kLine + ".options.0.priceDeltaKurus", "Değer 0 ile 1000000000 arasında olmalı.")}},
      {"quantities, VAT and course",
       [](domain::OpAfter& a) {
         // Each value is just outside its range, except the VAT rate, which is checked against a
         // set of rates instead of a range. The paid quantity exceeds the quantity by far, but
         // only the separate ranges are reported, not the relation between the two.
         domain::CheckLine& l = a.Checks[0].Lines[0];
         l.Quantity = 0;
         l.VatRatePercent = 18;
         l.Course = 6;
         l.PaidQuantity = 1000;
         l.UnitPriceKurus = 1'000'000'001;
       },
       {Limit(kLine + ".unitPriceKurus", "Değer 0 ile 1000000000 arasında olmalı."),
        Format(kLine + ".quantity", "Değer 1 ile 999 arasında olmalı."),
        Format(kLine + ".vatRatePercent", "Geçersiz KDV oranı."),
        Limit(kLine + ".course", "Değer 1 ile 5 arasında olmalı."),
        Limit(kLine + ".paidQuantity", "Değer 0 ile 999 arasında olmalı.")}},
      {"kitchen fields",
       [](domain::OpAfter& a) {
         // Values that are not in the known sets are refused for both states. The note of 141
         // characters is one over its bound, which is lower than the 200 allowed for the note of a
         // check.
         domain::CheckLine& l = a.Checks[0].Lines[0];
         l.SendState = "SENT";
         l.KitchenStatus = "DONE";
         l.FireBatchID = "b1";
         l.ServedAt = "now";
         l.Note = std::string(141, 'x');
       },
       {Limit(kLine + ".note", "En fazla 140 karakter olabilir."),
        Format(kLine + ".sendState", "Geçersiz değer."), Format(kLine + ".kitchenStatus", "Geçersiz değer."),
        Format(kLine + ".fireBatchId", "Geçersiz kimlik."), Format(kLine + ".servedAt", "Geçersiz zaman.")}},
      {"void and complimentary marks",
       [](domain::OpAfter& a) {
         domain::CheckLine& l = a.Checks[0].Lines[0];
         // The reason has three characters but only one left after trimming, below the minimum of
         // 2. Counting the spaces would let it pass.
         l.Void = domain::LineVoid{"", "", " x ", false};
         // Time and user are sound here, so the reason of 121 characters is the only issue of this
         // mark.
         l.Complimentary = domain::Complimentary{kAt, "user-1", std::string(121, 'r')};
       },
       {Format(kLine + ".void.at", "Geçersiz zaman."), Format(kLine + ".void.byUserId", "Çok kısa."),
        Format(kLine + ".void.reason", "Gerekçe en az 2 karakter olmalı."),
        Limit(kLine + ".complimentary.reason", "En fazla 120 karakter olabilir.")}},
      {"who and where it was added",
       [](domain::OpAfter& a) {
         // A device id may have 64 characters, half of what a user id may have, so 65 is one too
         // many. A net amount below zero is refused like the other amounts of a line.
         domain::CheckLine& l = a.Checks[0].Lines[0];
         l.AddedAt = "";
         l.AddedDeviceID = std::string(65, 'd');
         l.NetKurus = -1;
       },
       {Format(kLine + ".addedAt", "Geçersiz zaman."),
        Limit(kLine + ".addedDeviceId", "En fazla 64 karakter olabilir."),
        Format(kLine + ".netKurus", "Değer 0 ile 1000000000 arasında olmalı.")}},
  });
}

TEST(AfterValidator, Discounts) {
  ExpectCases({
      {"a percent of 100 %",
       [](domain::OpAfter& a) {
         // Percent values are in hundredths of a percent, so 10000 is 100 % and still passes; the
         // next row's 10001 does not. That issue carries the path of the discount and not of its
         // value field.
         a.Checks[0].Discount = domain::Discount{"PERCENT", 10000, "Tam", "u", kAt};
       },
       {}},
      {"a percent above 100 % is reported at the discount itself",
       [](domain::OpAfter& a) { a.Checks[0].Lines[0].Discount->Value = 10001; },
       {Format(kLine + ".discount", "Yüzde en fazla %100 olabilir.")}},
      {"an amount of 10001",
       [](domain::OpAfter& a) {
         // The same number that is too high for a percent is an ordinary amount: the bound of 100
         // % must not be applied to this kind.
         a.Checks[0].Discount = domain::Discount{"AMOUNT", 10001, "Tam", "u", kAt};
       },
       {}},
      {"an amount above the money bound",
       [](domain::OpAfter& a) { a.Checks[0].Discount->Value = 1'000'000'001; },
       {Limit(kCheck + ".discount.value", "Değer 1 ile 1000000000 arasında olmalı.")}},
      {"every field broken, an unknown kind bounded as a percent",
       [](domain::OpAfter& a) {
         // 20000 is within the range of the value field, so that field brings no issue of its own.
         // The 100 % rule still applies to the unknown kind, because only AMOUNT is exempt from
         // it, and its issue comes after those of the fields.
         a.Checks[0].Discount = domain::Discount{"FREE", 20000, "x", "", "bugün"};
       },
       {Format(kCheck + ".discount.kind", "Geçersiz değer."),
        Format(kCheck + ".discount.reason", "Gerekçe en az 2 karakter olmalı."),
        Format(kCheck + ".discount.appliedByUserId", "Çok kısa."),
        Format(kCheck + ".discount.appliedAt", "Geçersiz zaman."),
        Format(kCheck + ".discount", "Yüzde en fazla %100 olabilir.")}},
      {"a value of 0",
       [](domain::OpAfter& a) { a.Checks[0].Discount->Value = 0; },
       {Format(kCheck + ".discount.value", "Değer 1 ile 1000000000 arasında olmalı.")}},
  });
}

TEST(AfterValidator, PaymentsAndTheirStoredAllocations) {
  // The rows rely on the order of the payments in the sound check: index 0 is a full allocation, 1
  // an amount, 2 an equal split and 3 a list of items. Reordering them in the fixture would break
  // the expected paths and messages.
  const std::string p0 = kCheck + ".payments.0";
  const std::string p2 = kCheck + ".payments.2";
  const std::string p3 = kCheck + ".payments.3";
  ExpectCases({
      {"payment fields",
       [](domain::OpAfter& a) {
         // This payment must carry a void mark in the sound state, since its reason is reached
         // through the optional without a check. Void issues come last, after those of the
         // payment's own fields.
         domain::Payment& p = a.Checks[0].Payments[0];
         p.Method = "CHEQUE";
         p.MealVoucherBrand = std::string(31, 'b');
         p.AccountID = "acc";
         p.AccountName = std::string(61, 'n');
         // The ranges differ in their lower end: an amount paid must be at least 1, while the
         // tendered sum and the change may be 0.
         p.AmountKurus = 0;
         p.TenderedKurus = 1'000'000'001;
         p.ChangeKurus = -1;
         p.ShiftID = "s1";
         p.CreatedAt = "";
         p.CreatedByUserID = "";
         p.DeviceID = "";
         p.Void->Reason = "";
       },
       {Format(p0 + ".method", "Geçersiz değer."),
        Limit(p0 + ".mealVoucherBrand", "En fazla 30 karakter olabilir."),
        Format(p0 + ".accountId", "Geçersiz kimlik."),
        Limit(p0 + ".accountName", "En fazla 60 karakter olabilir."),
        Format(p0 + ".amountKurus", "Değer 1 ile 1000000000 arasında olmalı."),
        Limit(p0 + ".tenderedKurus", "Değer 0 ile 1000000000 arasında olmalı."),
        Format(p0 + ".changeKurus", "Değer 0 ile 1000000000 arasında olmalı."),
        Format(p0 + ".shiftId", "Geçersiz kimlik."), Format(p0 + ".createdAt", "Geçersiz zaman."),
        Format(p0 + ".createdByUserId", "Çok kısa."), Format(p0 + ".deviceId", "Çok kısa."),
        Format(p0 + ".void.reason", "Gerekçe en az 2 karakter olmalı.")}},
      {"a full allocation naming parts",
       [](domain::OpAfter& a) { a.Checks[0].Payments[0].Allocation.Parts = 2; },
       {Format(p0 + ".allocation", "Tanınmayan alan.")}},
      {"a full allocation naming items",
       [](domain::OpAfter& a) {
         // A field that does not belong to the kind of allocation is reported at the allocation,
         // not at the field. Being present is enough: the next row puts in an empty list and
         // expects the same issue.
         a.Checks[0].Payments[0].Allocation.Items = std::vector{domain::ItemAllocation{kID1, 1}};
       },
       {Format(p0 + ".allocation", "Tanınmayan alan.")}},
      {"a full allocation with an empty items list",
       [](domain::OpAfter& a) { a.Checks[0].Payments[0].Allocation.Items.emplace(); },
       {Format(p0 + ".allocation", "Tanınmayan alan.")}},
      {"an equal allocation with an empty items list",
       [](domain::OpAfter& a) { a.Checks[0].Payments[2].Allocation.Items.emplace(); },
       {Format(p2 + ".allocation", "Tanınmayan alan.")}},
      {"an amount allocation naming a split",
       [](domain::OpAfter& a) { a.Checks[0].Payments[1].Allocation.SplitID = kID1; },
       {Format(kCheck + ".payments.1.allocation", "Tanınmayan alan.")}},
      {"a stored equal allocation needs its split id",
       [](domain::OpAfter& a) { a.Checks[0].Payments[2].Allocation.SplitID = ""; },
       {Format(p2 + ".allocation.splitId", "Geçersiz kimlik.")}},
      {"an equal allocation with bad parts and items",
       [](domain::OpAfter& a) {
         // The item is sound by itself but has no place in an equal split. The range issue for
         // parts has its own path and comes first, followed by the one for the field that does not
         // belong.
         a.Checks[0].Payments[2].Allocation.Parts = 21;
         a.Checks[0].Payments[2].Allocation.Items = std::vector{domain::ItemAllocation{kID1, 1}};
       },
       {Limit(p2 + ".allocation.parts", "Değer 2 ile 20 arasında olmalı."),
        Format(p2 + ".allocation", "Tanınmayan alan.")}},
      {"an items allocation naming parts: the item issues come first",
       [](domain::OpAfter& a) {
         // The first item is sound and the second broken, so the paths must carry index 1. The
         // parts value would be fine in an equal split; here its mere presence is reported, after
         // the issues of the items.
         domain::PaymentAllocation& al = a.Checks[0].Payments[3].Allocation;
         al.Parts = 2;
         al.Items = std::vector{domain::ItemAllocation{kID1, 1}, domain::ItemAllocation{"l2", 0}};
       },
       {Format(p3 + ".allocation.items.1.lineId", "Geçersiz kimlik."),
        Format(p3 + ".allocation.items.1.quantity", "Değer 1 ile 999 arasında olmalı."),
        Format(p3 + ".allocation", "Tanınmayan alan.")}},
      {"an items allocation without items",
       [](domain::OpAfter& a) { a.Checks[0].Payments[3].Allocation.Items->clear(); },
       {Format(p3 + ".allocation.items", "En az 1 öğe olmalı.")}},
      {"an items allocation of 101 items",
       [](domain::OpAfter& a) {
         // The 101 items name the same line over and over, or nearly so, but only the count is
         // reported; repeated line ids are no issue here.
         a.Checks[0].Payments[3].Allocation.Items->resize(101, domain::ItemAllocation{kID1, 1});
       },
       {Limit(p3 + ".allocation.items", "En fazla 100 öğe olabilir.")}},
      {"an unknown kind is the single issue",
       [](domain::OpAfter& a) {
         // Kinds are matched with their case, so "full" is unknown. Which fields belong cannot be
         // decided without a known kind, so validation of the allocation ends there and neither
         // the 99 parts nor the broken item is reported.
         domain::PaymentAllocation& al = a.Checks[0].Payments[0].Allocation;
         al.Kind = "full";
         al.Parts = 99;
         al.Items = std::vector{domain::ItemAllocation{"x", 0}};
       },
       {Format(p0 + ".allocation.kind", "Geçersiz bölme türü.")}},
  });
}

TEST(AfterValidator, ShiftsAndDayClosures) {
  // Path prefixes of the single shift and the single day closure in the sound state.
  const std::string s = "after.shifts.0";
  const std::string d = "after.dayClosures.0";
  ExpectCases({
      {"a difference of -10^12 passes",
       [](domain::OpAfter& a) { a.Shifts[0].DifferenceKurus = -1'000'000'000'000; },
       {}},
      {"a difference below -10^12",
       [](domain::OpAfter& a) { a.Shifts[0].DifferenceKurus = -1'000'000'000'001; },
       {Format(s + ".differenceKurus", "Değer -1000000000000 ile 1000000000000 arasında olmalı.")}},
      {"shift fields",
       [](domain::OpAfter& a) {
         // Cash counted or expected in the drawer may reach 10^12, a thousand times the 10^9
         // allowed for the opening cash. Every out-of-range value here is one past its own bound,
         // so mixing up the two ranges would change the issues.
         domain::Shift& sh = a.Shifts[0];
         sh.Status = "open";
         sh.OpeningCashKurus = 1'000'000'001;
         // The movement is replaced as a whole. Its amount must be at least 1 and its reason at
         // least 2 characters long, so 0 and "x" are each just too small. Its issues appear in the
         // middle of the shift's, where the validator reaches the list.
         sh.Movements[0] = domain::CashMovement{"m", "IN", 0, "x", "", ""};
         sh.ClosedByUserID = "";
         sh.CountedCashKurus = 1'000'000'000'001;
         sh.ExpectedCashKurus = -1;
         sh.Note = std::string(201, 'n');
         sh.Version = 0;
       },
       {Format(s + ".status", "Geçersiz değer."),
        Limit(s + ".openingCashKurus", "Değer 0 ile 1000000000 arasında olmalı."),
        Format(s + ".movements.0.id", "Geçersiz kimlik."), Format(s + ".movements.0.kind", "Geçersiz değer."),
        Format(s + ".movements.0.amountKurus", "Değer 1 ile 1000000000 arasında olmalı."),
        Format(s + ".movements.0.reason", "Gerekçe en az 2 karakter olmalı."),
        Format(s + ".movements.0.at", "Geçersiz zaman."), Format(s + ".movements.0.byUserId", "Çok kısa."),
        Format(s + ".closedByUserId", "Çok kısa."),
        Limit(s + ".countedCashKurus", "Değer 0 ile 1000000000000 arasında olmalı."),
        Format(s + ".expectedCashKurus", "Değer 0 ile 1000000000000 arasında olmalı."),
        Limit(s + ".note", "En fazla 200 karakter olabilir."),
        Format(s + ".version", "Değer en az 1 olmalı.")}},
      {"an open shift without its closing values",
       [](domain::OpAfter& a) {
         // All closing values are cleared together, and an open shift must pass without them. One
         // chain clears the texts and the other the amounts; in each, the empty optional is handed
         // on from right to left.
         domain::Shift& sh = a.Shifts[0];
         sh.Status = "OPEN";
         sh.ClosedAt = sh.ClosedByUserID = sh.Note = std::nullopt;
         sh.CountedCashKurus = sh.ExpectedCashKurus = sh.DifferenceKurus = std::nullopt;
       },
       {}},
      {"day closure fields",
       [](domain::OpAfter& a) {
         // A date with the day first is refused even though it names a real day. The fiscal total
         // has the lower bound of 10^9, not the 10^12 of the sums in the summary.
         domain::DayClosure& dc = a.DayClosures[0];
         dc.BusinessDate = "01.03.2024";
         dc.FiscalZTotalKurus = 1'000'000'001;
         dc.Version = 0;
       },
       {Format(d + ".businessDate", "Tarih YYYY-AA-GG biçiminde olmalı."),
        Limit(d + ".fiscalZTotalKurus", "Değer 0 ile 1000000000 arasında olmalı."),
        Format(d + ".version", "Değer en az 1 olmalı.")}},
      {"summary values",
       [](domain::OpAfter& a) {
         // Three ranges meet here: counts go up to 10^7, sums up to 10^12, and the cash difference
         // may lie as far below zero as above it. The other sums may not be negative, so -1 is
         // refused for notFiscalKurus.
         domain::DaySummary& sm = a.DayClosures[0].Summary;
         sm.CheckCount = 10'000'001;
         sm.VoidedChecksKurus = 1'000'000'000'001;
         // The brand is one character over its bound of 30, and both numbers are just below zero.
         sm.ByPayment[0] = domain::PaymentSummary{"VOUCHER", std::string(31, 'b'), -1, -1};
         sm.Vat[0].RatePercent = 5;
         // The second entry is changed, so the sound summary must hold at least two order types;
         // the reported index of 1 shows that the list is walked past its first element.
         sm.ByOrderType[1].OrderType = "DELIVERY";
         sm.NotFiscalKurus = -1;
         sm.Cash.PayOutKurus = 1'000'000'000'001;
         sm.Cash.DifferenceKurus = 1'000'000'000'001;
       },
       {Limit(d + ".summary.checkCount", "Değer 0 ile 10000000 arasında olmalı."),
        Limit(d + ".summary.voidedChecksKurus", "Değer 0 ile 1000000000000 arasında olmalı."),
        Format(d + ".summary.byPayment.0.method", "Geçersiz değer."),
        Limit(d + ".summary.byPayment.0.mealVoucherBrand", "En fazla 30 karakter olabilir."),
        Format(d + ".summary.byPayment.0.count", "Değer 0 ile 10000000 arasında olmalı."),
        Format(d + ".summary.byPayment.0.amountKurus", "Değer 0 ile 1000000000000 arasında olmalı."),
        Format(d + ".summary.vat.0.ratePercent", "Geçersiz KDV oranı."),
        Format(d + ".summary.byOrderType.1.orderType", "Geçersiz değer."),
        Format(d + ".summary.notFiscalKurus", "Değer 0 ile 1000000000000 arasında olmalı."),
        Limit(d + ".summary.cash.payOutKurus", "Değer 0 ile 1000000000000 arasında olmalı."),
        Limit(d + ".summary.cash.differenceKurus",
              "Değer -1000000000000 ile 1000000000000 arasında olmalı.")}},
  });
}

TEST(AfterValidator, StockLevelsAndMovements) {
  // 10^15 is the bound for stock quantities in both directions. It is far below the largest 64-bit
  // value, about 9.2 * 10^18, so adding or subtracting 1 below cannot overflow.
  constexpr std::int64_t kE15 = 1'000'000'000'000'000;
  ExpectCases({
      {"a consumption of 0 passes", [](domain::OpAfter& a) { a.StockMovements[0].QuantityMilli = 0; }, {}},
      {"levels at their bounds",
       [](domain::OpAfter& a) {
         // The lowest allowed level and the highest allowed quantity and level after the movement
         // are all accepted, so the bounds belong to the range.
         a.StockLevels[0].LevelMilli = -kE15;
         a.StockMovements[0].QuantityMilli = kE15;
         a.StockMovements[0].LevelAfterMilli = kE15;
       },
       {}},
      {"level fields",
       [](domain::OpAfter& a) {
         // The level is one above 10^15, the smallest value past the upper bound, and is the only
         // Limit in this row. The epoch must be at least 1, as on a check.
         domain::StockLevel& l = a.StockLevels[0];
         l.StockItemID = "item";
         l.LevelMilli = kE15 + 1;
         l.LastCountAt = "";
         l.HubEpoch = 0;
         l.UpdatedAt = "";
       },
       {Format("after.stockLevels.0.stockItemId", "Geçersiz kimlik."),
        Limit("after.stockLevels.0.levelMilli",
              "Değer -1000000000000000 ile 1000000000000000 arasında olmalı."),
        Format("after.stockLevels.0.lastCountAt", "Geçersiz zaman."),
        Format("after.stockLevels.0.hubEpoch", "Değer en az 1 olmalı."),
        Format("after.stockLevels.0.updatedAt", "Geçersiz zaman.")}},
      {"movement fields",
       [](domain::OpAfter& a) {
         // A movement's quantity has no sign and may not go below 0, while its delta may be
         // negative down to -10^15. The value -1 is therefore refused for the first, and the
         // second needs -10^15 - 1 to fail.
         domain::StockMovement& m = a.StockMovements[0];
         m.Kind = "SALE";
         m.QuantityMilli = -1;
         m.DeltaMilli = -kE15 - 1;
         m.UnitCostKurus = -1;
         // The leading space is trimmed before counting, which leaves 81 characters against a
         // bound of 80, so the note still fails.
         m.Note.emplace(" ").append(81, 'n');
         m.ConsumptionID = "c";
         m.ByUserID = "";
       },
       {Format("after.stockMovements.0.kind", "Geçersiz değer."),
        Format("after.stockMovements.0.quantityMilli", "Değer 0 ile 1000000000000000 arasında olmalı."),
        Format("after.stockMovements.0.deltaMilli",
               "Değer -1000000000000000 ile 1000000000000000 arasında olmalı."),
        Format("after.stockMovements.0.unitCostKurus", "Değer 0 ile 1000000000 arasında olmalı."),
        Limit("after.stockMovements.0.note", "En fazla 80 karakter olabilir."),
        Format("after.stockMovements.0.consumptionId", "Geçersiz kimlik."),
        Format("after.stockMovements.0.byUserId", "Çok kısa.")}},
  });
}

}  // namespace
}  // namespace hub::validation
