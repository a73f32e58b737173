#include "domain/check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hubtest/matchers.hpp"

namespace hub::domain {
namespace {

TEST(CheckLookups, MatchIdsByteForByte) {
  Check c;
  for (const char* id : {"a1", "B2", "a1"}) c.Lines.emplace_back().ID = id;
  for (const char* id : {"p1", "p2"}) c.Payments.emplace_back().ID = id;
  EXPECT_EQ(c.LineByID("a1"), 0);  // the first of two equal ids
  EXPECT_EQ(c.LineByID("B2"), 1);
  EXPECT_EQ(c.LineByID("b2"), -1);  // letter case matters
  EXPECT_EQ(c.LineByID(""), -1);
  EXPECT_EQ(c.PaymentByID("p2"), 1);
  EXPECT_EQ(c.PaymentByID("P2"), -1);
  EXPECT_EQ(Check{}.LineByID("a1"), -1);
}

TEST(CheckPageCursor, IsUpdatedAtBarAndID) {
  Check c;
  c.ID = "0190a1b2-0000-7000-8000-000000000001";
  c.UpdatedAt = "2024-03-01T09:05:07.042Z";
  EXPECT_EQ(CheckPageCursor(c), "2024-03-01T09:05:07.042Z|0190a1b2-0000-7000-8000-000000000001");
}

// ---- JSON form ----

// A check with every optional value set somewhere: two lines (one fired, voided, given free and discounted; one
// bare) and two payments (an on-account ITEMS payment that was voided; a cash payment).
Check FullCheck() {
  Check c;
  c.ID = "c0000000-0000-4000-8000-000000000001";
  c.RestaurantID = "rest-1";
  c.HubID = "h0000000-0000-4000-8000-000000000001";
  c.HubEpoch = 2;
  c.Number = 17;
  c.BusinessDate = "2024-03-01";
  c.OrderType = std::string(kOrderDineIn);
  c.TableID = "t0000000-0000-4000-8000-000000000001";
  c.TableName = "Masa 4";
  c.AreaName = "Bahçe";
  c.Label = "<doğum günü>";
  c.GuestCount = 3;
  c.WaiterUserID = "u-waiter";
  c.WaiterName = "Ayşe Kaya";
  c.Status = std::string(kCheckClosed);
  c.Note = "pencere \"yanı\"";
  c.OpenedAt = "2024-03-01T09:05:07.042Z";
  c.OpenedByUserID = "u-waiter";
  c.ClosedAt = "2024-03-01T11:00:00.000Z";
  c.ClosedByUserID = "u-cashier";
  c.BillRequestedAt = "2024-03-01T10:50:00.000Z";

  CheckLine& a = c.Lines.emplace_back();
  a.ID = "l0000000-0000-4000-8000-000000000001";
  a.ProductID = "p-kofte";
  a.Name = "Köfte";
  a.Category = "Ana yemek";
  a.UnitBasePriceKurus = 25000;
  a.Options = {LineOption{"o1", "g1", "Pişme", "Az pişmiş", 0}, LineOption{"o2", "g2", "Ek", "Peynir", 1500}};
  a.UnitPriceKurus = 26500;
  a.Quantity = 2;
  a.VatRatePercent = 10;
  a.StationID = "s0000000-0000-4000-8000-000000000001";
  a.Course = 2;
  a.Note = "acısız";
  a.SendState = std::string(kSendFired);
  a.KitchenStatus = std::string(kKitchenServed);
  a.FireBatchID = "f0000000-0000-7000-8000-000000000001";
  a.FiredAt = "2024-03-01T09:10:00.000Z";
  a.PreparingAt = "2024-03-01T09:11:00.000Z";
  a.ReadyAt = "2024-03-01T09:20:00.000Z";
  a.ServedAt = "2024-03-01T09:21:00.000Z";
  a.Void = LineVoid{"2024-03-01T09:30:00.000Z", "u-manager", "Yanlış sipariş", true};
  a.Complimentary = hub::domain::Complimentary{"2024-03-01T09:31:00.000Z", "u-manager", "İkram"};
  a.Discount = hub::domain::Discount{std::string(kDiscountPercent), 1000, "Personel", "u-manager",
                                     "2024-03-01T09:32:00.000Z"};
  a.PaidQuantity = 1;
  a.AddedAt = "2024-03-01T09:06:00.000Z";
  a.AddedByUserID = "u-waiter";
  a.AddedDeviceID = "d-1";
  a.GrossKurus = 53000;
  a.LineDiscountKurus = 5300;
  a.CheckDiscountShareKurus = 700;
  a.NetKurus = 47000;

  CheckLine& b = c.Lines.emplace_back();
  b.ID = "l0000000-0000-4000-8000-000000000002";
  b.ProductID = "p-ayran";
  b.Name = "Ayran";
  b.Category = "İçecek";
  b.UnitBasePriceKurus = 4000;
  b.UnitPriceKurus = 4000;
  b.Quantity = 1;
  b.Course = 1;
  b.SendState = std::string(kSendUnsent);
  b.AddedAt = "2024-03-01T09:06:01.000Z";
  b.AddedByUserID = "u-waiter";
  b.AddedDeviceID = "d-1";
  b.GrossKurus = 4000;
  b.NetKurus = 4000;

  c.Discount = hub::domain::Discount{std::string(kDiscountAmount), 700, "Sadakat", "u-cashier",
                                     "2024-03-01T10:00:00.000Z"};

  Payment& p = c.Payments.emplace_back();
  p.ID = "a0000000-0000-4000-8000-000000000001";
  p.Method = std::string(kPayOnAccount);
  p.AccountID = "e0000000-0000-4000-8000-000000000001";
  p.AccountName = "Yılmaz İnşaat";
  p.AmountKurus = 26500;
  p.Allocation.Kind = std::string(kAllocItems);
  p.Allocation.Items = std::vector{ItemAllocation{"l0000000-0000-4000-8000-000000000001", 1}};
  p.ShiftID = "k0000000-0000-4000-8000-000000000001";
  p.CreatedAt = "2024-03-01T10:55:00.000Z";
  p.CreatedByUserID = "u-cashier";
  p.DeviceID = "d-2";
  p.Void = PaymentVoid{"2024-03-01T10:56:00.000Z", "u-manager", "Hatalı"};

  Payment& q = c.Payments.emplace_back();
  q.ID = "a0000000-0000-4000-8000-000000000002";
  q.Method = std::string(kPayCash);
  q.AmountKurus = 51000;
  q.TenderedKurus = 60000;
  q.ChangeKurus = 9000;
  q.FiscalReceiptIssued = true;
  q.Allocation.Kind = std::string(kAllocFull);
  q.CreatedAt = "2024-03-01T10:58:00.000Z";
  q.CreatedByUserID = "u-cashier";
  q.DeviceID = "d-2";

  c.EqualSplit = hub::domain::EqualSplit{"q0000000-0000-7000-8000-000000000001", 3, 1};
  c.MergedIntoCheckID = "c0000000-0000-4000-8000-000000000009";
  c.VoidReason = "Müşteri gitti";
  c.VoidedByUserID = "u-manager";
  c.Totals = CheckTotals{57000, 26500, 5300, 700, 0, 51000, 51000, 0, 9000, {VatGroup{10, 47000, 4273, 42727},
                                                                          VatGroup{20, 4000, 667, 3333}}};
  c.Version = 12;
  c.UpdatedAt = "2024-03-01T11:00:00.000Z";
  return c;
}

constexpr std::string_view kFullCheckJSON =
    R"({"id":"c0000000-0000-4000-8000-000000000001","restaurantId":"rest-1",)"
    R"("hubId":"h0000000-0000-4000-8000-000000000001","hubEpoch":2,"number":17,"businessDate":"2024-03-01",)"
    R"("orderType":"DINE_IN","tableId":"t0000000-0000-4000-8000-000000000001","tableName":"Masa 4",)"
    R"("areaName":"Bahçe","label":"\u003cdoğum günü\u003e","guestCount":3,"waiterUserId":"u-waiter",)"
    R"("waiterName":"Ayşe Kaya","status":"CLOSED","note":"pencere \"yanı\"","openedAt":"2024-03-01T09:05:07.042Z",)"
    R"("openedByUserId":"u-waiter","closedAt":"2024-03-01T11:00:00.000Z","closedByUserId":"u-cashier",)"
    R"("billRequestedAt":"2024-03-01T10:50:00.000Z","lines":[)"
    R"({"id":"l0000000-0000-4000-8000-000000000001","productId":"p-kofte","name":"Köfte","category":"Ana yemek",)"
    R"("unitBasePriceKurus":25000,"options":[)"
    R"({"optionId":"o1","groupId":"g1","groupName":"Pişme","name":"Az pişmiş","priceDeltaKurus":0},)"
    R"({"optionId":"o2","groupId":"g2","groupName":"Ek","name":"Peynir","priceDeltaKurus":1500}],)"
    R"("unitPriceKurus":26500,"quantity":2,"vatRatePercent":10,"stationId":"s0000000-0000-4000-8000-000000000001",)"
    R"("course":2,"note":"acısız","sendState":"FIRED","kitchenStatus":"SERVED",)"
    R"("fireBatchId":"f0000000-0000-7000-8000-000000000001","firedAt":"2024-03-01T09:10:00.000Z",)"
    R"("preparingAt":"2024-03-01T09:11:00.000Z","readyAt":"2024-03-01T09:20:00.000Z",)"
    R"("servedAt":"2024-03-01T09:21:00.000Z",)"
    R"("void":{"at":"2024-03-01T09:30:00.000Z","byUserId":"u-manager","reason":"Yanlış sipariş","wasFired":true},)"
    R"("complimentary":{"at":"2024-03-01T09:31:00.000Z","byUserId":"u-manager","reason":"İkram"},)"
    R"("discount":{"kind":"PERCENT","value":1000,"reason":"Personel","appliedByUserId":"u-manager",)"
    R"("appliedAt":"2024-03-01T09:32:00.000Z"},"paidQuantity":1,"addedAt":"2024-03-01T09:06:00.000Z",)"
    R"("addedByUserId":"u-waiter","addedDeviceId":"d-1","grossKurus":53000,"lineDiscountKurus":5300,)"
    R"("checkDiscountShareKurus":700,"netKurus":47000},)"
    R"({"id":"l0000000-0000-4000-8000-000000000002","productId":"p-ayran","name":"Ayran","category":"İçecek",)"
    R"("unitBasePriceKurus":4000,"options":[],"unitPriceKurus":4000,"quantity":1,"vatRatePercent":0,)"
    R"("stationId":null,"course":1,"note":null,"sendState":"UNSENT","kitchenStatus":null,"fireBatchId":null,)"
    R"("firedAt":null,"preparingAt":null,"readyAt":null,"servedAt":null,"void":null,"complimentary":null,)"
    R"("discount":null,"paidQuantity":0,"addedAt":"2024-03-01T09:06:01.000Z","addedByUserId":"u-waiter",)"
    R"("addedDeviceId":"d-1","grossKurus":4000,"lineDiscountKurus":0,"checkDiscountShareKurus":0,)"
    R"("netKurus":4000}],)"
    R"("discount":{"kind":"AMOUNT","value":700,"reason":"Sadakat","appliedByUserId":"u-cashier",)"
    R"("appliedAt":"2024-03-01T10:00:00.000Z"},"payments":[)"
    R"({"id":"a0000000-0000-4000-8000-000000000001","method":"ON_ACCOUNT","mealVoucherBrand":null,)"
    R"("accountId":"e0000000-0000-4000-8000-000000000001","accountName":"Yılmaz İnşaat","amountKurus":26500,)"
    R"("tenderedKurus":null,"changeKurus":0,"fiscalReceiptIssued":false,)"
    R"("allocation":{"kind":"ITEMS","items":[{"lineId":"l0000000-0000-4000-8000-000000000001","quantity":1}]},)"
    R"("shiftId":"k0000000-0000-4000-8000-000000000001","createdAt":"2024-03-01T10:55:00.000Z",)"
    R"("createdByUserId":"u-cashier","deviceId":"d-2",)"
    R"("void":{"at":"2024-03-01T10:56:00.000Z","byUserId":"u-manager","reason":"Hatalı"}},)"
    R"({"id":"a0000000-0000-4000-8000-000000000002","method":"CASH","mealVoucherBrand":null,"amountKurus":51000,)"
    R"("tenderedKurus":60000,"changeKurus":9000,"fiscalReceiptIssued":true,"allocation":{"kind":"FULL"},)"
    R"("shiftId":null,"createdAt":"2024-03-01T10:58:00.000Z","createdByUserId":"u-cashier","deviceId":"d-2",)"
    R"("void":null}],)"
    R"("equalSplit":{"id":"q0000000-0000-7000-8000-000000000001","parts":3,"paidParts":1},)"
    R"("mergedIntoCheckId":"c0000000-0000-4000-8000-000000000009","voidReason":"Müşteri gitti",)"
    R"("voidedByUserId":"u-manager","totals":{"grossKurus":57000,"complimentaryKurus":26500,)"
    R"("lineDiscountKurus":5300,"checkDiscountKurus":700,"voidKurus":0,"totalKurus":51000,"paidKurus":51000,)"
    R"("balanceKurus":0,"changeKurus":9000,"vat":[{"ratePercent":10,"amountKurus":47000,"vatKurus":4273,)"
    R"("baseKurus":42727},{"ratePercent":20,"amountKurus":4000,"vatKurus":667,"baseKurus":3333}]},)"
    R"("version":12,"updatedAt":"2024-03-01T11:00:00.000Z"})";

TEST(CheckJSON, FullCheckHasItsExactBytesAndReadsBack) {
  Check c = FullCheck();
  std::string got = json::Write(c);
  EXPECT_EQ(got, kFullCheckJSON);

  Check back;
  ASSERT_OK(json::DecodeLenient(got, back));
  EXPECT_EQ(back, c) << json::Write(back);
}

TEST(CheckJSON, AbsentValuesAreNullAndListsEmptyArrays) {
  constexpr std::string_view kEmpty =
      R"({"id":"","restaurantId":"","hubId":"","hubEpoch":0,"number":0,"businessDate":"","orderType":"",)"
      R"("tableId":null,"tableName":null,"areaName":null,"label":null,"guestCount":0,"waiterUserId":null,)"
      R"("waiterName":null,"status":"","note":null,"openedAt":"","openedByUserId":"","closedAt":null,)"
      R"("closedByUserId":null,"billRequestedAt":null,"lines":[],"discount":null,"payments":[],)"
      R"("equalSplit":null,"mergedIntoCheckId":null,"voidReason":null,"voidedByUserId":null,)"
      R"("totals":{"grossKurus":0,"complimentaryKurus":0,"lineDiscountKurus":0,"checkDiscountKurus":0,)"
      R"("voidKurus":0,"totalKurus":0,"paidKurus":0,"balanceKurus":0,"changeKurus":0,"vat":[]},)"
      R"("version":0,"updatedAt":""})";
  EXPECT_EQ(json::Write(Check{}), kEmpty);
}

TEST(CheckJSON, NullOrMissingListsAreWrittenBackAsEmptyArrays) {
  struct Case {
    const char* name;
    std::string_view text;
  } cases[] = {
      {"null", R"({"id":"c1","lines":[{"id":"l1","options":null}],"payments":null,"totals":{"vat":null}})"},
      {"missing", R"({"id":"c1","lines":[{"id":"l1"}],"totals":{}})"},
  };
  for (const auto& c : cases) {
    Check check;
    ASSERT_OK(json::DecodeLenient(c.text, check));
    check.Normalize();
    std::string got = json::Write(check);
    EXPECT_NE(got.find(R"("options":[],)"), std::string::npos) << c.name << ": " << got;
    EXPECT_NE(got.find(R"("payments":[],)"), std::string::npos) << c.name << ": " << got;
    EXPECT_NE(got.find(R"("vat":[]})"), std::string::npos) << c.name << ": " << got;
  }
  Check none;
  ASSERT_OK(json::DecodeLenient(R"({"lines":null})", none));
  none.Normalize();
  EXPECT_NE(json::Write(none).find(R"("lines":[],)"), std::string::npos) << json::Write(none);
}

TEST(CheckClone, SharesNothingWithTheSource) {
  const Check source = FullCheck();
  const std::string before = json::Write(source);

  Check copy = source.Clone();
  EXPECT_EQ(copy, source);
  copy.Label = "değişti";
  copy.Discount->Value = 1;
  copy.EqualSplit->PaidParts = 3;
  copy.Lines[0].Options[1].Name = "Kaşar";
  copy.Lines[0].Void->Reason = "başka";
  copy.Lines[0].Note.reset();
  copy.Lines.pop_back();
  (*copy.Payments[0].Allocation.Items)[0].Quantity = 2;
  copy.Payments[1].TenderedKurus = 1;
  copy.Totals.Vat[0].VatKurus = 0;
  copy.Totals.Vat.emplace_back();
  EXPECT_EQ(json::Write(source), before);

  // And the other way round: changing the source leaves an earlier copy alone.
  Check source2 = FullCheck();
  Check copy2 = source2.Clone();
  source2.Lines[0].Options.clear();
  source2.Payments[0].AccountName = "başka";
  source2.Totals.Vat.clear();
  EXPECT_EQ(json::Write(copy2), kFullCheckJSON);

  CheckLine line = source.Lines[0].Clone();
  line.Complimentary.reset();
  EXPECT_TRUE(source.Lines[0].Complimentary.has_value());

  Payment payment = source.Payments[0].Clone();
  EXPECT_EQ(payment, source.Payments[0]);
  payment.AccountID.reset();
  payment.Void->Reason = "başka";
  payment.Allocation.Items.reset();
  EXPECT_EQ(json::Write(source), before);
}

}  // namespace
}  // namespace hub::domain
