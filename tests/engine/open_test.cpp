// Opening the engine: the options, what is loaded from the meta table and the store, the clock rules of
// opening, the reported identity, and closing.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "domain/identity.hpp"
#include "domain/instant.hpp"
#include "engine/engine.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/instants.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::engine {
namespace {

using namespace std::chrono_literals;
using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::FailsWith;
using hub::testing::TempDir;

using hub::testing::At;

// Meta values written before the engine opens, on a database that is otherwise fresh.
void SeedMeta(const std::string& path, const std::vector<std::pair<std::string, std::string>>& values) {
  // Opening the path creates the database, so the engine later finds an existing file holding just
  // these values.
  auto db = store::DB::Open(path);
  // A failed assertion returns from this helper only, and the calling test goes on. These macros
  // also require the function to return void.
  ASSERT_OK(db);
  for (const auto& [k, v] : values) ASSERT_OK((*db)->SetMeta(k, v));
  // The handle is released before the engine opens the same path.
  ASSERT_OK((*db)->Close());
}

// An engine opened on path with a manual clock at now.
base::Result<std::unique_ptr<Engine>> OpenAt(const std::string& path, clock::Time now) {
  // Only the path and the clock are set. The time is chosen by the caller, so the limits of the
  // clock rules can be tested to the millisecond.
  Options o;
  o.DBPath = path;
  o.Clock = clock::NewAdjustable(std::make_shared<clock::ManualClock>(now));
  return Engine::Open(std::move(o));
}

TEST(EngineOpen, NeedsAPlace) {
  // Default options have neither a directory nor a path, and opening reports an error instead of
  // choosing a place itself.
  EXPECT_THAT(Engine::Open(Options{}), FailsWith("engine: DataDir or DBPath required"));
}

TEST(EngineOpen, DataDirHoldsTheDatabaseFile) {
  TempDir dir;
  Options o;
  // Only the directory is given; the engine adds the file name, which is checked after closing.
  o.DataDir = dir.file("veri");
  auto e = Engine::Open(std::move(o));
  ASSERT_OK(e);
  EXPECT_FALSE((*e)->Identity().InstallID.empty());
  ASSERT_OK((*e)->Close());
  EXPECT_TRUE(std::filesystem::exists(dir.file("veri/rir-odazazedov.db")));
}

TEST(EngineOpen, FreshDatabase) {
  TempDir dir;
  const std::string path = dir.file("h.db");
  auto e = OpenAt(path, At("2026-01-05T10:00:00.000Z"));
  ASSERT_OK(e);
  const domain::HubIdentity id = (*e)->Identity();
  // Without a stored hub id the state is unregistered, and the epoch reads as 0.
  EXPECT_EQ(id.State, domain::kHubUnregistered);
  EXPECT_EQ(id.HubID, "");
  EXPECT_EQ(id.Epoch, 0);
  // A UUID in text form has 36 characters: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id.InstallID.size(), 36u);
  // No master data gives a null pointer and not an empty object, so callers must check it before
  // use. The product index in the snapshot exists all the same and is empty.
  EXPECT_EQ((*e)->Master(), nullptr);
  const State s = Probe::Snapshot(**e);
  EXPECT_EQ(s.LastSeq, 0);
  EXPECT_FALSE(s.OpenBusinessDate);
  EXPECT_FALSE(s.ClockSuspect) << s.ClockReason;
  EXPECT_TRUE(s.Ix.Products.empty());
  // Closed explicitly so that the second opening below reads the file as the first one left it.
  ASSERT_OK((*e)->Close());

  // The install id is stored once and kept.
  auto again = OpenAt(path, At("2026-01-05T10:00:00.000Z"));
  ASSERT_OK(again);
  EXPECT_EQ((*again)->Identity().InstallID, id.InstallID);
}

TEST(EngineOpen, ClockBefore2026IsSuspectWithoutServerTime) {
  TempDir dir;
  // Mid-year, so the computer's own time zone cannot move the year.
  auto e = OpenAt(dir.file("h.db"), At("2025-07-01T12:00:00.000Z"));
  ASSERT_OK(e);
  // Nothing was seeded, so there is no server time to judge by and the year rule applies.
  const domain::ClockStatus c = (*e)->ClockStatus();
  EXPECT_TRUE(c.Suspect);
  EXPECT_EQ(c.Reason, "Bilgisayarın saati 2026 yılından önceyi gösteriyor.");
}

TEST(EngineOpen, ClockRules) {
  // Both limits are inclusive: exactly five minutes behind or seven days ahead passes, and one
  // millisecond more is suspect. A malformed operation time skips its own rule, but a malformed
  // server time also skips the year rule, so a clock in 2025 passes. In the last case the clock is
  // an hour behind the last operation and nine days ahead of the server, and the operation's
  // reason is the one reported.
  const struct {
    const char* name;
    const char* lastCreatedAt;
    const char* lastServerTime;
    const char* now;
    const char* reason;  // empty: not suspect
  } cases[] = {
      {"five minutes behind the last op", "2026-03-10T10:00:00.000Z", "", "2026-03-10T09:55:00.000Z", ""},
      {"more than five minutes behind", "2026-03-10T10:00:00.000Z", "", "2026-03-10T09:54:59.999Z",
       "Bilgisayarın saati son işlemin saatinden geride."},
      {"a malformed last op time skips its rule", "10:00", "", "2026-03-10T09:00:00.000Z", ""},
      {"seven days after the server time", "", "2026-03-03T09:00:00.000Z", "2026-03-10T09:00:00.000Z", ""},
      {"seven days and a millisecond", "", "2026-03-03T09:00:00.000Z", "2026-03-10T09:00:00.001Z",
       "Bilgisayarın saati son sunucu saatinden 7 günden fazla ileride."},
      {"a malformed server time ends the rules", "", "dün", "2025-07-01T12:00:00.000Z", ""},
      {"a server time spares the year rule", "", "2025-06-30T12:00:00.000Z", "2025-07-01T12:00:00.000Z", ""},
      {"the last op rule comes first", "2026-03-10T10:00:00.000Z", "2026-03-01T09:00:00.000Z",
       "2026-03-10T09:00:00.000Z", "Bilgisayarın saati son işlemin saatinden geride."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.file("h.db");
    std::vector<std::pair<std::string, std::string>> meta;
    // Tests the first character, so an empty string leaves the key out of the table instead of
    // storing an empty value.
    if (*tc.lastCreatedAt) meta.emplace_back("lastCreatedAt", tc.lastCreatedAt);
    if (*tc.lastServerTime) meta.emplace_back("lastServerTime", tc.lastServerTime);
    SeedMeta(path, meta);
    auto e = OpenAt(path, At(tc.now));
    ASSERT_OK(e);
    const domain::ClockStatus c = (*e)->ClockStatus();
    // The expected flag follows from the reason: a suspect clock has one, and otherwise the text
    // is empty.
    EXPECT_EQ(c.Suspect, *tc.reason != '\0');
    EXPECT_EQ(c.Reason, tc.reason);
  }
}

TEST(EngineOpen, StoredStateAndReclaim) {
  // Only the exact text "1" asks for a reclaim and makes a READY hub unregistered; "1 " and "true"
  // are ignored. A hub id and a stored state are both needed, so an empty one of either gives
  // unregistered as well.
  const struct {
    const char* state;
    const char* reclaim;  // nullptr: not stored
    const char* hubID;
    std::string_view want;
  } cases[] = {
      {"READY", nullptr, "h", domain::kHubReady},
      {"NO_MASTER_DATA", nullptr, "h", domain::kHubNoMasterData},
      {"READY", "1", "h", domain::kHubUnregistered},
      {"READY", "1 ", "h", domain::kHubReady},
      {"READY", "true", "h", domain::kHubReady},
      {"READY", nullptr, "", domain::kHubUnregistered},
      {"", nullptr, "h", domain::kHubUnregistered},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.state) + " reclaim " + (tc.reclaim ? tc.reclaim : "-") + " hub " + tc.hubID);
    TempDir dir;
    const std::string path = dir.file("h.db");
    std::vector<std::pair<std::string, std::string>> meta = {{"state", tc.state}, {"hubId", tc.hubID}};
    // A null pointer leaves the key out, so a missing value can be told from one that is present
    // but ignored.
    if (tc.reclaim) meta.emplace_back("restoreNeedsReclaim", tc.reclaim);
    SeedMeta(path, meta);
    auto e = OpenAt(path, EngineHarness::DefaultStart());
    ASSERT_OK(e);
    EXPECT_EQ((*e)->Identity().State, tc.want);
  }
}

