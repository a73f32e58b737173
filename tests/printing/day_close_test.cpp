// What the day's close writes, answers, publishes and prints for a varied day, byte for byte: the stored
// operation, the remembered answer, the stored closure, the published event, and the day-end report's job
// and printer bytes, against a golden file under tests/printing/golden (HUB_UPDATE_GOLDEN=1 writes it).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/print_job.hpp"
#include "domain/shift.hpp"
#include "escpos.hpp"
#include "hubtest/day_checks.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/result_matchers.hpp"
#include "json/json.hpp"
#include "printing/layouts.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::printing {
namespace {

using hub::testing::DayID;
using hub::testing::EngineHarness;
namespace sample = hub::testing::sample;

constexpr std::string_view kDate = "2026-03-10";
constexpr int kChecks = 60;

// Every occurrence of what in text replaced by with.
std::string replaced(std::string text, std::string_view what, std::string_view with) {
  // The search goes on behind the inserted text, so a replacement that contains what is not
  // replaced again. An empty what leaves the text unchanged; it would otherwise match at every
  // position without end.
  for (auto at = text.find(what); !what.empty() && at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// A closed shift of the day: one stored with its difference, one with only its counted cash.
domain::Shift ClosedShift(int k, bool withDifference) {
  // k is pasted into the hours as a single digit: shift 1 runs from 06:00 to 21:00, shift 2 from
  // 07:00 to 22:00. A k above 3 would give an invalid closing hour.
  domain::Shift s;
  s.ID = DayID(5, k);
  s.RestaurantID = std::string(sample::kRestaurant);
  s.HubID = std::string(sample::kHub);
  s.HubEpoch = 1;
  s.BusinessDate = std::string(kDate);
  s.Status = "CLOSED";
  s.OpenedAt = fmt::format("{}T0{}:00:00.000Z", kDate, 5 + k);
  s.OpenedByUserID = "f0000000-0000-4000-8000-000000000003";
  s.OpeningCashKurus = 20000 * k;
  // The movement IDs use 2k and 2k + 1, so shift 1 takes 2 and 3, shift 2 takes 4 and 5, and none
  // collide.
  s.Movements = {domain::CashMovement{.ID = DayID(6, 2 * k),
                                      .Kind = "PAY_IN",
                                      .AmountKurus = 5000,
                                      .Reason = "Bozuk para",
                                      .At = s.OpenedAt,
                                      .ByUserID = s.OpenedByUserID},
                 domain::CashMovement{.ID = DayID(6, 2 * k + 1),
                                      .Kind = "PAY_OUT",
                                      .AmountKurus = 1250,
                                      .Reason = "Tedarikçi",
                                      .At = s.OpenedAt,
                                      .ByUserID = s.OpenedByUserID}};
  s.ClosedAt = fmt::format("{}T2{}:00:00.000Z", kDate, k);
  s.ClosedByUserID = s.OpenedByUserID;
  s.CountedCashKurus = 700000 + 1000 * k;
  s.ExpectedCashKurus = 699000;
  // Shift 1 counted 701000 against 699000 expected and stores 2000. Shift 2 counted 702000 but
  // leaves the difference unset, so the close also meets a shift without one.
  if (withDifference) s.DifferenceKurus = s.CountedCashKurus.value() - 699000;
  s.Version = 5;
  s.UpdatedAt = *s.ClosedAt;
  return s;
}

TEST(DayCloseBytes, WhatTheCloseRecordsAnswersAndPrintsIsAsBefore) {
  EngineHarness h;
  h.SetMeta("openBusinessDate", kDate);
  std::vector<domain::Check> day;
  // Even numbers get the ID of shift 1 and odd ones that of shift 2, 30 checks each. The IDs must
  // match those ClosedShift builds.
  for (int n = 1; n <= kChecks; ++n) day.push_back(hub::testing::DayCheck(kDate, n, DayID(5, 1 + n % 2)));
  h.StoreChecks(day);
  // The harness is closed while the shifts are written straight to its database file, and the
  // later Open starts the engine on a file that already holds them.
  h.Close();
  {
    auto db = store::DB::Open(h.DBPath());
    ASSERT_OK(db);
    auto tx = (*db)->Begin();
    ASSERT_OK(tx);
    ASSERT_OK(tx->UpsertShift(ClosedShift(1, true)));
    ASSERT_OK(tx->UpsertShift(ClosedShift(2, false)));
    ASSERT_OK(tx->Commit());
    ASSERT_OK((*db)->Close());
  }
  ASSERT_OK(h.Open());
  // Subscribed before the command runs, so that its event is in the queue read below.
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);

  const std::string command = DayID(7, 1);
  auto r = h.Exec(h.Manager(), "DAY_CLOSED",
                  fmt::format(R"({{"dayClosureId":"{}","businessDate":"{}","fiscalZTotalKurus":1234500}})",
                              DayID(8, 1), kDate),
                  {.CommandID = command, .ExpectedVersion = {}, .TargetExpectedVersion = {}});
  ASSERT_OK(r);
  // The command and closure IDs are fixed by the test, but this one comes from the engine; it is
  // swapped for a placeholder below so the golden file can be compared.
  const std::string opID = r->OpID;

  std::string event;
  // Other event types are skipped; if several operation events were queued, the last would be
  // kept.
  for (const auto& e : hub::testing::Queued(**sub)) {
    if (e->Type == domain::kEventOp) event = json::Write(*e);
  }
  ASSERT_EQ(h.Sink().Jobs().size(), 1u);
  const domain::PrintJob job = h.Sink().Jobs().back();
  const auto master = h.E().Master();
  ASSERT_NE(master, nullptr);
  // The job stores a payload, not printer bytes, so they are rendered here from the master data's
  // printer, settings and restaurant name.
  LayoutContext ctx;
  for (const domain::Printer& p : master->Config.Printers) {
    if (p.ID == job.PrinterID) ctx.Printer = p;
  }
  ctx.Settings = master->Config.Settings;
  ctx.RestaurantName = master->Restaurant.Name;
  auto printed = renderJob(job.Kind, job.Payload, ctx);
  ASSERT_OK(printed);

  // A missing row is written as "none", so it shows up as a difference in its own section. The
  // operation is the newest by seq, which is the close itself as long as nothing runs after it.
  const std::string actual = replaced(
      fmt::format(
          "operation\n{}\n\nanswer\n{}\n\nclosure\n{}\n\nevent\n{}\n\njob {} {} {}\n{}\n\nprinted\n{}",
          h.QueryText("SELECT json FROM ops ORDER BY seq DESC LIMIT 1").value_or("none"),
          h.QueryText(fmt::format("SELECT response FROM commands WHERE command_id = '{}'", command))
              .value_or("none"),
          h.QueryText("SELECT json FROM day_closures").value_or("none"), event, job.Kind, job.PrinterID,
          job.Status, job.Payload, testing::readable(*printed)),
      opID, "<opId>");
  EXPECT_EQ(actual, testing::readGolden("day_close.txt", actual))
      << "golden " << testing::goldenPath("day_close.txt");
}

}  // namespace
}  // namespace hub::printing
