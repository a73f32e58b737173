/*
 * Builds a restaurant with stock and brings a test hub's checks into later states in two ways.
 * Firing is written as edited copies of live checks through the store, past the commands, while
 * payment and closing run as real commands under version control. Both start from the harness's
 * live check, so the engine must already hold the id.
 */
#include "seed.hpp"

#include "check_steps.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "posmath/posmath.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::testing {

namespace {

std::string s(std::string_view v) {
  return std::string(v);
}

}  // namespace

domain::MasterData StockMaster() {
  using namespace stock;
  domain::MasterData m = SampleMaster();
  auto item = [](std::string_view id, std::string name, bool autoSoldOut, bool active) {
    return domain::StockItem{.ID = s(id),
                             .Name = std::move(name),
                             .Unit = "kg",
                             .CriticalLevelMilli = std::nullopt,
                             .AutoSoldOut = autoSoldOut,
                             .Active = active,
                             .SortOrder = 0};
  };
  m.Config.StockItems = {item(kMeat, "Kıyma", true, true), item(kYogurt, "Yoğurt", true, true),
                         item(kBread, "Ekmek", false, true), item(kSalt, "Tuz", true, false)};
  // Two köfte take 2 × 150 = 300 of meat and 2 × 50 = 100 of yoğurt. An inactive component and an
  // inactive product are both among the recipes.
  m.Config.Recipes = {
      domain::Recipe{.ProductID = s(sample::kKofte),
                     .Components = {{s(kMeat), kKofteMeat},
                                    {s(kYogurt), kKofteYogurt},
                                    {s(kBread), kKofteBread},
                                    {s(kSalt), 5}}},
      domain::Recipe{.ProductID = s(sample::kAyran), .Components = {{s(kYogurt), kAyranYogurt}}},
      domain::Recipe{.ProductID = s(sample::kInactive), .Components = {{s(kYogurt), 100}}},
  };
  return m;
}

void StoreChecks(EngineHarness& h, std::vector<domain::Check> checks) {
  engine::checktest::WithStore(h, [&](store::Tx& tx) {
    for (domain::Check& c : checks) {
      // Recomputes the totals in the check itself, so it has to come before the write. A failed
      // assertion leaves only the lambda, and the checks after it are not written.
      auto math = posmath::Apply(c);
      ASSERT_TRUE(math) << math.error().Text();
      ASSERT_OK(tx.UpsertCheck(c));
    }
  });
}

void StoreFired(EngineHarness& h, std::string_view checkID) {
  domain::Check c = h.LiveCheck(checkID);
  const std::string batch = ids::NewV7();
  // Lines fired before are overwritten too: the whole check ends up in one new batch.
  for (domain::CheckLine& l : c.Lines) {
    l.SendState = s(domain::kSendFired);
    l.KitchenStatus = s(domain::kKitchenQueued);
    l.FireBatchID = batch;
    l.FiredAt = "2026-03-10T09:00:00.000Z";
  }
  StoreChecks(h, {std::move(c)});
}

void PayAndClose(EngineHarness& h, std::string_view checkID) {
  const domain::Check c = h.LiveCheck(checkID);
  // The close below counts on the payment raising the version by exactly one: a check read at
  // version 3 is paid at 3 and closed at 4.
  ASSERT_OK(h.Exec(h.Owner(), "CHECK_PAYMENT_ADDED",
                   engine::checktest::PaymentJSON(checkID, "CARD", c.Totals.BalanceKurus, R"({"kind":"FULL"})"),
                   {.ExpectedVersion = c.Version}));
  ASSERT_OK(h.Exec(h.Owner(), "CHECK_CLOSED", engine::checktest::Payload(checkID, R"("printReceipt":false)"),
                   {.ExpectedVersion = c.Version + 1}));
}

}  // namespace hub::testing