TEST(EngineOpen, SupersededIsReportedUnlessUnregistered) {
  // The superseded flag replaces both registered states in the report. Without a hub id it has no
  // effect and the hub stays unregistered.
  const struct {
    const char* state;
    const char* hubID;
    std::string_view want;
  } cases[] = {
      {"READY", "h", domain::kHubSuperseded},
      {"NO_MASTER_DATA", "h", domain::kHubSuperseded},
      {"READY", "", domain::kHubUnregistered},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.state);
    TempDir dir;
    const std::string path = dir.file("h.db");
    SeedMeta(path, {{"state", tc.state}, {"hubId", tc.hubID}, {"superseded", "1"}});
    auto e = OpenAt(path, EngineHarness::DefaultStart());
    ASSERT_OK(e);
    const domain::HubIdentity id = (*e)->Identity();
    EXPECT_EQ(id.State, tc.want);
    // Only reported: the state itself is kept.
    EXPECT_EQ(Probe::Snapshot(**e).Ident.State, tc.hubID[0] ? tc.state : domain::kHubUnregistered);
  }
}

TEST(EngineOpen, BookkeepingFromMeta) {
  TempDir dir;
  const std::string path = dir.file("h.db");
  // Numbers are stored as text like the other values. lastSeq is deliberately lower than the log
  // that is written next.
  SeedMeta(path, {{"hubEpoch", "3"},
                  {"lastSeq", "5"},
                  {"pushedThroughSeq", "4"},
                  {"openBusinessDate", "2026-03-09"},
                  {"lastClosedBusinessDate", ""},
                  {"lastPushAt", "2026-03-09T20:00:00.000Z"},
                  {"lastCreatedAt", "2026-03-09T21:00:00.000Z"}});
  {
    // Operations up to seq 7 in the log: the log wins over a smaller stored lastSeq.
    auto db = store::DB::Open(path);
    ASSERT_OK(db);
    auto tx = (*db)->Begin();
    ASSERT_OK(tx);
    // The stored value is 5 and the log reaches 7, so the engine must continue from 7. Starting
    // from 5 would give out 6 and 7 a second time.
    for (int seq : {6, 7}) {
      ASSERT_OK(
          tx->InsertOp(seq, "op-" + std::to_string(seq), "CHECK_OPENED", "2026-03-09T21:00:00.000Z", "{}"));
    }
    ASSERT_OK(tx->Commit());
  }
  auto e = OpenAt(path, EngineHarness::DefaultStart());
  ASSERT_OK(e);
  const State s = Probe::Snapshot(**e);
  EXPECT_EQ(s.Ident.Epoch, 3);
  EXPECT_EQ(s.LastSeq, 7);
  EXPECT_EQ(s.PushedThrough, 4);
  EXPECT_EQ(s.OpenBusinessDate, "2026-03-09");
  EXPECT_FALSE(s.LastClosedBusinessDate) << "an empty value counts as none";
  EXPECT_EQ(s.LastPushAt, "2026-03-09T20:00:00.000Z");
  EXPECT_EQ(s.LastCreatedAt, "2026-03-09T21:00:00.000Z");
}

