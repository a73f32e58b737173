// Kitchen states of fired lines and manual sold-out marks, through Execute.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "domain/errors.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "seed.hpp"

namespace hub::engine {
namespace {

using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::MakeActor;
namespace sample = hub::testing::sample;

// Accepted when the code is empty, else refused with it.
void ExpectOutcome(const base::Result<domain::CommandResult>& r, std::string_view code) {
  if (code.empty()) {
    EXPECT_OK(r);
  } else {
    EXPECT_THAT(r, ErrorIs(code));
  }
}

// Only the stations are taken away; the rest of the actor stays as the harness made it, so a
// refusal comes down to the missing stations.
domain::Actor KitchenWithoutStations(const EngineHarness& h) {
  domain::Actor a = h.Kitchen();
  a.StationIDs.clear();
  return a;
}

using hub::testing::ErrorOf;

std::string StatusJSON(std::string_view checkID, const std::vector<std::string>& lines,
                       std::string_view status) {
  std::string ids;
  // The comma goes before every id but the first: two lines a and b give "a","b", and no lines
  // give an empty list.
  for (const std::string& l : lines) ids += fmt::format("{}\"{}\"", ids.empty() ? "" : ",", l);
  return fmt::format(R"({{"checkId":"{}","lineIds":[{}],"status":"{}"}})", checkID, ids, status);
}

// A check with a fired köfte (kitchen station) and a fired ayran (bar), and an unsent çorba added afterwards.
class KitchenStatus : public ::testing::Test {
 protected:
  // The order matters: the firing names no lines and takes those on the check at that moment, so
  // çorba has to be added after it to stay unsent. The ids are then read by position, in the order
  // the lines were added.
  void SetUp() override {
    h.AddLines(h.Waiter(), check, {{sample::kKofte, 1, {sample::kOptionMedium}}, {sample::kAyran, 1}});
    ASSERT_OK(h.Exec(h.Waiter(), "CHECK_LINES_FIRED", fmt::format(R"({{"checkId":"{}"}})", check)));
    h.AddLines(h.Waiter(), check, {{sample::kCorba, 1}});
    const domain::Check c = h.LiveCheck(check);
    kofte = c.Lines[0].ID;
    ayran = c.Lines[1].ID;
    corba = c.Lines[2].ID;
  }
  // Hands back the result unchecked, so that a test can expect either success or a refusal.
  base::Result<domain::CommandResult> Set(const domain::Actor& a, const std::vector<std::string>& lines,
                                          std::string_view status, testing::CommandOptions o = {}) {
    return h.Exec(a, "KITCHEN_STATUS_SET", StatusJSON(check, lines, status), std::move(o));
  }

