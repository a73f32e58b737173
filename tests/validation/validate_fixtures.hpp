/*
 * Builds filled-in domain records for the validation tests and turns issue lists into text that
 * can be compared. Small records nest in larger ones: discounts and payments go into lines and
 * checks, and a check goes into the after-state of an operation. Builders return fresh values, so
 * a test can change its own copy freely. A record here need not be a state that real trading would
 * reach: the check is OPEN yet has a closing time, and its line is void and complimentary at once.
 */
#pragma once
// Sound records for the validation tests: every optional part present, every value inside its bounds, so a
// case changes one thing and sees exactly the issues of that change.

#include <string>
#include <vector>

#include "domain/errors.hpp"
#include "domain/ops.hpp"

namespace hub::validation::testfix {

inline const std::string kID1 = "0190a3c4-7b2e-7def-8123-456789abcdef";
inline const std::string kID2 = "0190a3c4-7b2e-7def-8123-456789abcde0";
inline const std::string kID3 = "0190A3C4-7B2E-7DEF-8123-456789ABCDE1";  // either case is an identifier
// The ending Z matters: the envelope test uses the same clock time with +03:00 instead and expects
// it to be refused.
inline const std::string kAt = "2024-03-01T09:05:07.042Z";
inline const std::string kDate = "2024-03-01";

// Issues one a line with their kind, so a failing comparison shows paths, messages and kinds.
inline std::string Show(const std::vector<json::Issue>& issues) {
  // One string for the whole list lets EXPECT_EQ compare content and order together. An empty list
  // gives an empty string, which the tests read as "no issues".
  std::string out;
  for (const auto& i : issues) out += i.Path + ": " + i.Message + (i.Limit ? " [limit]" : " [format]") + "\n";
  return out;
}
// The false is the Limit flag. domain::FormatIssues keeps this kind, so it can refuse a command
// before its handler runs.
inline json::Issue Format(std::string path, std::string message) {
  return json::Issue{std::move(path), std::move(message), false};
}
// With the Limit flag true, domain::FormatIssues drops the issue, so it counts only when the
// finished op is validated.
inline json::Issue Limit(std::string path, std::string message) {
  return json::Issue{std::move(path), std::move(message), true};
}

inline domain::Discount SoundDiscount() {
  // The percentage is in hundredths: 1000 means 10%, which is how SoundLine gets 1800 off 18000.
  return domain::Discount{"PERCENT", 1000, "Personel", "user-1", kAt};
}

inline domain::CheckLine SoundLine() {
  domain::CheckLine l;
  l.ID = kID1;
  l.ProductID = "prod-1";
  l.Name = "Türk kahvesi";
  l.Category = "İçecek";
  l.UnitBasePriceKurus = 9000;
  l.Options = {domain::LineOption{kID2, kID3, "Şeker", "Orta", 0}};
  l.UnitPriceKurus = 9000;
  l.Quantity = 2;
  l.VatRatePercent = 10;
  l.StationID = kID2;
  l.Course = 1;
  l.Note = "köpüklü";
  l.SendState = "FIRED";
  l.KitchenStatus = "READY";
  l.FireBatchID = kID3;
  l.FiredAt = l.PreparingAt = l.ReadyAt = l.ServedAt = kAt;
  l.Void = domain::LineVoid{kAt, "user-1", "Vazgeçti", true};
  l.Complimentary = domain::Complimentary{kAt, "user-1", "İkram"};
  l.Discount = SoundDiscount();
  l.PaidQuantity = 1;
  l.AddedAt = kAt;
  l.AddedByUserID = "user-1";
  l.AddedDeviceID = "device-1";
  // Two at 9000 make 18000 gross; 10% off is 1800, which leaves 16200 net. Change these together
  // with the price, quantity or discount.
  l.GrossKurus = 18000;
  l.LineDiscountKurus = 1800;
  l.CheckDiscountShareKurus = 0;
  l.NetKurus = 16200;
  return l;
}

inline domain::Payment SoundPayment(std::string kind) {
  domain::Payment p;
  p.ID = kID2;
  p.Method = "ON_ACCOUNT";
  p.MealVoucherBrand = "Sodexo";
  p.AccountID = kID3;
  p.AccountName = "Ahmet Bey";
  p.AmountKurus = 5000;
  p.TenderedKurus = 5000;
  p.ChangeKurus = 0;
  p.Allocation.Kind = std::move(kind);
  // Reads the stored member because kind has already been moved from. Only these two kinds need
  // extra allocation fields; FULL and AMOUNT leave them unset.
  if (p.Allocation.Kind == domain::kAllocEqual) {
    p.Allocation.Parts = 2;
    p.Allocation.SplitID = kID1;
  } else if (p.Allocation.Kind == domain::kAllocItems) {
    p.Allocation.Items = std::vector{domain::ItemAllocation{kID1, 1}};
  }
  p.ShiftID = kID1;
  p.CreatedAt = kAt;
  p.CreatedByUserID = "user-1";
  p.DeviceID = "device-1";
  p.Void = domain::PaymentVoid{kAt, "user-2", "Yanlış tutar"};
  return p;
}

inline domain::Check SoundCheck() {
  domain::Check c;
  c.ID = kID1;
  c.RestaurantID = "rest-1";
  c.HubID = kID2;
  c.HubEpoch = 1;
  c.Number = 1;
  c.BusinessDate = kDate;
  c.OrderType = "DINE_IN";
  c.TableID = kID3;
  c.TableName = "Bahçe 12";
  c.AreaName = "Bahçe";
  c.Label = "Doğum günü";
  c.GuestCount = 4;
  c.WaiterUserID = "user-1";
  c.WaiterName = "Ayşe";
  c.Status = "OPEN";
  c.Note = "Pencere kenarı";
  c.OpenedAt = kAt;
  c.OpenedByUserID = "user-1";
  c.ClosedAt = kAt;
  c.ClosedByUserID = "user-2";
  c.BillRequestedAt = kAt;
  c.Lines = {SoundLine()};
  c.Discount = domain::Discount{"AMOUNT", 500, "Bozuk para", "user-1", kAt};
  // One payment of each kind covers every branch of SoundPayment. All four share the id kID2, and
  // the op still has to pass, so a repeated payment id is not an issue.
  c.Payments = {SoundPayment("FULL"), SoundPayment("AMOUNT"), SoundPayment("EQUAL"), SoundPayment("ITEMS")};
  c.EqualSplit = domain::EqualSplit{kID1, 2, 1};
  c.MergedIntoCheckID = kID2;
  c.VoidReason = "Hata";
  c.VoidedByUserID = "user-2";
  // 18000 less the line discount of 1800 and the check discount of 500 is 15700; with 5000 paid,
  // 10700 is left. VAT is contained in the price: 15700 * 10 / 110 rounds to 1427, leaving 14273
  // net.
  c.Totals = domain::CheckTotals{18000, 0,    1800,  500, 0,
                                 15700, 5000, 10700, 0,   {domain::VatGroup{10, 15700, 1427, 14273}}};
  c.Version = 3;
  c.UpdatedAt = kAt;
  return c;
}

inline domain::Shift SoundShift() {
  domain::Shift s;
  s.ID = kID1;
  s.RestaurantID = "rest-1";
  s.HubID = kID2;
  s.HubEpoch = 1;
  s.BusinessDate = kDate;
  s.Status = "CLOSED";
  s.OpenedAt = kAt;
  s.OpenedByUserID = "user-1";
  s.OpeningCashKurus = 10000;
  s.Movements = {domain::CashMovement{kID3, "PAY_OUT", 2000, "Tüpçü", kAt, "user-1"}};
  s.ClosedAt = kAt;
  s.ClosedByUserID = "user-1";
  s.CountedCashKurus = 8000;
  // 10000 opening cash minus the 2000 paid out is 8000, equal to the counted cash, so the
  // difference is 0.
  s.ExpectedCashKurus = 8000;
  s.DifferenceKurus = 0;
  s.Note = "Sorunsuz";
  s.Version = 2;
  s.UpdatedAt = kAt;
  return s;
}

inline domain::DayClosure SoundDayClosure() {
  domain::DayClosure d;
  d.ID = kID1;
  d.RestaurantID = "rest-1";
  d.HubID = kID2;
  d.BusinessDate = kDate;
  d.ClosedAt = kAt;
  d.ClosedByUserID = "user-1";
  // A reference, so the assignments below fill the summary inside d and not a copy.
  domain::DaySummary& s = d.Summary;
  s.BusinessDate = kDate;
  s.CheckCount = 10;
  s.VoidedCheckCount = 1;
  s.GuestCount = 30;
  s.GrossKurus = 100000;
  s.TotalKurus = 100000;
  // The parts add up to the totals above: 2 + 8 payments and 30000 + 70000, as do the order types
  // further down with 9 + 1 and 90000 + 10000.
  s.ByPayment = {domain::PaymentSummary{"MEAL_VOUCHER", "Sodexo", 2, 30000},
                 domain::PaymentSummary{"CASH", std::nullopt, 8, 70000}};
  s.Vat = {domain::VatGroup{10, 100000, 9091, 90909}};
  s.ByOrderType = {domain::OrderTypeSummary{"DINE_IN", 9, 90000},
                   domain::OrderTypeSummary{"TAKEAWAY", 1, 10000}};
  s.FiscalIssuedKurus = 0;
  s.NotFiscalKurus = 100000;
  // 10000 opening plus 70000 taken minus 2000 paid out gives 78000, which matches the count.
  s.Cash = domain::DayCash{10000, 70000, 0, 2000, 78000, 78000, 0};
  d.FiscalZTotalKurus = 100000;
  d.Version = 1;
  return d;
}

inline domain::StockLevel SoundStockLevel() {
  return domain::StockLevel{kID1, -1500, kAt, kAt, kAt, 1, 4, kAt};
}

inline domain::StockMovement SoundStockMovement() {
  return domain::StockMovement{kID2, kID1,     "CONSUMPTION", 1500, -1500, -1500,
                               300,  "Reçete", kID3,          kID1, kAt,   "user-1"};
}

inline domain::OpAfter SoundAfter() {
  domain::OpAfter a;
  a.Checks = {SoundCheck()};
  a.Shifts = {SoundShift()};
  a.DayClosures = {SoundDayClosure()};
  a.SoldOut = {domain::SoldOut{"prod-1", true, kAt, "hub"}};
  a.StockLevels = {SoundStockLevel()};
  a.StockMovements = {SoundStockMovement()};
  return a;
}

// A sound "CHECK_OPENED" operation of a terminal's command.
inline domain::Op SoundOp() {
  domain::Op op;
  op.OpID = kID1;
  op.Type = "CHECK_OPENED";
  op.SchemaVersion = 1;
  op.RestaurantID = "rest-1";
  op.HubID = kID2;
  op.HubEpoch = 1;
  op.Seq = 1;
  op.CommandID = kID3;
  op.CreatedAt = kAt;
  op.ActorUserID = "user-1";
  op.DeviceID = "device-1";
  op.BusinessDate = kDate;
  // The payload is raw text, so tests replace it whole. Its checkId is the id of the check in the
  // after-state, and tableId has to be written even when null, because leaving it out is a
  // decoding issue.
  op.Payload = json::RawJSON(R"({"checkId":")" + kID1 + R"(","orderType":"DINE_IN","tableId":null,"guestCount":2})");
  op.After.Checks = {SoundCheck()};
  return op;
}

}  // namespace hub::validation::testfix
