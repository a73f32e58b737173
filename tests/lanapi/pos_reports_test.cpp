// Reports and stock history over real sockets against the real engine: the sales report and the best-selling
// products of a business day computed from the stored checks, and the latest stock movements.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/reports.hpp"
#include "json/json.hpp"
#include "pos_fixture.hpp"
#include "pos_test_util.hpp"
#include "posmath/report.hpp"

namespace hub::lanapi {
namespace {

namespace sample = testing::sample;
using testing::EngineHarness;

TEST(ReportEndpoints, SalesReportOfADayWithoutChecksHasZeroTotalsAndEmptyLists) {
  PosHub hub;
  hub.Start();
  auto a = hub.Get(hub.H().Viewer(), "/hub/v1/reports/sales?businessDate=2026-02-01");
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(a.Body, json::Write(posmath::SalesReport("2026-02-01", "2026-02-01", {})) + "\n");
  for (std::string_view list : {"products", "categories", "waiters", "adjustments", "payments"})
    EXPECT_NE(a.Body.find(fmt::format(R"("{}":[])", list)), std::string::npos) << list;
}

TEST(ReportEndpoints, SalesAndTopProductsOfTheOpenDay) {
  PosHub hub;
  EngineHarness& h = hub.H();
  const std::string a = h.OpenCheck(h.Waiter()), b = h.OpenCheck(h.Waiter2());
  h.AddLines(h.Waiter(), a, {{sample::kAyran, 3}, {sample::kCorba, 1}});
  h.AddLines(h.Waiter2(), b, {{sample::kCorba, 2}, {sample::kKofte, 3, {sample::kOptionMedium}}});
  // Sales count closed checks: both as the store holds them once paid and closed.
  std::vector<domain::Check> closed = {h.LiveCheck(a), h.LiveCheck(b)};
  for (auto& c : closed) c.Status = std::string(domain::kCheckClosed);
  h.StoreChecks(closed);
  hub.Start();

  const auto checks = h.E().ChecksByDate("2026-03-10").value();
  posmath::StaffNames names;
  for (const auto& m : h.E().Master()->Staff) names.emplace(m.UserID, m.FullName);
  auto sales = hub.Get(h.Viewer(), "/hub/v1/reports/sales");
  EXPECT_EQ(sales.Body, json::Write(posmath::SalesReport("2026-03-10", "2026-03-10", checks, &names)) + "\n");

  // Ayran, köfte and çorba all sold three times: product ids ascending.
  auto top = hub.Get(h.Waiter(), "/hub/v1/reports/top-products");
  EXPECT_EQ(top.Body, R"({"businessDate":"2026-03-10","items":[{"productId":"urun-ayran","quantity":3},)"
                      R"({"productId":"urun-corba","quantity":3},{"productId":"urun-kofte","quantity":3}]})"
                      "\n");
  auto two = hub.Get(h.Waiter(), "/hub/v1/reports/top-products?limit=2&businessDate=2026-03-10");
  EXPECT_EQ(two.Body, R"({"businessDate":"2026-03-10","items":[{"productId":"urun-ayran","quantity":3},)"
                      R"({"productId":"urun-corba","quantity":3}]})"
                      "\n");
}

TEST(ReportEndpoints, StockMovementsNewestFirstWithinTheLimit) {
  PosHub hub;
  hub.Start();
  EngineHarness& h = hub.H();
  auto all = hub.Get(h.Viewer(), "/hub/v1/stock/movements");
  EXPECT_EQ(all.Status, 200);
  EXPECT_EQ(all.Body, R"({"movements":)" +
                          json::Write(h.E().StockMovements({.StockItemID = "", .Limit = 50}).value()) +
                          "}\n");
  auto one =
      hub.Get(h.Viewer(), "/hub/v1/stock/movements?limit=1&stockItemId=" + std::string(sample::kTable1));
  EXPECT_EQ(one.Body, R"({"movements":[]})"
                      "\n");
}

}  // namespace
}  // namespace hub::lanapi