TEST(EngineOpen, MalformedNumbersReadAsZero) {
  TempDir dir;
  const std::string path = dir.file("h.db");
  // The whole text must be a number: "3a" gives 0 and not 3, and the leading space in " 5" gives 0
  // too.
  SeedMeta(path, {{"hubEpoch", "3a"}, {"lastSeq", " 5"}, {"pushedThroughSeq", "+2"}});
  auto e = OpenAt(path, EngineHarness::DefaultStart());
  ASSERT_OK(e);
  const State s = Probe::Snapshot(**e);
  EXPECT_EQ(s.Ident.Epoch, 0);
  EXPECT_EQ(s.LastSeq, 0);
  EXPECT_EQ(s.PushedThrough, 2) << "a leading plus is a decimal's sign";
}

TEST(EngineOpen, MasterDataWithoutConfigurationHasDefaultSettings) {
  TempDir dir;
  const std::string path = dir.file("h.db");
  {
    // Only the products are stored, with no configuration. The unknown member "extra" in the
    // product does not stop it from being decoded.
    auto db = store::DB::Open(path);
    ASSERT_OK(db);
    auto tx = (*db)->Begin();
    ASSERT_OK(tx);
    ASSERT_OK(
        tx->SetMaster("products", R"([{"id":"p1","name":"Çay","priceKurus":1500,"active":true,"extra":1}])"));
    ASSERT_OK(tx->Commit());
    ASSERT_OK((*db)->SetMeta("masterVersion", "v7"));
  }
  auto e = OpenAt(path, EngineHarness::DefaultStart());
  ASSERT_OK(e);
  auto m = (*e)->Master();
  // Must stop the test on failure, since the lines below dereference the pointer.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->MasterVersion, "v7");
  // The missing configuration is filled with the defaults, so code reading the settings finds
  // usable values: a VAT rate of 10 percent and a business day starting at hour 4.
  EXPECT_EQ(m->Config.Settings, domain::DefaultSettings());
  EXPECT_EQ(m->Config.Settings.DefaultVatRatePercent, 10);
  EXPECT_EQ(m->Config.Settings.BusinessDayStartHour, 4);
  ASSERT_EQ(m->Products.size(), 1u);
  // The lookup index is built from the loaded products during opening, not just the list.
  EXPECT_EQ(Probe::Snapshot(**e).Ix.Products.count("p1"), 1u);
}