  // Must stay above check, whose initializer opens a check through h; members are initialized in
  // the order of their declaration.
  EngineHarness h;
  std::string check = h.OpenCheck(h.Waiter());
  std::string kofte, ayran, corba;
};

// Walks one line through a run of states. Each step starts from the stamps the step before it
// left, so the order of the table is part of the test.
TEST_F(KitchenStatus, StampsFollowTheTable) {
  using std::chrono::minutes;
  auto at = [&](int minute) { return fmt::format("2026-03-10T09:{:02}:00.000Z", minute); };
  const std::optional<std::string> none;
  const struct {
    std::string_view status;
    std::optional<std::string> preparing, ready, served;
  } steps[] = {
      {"PREPARING", at(1), none, none},
      {"PREPARING", at(1), none, none},  // a repeated state keeps its first stamp
      {"READY", at(1), at(3), none},
      {"SERVED", at(1), at(3), at(4)},
      {"READY", at(1), at(5), none},  // from SERVED: a new ready time, served cleared
      {"SERVED", at(1), at(5), at(6)},
      {"QUEUED", none, none, none},
      {"SERVED", none, none, at(8)},  // any state may follow any other
  };
  int64_t version = h.LiveCheck(check).Version;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& st = steps[i];
    SCOPED_TRACE(fmt::format("step {} {}", i, st.status));
    // Step i runs i + 1 minutes after the 09:00 start, so a stamp tells which step wrote it. The
    // second PREPARING runs at 09:02 yet must still show 09:01, and READY at index 4 runs at 09:05
    // and replaces the 09:03 stamp.
    h.Clock().Set(EngineHarness::DefaultStart() + minutes(i + 1));
    auto r = Set(h.Kitchen(), {kofte}, st.status);
    ASSERT_OK(r);
    const domain::CheckLine& l = r->After.Checks.at(0).Lines[0];
    EXPECT_EQ(l.KitchenStatus, st.status);
    EXPECT_EQ(l.PreparingAt, st.preparing);
    EXPECT_EQ(l.ReadyAt, st.ready);
    EXPECT_EQ(l.ServedAt, st.served);
    // Kitchen states leave the firing alone: even QUEUED, which clears the other three stamps,
    // keeps the fired time and send state.
    EXPECT_EQ(l.FiredAt, "2026-03-10T09:00:00.000Z");
    EXPECT_EQ(l.SendState, "FIRED");
    // Each accepted command raises the version by exactly one, the repeated PREPARING included.
    EXPECT_EQ(r->After.Checks[0].Version, ++version);
  }
  EXPECT_EQ(h.QueryText("SELECT json_extract(json, '$.businessDate') FROM ops ORDER BY seq DESC LIMIT 1"),
            "2026-03-10");
}

// Serving is open to the cashier and the waiter for lines of any station shown here, while the
// other states need kitchen rights. For the kitchen actor the line's station must also be one of
// its own; the manager is not bound by stations.
TEST_F(KitchenStatus, WhoMaySetWhat) {
  const domain::Actor noStations = KitchenWithoutStations(h);
  const struct {
    const char* name;
    const domain::Actor& actor;
    std::string line;
    std::string_view status;
    std::string_view code;  // empty: accepted
  } cases[] = {
      {"cashier serves", h.Cashier(), kofte, "SERVED", ""},
      {"waiter serves", h.Waiter(), ayran, "SERVED", ""},
      {"cashier may not mark ready", h.Cashier(), kofte, "READY", "POS_PERMISSION_REQUIRED"},
      {"viewer may not serve", h.Viewer(), kofte, "SERVED", "POS_PERMISSION_REQUIRED"},
      {"kitchen, own station", h.Kitchen(), kofte, "READY", ""},
      {"kitchen, another station", h.Kitchen(), ayran, "READY", "POS_PERMISSION_REQUIRED"},
      {"kitchen without stations", noStations, kofte, "PREPARING", "POS_PERMISSION_REQUIRED"},
      {"manager acts for every station", h.Manager(), ayran, "PREPARING", ""},
  };
  // The cases share one check, so köfte is already SERVED when the kitchen marks it READY. That is
  // accepted because any state may follow any other.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExpectOutcome(Set(tc.actor, {tc.line}, tc.status), tc.code);
  }
}

