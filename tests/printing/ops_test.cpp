// The print operations terminals ask for: what each refuses, the job it makes and queues, the shift search
// over business dates, the paged cash sales, Retry's rules, the job list and the printer list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hubtest/matchers.hpp"
#include "json/json.hpp"
#include "print_harness.hpp"

namespace hub::printing {
namespace {

using namespace std::chrono_literals;
using hub::testing::ErrorIs;
using testing::InstantText;
using testing::ServiceRig;
namespace chr = std::chrono;

// Stands in for the terminal's user in each call that takes an actor. No expectation reads it
// back, so its ids may be anything.
domain::Actor cashier() {
  domain::Actor a;
  a.UserID = "u1";
  a.DeviceID = "dev1";
  return a;
}

// ASSERT_THAT returns from this helper alone, which keeps e from being read when r holds no such
// error. The calling test carries on after a failure here.
void expectError(const base::Result<std::string>& r, std::string_view code, int status,
                 std::string_view message) {
  ASSERT_THAT(r, ErrorIs(std::string(code)));
  const domain::Error* e = domain::AsError(r.error());
  EXPECT_EQ(e->Status, status);
  EXPECT_EQ(e->Message, message);
}

// Decodes the payload stored with the job, which is what the renderer would be given. A payload
// that does not decode fails the test and shows its text, but the function still returns p, so
// later checks may fail as well.
domain::PrintPayload payloadOf(const domain::PrintJob& j) {
  domain::PrintPayload p;
  EXPECT_TRUE(json::DecodeLenient(j.Payload, p)) << j.Payload;
  return p;
}

// A UUID version 7 of that instant.
std::string v7At(clock::Time t) {
  // A version 7 id begins with 48 bits of Unix milliseconds, written as 12 hex digits. The zero
  // padding matters: present-day times need just 11 digits, and without it the split after eight
  // would shift. The time 0x01890a5dac96 gives 01890a5d-ac96-7abc-8def-0123456789ab, where the 7
  // opening the third group is the version.
  const auto ms = chr::duration_cast<chr::milliseconds>(t.time_since_epoch()).count();
  const std::string hex = fmt::format("{:012x}", ms);
  return fmt::format("{}-{}-7abc-8def-0123456789ab", hex.substr(0, 8), hex.substr(8, 4));
}

// Number 7 is what the receipt test looks for in the payload, as proof that this check was copied
// into it.
domain::Check check(std::string id) {
  domain::Check c;
  c.ID = std::move(id);
  c.Number = 7;
  c.Status = "OPEN";
  return c;
}

// Has its service built from the start, so the tests can call rig.svc at once. WithMaster changes
// a copy of the current master data and installs that copy, leaving the object the engine already
// handed out untouched. Changes therefore add up: each call starts from the result of the one
// before.
struct OpsRig : ServiceRig {
  OpsRig() { Make(); }
  void WithMaster(const std::function<void(domain::MasterData&)>& change) {
    auto m = std::make_shared<domain::MasterData>(*engine.Master());
    change(*m);
    SetMaster(m);
  }
};

// ---- PrintCheck, OpenDrawer, Test ----

TEST(PrintCheck, RefusesBeforeLookingAnythingUp) {
  // The kind is compared case by case, so lower-case "bill" is refused. The engine's call record
  // shows that the refusal came before the check was looked up.
  OpsRig rig;
  auto r = rig.svc->PrintCheck(cashier(), "c1", "bill");
  ASSERT_THAT(r, ErrorIs("COMMAND_INVALID"));
  ASSERT_EQ(domain::AsError(r.error())->Issues.size(), 1u);
  EXPECT_EQ(domain::AsError(r.error())->Issues[0].Path, "kind");
  EXPECT_EQ(domain::AsError(r.error())->Issues[0].Message, "Fiş türü BILL ya da RECEIPT olmalı.");
  EXPECT_THAT(rig.engine.Calls().Calls, ::testing::Not(::testing::Contains("Check")));

  // The check is looked up before the printer: a missing check wins over a missing printer.
  rig.WithMaster([](domain::MasterData& m) { m.Config.Settings.ReceiptPrinterID.reset(); });
  // Both things are wrong here, no receipt printer and no such check, so the error code tells
  // which lookup ran first.
  EXPECT_THAT(rig.svc->PrintCheck(cashier(), "nope", "BILL"), ErrorIs("CHECK_NOT_FOUND"));
}

TEST(PrintCheck, QueuesTheCheckOnTheReceiptPrinter) {
  OpsRig rig;
  rig.engine.Configure([](auto& c) { c.Checks["c1"] = check("c1"); });
  auto id = rig.svc->PrintCheck(cashier(), "c1", "RECEIPT");
  ASSERT_TRUE(id);
  // The job is printed on another thread, so the test waits for a final status before it reads the
  // row.
  domain::PrintJob j = rig.AwaitFinal(*id);
  EXPECT_EQ(j.Status, "DONE");
  EXPECT_EQ(j.PrinterID, "till");
  EXPECT_EQ(j.Kind, "RECEIPT");
  EXPECT_EQ(j.CheckID, "c1");
  // The manual clock has not moved since the rig was built, so the job carries exactly the start
  // time.
  EXPECT_EQ(j.CreatedAt, InstantText(testing::Start()));
  domain::PrintPayload p = payloadOf(j);
  EXPECT_EQ(p.Kind, "RECEIPT");
  EXPECT_EQ(p.RestaurantName, "Lezzet Durağı");
  EXPECT_EQ(p.CreatedAt, j.CreatedAt);
  ASSERT_TRUE(p.Check);
  EXPECT_EQ(p.Check->Number, 7);
  // 32 hex digits and four hyphens make 36 characters. Index 14 is the first digit of the third
  // group (8 + 1 + 4 + 1), where a UUID keeps its version.
  EXPECT_EQ(j.ID.size(), 36u);
  EXPECT_EQ(j.ID[14], '7') << "a UUID version 7";
}

// Printers[1] is "till", the receipt printer, which the rig sets up with a cash drawer. The check
// exists throughout, so no refusal below can come from a missing check.
TEST(PrintOperations, ReceiptPrinterRules) {
  OpsRig rig;
  rig.engine.Configure([](auto& c) { c.Checks["c1"] = check("c1"); });
  // An inactive receipt printer counts as none.
  rig.WithMaster([](domain::MasterData& m) { m.Config.Printers[1].Active = false; });
  expectError(rig.svc->PrintCheck(cashier(), "c1", "BILL"), "PRINTER_NOT_CONFIGURED", 409,
              "Fiş yazıcısı seçilmemiş. Ayarlar > POS ayarlarından seçin.");
  expectError(rig.svc->OpenDrawer(cashier()), "DRAWER_NOT_CONFIGURED", 409,
              "Fiş yazıcısına bağlı para çekmecesi yok.");
  // Active, but without a drawer.
  rig.WithMaster([](domain::MasterData& m) {
    // Has to be switched on again, because the copy still carries the inactive flag from the
    // change above. Without this line the drawer would be refused for the wrong reason.
    m.Config.Printers[1].Active = true;
    m.Config.Printers[1].CashDrawer = false;
  });
  expectError(rig.svc->OpenDrawer(cashier()), "DRAWER_NOT_CONFIGURED", 409,
              "Fiş yazıcısına bağlı para çekmecesi yok.");
  // No master data at all.
  rig.SetMaster(nullptr);
  // All four operations run while the list is being built, before the first result is examined.
  // Each must report the hub as not ready rather than a missing printer, check or closure.
  for (auto r : {rig.svc->PrintCheck(cashier(), "c1", "BILL"), rig.svc->OpenDrawer(cashier()),
                 rig.svc->Test("till"), rig.svc->PrintDay(cashier(), "2026-03-10")}) {
    EXPECT_THAT(r, ErrorIs("HUB_NOT_READY"));
  }
}

TEST(PrintOperations, DrawerAndTestPages) {
  OpsRig rig;
  auto drawer = rig.svc->OpenDrawer(cashier());
  ASSERT_TRUE(drawer);
  EXPECT_EQ(rig.AwaitFinal(*drawer).Kind, "DRAWER");
  EXPECT_EQ(payloadOf(rig.Stored(*drawer)).Kind, "DRAWER");

  // Printers[0] is the kitchen printer. PrintCheck treats an inactive receipt printer as none, but
  // a test page must still reach a printer that is switched off in the settings.
  rig.WithMaster([](domain::MasterData& m) { m.Config.Printers[0].Active = false; });
  auto test = rig.svc->Test("kitchen");
  ASSERT_TRUE(test) << "an inactive printer can be tested";
  EXPECT_EQ(rig.AwaitFinal(*test).PrinterID, "kitchen");
  expectError(rig.svc->Test("nope"), "PRINTER_NOT_FOUND", 404, "Yazıcı bulunamadı.");
  // The drawer job and the kitchen test page are the two sends; the refused printer id added none.
  EXPECT_EQ(rig.transport->AwaitSends(2).size(), 2u);
}

// ---- PrintDay ----

TEST(PrintDay, ClosedDatePrintsTheClosureOpenDateTheLiveSummary) {
  OpsRig rig;
  // A real date in the wrong form: the refusal is about the format and names the field at fault.
  auto bad = rig.svc->PrintDay(cashier(), "10.03.2026");
  ASSERT_THAT(bad, ErrorIs("COMMAND_INVALID"));
  EXPECT_EQ(domain::AsError(bad.error())->Issues[0].Path, "businessDate");
  EXPECT_EQ(domain::AsError(bad.error())->Issues[0].Message, "Tarih YYYY-AA-GG biçiminde olmalı.");

  domain::DaySummary live;
  live.BusinessDate = "2026-03-10";
  live.TotalKurus = 100;
  rig.engine.Configure([&](auto& c) { c.DaySummary = live; });
  auto open = rig.svc->PrintDay(cashier(), "2026-03-10");
  ASSERT_TRUE(open);
  // The payload is fixed when the job is queued, so the row can be read without waiting for the
  // print.
  domain::PrintPayload p = payloadOf(rig.Stored(*open));
  EXPECT_FALSE(p.DayClosure);
  ASSERT_TRUE(p.Summary);
  EXPECT_EQ(p.Summary->TotalKurus, 100);

  domain::DayClosure closed;
  closed.BusinessDate = "2026-03-09";
  closed.Summary.TotalKurus = 555;
  // The live summary of 100 stays configured, so the 555 below can come from nowhere but the
  // closure.
  rig.engine.Configure([&](auto& c) { c.DayClosures = std::vector<domain::DayClosure>{closed}; });
  auto done = rig.svc->PrintDay(cashier(), "2026-03-09");
  ASSERT_TRUE(done);
  p = payloadOf(rig.Stored(*done));
  ASSERT_TRUE(p.DayClosure);
  EXPECT_EQ(p.DayClosure->BusinessDate, "2026-03-09");
  // A closed day fills both fields: the closure itself and, in Summary, the closure's own totals.
  EXPECT_EQ(p.Summary->TotalKurus, 555);
}

// ---- PrintShift and the shift search ----

domain::Shift shift(std::string id, std::string date, std::string status = "CLOSED") {
  // The opening cash of 10000 kuruş is the base of the expected cash worked out in the next test.
  domain::Shift s;
  s.ID = std::move(id);
  s.BusinessDate = std::move(date);
  s.Status = std::move(status);
  s.OpeningCashKurus = 10000;
  return s;
}

TEST(PrintShift, TheOpenShiftGetsItsExpectedCashFromEveryPageOfChecks) {
  OpsRig rig;
  domain::Shift open = shift("s1", "2026-03-10", "OPEN");
  // One movement in each direction: the pay-in must be added to the expected cash and the pay-out
  // taken off.
  domain::CashMovement in, out;
  in.Kind = "PAY_IN";
  in.AmountKurus = 500;
  out.Kind = "PAY_OUT";
  out.AmountKurus = 200;
  open.Movements = {in, out};
  // 450 checks, each with one cash payment of 10 kuruş in this shift; the fake pages them as the engine does.
  std::vector<domain::Check> pool;
  for (int i = 0; i < 450; ++i) {
    domain::Check c = check(fmt::format("c{:03}", i));
    // Each check is a minute older than the one before it, so the pool runs from newest to oldest.
    c.UpdatedAt = InstantText(testing::Start() - chr::minutes(i));
    domain::Payment pay;
    pay.Method = "CASH";
    pay.AmountKurus = 10;
    // Ties the payment to the shift being printed.
    pay.ShiftID = "s1";
    c.Payments.push_back(pay);
    pool.push_back(c);
  }
  rig.engine.Configure([&](auto& c) {
    c.CurrentShift = std::optional<domain::Shift>(open);
    // The pool is captured by copy because the rig is declared before it and so outlives it; a
    // reference held by the fake would dangle during teardown.
    c.ListChecksBy = [pool](const domain::CheckQuery& q) -> base::Result<std::vector<domain::Check>> {
      std::size_t from = 0;
      // The cursor names the last check already delivered, so the page starts one past it. A
      // cursor that matches nothing leaves from beyond the end, and the page comes back empty.
      if (!q.Before.empty()) {
        while (from < pool.size() && domain::CheckPageCursor(pool[from]) != q.Before) ++from;
        ++from;
      }
      std::vector<domain::Check> page;
      for (std::size_t i = from; i < pool.size() && page.size() < static_cast<std::size_t>(q.Limit); ++i)
        page.push_back(pool[i]);
      return page;
    };
  });
  auto id = rig.svc->PrintShift(cashier(), "s1");
  ASSERT_TRUE(id);
  domain::PrintPayload p = payloadOf(rig.Stored(*id));
  ASSERT_TRUE(p.Shift);
  // 10000 opening cash, 450 payments of 10, 500 paid in and 200 paid out: 14800. Reading just the
  // first page would give 12300.
  EXPECT_EQ(p.Shift->ExpectedCashKurus, 10000 + 4500 + 500 - 200);
  auto queries = rig.engine.Calls().ListChecks;
  // Pages of 200, 200 and 50 checks. The third is shorter than the limit, which ends the paging
  // without a fourth query.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0].Before, "");
  // The next page is asked for with the cursor of the last check received: index 199 after the
  // first page, 399 after the second.
  EXPECT_EQ(queries[1].Before, domain::CheckPageCursor(pool[199]));
  EXPECT_EQ(queries[2].Before, domain::CheckPageCursor(pool[399]));
  // The empty status means the query does not filter by it, so checks in any state count towards
  // the cash.
  for (const auto& q : queries) {
    EXPECT_EQ(q.Limit, 200);
    EXPECT_EQ(q.BusinessDate, "2026-03-10");
    EXPECT_EQ(q.Status, "");
  }
}

TEST(PrintShift, ASavedShiftIsFoundThroughTheCandidateDates) {
  // The search by date covers today and the 45 days before it. From 10 March that reaches back to
  // 24 January; a shift of 19 January is found only if its id gives away its time.
  const clock::Time now = testing::Start();  // business date 2026-03-10
  struct Case {
    std::string name;
    std::string id;
    std::string date;
    bool found;
  } cases[] = {
      {"40 days ago, plain id", "plain-40", "2026-01-29", true},
      {"45 days ago is the last searched", "plain-45", "2026-01-24", true},
      {"50 days ago, plain id", "plain-50", "2026-01-19", false},
      {"50 days ago, version 7 id", v7At(now - chr::days(50)), "2026-01-19", true},
      {"version 7 id, the day before its time", v7At(now - chr::days(50)), "2026-01-18", true},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, so the recorded ListShifts calls belong to this search alone.
    OpsRig rig;
    rig.engine.Configure([&](auto& cfg) { cfg.ShiftsByDate[c.date] = {shift(c.id, c.date)}; });
    auto r = rig.svc->PrintShift(cashier(), c.id);
    if (c.found) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(payloadOf(rig.Stored(*r)).Shift->BusinessDate, c.date) << c.name;
    } else {
      EXPECT_THAT(r, ErrorIs("SHIFT_NOT_FOUND")) << c.name;
      // A plain id gives no date of its own, so a failed search asks for today and 45 earlier
      // dates, 46 in all.
      EXPECT_EQ(rig.engine.Calls().ListShifts.size(), 46u) << c.name;
    }
  }
}

TEST(PrintShift, SearchesTheDayDatesFirstAndEachDateOnce) {
  OpsRig rig;
  domain::SyncInfo info;
  // The open date is also today, so it turns up twice among the candidates; the last closed date
  // lies 37 days back and does too. The three dates taken from the id are far outside that range.
  info.OpenBusinessDate = "2026-03-10";
  info.LastClosedBusinessDate = "2026-02-01";
  rig.engine.Configure([&](auto& c) { c.SyncInfo = info; });
  const std::string id = v7At(testing::Start() - chr::days(100));  // 2025-11-30, 12:00 in Istanbul
  EXPECT_THAT(rig.svc->PrintShift(cashier(), id), ErrorIs("SHIFT_NOT_FOUND"));
  auto dates = rig.engine.Calls().ListShifts;
  // Guards the begin() + 6 below, which would run past the end of a shorter list.
  ASSERT_GE(dates.size(), 6u);
  // First the open and the last closed date, then the id's own date, the day before it and the day
  // after. The walk back from today comes last and starts at 9 March, as 10 March was already
  // asked for.
  EXPECT_THAT(std::vector<std::string>(dates.begin(), dates.begin() + 6),
              ::testing::ElementsAre("2026-03-10", "2026-02-01", "2025-11-30", "2025-11-29", "2025-12-01",
                                     "2026-03-09"));
  // The 46 days back hold today and the last closed date, already asked for.
  EXPECT_EQ(dates.size(), 2u + 3u + 44u) << "each date once";
}

// The time is the first 12 hex digits; hyphens and letter case make no difference. An id of
// another version, with a character that is not hex, or of another shape gives no time.
TEST(UuidV7Time, ReadsTheMillisecondsOfAVersion7Id) {
  EXPECT_EQ(uuidV7Time("01890a5d-ac96-774b-bcce-b302099a8057"),
            domain::InstantMs(chr::milliseconds(0x01890a5dac96)));
  EXPECT_EQ(uuidV7Time("01890A5DAC96774BBCCEB302099A8057"),
            domain::InstantMs(chr::milliseconds(0x01890a5dac96)));
  EXPECT_FALSE(uuidV7Time("01890a5d-ac96-474b-bcce-b302099a8057")) << "version 4";
  EXPECT_FALSE(uuidV7Time("0189xa5d-ac96-774b-bcce-b302099a8057"));
  EXPECT_FALSE(uuidV7Time("plain-40"));
}

// ---- Retry ----

domain::PrintJob storedJob(OpsRig& rig, std::string id, std::string status, std::string kind = "TEST") {
  // The row goes straight into the job table, so no worker hears of it until Retry is called. The
  // four attempts and the old error are there to show whether Retry resets them or leaves them
  // alone.
  domain::PrintJob j = rig.Job(std::move(id), "kitchen", std::move(kind));
  j.Status = std::move(status);
  j.Attempts = 4;
  j.LastError = "eski hata";
  EXPECT_TRUE(rig.engine.InMemoryStore().printJobs.Insert(j));
  return j;
}

TEST(PrintRetry, AFailedJobPrintsAgainAsAReprint) {
  OpsRig rig;
  storedJob(rig, "f1", "FAILED");
  rig.clock->Advance(1min);
  ASSERT_TRUE(rig.svc->Retry(cashier(), "f1", nullptr));
  domain::PrintJob j = rig.AwaitFinal("f1");
  EXPECT_EQ(j.Status, "DONE");
  // The count starts afresh with the retry: one attempt, not a fifth on top of the stored four.
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_TRUE(j.Reprint);
  EXPECT_FALSE(j.LastError);
  auto sends = rig.transport->AwaitSends(1);
  ASSERT_EQ(sends.size(), 1u);
  // The reprint flag reaches the paper as well, as a heading in the bytes sent.
  EXPECT_NE(sends[0].Bytes.find("*** TEKRAR BASIM ***"), std::string::npos);
}

TEST(PrintRetry, RefusalsChangeNothing) {
  OpsRig rig;
  const domain::PrintJob drawer = storedJob(rig, "d1", "DONE", "DRAWER");
  const domain::PrintJob failed = storedJob(rig, "f1", "FAILED");
  // Retry returns no value while expectError takes a Result of string, so the lambda passes the
  // error on under that type.
  expectError(
      [&]() -> base::Result<std::string> {
        TRY(rig.svc->Retry(cashier(), "d1", nullptr));
        return std::string();
      }(),
      "PRINT_JOB_NOT_RETRYABLE", 409,
      "Çekmece bu işle zaten açıldı; yeniden açmak için \"Çekmeceyi aç\" düğmesini kullanın.");
  // The gate is handed the job as a view with the printer's name already looked up, and its error
  // becomes Retry's result.
  auto gate = [](const domain::PrintJobView& v) -> base::Result<void> {
    EXPECT_EQ(v.PrinterName, "Mutfak");
    return base::Fail(domain::NewError("POS_PERMISSION_REQUIRED"));
  };
  EXPECT_THAT(rig.svc->Retry(cashier(), "d1", gate), ErrorIs("POS_PERMISSION_REQUIRED"))
      << "the gate comes first";
  EXPECT_THAT(rig.svc->Retry(cashier(), "f1", gate), ErrorIs("POS_PERMISSION_REQUIRED"));
  auto missing = rig.svc->Retry(cashier(), "nope", nullptr);
  ASSERT_THAT(missing, ErrorIs("PRINT_JOB_NOT_FOUND"));
  EXPECT_EQ(domain::AsError(missing.error())->Status, 404);
  EXPECT_EQ(domain::AsError(missing.error())->Message, "Yazdırma işi bulunamadı.");
  // The service is stopped before the rows are compared, so that a print started by mistake cannot
  // still be on its way while they are read.
  rig.svc->Close();
  EXPECT_EQ(rig.Stored("d1"), drawer);
  EXPECT_EQ(rig.Stored("f1"), failed);
  EXPECT_TRUE(rig.transport->Sends().empty());
}

TEST(PrintRetry, APendingJobIsOnlyScheduled) {
  OpsRig rig;
  rig.svc->Close();  // nothing runs: the row must stay exactly as it was
  const domain::PrintJob pending = storedJob(rig, "p1", "PENDING");
  ASSERT_TRUE(rig.svc->Retry(cashier(), "p1", nullptr));
  // The whole row is compared, so the attempts, the old error and the reprint flag must all be as
  // stored. The reset belongs to failed jobs.
  EXPECT_EQ(rig.Stored("p1"), pending);
}

// ---- Jobs and printers ----

TEST(PrintJobs, NewestTwoHundredAsViews) {
  OpsRig rig;
  rig.svc->Close();
  auto none = rig.svc->Jobs("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (int i = 0; i < 205; ++i) {
    domain::PrintJob j = rig.Job(fmt::format("j{:03}", i));
    // Creation times a second apart give the list a definite order.
    j.CreatedAt = InstantText(testing::Start() + chr::seconds(i));
    ASSERT_TRUE(rig.engine.InMemoryStore().printJobs.Insert(j));
  }
  auto views = rig.svc->Jobs("");
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 200u);
  // Of j000 to j204 the newest 200 are kept, so the five oldest, j000 to j004, drop out.
  EXPECT_EQ(views->front().ID, "j204");
  EXPECT_EQ(views->back().ID, "j005");
  EXPECT_EQ(views->front().PrinterName, "Mutfak");
  // An unknown status is a filter that matches nothing, not an error.
  EXPECT_TRUE(rig.svc->Jobs("NO_SUCH_STATUS")->empty());
  rig.engine.InMemoryStore().printJobs.SetFailure(base::Err("disk"));
  EXPECT_THAT(rig.svc->Jobs(""), ErrorIs("HUB_STORAGE_ERROR"));
}

TEST(PrintLocalPrinters, AConnectedAgentsListWinsEvenWhenEmpty) {
  // Declared before the rig, which holds a plain pointer to it, so the agent outlives the service.
  testing::FakeAgent agent;
  ServiceRig rig(ServiceRig::Setup{.Agent = &agent});
  Service& s = rig.Make();
  rig.transport->SetPrinters(std::vector<domain::LocalPrinter>{{"Spooler POS", true}});
  EXPECT_EQ(s.LocalPrinters()->size(), 1u) << "no agent: the transport's list";
  agent.SetConnected(true);
  // The spooler's printer is still set on the transport, yet a connected agent's empty list is the
  // answer and is not filled up from there.
  EXPECT_TRUE(s.LocalPrinters()->empty());
  agent.SetPrinters({{"Ajan POS", false}});
  EXPECT_EQ(s.LocalPrinters()->at(0).Name, "Ajan POS");
  agent.SetConnected(false);
  // With the agent gone the transport is asked again, and its failure is passed on rather than
  // shown as an empty list.
  rig.transport->SetPrinters(base::Fail("EnumPrintersW: access denied"));
  EXPECT_FALSE(s.LocalPrinters());
}

}  // namespace
}  // namespace hub::printing
