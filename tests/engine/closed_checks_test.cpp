// The closed and voided checks of the open day: live, though held by little more than what the reads that
// walk every live check need. Every command, read and count on them answers as it does on a whole record:
// commands on a closed check, the kitchen screens' hour after closing (also when the clock goes back), the
// expected cash of the shift, the day's closure, pseudonymisation, a commit that fails, and an engine opened
// on such a day.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/instant.hpp"
#include "engine/check_steps.hpp"
#include "engine/live_checks.hpp"
#include "hubtest/engine_probe.hpp"
#include "json/json.hpp"

namespace hub::engine::checktest {
namespace {

using namespace std::chrono_literals;
using hub::testing::SampleMaster;

constexpr std::string_view kErasedName = "Silinmiş personel";

class ClosedChecks : public CheckTest {
 protected:
  struct Closed {
    std::string ID, Kofte, Ayran;  // a köfte for the kitchen, an ayran for the bar, both fired
    domain::Check Check;           // as CHECK_CLOSED left it
  };
  // A check of the waiter, fired, paid in full by the owner and closed; `status` is first given to both lines
  // by the owner, unless empty.
  Closed CloseOne(std::string_view method = "CARD", std::string_view status = "") {
    Closed c;
    c.ID = h.OpenCheck(h.Waiter(), R"("tableId":"b0000000-0000-4000-8000-000000000001","guestCount":2)");
    const auto lines = Add(c.ID, {{sample::kKofte, 1, {sample::kOptionMedium}}, {sample::kAyran, 2}});
    c.Kofte = lines[0];
    c.Ayran = lines[1];
    FireAll(c.ID);
    if (!status.empty()) SetStatus(h.Owner(), c.ID, lines, status);
    const int64_t due = h.LiveCheck(c.ID).Totals.BalanceKurus;
    EXPECT_OK(
        Pay(c.ID, method, due, kAmount, method == "CASH" ? fmt::format(R"("tenderedKurus":{})", due) : ""));
    c.Check =
        Ok(h.Owner(), "CHECK_CLOSED", Payload(c.ID, R"("printReceipt":false)"), At(c.ID)).After.Checks.at(0);
    return c;
  }
  domain::CommandResult SetStatus(const domain::Actor& a, std::string_view check,
                                  const std::vector<std::string>& lines, std::string_view status) {
    std::string ids;
    for (const std::string& l : lines) ids += fmt::format(R"({}"{}")", ids.empty() ? "" : ",", l);
    return Ok(a, "KITCHEN_STATUS_SET",
              fmt::format(R"({{"checkId":"{}","lineIds":[{}],"status":"{}"}})", check, ids, status));
  }
  std::string Now() {
    return domain::FormatInstant(std::chrono::floor<std::chrono::milliseconds>(h.Clock().Now()));
  }
  // What the kitchen screens of a manager show, as JSON.
  std::string Screens() {
    auto t = h.E().Kitchen(h.Manager(), "");
    EXPECT_OK(t);
    return t ? json::Write(*t) : "";
  }
  // The kitchen status of the line as the manager's screens show it; empty when not shown.
  std::string KitchenStatusOnScreens(std::string_view check, std::string_view line) {
    auto tickets = h.E().Kitchen(h.Manager(), "");
    EXPECT_OK(tickets);
    if (!tickets) return "";
    for (const domain::KitchenTicket& t : *tickets) {
      if (t.CheckID != check) continue;
      for (const domain::KitchenTicketLine& l : t.Lines) {
        if (l.LineID == line) return l.KitchenStatus;
      }
    }
    return "";
  }
  std::vector<std::string> Live() { return Probe::LiveCheckIDs(h.E()); }
  // What the engine holds of each live check.
  std::map<std::string, std::string> Entries() {
    return Probe::WithState(h.E(), [](State& s) {
      std::map<std::string, std::string> out;
      for (const auto& [id, c] : s.Checks) out.emplace(id, c.Held());
      return out;
    });
  }
  std::vector<std::string> OpenChecksOfBootstrap() {
    auto b = h.E().Bootstrap(h.Owner());
    EXPECT_OK(b);
    std::vector<std::string> out;
    if (b) {
      for (const domain::Check& c : b->OpenChecks) out.push_back(c.ID);
    }
    return out;
  }
};

// ---- commands ----

TEST_F(ClosedChecks, CommandsWorkOnTheWholeRecord) {
  SeedShift(0);
  const Closed c = CloseOne("CASH", "READY");
  EXPECT_EQ(json::Write(h.LiveCheck(c.ID)), json::Write(c.Check));
  h.Clock().Advance(16min);
  ASSERT_EQ(Screens(), "[]") << "off the screens";

  // The waiter marks the köfte served after the check was paid.
  const auto served = SetStatus(h.Waiter(), c.ID, {c.Kofte}, "SERVED");
  domain::Check want = c.Check;
  domain::CheckLine& kofte = want.Lines.at(want.LineByID(c.Kofte));
  kofte.KitchenStatus = "SERVED";
  kofte.ServedAt = Now();
  want.Version += 1;
  want.UpdatedAt = Now();
  EXPECT_EQ(json::Write(served.After.Checks.at(0)), json::Write(want));
  EXPECT_EQ(json::Write(h.LiveCheck(c.ID)), json::Write(want));

  h.Clock().Advance(1min);
  const auto reopened = Ok(h.Manager(), "CHECK_REOPENED", Payload(c.ID, R"("reason":"Yanlış masa")"),
                           {.ExpectedVersion = want.Version});
  want.Status = "OPEN";
  want.ClosedAt.reset();
  want.ClosedByUserID.reset();
  want.Version += 1;
  want.UpdatedAt = Now();
  EXPECT_EQ(json::Write(reopened.After.Checks.at(0)), json::Write(want)) << "lines and payments stay";
  EXPECT_EQ(OpenChecksOfBootstrap(), std::vector<std::string>{c.ID});
  EXPECT_EQ(h.E().SyncInfo().OpenCheckCount, 1);
}

// ---- the kitchen screens ----

TEST_F(ClosedChecks, TheKitchenShowsAClosedCheckForItsWindowsAlsoWhenTheClockGoesBack) {
  struct Case {
    std::string name;
    std::string status;  // given to both lines before closing; empty leaves them queued
    clock::Duration lastShown;
  };
  const std::vector<Case> cases = {
      {"waiting lines: the hour after closing", "", 3600s},
      {"ready lines: the quarter after they were ready", "READY", 900s},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Closed c = CloseOne("CARD", tc.status);
    const clock::Time closed = h.Clock().Now();
    const std::string shown = Screens();
    ASSERT_NE(shown.find(c.ID), std::string::npos) << shown;
    h.Clock().Set(closed + tc.lastShown);
    EXPECT_EQ(Screens(), shown);
    h.Clock().Set(closed + tc.lastShown + 1ms);
    EXPECT_EQ(Screens().find(c.ID), std::string::npos);
    // A clock put back brings the tickets back as they were.
    h.Clock().Set(closed + tc.lastShown / 2);
    EXPECT_EQ(Screens(), shown);
    h.Clock().Set(closed + tc.lastShown + 1ms);
    ASSERT_EQ(Screens(), "[]");
  }
}

// A closed check on the screens changed by a command, then read back: the screens, the check read and the
// next command see the change, whether it came while the screens held their copy of the check, or between
// their read of its stored row and their keeping of it.
TEST_F(ClosedChecks, AClosedCheckChangedWhileTheScreensHoldItIsReadBackChanged) {
  const std::vector<std::string> cases = {"while the copy is held", "between the read and the keeping"};
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    const Closed c = CloseOne();  // both lines queued: on the screens for the hour
    h.Reopen();                   // the screens hold no copy yet
    std::optional<domain::Check> changed;
    const auto change = [&] {
      changed = SetStatus(h.Owner(), c.ID, {c.Kofte}, "PREPARING").After.Checks.at(0);
    };
    if (name == cases[0]) {
      ASSERT_NE(Screens().find(c.ID), std::string::npos);
      change();
    } else {
      bool once = false;
      Probe::AroundStoredRead(h.E(), {}, [&] {
        if (!std::exchange(once, true)) change();
      });
      (void)Screens();
      Probe::AroundStoredRead(h.E(), {}, {});
    }
    ASSERT_TRUE(changed);
    EXPECT_EQ(KitchenStatusOnScreens(c.ID, c.Kofte), "PREPARING");
    EXPECT_EQ(json::Write(h.LiveCheck(c.ID)), json::Write(*changed));
    EXPECT_EQ(SetStatus(h.Owner(), c.ID, {c.Ayran}, "READY").After.Checks.at(0).Version, changed->Version + 1)
        << "the next command works on the changed check";
  }
}

// ---- cash, the day ----

TEST_F(ClosedChecks, TheShiftCountsTheCashOfItsClosedChecks) {
  const domain::Shift shift = SeedShift(10000);
  const Closed a = CloseOne("CASH");  // köfte and two ayran: 410,00
  // Part in cash, part by card; a cash payment voided before closing counts for nothing.
  const std::string b = h.OpenCheck(h.Waiter());
  Add(b, {{sample::kAyran, 1}});
  FireAll(b);
  const std::string voided = ids::NewV7();
  ASSERT_OK(Pay(b, "CASH", 4500, kAmount, "", voided));
  Ok(h.Owner(), "CHECK_PAYMENT_VOIDED",
     fmt::format(R"({{"checkId":"{}","paymentId":"{}","reason":"Hata"}})", b, voided), At(b));
  ASSERT_OK(Pay(b, "CASH", 2000));
  ASSERT_OK(Pay(b, "CARD", 2500));
  Ok(h.Owner(), "CHECK_CLOSED", Payload(b, R"("printReceipt":false)"), At(b));
  // Still open, part paid in cash.
  const std::string c = h.OpenCheck(h.Waiter());
  Add(c, {{sample::kAyran, 1}});
  ASSERT_OK(Pay(c, "CASH", 1000));
  const int64_t expected = 10000 + a.Check.Totals.TotalKurus + 2000 + 1000;
  ASSERT_EQ(a.Check.Totals.TotalKurus, 41000);

  auto payOut = [&](int64_t amount) {
    return h.Exec(h.Owner(), "SHIFT_CASH_MOVEMENT_ADDED",
                  fmt::format(R"({{"shiftId":"{}","movementId":"{}","kind":"PAY_OUT","amountKurus":{},)"
                              R"("reason":"Tedarikçi"}})",
                              shift.ID, ids::NewV7(), amount));
  };
  EXPECT_THAT(payOut(expected + 1), ErrorIs("PAY_OUT_EXCEEDS_CASH"));
  h.Reopen();
  EXPECT_THAT(payOut(expected + 1), ErrorIs("PAY_OUT_EXCEEDS_CASH"))
      << "the checks as the opening loads them";
  auto closed = h.Exec(h.Owner(), "SHIFT_CLOSED",
                       fmt::format(R"({{"shiftId":"{}","countedCashKurus":{}}})", shift.ID, expected),
                       {.ExpectedVersion = shift.Version});
  ASSERT_OK(closed);
  EXPECT_EQ(closed->After.Shifts.at(0).ExpectedCashKurus, expected);
  EXPECT_EQ(closed->After.Shifts.at(0).DifferenceKurus, 0);
}

TEST_F(ClosedChecks, AClosureThatFailsLeavesTheDaysChecksLiveAndTheNextOneClosesThem) {
  const Closed a = CloseOne();
  const std::string v = h.OpenCheck(h.Waiter());
  Ok(h.Manager(), "CHECK_VOIDED", Payload(v, R"("reason":"Müşteri gitti")"), At(v));
  const domain::Check voided = h.LiveCheck(v);
  const std::vector<std::string> live = Live();
  ASSERT_EQ(live.size(), 2u);
  const std::string close =
      fmt::format(R"({{"dayClosureId":"{}","businessDate":"2026-03-10"}})", ids::NewV7());

  h.RunSQL(
      "CREATE TRIGGER disk_full BEFORE INSERT ON day_closures BEGIN SELECT RAISE(ABORT, 'disk dolu'); END");
  EXPECT_THAT(h.Exec(h.Manager(), "DAY_CLOSED", close), ErrorIs("HUB_STORAGE_ERROR"));
  EXPECT_EQ(Live(), live);
  EXPECT_EQ(json::Write(h.LiveCheck(a.ID)), json::Write(a.Check));
  EXPECT_NE(Screens().find(a.ID), std::string::npos) << "still on the screens";

  h.RunSQL("DROP TRIGGER disk_full");
  auto r = h.Exec(h.Manager(), "DAY_CLOSED", close);
  ASSERT_OK(r);
  EXPECT_EQ(r->After.DayClosures.at(0).Summary.CheckCount, 1);
  EXPECT_EQ(r->After.DayClosures.at(0).Summary.VoidedCheckCount, 1);
  EXPECT_TRUE(Live().empty());
  EXPECT_EQ(Screens(), "[]");
  EXPECT_EQ(json::Write(h.LiveCheck(a.ID)), json::Write(a.Check)) << "read from the database";
  EXPECT_EQ(json::Write(h.LiveCheck(v)), json::Write(voided));
}

// ---- pseudonymisation ----

TEST_F(ClosedChecks, AnErasedWaitersClosedChecksShowThePlaceholderBeforeTheScrubHasRun) {
  const Closed x = CloseOne();                  // on the screens
  const Closed y = CloseOne("CARD", "SERVED");  // off them
  // Every scrub fails on the checks table; a command's own writes (which raise the version) go through.
  h.RunSQL(
      "CREATE TRIGGER no_scrub BEFORE UPDATE ON checks WHEN json_extract(CAST(NEW.json AS TEXT), "
      "'$.version') = "
      "json_extract(CAST(OLD.json AS TEXT), '$.version') BEGIN SELECT RAISE(ABORT, 'disk dolu'); END");
  domain::MasterData m = SampleMaster();
  m.MasterVersion = "m-2";
  for (domain::StaffMember& s : m.Staff) {
    if (s.UserID == h.Waiter().UserID) s.Status = "ERASED";
  }
  ASSERT_OK(h.E().ApplyMaster(m));
  const auto stored = [&](const std::string& id) {
    return h.QueryText(fmt::format(
        "SELECT json_extract(CAST(json AS TEXT), '$.waiterName') FROM checks WHERE id = '{}'", id));
  };
  ASSERT_EQ(stored(x.ID), "Ayşe Yılmaz") << "the scrub did not rewrite the rows";
  ASSERT_EQ(stored(y.ID), "Ayşe Yılmaz");

  EXPECT_EQ(h.LiveCheck(x.ID).WaiterName, kErasedName);
  EXPECT_EQ(h.LiveCheck(y.ID).WaiterName, kErasedName);
  const std::string screens = Screens();
  EXPECT_NE(screens.find(kErasedName), std::string::npos) << screens;
  EXPECT_EQ(screens.find("Ayşe Yılmaz"), std::string::npos) << screens;
  const auto reopened = Ok(h.Manager(), "CHECK_REOPENED", Payload(y.ID, R"("reason":"Yanlış")"), At(y.ID));
  EXPECT_EQ(reopened.After.Checks.at(0).WaiterName, kErasedName);
  EXPECT_EQ(stored(y.ID), kErasedName) << "the command wrote the check as memory held it";

  h.Clock().Advance(2h);  // x leaves the screens
  h.Reopen();             // and the scrub fails again
  ASSERT_EQ(stored(x.ID), "Ayşe Yılmaz");
  EXPECT_EQ(h.LiveCheck(x.ID).WaiterName, kErasedName);
}

// ---- a commit that fails ----

TEST_F(ClosedChecks, ACommitThatFailsLeavesTheChecksAsTheyWere) {
  const Closed x = CloseOne("CARD", "READY");
  const std::string y = h.OpenCheck(h.Waiter());
  const domain::Check open = h.LiveCheck(y);
  const std::string screens = Screens();

  h.RunSQL("CREATE TRIGGER disk_full BEFORE INSERT ON ops BEGIN SELECT RAISE(ABORT, 'disk dolu'); END");
  EXPECT_THAT(h.Exec(h.Waiter(), "KITCHEN_STATUS_SET",
                     fmt::format(R"({{"checkId":"{}","lineIds":["{}","{}"],"status":"SERVED"}})", x.ID,
                                 x.Kofte, x.Ayran)),
              ErrorIs("HUB_STORAGE_ERROR"));
  EXPECT_THAT(h.Exec(h.Owner(), "CHECK_CLOSED", Payload(y, R"("printReceipt":false)"), At(y)),
              ErrorIs("HUB_STORAGE_ERROR"));
  EXPECT_EQ(json::Write(h.LiveCheck(x.ID)), json::Write(x.Check));
  EXPECT_EQ(json::Write(h.LiveCheck(y)), json::Write(open));
  EXPECT_EQ(Screens(), screens);
  EXPECT_EQ(OpenChecksOfBootstrap(), std::vector<std::string>{y});
  EXPECT_EQ(h.E().SyncInfo().OpenCheckCount, 1);

  h.RunSQL("DROP TRIGGER disk_full");
  const auto served = SetStatus(h.Waiter(), x.ID, {x.Kofte, x.Ayran}, "SERVED");
  EXPECT_EQ(served.After.Checks.at(0).Version, x.Check.Version + 1);
  EXPECT_EQ(Screens().find(x.ID), std::string::npos) << "served: off the screens";
  EXPECT_EQ(
      Ok(h.Owner(), "CHECK_CLOSED", Payload(y, R"("printReceipt":false)"), At(y)).After.Checks.at(0).Status,
      "CLOSED");
}

// ---- opening ----

TEST_F(ClosedChecks, AnEngineOpenedOnTheDayHoldsItsClosedChecksAsBefore) {
  SeedShift(0);
  const Closed older = CloseOne("CARD");
  const std::string v = h.OpenCheck(h.Waiter());
  Ok(h.Manager(), "CHECK_VOIDED", Payload(v, R"("reason":"Müşteri gitti")"), At(v));
  h.Clock().Advance(2h);
  const Closed recent = CloseOne("CASH");
  const std::string open = h.OpenCheck(h.Waiter());
  h.Clock().Advance(10min);
  ASSERT_NE(Screens().find(recent.ID), std::string::npos);
  ASSERT_EQ(Screens().find(older.ID), std::string::npos);

  const std::vector<std::string> ids = {recent.ID, older.ID, v, open};
  std::vector<std::string> before;
  for (const std::string& id : ids) before.push_back(json::Write(h.LiveCheck(id)));
  const std::string screens = Screens();
  const std::vector<std::string> live = Live();
  ASSERT_EQ(live.size(), 4u);
  const auto entries = Entries();
  const SettledLines settled = Probe::Snapshot(h.E()).Settled;
  ASSERT_EQ(settled.Size(), 4u) << "the lines of the two closed checks";

  h.Reopen();
  EXPECT_EQ(Entries(), entries);
  EXPECT_EQ(Probe::Snapshot(h.E()).Settled, settled);
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(json::Write(h.LiveCheck(ids[i])), before[i]) << ids[i];
  EXPECT_EQ(Screens(), screens);
  EXPECT_EQ(Live(), live);
  EXPECT_EQ(OpenChecksOfBootstrap(), std::vector<std::string>{open});
  EXPECT_EQ(h.E().SyncInfo().OpenCheckCount, 1);
  EXPECT_EQ(Ok(h.Manager(), "CHECK_REOPENED", Payload(older.ID, R"("reason":"Yanlış")"), At(older.ID))
                .After.Checks.at(0)
                .Lines,
            older.Check.Lines);
}

// The count of open checks, which the sync status reads without walking the day's closed checks, follows
// every way an entry comes and goes.
TEST(LiveChecksCount, FollowsEveryWayAnEntryComesAndGoes) {
  auto entry = [](std::string_view id, std::string_view status) {
    domain::Check c;
    c.ID = std::string(id);
    c.Status = std::string(status);
    c.BusinessDate = "2026-03-10";
    return LiveCheck(std::make_shared<const domain::Check>(std::move(c)));
  };
  LiveChecks live;
  auto recount = [&] {
    return std::count_if(live.begin(), live.end(), [](const auto& kv) { return kv.second.IsOpen(); });
  };
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"an open check", [&] { live.insert_or_assign("a", entry("a", domain::kCheckOpen)); }},
      {"another", [&] { live.insert_or_assign("b", entry("b", domain::kCheckOpen)); }},
      {"a closed one", [&] { live.insert_or_assign("c", entry("c", domain::kCheckClosed)); }},
      {"an open one closed", [&] { live.insert_or_assign("a", entry("a", domain::kCheckClosed)); }},
      {"an open one put again", [&] { live.insert_or_assign("b", entry("b", domain::kCheckOpen)); }},
      {"a closed one reopened", [&] { live.insert_or_assign("c", entry("c", domain::kCheckOpen)); }},
      {"a voided one", [&] { live.insert_or_assign("d", entry("d", domain::kCheckVoided)); }},
      {"an open one erased", [&] { live.erase("b"); }},
      {"a missing one erased", [&] { live.erase("yok"); }},
      {"the open ones erased", [&] { live.EraseIf([](const auto& kv) { return kv.second.IsOpen(); }); }},
      {"one more", [&] { live.insert_or_assign("e", entry("e", domain::kCheckOpen)); }},
      {"a copy", [&] { live = LiveChecks(live); }},
      {"cleared", [&] { live.clear(); }},
  };
  for (const auto& [what, step] : steps) {
    step();
    EXPECT_EQ(live.OpenCount(), recount()) << "after " << what;
  }
}

}  // namespace
}  // namespace hub::engine::checktest