TEST_F(KitchenStatus, Refusals) {
  domain::Check c = h.LiveCheck(check);
  // A fired line without a station and a voided fired line.
  c.Lines[1].StationID.reset();
  domain::CheckLine voided = c.Lines[0];
  // A copy of the fired köfte under an id of its own, so the void is the only thing that can
  // refuse it and köfte itself stays usable in the other cases.
  voided.ID = ids::NewV7();
  voided.Void = domain::LineVoid{.At = "2026-03-10T09:00:00.000Z", .ByUserID = "u", .Reason = "Yanlış"};
  c.Lines.push_back(voided);
  testing::StoreChecks(h, {c});
  // Read after the edited check is stored, so it is the version that the refused commands must
  // leave in place.
  const int64_t version = h.LiveCheck(check).Version;

  const struct {
    const char* name;
    const domain::Actor& actor;
    std::vector<std::string> lines;
    std::string_view code, issuePath, issue;
  } cases[] = {
      {"a line twice",
       h.Kitchen(),
       {kofte, kofte},
       "COMMAND_INVALID",
       "payload.lineIds",
       "Aynı satır birden çok kez seçildi."},
      {"an unknown line", h.Kitchen(), {kofte, ids::NewV7()}, "LINE_NOT_FOUND", "", ""},
      {"an unsent line",
       h.Kitchen(),
       {kofte, corba},
       "COMMAND_INVALID",
       "payload.lineIds",
       "Bu ürün mutfakta değil."},
      {"a voided line",
       h.Manager(),
       {voided.ID},
       "COMMAND_INVALID",
       "payload.lineIds",
       "Bu ürün mutfakta değil."},
      {"kitchen, a line without station", h.Kitchen(), {kofte, ayran}, "POS_PERMISSION_REQUIRED", "", ""},
  };
  // In the cases with two lines köfte comes first and is valid by itself, so the refusal comes
  // from the second entry. This is what lets the checks after the loop show that nothing was
  // applied in part.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Set(tc.actor, tc.lines, "PREPARING");
    ASSERT_THAT(r, ErrorIs(tc.code));
    // Only the cases that name a path expect an issue, and then exactly one; the others are told
    // apart by their code alone.
    if (!tc.issuePath.empty()) {
      ASSERT_EQ(ErrorOf(r)->Issues.size(), 1u);
      EXPECT_EQ(ErrorOf(r)->Issues[0].Path, tc.issuePath);
      EXPECT_EQ(ErrorOf(r)->Issues[0].Message, tc.issue);
    }
  }
  const domain::Check after = h.LiveCheck(check);
  EXPECT_EQ(after.Version, version) << "a failure on a later line keeps the earlier ones as they were";
  EXPECT_EQ(after.Lines[0].PreparingAt, std::nullopt);

  EXPECT_THAT(h.Exec(h.Kitchen(), "KITCHEN_STATUS_SET", StatusJSON(ids::NewV7(), {kofte}, "READY")),
              ErrorIs("CHECK_NOT_FOUND"));
  // One version behind is refused, and the error carries the check as it stands, so the caller can
  // see the current version. The same command with the current version then passes, so the stale
  // number was the only obstacle.
  auto stale = Set(h.Kitchen(), {kofte}, "READY", {.ExpectedVersion = version - 1});
  ASSERT_THAT(stale, ErrorIs("CHECK_VERSION_CONFLICT"));
  EXPECT_EQ(ErrorOf(stale)->Check->Version, version);
  EXPECT_OK(Set(h.Kitchen(), {kofte}, "READY", {.ExpectedVersion = version}));
}

TEST_F(KitchenStatus, ClosedChecksTooButNotVoidedOrMerged) {
  for (std::string_view status : {"CLOSED", "VOIDED", "MERGED"}) {
    SCOPED_TRACE(status);
    // Read afresh in each round, because the accepted command in the CLOSED round has changed the
    // check.
    domain::Check c = h.LiveCheck(check);
    c.Status = std::string(status);
    testing::StoreChecks(h, {c});
    ExpectOutcome(Set(h.Kitchen(), {kofte}, "SERVED"), status == "CLOSED" ? "" : "CHECK_NOT_OPEN");
  }
}

// ---- manual sold-out marks ----

std::string SoldOutJSON(std::string_view product, bool soldOut) {
  // fmt writes a bool as true or false, which is also its JSON form, so it needs no quotes.
  return fmt::format(R"({{"productId":"{}","soldOut":{}}})", product, soldOut);
}

