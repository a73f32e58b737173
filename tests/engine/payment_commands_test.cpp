// Payments on a check, their voids and the equal split, through Execute.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "engine/check_steps.hpp"

namespace hub::engine::checktest {
namespace {

using hub::testing::SampleMaster;

// Builds an allocation that pays for chosen units, from pairs of line id and quantity. The comma
// goes before each item except the first, since out is still empty while the first is formatted;
// an empty list gives an empty items array. Doubled braces are fmt's escape for single ones.
// Repeated line ids are written out as given, which the refusal of a line chosen twice relies on.
std::string Items(const std::vector<std::pair<std::string, int64_t>>& items) {
  std::string out;
  for (const auto& [line, qty] : items)
    out += fmt::format(R"({}{{"lineId":"{}","quantity":{}}})", out.empty() ? "" : ",", line, qty);
  return fmt::format(R"({{"kind":"ITEMS","items":[{}]}})", out);
}

// The part count travels in the payment, so a payment can begin a split itself, without a
// CHECK_EQUAL_SPLIT_SET before it.
std::string Equal(int parts) {
  return fmt::format(R"({{"kind":"EQUAL","parts":{}}})", parts);
}

// gtest builds a fresh fixture for each test, so every test here has its own harness and its own
// open check, and the helpers act on that check alone.
class Payments : public CheckTest {
 protected:
  std::string VoidJSON(const std::string& payment) {
    return Payload(check, fmt::format(R"("paymentId":"{}","reason":"Yanlış tutar")", payment));
  }
  // Acts as the manager, because a cashier is refused with POS_PERMISSION_REQUIRED. The payment
  // stays in the check's list with its Void filled in, so positions in Payments keep their meaning
  // after a void.
  domain::CommandResult VoidPayment(const std::string& payment) {
    return Ok(h.Manager(), "CHECK_PAYMENT_VOIDED", VoidJSON(payment), At(check));
  }
  // A payment that must be accepted; its result.
  domain::CommandResult Paid(std::string_view method, int64_t amount,
                             std::string_view allocation = R"({"kind":"AMOUNT"})",
                             std::string_view extra = "", std::string id = ids::NewV7()) {
    // The default id is made anew at each call, so two payments share an id only when a test
    // passes the same one on purpose.
    auto r = Pay(check, method, amount, allocation, extra, std::move(id));
    // The streamed text is built only when the expectation fails, so r.error() is not read for an
    // accepted payment.
    EXPECT_TRUE(r) << method << " " << amount << " " << allocation << ": "
                   << hub::testing::DescribeError(r.error());
    // EXPECT_TRUE does not stop the test, so a refused payment hands back an empty result; a
    // caller's Checks.at(0) then throws instead of reading a result that is not there.
    return r ? *r : domain::CommandResult{};
  }
  // A line of 1000 kuruş: an ayran with 35,00 off.
  std::string Thousand() {
    // An ayran costs 4500 kuruş, so 3500 off leaves 1000, an amount that does not divide evenly by
    // three.
    const std::string l = Add(check, {{sample::kAyran, 1}})[0];
    Ok(h.Owner(), "CHECK_LINE_DISCOUNT_SET",
       Payload(check,
               fmt::format(R"("lineId":"{}","discount":{{"kind":"AMOUNT","value":3500,"reason":"Kampanya"}})",
                           l)),
       At(check));
    return l;
  }
  // Initialised after the inherited h that it needs, so the check is already open when a test body
  // begins.
  std::string check = h.OpenCheck(h.Waiter());
};

// Setting a split is a command on the check and raises its version, but it pays nothing: PaidParts
// starts at 0.
TEST_F(Payments, EqualSplitSet) {
  auto r = Ok(h.Cashier(), "CHECK_EQUAL_SPLIT_SET", Payload(check, R"("parts":3)"), At(check));
  const auto first = r.After.Checks.at(0).EqualSplit;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Parts, 3);
  EXPECT_EQ(first->PaidParts, 0);
  EXPECT_EQ(first->ID.size(), 36u);
  EXPECT_EQ(r.After.Checks.at(0).Version, 2);
  // Sending the same count again does not keep the split. The id matters because payments are tied
  // to a split by it, not by the number of parts.
  const auto again = Ok(h.Cashier(), "CHECK_EQUAL_SPLIT_SET", Payload(check, R"("parts":3)"), At(check))
                         .After.Checks.at(0)
                         .EqualSplit;
  ASSERT_TRUE(again);
  EXPECT_NE(again->ID, first->ID) << "always a new split";
  // Null parts take the split off the check altogether; no split of zero parts is left behind.
  EXPECT_EQ(Ok(h.Cashier(), "CHECK_EQUAL_SPLIT_SET", Payload(check, R"("parts":null)"), At(check))
                .After.Checks.at(0)
                .EqualSplit,
            std::nullopt);
}

// 1000 over three parts leaves a remainder of 1, which the first part carries: 334 + 333 + 333 =
// 1000. Three parts of 333 would leave 1 kuruş unpaid, so the balance of 0 after the third part
// shows that the remainder was placed.
TEST_F(Payments, EqualPartsOfAThousand) {
  Thousand();
  // 333 is right for the second and third part but not for the first, so the accepted amount
  // depends on how many parts are already paid.
  ExpectRefusals({{"not the part", &h.Cashier(), "CHECK_PAYMENT_ADDED",
                   PaymentJSON(check, "CARD", 333, Equal(3)), At(check), "PAYMENT_AMOUNT_MISMATCH"}},
                 {check});
  std::string split;
  const std::string firstPayment = ids::NewV7();
  for (const int64_t part : {334, 333, 333}) {
    SCOPED_TRACE(part);
    // The first payment gets an id the test knows, so that it can be voided later, when another
    // split has replaced its own.
    auto r = Paid("CARD", part, Equal(3), "", part == 334 ? firstPayment : ids::NewV7());
    const domain::Check& c = r.After.Checks.at(0);
    // No split was set beforehand: the first equal payment creates it, and the later ones must
    // join it under the same id.
    if (split.empty()) split = c.EqualSplit->ID;
    EXPECT_EQ(c.EqualSplit->ID, split);
    EXPECT_EQ(c.Payments.back().Allocation,
              (domain::PaymentAllocation{.Kind = "EQUAL", .Parts = 3, .SplitID = split}));
  }
  EXPECT_EQ(h.LiveCheck(check).EqualSplit->PaidParts, 3);
  EXPECT_EQ(h.LiveCheck(check).Totals.BalanceKurus, 0);

  // Something more to pay, but every part of the split is paid.
  Add(check, {{sample::kAyran, 1}});
  // The new ayran leaves 4500 to pay and 4500 / 3 = 1500, so the amount would suit a new split of
  // three. The refusal comes from the count, with 3 of 3 parts paid.
  ExpectRefusals({{"complete", &h.Owner(), "CHECK_PAYMENT_ADDED", PaymentJSON(check, "CARD", 1500, Equal(3)),
                   At(check), "EQUAL_SPLIT_COMPLETE"}},
                 {check});

  // Other parts start a new split; the earlier payments keep their split, and voiding one leaves the new one.
  auto r = Paid("CARD", 1125, Equal(4));
  // The split into four covers what is still owed, not the whole check: 4500 / 4 = 1125.
  const auto fresh = r.After.Checks.at(0).EqualSplit;
  EXPECT_NE(fresh->ID, split);
  EXPECT_EQ(fresh->PaidParts, 1);
  EXPECT_EQ(r.After.Checks.at(0).Payments[0].Allocation.SplitID, split);
  EXPECT_EQ(VoidPayment(firstPayment).After.Checks.at(0).EqualSplit, fresh);
  // Voiding a payment of the current split frees its part.
  const std::string last = r.After.Checks.at(0).Payments.back().ID;
  // The count falls from 1 to 0, while the split itself stays on the check and can be paid again.
  EXPECT_EQ(VoidPayment(last).After.Checks.at(0).EqualSplit->PaidParts, 0);
}

TEST_F(Payments, CashTakesTheOpenShiftAndOpensTheDrawer) {
  Add(check, {{sample::kAyran, 1}});
  ExpectRefusals({{"no shift", &h.Owner(), "CHECK_PAYMENT_ADDED", PaymentJSON(check, "CASH", 1250), At(check),
                   "SHIFT_REQUIRED"}},
                 {check});
  // Paid before a shift exists: a card is accepted without one, and the payment then has no
  // ShiftID.
  auto card = Paid("CARD", 500);
  EXPECT_EQ(card.After.Checks.at(0).Payments[0].ShiftID, std::nullopt);
  EXPECT_TRUE(card.After.Shifts.empty());

  const domain::Shift shift = SeedShift(10000);
  // Moves the clock off its 09:00 start, so the 09:03 in CreatedAt can only be the time of this
  // payment.
  h.Clock().Advance(std::chrono::minutes(3));
  const std::string id = ids::NewV7();
  auto r = Paid("CASH", 1250, R"({"kind":"AMOUNT"})", R"("tenderedKurus":2000)", id);
  const domain::Check& c = r.After.Checks.at(0);
  const domain::Payment& p = c.Payments.at(1);
  // The whole payment is compared, so a field filled by mistake, such as a voucher brand on cash,
  // fails too. The change is the tender less the amount: 2000 - 1250 = 750.
  EXPECT_EQ(p, (domain::Payment{.ID = id,
                                .Method = "CASH",
                                .MealVoucherBrand = std::nullopt,
                                .AccountID = std::nullopt,
                                .AccountName = std::nullopt,
                                .AmountKurus = 1250,
                                .TenderedKurus = 2000,
                                .ChangeKurus = 750,
                                .FiscalReceiptIssued = false,
                                .Allocation = domain::PaymentAllocation{.Kind = "AMOUNT"},
                                .ShiftID = shift.ID,
                                .CreatedAt = "2026-03-10T09:03:00.000Z",
                                .CreatedByUserID = h.Owner().UserID,
                                .DeviceID = h.Owner().DeviceID,
                                .Void = std::nullopt}));
  // 500 by card and 1250 in cash. The 2000 tendered does not count as paid, so the balance is 4500
  // - 1750 = 2750.
  EXPECT_EQ(c.Totals.PaidKurus, 1750);
  EXPECT_EQ(c.Totals.ChangeKurus, 750);
  EXPECT_EQ(c.Totals.BalanceKurus, sample::kAyranPrice - 1750);
  ASSERT_EQ(r.After.Shifts.size(), 1u);
  // Equality covers the version and the movements, so taking cash writes nothing into the shift
  // record itself.
  EXPECT_EQ(r.After.Shifts[0], shift) << "shown, not changed";
  // Exactly one job, so the card payment before it queued none; the assertion also guards the
  // index below.
  ASSERT_EQ(h.Sink().Jobs().size(), 1u);
  EXPECT_EQ(h.Sink().Jobs()[0].Kind, "DRAWER");
  EXPECT_EQ(h.Sink().Jobs()[0].PrinterID, sample::kPrinterTill);

  // A card while the shift is open carries the shift and opens nothing.
  auto later = Paid("CARD", 100);
  EXPECT_EQ(later.After.Checks.at(0).Payments.back().ShiftID, shift.ID);
  EXPECT_TRUE(later.After.Shifts.empty());
  EXPECT_EQ(h.Sink().Jobs().size(), 1u);
}

// Stands outside the fixture because the payment settings must be in the master data before the
// harness is built.
TEST(PaymentSettings, MethodsAndVoucherBrands) {
  domain::MasterData m = SampleMaster();
  m.Config.Settings.PaymentMethods = {"CASH", "CARD", "MEAL_VOUCHER", "ON_ACCOUNT"};
  m.Config.Settings.MealVoucherBrands = {"Multinet"};
  EngineHarness h(EngineHarness::Setup{.Master = m});
  const std::string check = h.OpenCheck(h.Cashier());
  h.AddLines(h.Cashier(), check, {{sample::kAyran, 1}});
  // Reads the live version at each call, since every accepted payment moves it on. extra is put
  // right after the allocation object, so a non-empty one must begin with its own comma.
  const auto pay = [&](std::string_view method, std::string_view extra) {
    return h.Exec(h.Cashier(), "CHECK_PAYMENT_ADDED",
                  fmt::format(R"({{"checkId":"{}","paymentId":"{}","method":"{}","amountKurus":100,)"
                              R"("fiscalReceiptIssued":true,"allocation":{{"kind":"AMOUNT"}}{}}})",
                              check, ids::NewV7(), method, extra),
                  {.ExpectedVersion = h.LiveCheck(check).Version});
  };
  // TRANSFER is not among the methods enabled above.
  ExpectIssue(pay("TRANSFER", ""), "payload.method", "Bu ödeme türü kapalı.");
  // One code covers three cases: a voucher without a brand, a brand missing from the settings, and
  // a brand on a method that takes none.
  EXPECT_THAT(pay("MEAL_VOUCHER", ""), ErrorIs("MEAL_VOUCHER_BRAND_INVALID"));
  EXPECT_THAT(pay("MEAL_VOUCHER", R"(,"mealVoucherBrand":"Setcard")"), ErrorIs("MEAL_VOUCHER_BRAND_INVALID"));
  EXPECT_THAT(pay("CARD", R"(,"mealVoucherBrand":"Multinet")"), ErrorIs("MEAL_VOUCHER_BRAND_INVALID"));

  auto voucher = pay("MEAL_VOUCHER", R"(,"mealVoucherBrand":"Multinet")");
  ASSERT_OK(voucher);
  EXPECT_EQ(voucher->After.Checks.at(0).Payments.at(0).MealVoucherBrand, "Multinet");
  EXPECT_TRUE(voucher->After.Checks.at(0).Payments.at(0).FiscalReceiptIssued);
  const std::string account = ids::NewV7();
  auto onAccount =
      pay("ON_ACCOUNT", fmt::format(R"(,"accountId":"{}","accountName":"Yıldız İnşaat")", account));
  ASSERT_OK(onAccount);
  // The refused attempts added no payment, so the voucher is at 0 and this one at 1.
  EXPECT_EQ(onAccount->After.Checks.at(0).Payments.at(1).AccountID, account);
  EXPECT_EQ(onAccount->After.Checks.at(0).Payments.at(1).AccountName, "Yıldız İnşaat");
  EXPECT_EQ(onAccount->After.Checks.at(0).Payments.at(1).MealVoucherBrand, std::nullopt);
}

TEST_F(Payments, AddedRefusalsInOrder) {
  const auto l = Add(check, {{sample::kAyran, 2}, {sample::kCorba, 1}});
  const std::string used = ids::NewV7();
  Paid("CARD", 100, R"({"kind":"AMOUNT"})", "", used);
  // The void brings the balance back to the full 18000 but leaves the id taken, which the first
  // refusal below needs.
  VoidPayment(used);
  // The defaults fit a plain 409 that is told by its code. extra comes before id and status, so a
  // case that sets either of those has to pass an empty extra first.
  const auto pay = [&](std::string name, std::string method, int64_t amount, std::string allocation,
                       std::string code, std::string extra = "", std::string id = ids::NewV7(),
                       int status = 409, std::string message = {}, std::string path = {}) {
    return Refusal{name,
                   &h.Cashier(),
                   "CHECK_PAYMENT_ADDED",
                   PaymentJSON(check, method, amount, allocation, extra, id),
                   At(check),
                   code,
                   status,
                   message,
                   path};
  };
  const std::string amount = R"({"kind":"AMOUNT"})", full = R"({"kind":"FULL"})";
  // Two ayrans at 4500 and a çorba at 9000.
  const int64_t balance = 2 * sample::kAyranPrice + sample::kCorbaPrice;  // 18000
  // Amounts sit one kuruş off the limit they test: 18001 against the balance, 17999 for FULL, 4501
  // for one ayran. The line chosen twice asks for 1 + 1 units of the two there, so only the
  // repetition is wrong; the çorba line has one unit and is asked for two.
  ExpectRefusals(
      {
          pay("an id in use, even voided", "CARD", 100, amount, "COMMAND_INVALID", "", used, 400,
              "Bu ödeme kimliği zaten kullanılıyor.", "payload.paymentId"),
          pay("more than the balance", "CARD", balance + 1, amount, "PAYMENT_EXCEEDS_BALANCE"),
          pay("tender with a card", "CARD", 100, amount, "CARD_TENDER_NOT_ALLOWED", R"("tenderedKurus":200)"),
          pay("full but not the balance", "CARD", balance - 1, full, "PAYMENT_AMOUNT_MISMATCH"),
          pay("a line twice", "CARD", 100, Items({{l[0], 1}, {l[0], 1}}), "COMMAND_INVALID", "", ids::NewV7(),
              400, "Aynı satır birden çok kez seçildi.", "payload.allocation.items"),
          pay("an unknown line", "CARD", 100, Items({{l[0], 1}, {ids::NewV7(), 1}}), "LINE_NOT_FOUND", "",
              ids::NewV7(), 404, "Ürün satırı bulunamadı."),
          pay("more units than the line", "CARD", 100, Items({{l[1], 2}}), "ITEM_QUANTITY_EXCEEDS"),
          pay("not the units' amount", "CARD", 4501, Items({{l[0], 1}}), "PAYMENT_AMOUNT_MISMATCH"),
      },
      {check});

  // Items pay their units; the last units pay the whole balance.
  auto r = Paid("CARD", 4500, Items({{l[0], 1}}));
  EXPECT_EQ(r.After.Checks.at(0).Lines[0].PaidQuantity, 1);
  EXPECT_EQ(r.After.Checks.at(0).Payments.back().Allocation.Items,
            (std::vector<domain::ItemAllocation>{{.LineID = l[0], .Quantity = 1}}));
  // The units left cost 9000 + 4500 = 13500, which is also 18000 - 4500, so the price of the units
  // and the balance agree and nothing remains.
  auto rest = Paid("CARD", balance - 4500, Items({{l[1], 1}, {l[0], 1}}));
  EXPECT_EQ(rest.After.Checks.at(0).Totals.BalanceKurus, 0);
  EXPECT_EQ(rest.After.Checks.at(0).Lines[0].PaidQuantity, 2);
}

TEST_F(Payments, TheHundredAndFirstPayment) {
  // The line must cost more than the 99 kuruş paid below, or the balance would refuse a payment
  // before the limit does.
  Add(check, {{sample::kKofte, 1, {sample::kOptionMedium}}});
  Paid("CARD", 1);
  VoidPayment(h.LiveCheck(check).Payments[0].ID);
  // Starts at 1 because the voided payment already takes a place: 1 + 99 = 100, and the next one
  // is refused.
  for (int i = 1; i < 100; ++i) ASSERT_OK(Pay(check, "CARD", 1));
  ExpectRefusals(
      {{"the limit, voided ones included", &h.Owner(), "CHECK_PAYMENT_ADDED", PaymentJSON(check, "CARD", 1),
        At(check), "CHECK_PAYMENT_LIMIT", 409, "Bir adisyonda en fazla 100 ödeme olabilir."}},
      {check});
}

TEST_F(Payments, VoidedRefusals) {
  Add(check, {{sample::kAyran, 2}});
  const std::string card = ids::NewV7(), gone = ids::NewV7();
  Paid("CARD", 100, R"({"kind":"AMOUNT"})", "", card);
  Paid("CARD", 100, R"({"kind":"AMOUNT"})", "", gone);
  VoidPayment(gone);
  // The actor comes by reference because its address is kept in the Refusal; a parameter taken by
  // value would be gone before the list is run.
  const auto voidIt = [&](std::string name, const domain::Actor& a, std::string payment, std::string code,
                          int status = 409, std::string message = {}, std::string path = {}) {
    return Refusal{name,    &a,  "CHECK_PAYMENT_VOIDED", VoidJSON(payment), At(check), code, status,
                   message, path};
  };
  // The cashier's case names a payment that can be voided, so only the role is wrong. That payment
  // must come through all three refusals untouched, since it is voided for real below.
  ExpectRefusals(
      {
          voidIt("a cashier", h.Cashier(), card, "POS_PERMISSION_REQUIRED", 403),
          voidIt("unknown", h.Manager(), ids::NewV7(), "PAYMENT_NOT_FOUND", 404, "Ödeme bulunamadı."),
          voidIt("twice", h.Manager(), gone, "COMMAND_INVALID", 400, "Bu ödeme zaten iptal edildi.",
                 "payload.paymentId"),
      },
      {check});
  auto r = VoidPayment(card);
  const domain::Payment& p = r.After.Checks.at(0).Payments.at(0);
  // The clock is not advanced in this test, so the void carries the starting time.
  EXPECT_EQ(p.Void,
            (domain::PaymentVoid{
                .At = "2026-03-10T09:00:00.000Z", .ByUserID = h.Manager().UserID, .Reason = "Yanlış tutar"}));
  EXPECT_EQ(p.AmountKurus, 100) << "a voided payment keeps every field";
  // The payment still says 100 while the paid total is 0: totals have to leave out payments that
  // carry a Void, so the amounts in the list cannot simply be added up.
  EXPECT_EQ(r.After.Checks.at(0).Totals.PaidKurus, 0);
  EXPECT_TRUE(r.After.Shifts.empty());
}

TEST_F(Payments, CashGoesBackOnlyFromItsOwnDrawer) {
  Add(check, {{sample::kKofte, 1, {sample::kOptionMedium}}});
  domain::Shift shift = SeedShift(0);
  const std::string big = ids::NewV7(), small = ids::NewV7();
  Paid("CASH", 5000, R"({"kind":"AMOUNT"})", "", big);
  Paid("CASH", 1000, R"({"kind":"AMOUNT"})", "", small);
  // A pay-out of 2000 recorded meanwhile: the drawer should hold 4000.
  shift.Movements.push_back(domain::CashMovement{.ID = ids::NewV7(),
                                                 .Kind = "PAY_OUT",
                                                 .AmountKurus = 2000,
                                                 .Reason = "Tedarikçi",
                                                 .At = "2026-03-10T08:30:00.000Z",
                                                 .ByUserID = h.Cashier().UserID});
  // Raised by hand because the shift goes straight to the store and not through a command; the
  // comparison after the void includes it.
  shift.Version = 2;
  WithStore(h, [&](store::Tx& tx) { ASSERT_OK(tx.UpsertShift(shift)); });
  // The drawer should hold 0 + 5000 + 1000 - 2000 = 4000. Giving back 5000 would leave -1000 and
  // is refused, while giving back 1000 leaves 3000 and passes.
  ExpectRefusals(
      {{"below zero", &h.Manager(), "CHECK_PAYMENT_VOIDED", VoidJSON(big), At(check), "CASH_BELOW_ZERO", 409,
        "Bu işlemle kasadaki beklenen nakit eksiye düşer. Önce kasaya para girişi kaydedin."}},
      {check});
  auto r = VoidPayment(small);
  ASSERT_EQ(r.After.Shifts.size(), 1u);
  EXPECT_EQ(r.After.Shifts[0], shift);
  EXPECT_EQ(h.Sink().Jobs().size(), 2u) << "the drawer opened for the payments only";

  // Once the shift is closed its cash cannot go back.
  shift.Status = "CLOSED";
  shift.ClosedAt = "2026-03-10T10:00:00.000Z";
  WithStore(h, [&](store::Tx& tx) { ASSERT_OK(tx.UpsertShift(shift)); });
  ExpectRefusals({{"shift closed", &h.Manager(), "CHECK_PAYMENT_VOIDED", VoidJSON(big), At(check),
                   "SHIFT_CLOSED", 409, "Dava kapalı."}},
                 {check});
  // The new shift has 100000 in its drawer, so the refusal is not about the amount: the cash must
  // come from the shift that took it.
  SeedShift(100000);
  ExpectRefusals(
      {{"another shift", &h.Manager(), "CHECK_PAYMENT_VOIDED", VoidJSON(big), At(check), "SHIFT_CLOSED"}},
      {check});
}

TEST_F(Payments, VoidingItemsGivesTheUnitsBack) {
  const auto l = Add(check, {{sample::kAyran, 3}, {sample::kCorba, 1}});
  const std::string items = ids::NewV7();
  // Comes to two ayrans, 9000, which must match the two units named or the payment is refused.
  Paid("CARD", 3 * sample::kAyranPrice - sample::kAyranPrice, Items({{l[0], 2}}), "", items);
  EXPECT_EQ(VoidPayment(items).After.Checks.at(0).Lines[0].PaidQuantity, 0);

  // A payment naming a line that has gone, and a line that holds fewer paid units than the payment names.
  const std::string odd = ids::NewV7();
  Paid("CARD", 2 * sample::kAyranPrice, Items({{l[0], 2}}), "", odd);
  // Edits a copy and writes it through the store, so that the void meets a check whose lines and
  // payments no longer agree.
  domain::Check c = h.LiveCheck(check);
  c.Lines[0].PaidQuantity = 1;
  // A fresh id matches no line of the check, so the void has to pass over this item and still
  // handle the other.
  c.Payments.back().Allocation.Items->push_back({.LineID = ids::NewV7(), .Quantity = 1});
  WithStore(h, [&](store::Tx& tx) { ASSERT_OK(tx.UpsertCheck(c)); });
  auto r = VoidPayment(odd);
  // One paid unit less the two named would be -1; the count stops at 0.
  EXPECT_EQ(r.After.Checks.at(0).Lines[0].PaidQuantity, 0) << "never below 0";
  EXPECT_EQ(r.After.Checks.at(0).Lines[1].PaidQuantity, 0);
}

}  // namespace
}  // namespace hub::engine::checktest
