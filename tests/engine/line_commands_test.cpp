// Adding lines to a check, through Execute: the fields a line takes from the menu, the option resolution and
// every refusal.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "domain/errors.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::engine {
namespace {

using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::LineSpec;
using hub::testing::SampleMaster;
namespace sample = hub::testing::sample;

using hub::testing::ErrorOf;

// Each test on this fixture starts from a new engine with one empty check at version 1, so the
// first accepted command leaves version 2. Add sends all its lines as one command and returns the
// check after it or the refusal. Tests that need marks or voided lines close the engine, write to
// its database and open it again.
class LinesAdded : public ::testing::Test {
 protected:
  base::Result<domain::CommandResult> Add(const std::vector<LineSpec>& lines,
                                          const domain::Actor* actor = nullptr) {
    return h.Exec(actor ? *actor : h.Waiter(), "CHECK_LINES_ADDED", EngineHarness::LinesJSON(check, lines));
  }
  EngineHarness h;
  // Must stay below h: members are initialised in the order they are declared, and this
  // initialiser already runs a command on h.
  std::string check = h.OpenCheck(h.Waiter());
};

// The three products each get their station in another way: köfte from its own product setting,
// ayran from its category, çorba from the default of the settings. One command adds them all, so
// the version rises just once.
TEST_F(LinesAdded, LinesTakeTheirDataFromTheMenu) {
  // Moves the clock off the time of the opening, so AddedAt shows when the line was added:
  // 09:00:00 plus 90 seconds is 09:01:30.
  h.Clock().Advance(std::chrono::seconds(90));
  auto r = Add({{sample::kKofte, 2, {sample::kOptionMedium, sample::kOptionCheese}},
                {sample::kAyran, 1},
                {sample::kCorba, 3}});
  ASSERT_OK(r);
  const domain::Check& c = r->After.Checks.at(0);
  ASSERT_EQ(c.Lines.size(), 3u);

  const domain::CheckLine& kofte = c.Lines[0];
  EXPECT_EQ(kofte.ProductID, sample::kKofte);
  EXPECT_EQ(kofte.Name, "Izgara köfte");
  EXPECT_EQ(kofte.Category, "Ana yemek");
  EXPECT_EQ(kofte.UnitBasePriceKurus, sample::kKoftePrice);
  ASSERT_EQ(kofte.Options.size(), 2u);
  EXPECT_EQ(kofte.Options[0], (domain::LineOption{.OptionID = std::string(sample::kOptionMedium),
                                                  .GroupID = std::string(sample::kGroupDoneness),
                                                  .GroupName = "Pişirme",
                                                  .Name = "Orta",
                                                  .PriceDeltaKurus = 0}));
  EXPECT_EQ(kofte.Options[1].Name, "Peynir");
  EXPECT_EQ(kofte.UnitPriceKurus, sample::kKoftePrice + 500);
  EXPECT_EQ(kofte.Quantity, 2);
  EXPECT_EQ(kofte.VatRatePercent, 10);
  EXPECT_EQ(kofte.StationID, sample::kStationKitchen) << "the product setting's station";
  EXPECT_EQ(kofte.Course, 1);
  EXPECT_EQ(kofte.Note, std::nullopt);
  EXPECT_EQ(kofte.SendState, "UNSENT");
  EXPECT_EQ(kofte.KitchenStatus, std::nullopt);
  EXPECT_EQ(kofte.PaidQuantity, 0);
  EXPECT_EQ(kofte.AddedAt, "2026-03-10T09:01:30.000Z");
  EXPECT_EQ(kofte.AddedByUserID, h.Waiter().UserID);
  EXPECT_EQ(kofte.AddedDeviceID, h.Waiter().DeviceID);
  EXPECT_EQ(kofte.GrossKurus, 2 * (sample::kKoftePrice + 500));
  EXPECT_EQ(kofte.NetKurus, kofte.GrossKurus);

  EXPECT_EQ(c.Lines[1].StationID, sample::kStationBar) << "the category's station";
  EXPECT_EQ(c.Lines[1].VatRatePercent, 20) << "the product setting's rate";
  EXPECT_EQ(c.Lines[2].StationID, sample::kStationKitchen) << "the settings' default station";
  EXPECT_EQ(c.Lines[2].VatRatePercent, 10) << "the settings' default rate";

  // Plain numbers, independent of the sample's constants: 65000 for the köfte, 4500 for the ayran
  // and 27000 for the çorba make 96500.
  const int64_t total = 2 * 32500 + 4500 + 3 * 9000;
  EXPECT_EQ(c.Totals.GrossKurus, total);
  EXPECT_EQ(c.Totals.TotalKurus, total);
  EXPECT_EQ(c.Totals.BalanceKurus, total);
  // One entry per rate, not per line: köfte and çorba share 10 percent, ayran has 20.
  ASSERT_EQ(c.Totals.Vat.size(), 2u);
  EXPECT_EQ(c.Version, 2);
  EXPECT_EQ(h.LiveCheck(check), c);
}

// The payload is written out because the line specs used elsewhere here give only product,
// quantity, options and id. A doubled brace in the format string yields one brace.
TEST_F(LinesAdded, HoldCourseAndNote) {
  const std::string line = ids::NewV7();
  auto r = h.Exec(h.Waiter(), "CHECK_LINES_ADDED",
                  fmt::format(R"({{"checkId":"{}","lines":[{{"lineId":"{}","productId":"{}","quantity":1,)"
                              R"("optionIds":[],"note":"  ","course":3,"hold":true}}]}})",
                              check, line, sample::kAyran));
  ASSERT_OK(r);
  const domain::CheckLine& l = r->After.Checks.at(0).Lines.at(0);
  EXPECT_EQ(l.ID, line);
  EXPECT_EQ(l.SendState, "HELD");
  EXPECT_EQ(l.Course, 3);
  EXPECT_EQ(l.Note, std::nullopt) << "a note of blanks is none";
}

TEST_F(LinesAdded, LineIDsAreUniqueOnTheCheck) {
  const std::string line = ids::NewV7();
  // Neither line is on the check yet, so the clash lies within the command itself; the issue
  // points at the second use, index 1, not at the first.
  auto dup = Add({{sample::kAyran, 1, {}, line}, {sample::kAyran, 1, {}, line}});
  ASSERT_THAT(dup, ErrorIs("COMMAND_INVALID"));
  ASSERT_EQ(ErrorOf(dup)->Issues.size(), 1u);
  EXPECT_EQ(ErrorOf(dup)->Issues[0].Path, "payload.lines.1.lineId");
  EXPECT_EQ(ErrorOf(dup)->Issues[0].Message, "Bu satır kimliği zaten kullanılıyor.");

  ASSERT_OK(Add({{sample::kAyran, 1, {}, line}}));
  // The index in the path counts the lines of the command, not those on the check. The çorba
  // before it is valid, yet must not be stored either.
  auto again = Add({{sample::kCorba, 1}, {sample::kAyran, 1, {}, line}});
  ASSERT_THAT(again, ErrorIs("COMMAND_INVALID"));
  EXPECT_EQ(ErrorOf(again)->Issues[0].Path, "payload.lines.1.lineId");
  EXPECT_EQ(h.LiveCheck(check).Lines.size(), 1u) << "the first input line went with the command";
}

// A voided line still counts when ids are compared. It is put in by way of the database, which the
// engine reads when it opens.
TEST_F(LinesAdded, AVoidedLineKeepsItsID) {
  domain::Check c = h.LiveCheck(check);
  domain::CheckLine voided;
  voided.ID = ids::NewV7();
  voided.ProductID = std::string(sample::kAyran);
  voided.Name = "Ayran";
  voided.UnitBasePriceKurus = 4500;
  voided.Quantity = 1;
  voided.Course = 1;
  voided.SendState = "FIRED";
  voided.Void = domain::LineVoid{.At = "2026-03-10T09:00:00.000Z", .ByUserID = "u", .Reason = "Yanlış giriş"};
  c.Lines.push_back(voided);
  h.Close();
  {
    // The block ends the transaction and lets go of the database before the engine opens the same
    // file again.
    auto db = store::DB::Open(h.DBPath());
    ASSERT_OK(db);
    auto tx = (*db)->Begin();
    ASSERT_OK(tx);
    ASSERT_OK(tx->UpsertCheck(c));
    ASSERT_OK(tx->Commit());
  }
  ASSERT_OK(h.Open());
  auto r = Add({{sample::kAyran, 1, {}, voided.ID}});
  ASSERT_THAT(r, ErrorIs("COMMAND_INVALID"));
  EXPECT_EQ(ErrorOf(r)->Issues[0].Path, "payload.lines.0.lineId");
}

TEST_F(LinesAdded, Products) {
  EXPECT_THAT(Add({{"urun-yok", 1}}), ErrorIs("PRODUCT_NOT_FOUND"));
  EXPECT_EQ(ErrorOf(Add({{"urun-yok", 1}}))->Message, "Ürün bulunamadı.");
  // The ayran alone would pass; one inactive product refuses the whole command, and the message
  // names that product.
  auto inactive = Add({{sample::kAyran, 1}, {sample::kInactive, 1}});
  ASSERT_THAT(inactive, ErrorIs("PRODUCT_INACTIVE"));
  EXPECT_EQ(ErrorOf(inactive)->Message, "Kış salatası satışta değil.");

  h.Close();
  {
    auto db = store::DB::Open(h.DBPath());
    ASSERT_OK(db);
    auto tx = (*db)->Begin();
    ASSERT_OK(tx);
    // One mark is set and one released: a stored row is not enough to block a product, its SoldOut
    // flag must be true.
    ASSERT_OK(tx->UpsertSoldOut(domain::SoldOut{.ProductID = std::string(sample::kAyran),
                                                .SoldOut = true,
                                                .At = "2026-03-10T08:00:00.000Z",
                                                .ByUserID = "hub"}));
    ASSERT_OK(tx->UpsertSoldOut(domain::SoldOut{.ProductID = std::string(sample::kCorba),
                                                .SoldOut = false,
                                                .At = "2026-03-10T08:00:00.000Z",
                                                .ByUserID = "u"}));
    ASSERT_OK(tx->Commit());
  }
  ASSERT_OK(h.Open());
  auto soldOut = Add({{sample::kAyran, 1}});
  ASSERT_THAT(soldOut, ErrorIs("PRODUCT_SOLD_OUT"));
  EXPECT_EQ(ErrorOf(soldOut)->Message, "Ayran stokta yok.");
  EXPECT_OK(Add({{sample::kCorba, 1}}));  // a released mark does not block
}

TEST_F(LinesAdded, Options) {
  using namespace sample;
  // Köfte needs exactly one active option of the doneness group (medium or well done; rare is
  // inactive), while cheese and sauce are extras. All cases run on the one check, so each accepted
  // case leaves a line on it.
  const struct {
    const char* name;
    std::string_view product;
    std::vector<std::string_view> options;
    bool ok;
  } cases[] = {
      {"required group left out", kKofte, {}, false},
      {"one of the required group", kKofte, {kOptionWellDone}, true},
      {"two of a group of one", kKofte, {kOptionMedium, kOptionWellDone}, false},
      {"inactive option", kKofte, {kOptionRare}, false},
      {"twice the same", kKofte, {kOptionMedium, kOptionCheese, kOptionCheese}, false},
      {"all extras", kKofte, {kOptionSauce, kOptionMedium, kOptionCheese}, true},
      {"an option of a group the product does not use", kAyran, {kOptionCheese}, false},
      {"an unknown option", kKofte, {kOptionMedium, "e9000000-0000-4000-8000-000000000009"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Add({{tc.product, 1, tc.options}});
    if (tc.ok) {
      ASSERT_OK(r);
      const domain::CheckLine& l = r->After.Checks.at(0).Lines.back();
      ASSERT_EQ(l.Options.size(), tc.options.size());
      for (std::size_t i = 0; i < tc.options.size(); ++i) EXPECT_EQ(l.Options[i].OptionID, tc.options[i]);
    } else {
      ASSERT_THAT(r, ErrorIs("OPTION_SELECTION_INVALID"));
      EXPECT_EQ(ErrorOf(r)->Message, "Seçenek seçimi geçersiz.");
      EXPECT_TRUE(ErrorOf(r)->Issues.empty());
    }
  }
  // The refused cases at the end added nothing, so the last line is still that of "all extras":
  // sauce 250, medium 0 and cheese 500 make the 750.
  EXPECT_EQ(h.LiveCheck(check).Lines.back().UnitPriceKurus, kKoftePrice + 750) << "options in request order";
}

// The limit is 1,000,000,000 kuruş and is itself allowed: two units at that price are refused, as
// is one unit at a single kuruş more. The harness takes its menu when it is built, so this test
// makes its own.
TEST(LinesAddedAmounts, TheLimitOfALine) {
  domain::MasterData m = SampleMaster();
  m.Products.push_back(domain::MenuProduct{.ID = "urun-milyar",
                                           .Name = "Altın tabak",
                                           .Category = "Özel",
                                           .PriceKurus = 1'000'000'000,
                                           .Active = true});
  m.Products.push_back(domain::MenuProduct{
      .ID = "urun-fazla", .Name = "Fazla", .Category = "Özel", .PriceKurus = 1'000'000'001, .Active = true});
  EngineHarness h(EngineHarness::Setup{.Master = m});
  const std::string check = h.OpenCheck(h.Owner());
  auto add = [&](std::string_view product, int64_t qty) {
    return h.Exec(h.Owner(), "CHECK_LINES_ADDED", EngineHarness::LinesJSON(check, {{product, qty}}));
  };
  EXPECT_THAT(add("urun-milyar", 2), ErrorIs("AMOUNT_LIMIT_EXCEEDED"));
  EXPECT_THAT(add("urun-fazla", 1), ErrorIs("AMOUNT_LIMIT_EXCEEDED"));
  EXPECT_OK(add("urun-milyar", 1));
  // Depends on the line accepted just before: 1,000,000,000 plus 4,500 is over the limit, though
  // the ayran by itself is far below it.
  EXPECT_THAT(add(sample::kAyran, 1), ErrorIs("AMOUNT_LIMIT_EXCEEDED")) << "the check's total over the limit";
}

// Refused commands leave the version alone, so the check is still at version 1 at the end:
// expecting 2 is a conflict, expecting 1 goes through.
TEST_F(LinesAdded, TheGuard) {
  EXPECT_THAT(Add({{sample::kAyran, 1}}, &h.Viewer()), ErrorIs("POS_PERMISSION_REQUIRED"));
  EXPECT_THAT(
      h.Exec(h.Waiter(), "CHECK_LINES_ADDED", EngineHarness::LinesJSON(ids::NewV7(), {{sample::kAyran, 1}})),
      ErrorIs("CHECK_NOT_FOUND"));
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_LINES_ADDED", EngineHarness::LinesJSON(check, {{sample::kAyran, 1}}),
                     {.ExpectedVersion = 2}),
              ErrorIs("CHECK_VERSION_CONFLICT"));
  EXPECT_OK(h.Exec(h.Waiter(), "CHECK_LINES_ADDED", EngineHarness::LinesJSON(check, {{sample::kAyran, 1}}),
                   {.ExpectedVersion = 1}));
}

}  // namespace
}  // namespace hub::engine