TEST(EngineOpen, UndecodableMasterDataEndsTheOpening) {
  TempDir dir;
  const std::string path = dir.file("h.db");
  {
    auto db = store::DB::Open(path);
    ASSERT_OK(db);
    auto tx = (*db)->Begin();
    ASSERT_OK(tx);
    // The user id is a number where text is expected. One such entry fails the whole opening
    // instead of being passed over.
    ASSERT_OK(tx->SetMaster("staff", R"([{"userId":5}])"));
    ASSERT_OK(tx->Commit());
  }
  auto e = OpenAt(path, EngineHarness::DefaultStart());
  ASSERT_FALSE(e);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the decoder's wording open.
  EXPECT_EQ(e.error().text().rfind("master data: ", 0), 0u) << e.error().text();
  // The failed opening closed the database: it opens again at once.
  auto db = store::DB::Open(path);
  ASSERT_OK(db);
}

TEST(EngineOpen, LiveChecksAndStateFromTheStore) {
  EngineHarness h;
  const std::string open = h.OpenCheck(h.Waiter());
  // After this the state can come only from the store, so the checks, counters and dates below
  // were all loaded again.
  h.Reopen();
  const State s = Probe::Snapshot(h.E());
  ASSERT_EQ(s.Checks.count(open), 1u);
  EXPECT_EQ(s.Checks.at(open).Snapshot()->Number, 1);
  // Check numbers are counted per business date. Losing the counter on a restart would give out
  // number 1 twice on the same day.
  EXPECT_EQ(s.Counters.at("2026-03-10"), 1);
  EXPECT_EQ(s.OpenBusinessDate, "2026-03-10");
  EXPECT_EQ(s.LastSeq, 2) << "the epoch's first operation, then the check";
  EXPECT_EQ(h.E().Identity().State, domain::kHubReady);
}

