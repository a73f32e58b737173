#pragma once
// The checks of a business day of the sample restaurant (hubtest/engine_fixture.hpp) as the commands would
// have left them, made as records to be stored straight into the database: check n of the day is the same
// record every time (its ids come from n), and the day's checks vary in what a day's summary adds up:
// closed checks of both order types with two to five lines (options, a note, a void, a complimentary item,
// line and check discounts), paid by one to three payments of every method (meal vouchers with and without
// a brand, a voided payment, fiscal receipts, cash taken in the day's shift), and voided and merged checks
// among them.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "domain/check.hpp"
#include "hubtest/engine_fixture.hpp"
#include "posmath/posmath.hpp"

namespace hub::testing {

// An id of the form of a terminal's, made from a kind and a number.
inline std::string DayID(int kind, int n) {
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", 0xd0000000 + kind, n);
}

// Check n (from 1) of the date; cash is taken in the shift when one is given. Its totals are computed.
inline domain::Check DayCheck(std::string_view date, int n, const std::optional<std::string>& shiftID) {
  const std::string at = fmt::format("{}T{:02}:{:02}:00.000Z", date, 6 + n % 12, n % 60);
  const std::string waiter = "f0000000-0000-4000-8000-00000000000" + std::to_string(1 + n % 2);
  domain::Check c;
  c.ID = DayID(1, n);
  c.RestaurantID = std::string(sample::kRestaurant);
  c.HubID = std::string(sample::kHub);
  c.HubEpoch = 1;
  c.BusinessDate = std::string(date);
  c.Number = n;
  c.OrderType = std::string(n % 4 == 3 ? domain::kOrderTakeaway : domain::kOrderDineIn);
  if (c.OrderType == domain::kOrderDineIn) {
    c.TableID = std::string(n % 2 ? sample::kTable1 : sample::kTable2);
    c.TableName = n % 2 ? "Masa 1" : "Masa 2";
  }
  c.GuestCount = 1 + n % 5;
  c.WaiterUserID = waiter;
  c.WaiterName = n % 2 ? "Ayşe Yılmaz" : "Mehmet Kaya";
  c.OpenedAt = at;
  c.OpenedByUserID = waiter;
  c.UpdatedAt = at;
  c.Version = 9 + n % 3;

  struct Item {
    std::string_view product, name, category;
    int64_t price, vat;
  };
  const Item items[] = {{sample::kKofte, "Izgara köfte", "Ana yemek", sample::kKoftePrice, 10},
                        {sample::kAyran, "Ayran", "İçecek", sample::kAyranPrice, 20},
                        {sample::kCorba, "Mercimek çorbası", "Çorba", sample::kCorbaPrice, 1}};
  const int lines = 2 + n % 4;
  for (int i = 0; i < lines; ++i) {
    const Item& it = items[(n + i) % 3];
    domain::CheckLine l;
    l.ID = DayID(2, n * 8 + i);
    l.ProductID = std::string(it.product);
    l.Name = std::string(it.name);
    l.Category = std::string(it.category);
    l.UnitBasePriceKurus = it.price;
    l.Quantity = 1 + (n + i) % 3;
    l.VatRatePercent = it.vat;
    if (it.product == sample::kKofte) {
      l.Options = {domain::LineOption{.OptionID = std::string(sample::kOptionMedium),
                                      .GroupID = std::string(sample::kGroupDoneness),
                                      .GroupName = "Pişirme",
                                      .Name = "Orta",
                                      .PriceDeltaKurus = 0},
                   domain::LineOption{.OptionID = std::string(sample::kOptionCheese),
                                      .GroupID = std::string(sample::kGroupExtras),
                                      .GroupName = "Ekstra",
                                      .Name = "Peynir",
                                      .PriceDeltaKurus = 500}};
      l.StationID.emplace(sample::kStationKitchen);
    } else {
      l.StationID.emplace(sample::kStationBar);
    }
    l.UnitPriceKurus = l.UnitBasePriceKurus;
    for (const domain::LineOption& o : l.Options) l.UnitPriceKurus += o.PriceDeltaKurus;
    if ((n + i) % 7 == 0) l.Note = "az acılı, soğansız";
    l.SendState = std::string(domain::kSendFired);
    l.KitchenStatus = std::string(domain::kKitchenServed);
    l.FireBatchID = DayID(3, n);
    l.FiredAt = at;
    l.ReadyAt = at;
    l.ServedAt = at;
    l.AddedAt = at;
    l.AddedByUserID = waiter;
    l.AddedDeviceID = "0190f1a2-0000-7000-8000-000000000001";
    if (i == 1 && n % 5 == 0) {
      l.Void = domain::LineVoid{.At = at, .ByUserID = waiter, .Reason = "Yanlış sipariş", .WasFired = true};
    } else if (i == 0 && n % 6 == 1) {
      l.Complimentary = domain::Complimentary{.At = at, .ByUserID = waiter, .Reason = "Ev"};
    } else if (i == 2 && n % 3 == 2) {
      l.Discount = domain::Discount{
          .Kind = "PERCENT", .Value = 1000, .Reason = "Öğrenci", .AppliedByUserID = waiter, .AppliedAt = at};
    }
    c.Lines.push_back(std::move(l));
  }
  if (n % 8 == 4) {
    c.Discount = domain::Discount{
        .Kind = "AMOUNT", .Value = 700, .Reason = "Müdavim", .AppliedByUserID = waiter, .AppliedAt = at};
  }
  if (!posmath::Apply(c)) throw std::logic_error("the day's check does not add up");

  const bool voided = n % 9 == 8, merged = n % 13 == 12;
  const int64_t due = c.Totals.TotalKurus;
  auto pay = [&](std::string method, int64_t amount, int k) {
    domain::Payment p;
    p.ID = DayID(4, n * 4 + k);
    p.Method = std::move(method);
    p.AmountKurus = amount;
    p.FiscalReceiptIssued = (n + k) % 3 == 0;
    p.Allocation.Kind = std::string(domain::kAllocAmount);
    if (p.Method == domain::kPayCash) {
      p.TenderedKurus = amount;
      p.ShiftID = shiftID;
    }
    if (p.Method == domain::kPayMealVoucher && n / 5 % 3 != 0)
      p.MealVoucherBrand = n / 5 % 3 == 1 ? "Sodexo" : "Multinet";
    p.CreatedAt = at;
    p.CreatedByUserID = waiter;
    p.DeviceID = "0190f1a2-0000-7000-8000-000000000001";
    c.Payments.push_back(std::move(p));
  };
  if (!voided) {
    static constexpr std::string_view kMethods[] = {"CASH",  "CARD",     "MEAL_VOUCHER",
                                                    "OTHER", "TRANSFER", "ON_ACCOUNT"};
    const int payments = 1 + n % 3;
    int64_t left = due;
    for (int k = 0; k < payments; ++k) {
      const int64_t amount = k + 1 == payments ? left : left / 2;
      pay(std::string(kMethods[(n + 2 * k) % 6]), amount, k);
      left -= amount;
    }
    if (n % 10 == 7) {
      // Taken, then voided: it counts nowhere.
      pay("CASH", 1500, 3);
      c.Payments.back().Void = domain::PaymentVoid{.At = at, .ByUserID = waiter, .Reason = "Hatalı tutar"};
    }
  }
  if (!posmath::Apply(c)) throw std::logic_error("the day's check does not add up");
  if (voided) {
    c.Status = std::string(domain::kCheckVoided);
    c.VoidReason = "Müşteri gitti";
    c.VoidedByUserID = waiter;
  } else if (merged) {
    c.Status = std::string(domain::kCheckMerged);
    c.MergedIntoCheckID = DayID(1, n + 1);
  } else {
    c.Status = std::string(domain::kCheckClosed);
    c.ClosedAt = at;
    c.ClosedByUserID = waiter;
  }
  return c;
}

}  // namespace hub::testing
