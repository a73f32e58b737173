/*
 * Covers the automatic sold-out mark, the started state and cloning of a stock level, and the
 * exact JSON of levels, movements and marks. The records are plain values filled by position, so
 * the braces must follow the field order of the structs.
 */
#include "domain/stock.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hubtest/matchers.hpp"

namespace hub::domain {
namespace {

// Two things must hold together: the product is sold out, and the author is exactly "hub". Another
// case, a trailing blank or an empty author counts as a mark set by hand.
TEST(SoldOut, OnlyAHubMarkThatIsSetIsAutomatic) {
  struct Case {
    bool soldOut;
    const char* by;
    bool automatic;
  } cases[] = {
      {true, "hub", true},   {false, "hub", false}, {true, "Hub", false},
      {true, "u-1", false},  {true, "", false},     {true, "hub ", false},
  };
  for (const auto& c : cases) {
    SoldOut s{"p-1", c.soldOut, "2024-03-01T09:00:00.000Z", c.by};
    EXPECT_EQ(s.IsAutomatic(), c.automatic) << c.soldOut << " by \"" << c.by << '"';
  }
}

TEST(StockLevel, StartedAndCopiesAreIndependent) {
  StockLevel l;
  EXPECT_FALSE(l.Started());
  l.StartedAt = "";  // present, even if empty
  EXPECT_TRUE(l.Started());

  l.StartedAt = "2024-03-01T09:00:00.000Z";
  // The clone is taken while LastCountAt is still unset, so the source must keep both its old
  // start time and its missing count after the copy changes.
  StockLevel copy = l.Clone();
  EXPECT_EQ(copy, l);
  copy.StartedAt = "2024-03-02T09:00:00.000Z";
  copy.LastCountAt = "2024-03-02T09:00:00.000Z";
  EXPECT_EQ(l.StartedAt, "2024-03-01T09:00:00.000Z");
  EXPECT_FALSE(l.LastCountAt.has_value());
}

TEST(StockJSON, RecordsHaveTheirExactBytesAndReadBack) {
  // A level may be negative: consumption is recorded even when it takes more than is there.
  StockLevel l{"i0000000-0000-4000-8000-000000000001", -1500, "2024-03-01T09:00:00.000Z", std::nullopt,
               "2024-03-01T10:00:00.000Z", 2, 7, "2024-03-01T10:00:00.000Z"};
  std::string lj = json::Write(l);
  EXPECT_EQ(lj, R"({"stockItemId":"i0000000-0000-4000-8000-000000000001","levelMilli":-1500,)"
                R"("startedAt":"2024-03-01T09:00:00.000Z","lastCountAt":null,)"
                R"("lastMovementAt":"2024-03-01T10:00:00.000Z","hubEpoch":2,"version":7,)"
                R"("updatedAt":"2024-03-01T10:00:00.000Z"})");
  StockLevel lb;
  ASSERT_OK(json::DecodeLenient(lj, lb));
  EXPECT_EQ(lb, l) << json::Write(lb);

  // Quantity is positive and the delta carries the sign. Taking 250 to reach -1500 means the level
  // was -1250 before. The delivery below starts from there: -1500 + 5000 = 3500.
  StockMovement consumed{"v0000000-0000-7000-8000-000000000001", "i0000000-0000-4000-8000-000000000001",
                         std::string(kStockConsumption), 250, -250, -1500, std::nullopt, std::nullopt,
                         "c0000000-0000-4000-8000-000000000001", "w0000000-0000-7000-8000-000000000001",
                         "2024-03-01T10:00:00.000Z", "u-waiter"};
  StockMovement in{"v0000000-0000-4000-8000-000000000002", "i0000000-0000-4000-8000-000000000001",
                   std::string(kStockIn), 5000, 5000, 3500, 1250, "tedarikçi & fatura",
                   std::nullopt, std::nullopt, "2024-03-01T11:00:00.000Z", "u-manager"};
  EXPECT_EQ(json::Write(consumed),
            R"({"id":"v0000000-0000-7000-8000-000000000001","stockItemId":"i0000000-0000-4000-8000-000000000001",)"
            R"("kind":"CONSUMPTION","quantityMilli":250,"deltaMilli":-250,"levelAfterMilli":-1500,)"
            R"("unitCostKurus":null,"note":null,"checkId":"c0000000-0000-4000-8000-000000000001",)"
            R"("consumptionId":"w0000000-0000-7000-8000-000000000001","at":"2024-03-01T10:00:00.000Z",)"
            R"("byUserId":"u-waiter"})");
  std::string ij = json::Write(in);
  EXPECT_EQ(ij,
            R"({"id":"v0000000-0000-4000-8000-000000000002","stockItemId":"i0000000-0000-4000-8000-000000000001",)"
            R"("kind":"IN","quantityMilli":5000,"deltaMilli":5000,"levelAfterMilli":3500,"unitCostKurus":1250,)"
            R"("note":"tedarikçi \u0026 fatura","checkId":null,"consumptionId":null,)"
            R"("at":"2024-03-01T11:00:00.000Z","byUserId":"u-manager"})");
  StockMovement ib;
  ASSERT_OK(json::DecodeLenient(ij, ib));
  EXPECT_EQ(ib, in) << json::Write(ib);

  SoldOut s{"p-1", true, "2024-03-01T09:00:00.000Z", "hub"};
  std::string sj = json::Write(s);
  EXPECT_EQ(sj, R"({"productId":"p-1","soldOut":true,"at":"2024-03-01T09:00:00.000Z","byUserId":"hub"})");
  SoldOut sb;
  ASSERT_OK(json::DecodeLenient(sj, sb));
  EXPECT_EQ(sb, s);
}

}  // namespace
}  // namespace hub::domain