TEST(SoldOutSet, MarksReplaceEachOtherAndBlockNewLines) {
  EngineHarness h;
  // Moves the clock off the harness's start time, so the 09:00:05 expected below can only come
  // from the moment of the command.
  h.Clock().Advance(std::chrono::seconds(5));
  const struct {
    std::string_view product;
    bool soldOut;
  } steps[] = {
      {sample::kCorba, false},    // clearing a mark that does not exist makes one
      {sample::kKofte, true},     //
      {sample::kKofte, true},     // the same state again is a new mark all the same
      {sample::kInactive, true},  // an inactive product can be marked
  };
  // The first mark is therefore expected at 2 and the fourth at 5. The repeated mark takes a
  // number too, so it is not swallowed as a duplicate.
  int64_t seq = 1;  // the claim's
  for (const auto& st : steps) {
    auto r = h.Exec(h.Cashier(), "PRODUCT_SOLD_OUT_SET", SoldOutJSON(st.product, st.soldOut));
    ASSERT_OK(r);
    EXPECT_EQ(r->Seq, ++seq);
    // The result carries just the mark that was set, not the ones made in earlier steps.
    ASSERT_EQ(r->After.SoldOut.size(), 1u);
    EXPECT_EQ(r->After.SoldOut[0], (domain::SoldOut{.ProductID = std::string(st.product),
                                                    .SoldOut = st.soldOut,
                                                    .At = "2026-03-10T09:00:05.000Z",
                                                    .ByUserID = h.Cashier().UserID}));
    EXPECT_TRUE(r->After.Checks.empty());
  }
  // No day was opened: the operation takes the operational date.
  EXPECT_FALSE(Probe::Snapshot(h.E()).OpenBusinessDate);
  EXPECT_EQ(h.QueryText("SELECT json_extract(json, '$.businessDate') FROM ops WHERE seq = 1"), "2026-03-10");

  const std::string check = h.OpenCheck(h.Waiter());
  // The last mark on köfte was true, so adding it to a check is refused.
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_LINES_ADDED", EngineHarness::LinesJSON(check, {{sample::kKofte, 1}})),
              ErrorIs("PRODUCT_SOLD_OUT"));
  ASSERT_OK(h.Exec(h.Cashier(), "PRODUCT_SOLD_OUT_SET", SoldOutJSON(sample::kKofte, false)));
  h.Reopen();  // the marks are stored
  EXPECT_TRUE(Probe::Snapshot(h.E()).SoldOut.at(std::string(sample::kInactive)).SoldOut);
  // Köfte can be ordered again after the reopening, so the cleared mark was stored as well as the
  // one still set.
  h.AddLines(h.Waiter(), check, {{sample::kKofte, 1, {sample::kOptionMedium}}});
}

TEST(SoldOutSet, Refusals) {
  domain::MasterData m = testing::SampleMaster();
  m.Config.Settings.DefaultStationID.reset();  // çorba then has no station
  EngineHarness h(EngineHarness::Setup{.Master = m});
  // The same kitchen actor as in the accepted case but with no stations, so even köfte is refused.
  const domain::Actor noStations = KitchenWithoutStations(h);
  const struct {
    const char* name;
    const domain::Actor& actor;
    std::string_view product;
    std::string_view code;  // empty: accepted
  } cases[] = {
      {"no permission", h.Waiter(), sample::kKofte, "POS_PERMISSION_REQUIRED"},
      {"unknown product", h.Owner(), "urun-yok", "PRODUCT_NOT_FOUND"},
      {"kitchen, own station", h.Kitchen(), sample::kKofte, ""},
      {"kitchen, another station", h.Kitchen(), sample::kAyran, "POS_PERMISSION_REQUIRED"},
      {"kitchen, no station resolved", h.Kitchen(), sample::kCorba, "POS_PERMISSION_REQUIRED"},
      {"kitchen without stations", noStations, sample::kKofte, "POS_PERMISSION_REQUIRED"},
      {"owner, no station resolved", h.Owner(), sample::kCorba, ""},
  };
  // The station rule binds only the kitchen actor: çorba, which resolves to no station, is refused
  // to the kitchen but accepted from the owner. An unknown product is tried as the owner, so that
  // a missing permission cannot hide the PRODUCT_NOT_FOUND.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExpectOutcome(h.Exec(tc.actor, "PRODUCT_SOLD_OUT_SET", SoldOutJSON(tc.product, true)), tc.code);
  }
}

}  // namespace
}  // namespace hub::engine