TEST(EngineClose, EndsSubscriptionsThenRefusesEverything) {
  EngineHarness h;
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  // The greeting is taken off first, so that the null received after closing means the end of the
  // subscription.
  ASSERT_NE((*sub)->Receive({}), nullptr);  // hello
  ASSERT_OK(h.E().Close());
  EXPECT_EQ((*sub)->Receive({}), nullptr) << "the engine's close ends every subscription";
  EXPECT_EQ(Probe::Subscribers(h.E()), 0u);

  // The empty payload would be invalid in itself, but the closed engine answers before looking at
  // it.
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_OPENED", "{}"), ErrorIs("HUB_NOT_READY"));
  EXPECT_THAT(h.E().Subscribe(std::nullopt), ErrorIs("HUB_NOT_READY"));
  EXPECT_THAT(h.E().Check("x"), ErrorIs("HUB_NOT_READY"));
  // The identity can still be read after closing and keeps its last state, unlike the calls above.
  EXPECT_EQ(h.E().Identity().State, domain::kHubReady);
  // Publishing returns nothing to check; the call just has to come back without harm when no
  // engine is running.
  h.E().PublishEvent(domain::Event{.Type = "print-failed"});
  EXPECT_OK(h.E().Close());  // closing again is no error
}

TEST(EnginePrune, SkippedWhileTheClockIsSuspect) {
  TempDir dir;
  auto e = OpenAt(dir.file("h.db"), At("2025-07-01T12:00:00.000Z"));
  ASSERT_OK(e);
  // The clock stands in 2025 and is therefore suspect. Pruning compares ages with the current
  // time, so it removes nothing and reports success with zero counts instead of an error.
  auto r = (*e)->Prune();
  ASSERT_OK(r);
  EXPECT_EQ(*r, store::PruneResult{});
}

TEST(EnginePrune, OpeningLogsWhatWasRemoved) {
  EngineHarness h;
  // The engine is closed so that the log can be written through a separate handle. Its own first
  // operation already holds number 1, hence the numbers 2 and 3 below.
  h.Close();
  {
    // A pushed operation far older than the retention of the log, and a newer one that stays.
    auto db = store::DB::Open(h.DBPath());
    ASSERT_OK(db);
    auto tx = (*db)->Begin();
    ASSERT_OK(tx);
    ASSERT_OK(tx->InsertOp(2, "op-2", "CHECK_OPENED", "2025-01-01T00:00:00.000Z", "{}"));
    ASSERT_OK(tx->InsertOp(3, "op-3", "CHECK_OPENED", "2026-03-10T08:00:00.000Z", "{}"));
    // Marks the log as pushed up to 3, so both added operations count as pushed and age alone
    // decides which one goes.
    ASSERT_OK(tx->MarkPushed(3));
    ASSERT_OK(tx->Commit());
  }
  // Pruning runs as part of opening: the operation from 2025 is removed and counted as Ops:1, and
  // the one from the same day stays.
  ASSERT_OK(h.Open());
  EXPECT_TRUE(h.Log().Contains(
      "INFO prune: {Commands:0 Ops:1 PrintJobs:0 Devices:0 Checks:0 StockMovements:0 SettledLines:0}"))
      << h.Log().Text();
  h.Reopen();
  // The log covers both openings. The second finds nothing left to remove, so the count must still
  // be 1.
  int pruneLines = 0;
  for (const std::string& l : h.Log().Lines()) pruneLines += l.find("prune:") != std::string::npos ? 1 : 0;
  EXPECT_EQ(pruneLines, 1) << "nothing is logged when nothing was removed:\n" << h.Log().Text();
}

}  // namespace
}  // namespace hub::engine
