// The print endpoints over real sockets, with the real engine and the real print service printing to TCP
// printers on loopback: the body and parameter refusals, the restricted waiter's own checks, the print-job
// gate on lists and retries, and a server without a print service.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "domain/print_job.hpp"
#include "json/json.hpp"
#include "pos_fixture.hpp"
#include "pos_test_util.hpp"

namespace hub::lanapi {
namespace {

namespace sample = testing::sample;
using testing::EngineHarness;

// The arguments are not JSON-escaped or checked, so a test can send a malformed id or kind. With
// "42" and "BILL" the body is {"checkId":"42","kind":"BILL"}; the doubled braces are fmt's escape
// for single ones.
std::string checkBody(std::string_view checkID, std::string_view kind) {
  return fmt::format(R"({{"checkId":"{}","kind":"{}"}})", checkID, kind);
}

struct JobID {
  std::string JobID;
};
constexpr auto FieldTable(json::Of<JobID>) {
  return json::table(json::field("jobId", &JobID::JobID));
}

// Uses EXPECT because a function that returns a value cannot hold an ASSERT, so after a failure
// the returned id may be empty. Callers that drop the result still get the check for status 200
// and a readable body.
std::string jobOf(const testing::HttpAnswer& a) {
  JobID j;
  EXPECT_EQ(a.Status, 200) << a.Body;
  EXPECT_TRUE(json::DecodeLenient(a.Body, j)) << a.Body;
  return j.JobID;
}

// The query must bring its own question mark. Returning a set makes the comparisons independent of
// list order, and it would also hide an id that was listed twice.
std::set<std::string> listed(PosHub& hub, const domain::Actor& a, std::string_view query = "") {
  auto r = hub.Get(a, "/hub/v1/print-jobs" + std::string(query));
  std::vector<domain::PrintJobView> views;
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_TRUE(json::DecodeLenient(r.Body, views)) << r.Body;
  // Searched in the raw text, because a field that the view type does not know need not show up
  // after decoding.
  EXPECT_EQ(r.Body.find("stationId"), std::string::npos) << "the station is never sent";
  std::set<std::string> ids;
  for (const auto& v : views) ids.insert(v.ID);
  return ids;
}

// Waits until the print service has nothing queued or in progress.
void awaitIdle(printing::Service& s) {
  // The limit is real time, since the print service works on real threads and sockets while the
  // hub's manual clock stands still.
  const auto limit = std::chrono::steady_clock::now() + printing::testing::kWaitLimit;
  while (s.Queued() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  // The loop ends either on an empty queue or at the limit; this tells the two apart.
  ASSERT_EQ(s.Queued(), 0u);
}

// The owner may use all these routes, so every 400 here comes from the request itself and not from
// a missing permission.
TEST(PrintEndpoints, BodiesAndIdsAreCheckedBeforeThePrintService) {
  PosHub hub;
  hub.Start();
  EngineHarness& h = hub.H();
  const std::string own = h.OpenCheck(h.Waiter());
  struct Case {
    std::string target, body, expected;
  };
  // The cases also fix which error wins. In the one with "copies", the check id "x" is malformed
  // too, yet the unknown field is reported. Errors about the body as a whole, such as an empty one
  // or a second JSON value after the first, carry an empty path.
  const Case cases[] = {
      {"/hub/v1/print/check", checkBody(own, "bill"),
       InvalidBody("kind", "Fiş türü BILL ya da RECEIPT olmalı.")},
      {"/hub/v1/print/check", checkBody("42", "BILL"), InvalidBody("checkId", "Adisyon kimliği geçersiz.")},
      {"/hub/v1/print/check", "", InvalidBody("", "İstek gövdesi boş.")},
      {"/hub/v1/print/check", R"({"checkId":"x","kind":"BILL","copies":2})",
       InvalidBody("copies", "Bilinmeyen alan.")},
      {"/hub/v1/print/check", checkBody(own, "BILL") + "{}", InvalidBody("", "İstek geçersiz.")},
      {"/hub/v1/print/shift", R"({"shiftId":"vardiya"})", InvalidBody("shiftId", "Dava kimliği geçersiz.")},
      {"/hub/v1/print/day", R"({"businessDate":"2026-3-10"})",
       InvalidBody("businessDate", "Tarih YYYY-AA-GG biçiminde olmalı.")},
      {"/hub/v1/print/drawer", R"({"pulse":1})", InvalidBody("pulse", "Bilinmeyen alan.")},
  };
  for (const Case& c : cases) {
    auto a = hub.Post(h.Owner(), c.target, c.body);
    EXPECT_EQ(a.Status, 400) << c.target << " " << c.body;
    EXPECT_EQ(a.Body, c.expected) << c.target << " " << c.body;
  }
  // Status names are case-sensitive: "done" is refused here, while other tests filter by "DONE".
  auto jobs = hub.Get(h.Owner(), "/hub/v1/print-jobs?status=done");
  EXPECT_EQ(jobs.Body, InvalidBody("status", "Durum geçersiz."));
}

// The default setup leaves Waiters false, so a waiter is limited to their own checks.
TEST(PrintEndpoints, RestrictedWaiterPrintsOnlyOwnChecks) {
  PosHub hub;
  hub.Start();
  EngineHarness& h = hub.H();
  const std::string own = h.OpenCheck(h.Waiter()), theirs = h.OpenCheck(h.Waiter2());
  h.AddLines(h.Waiter(), own, {{sample::kAyran, 2}});

  // A table's id is well formed but names no check, so it passes the body check and ends in 404,
  // unlike the malformed "42" that gets 400.
  auto missing = hub.Post(h.Waiter(), "/hub/v1/print/check", checkBody(std::string(sample::kTable1), "BILL"));
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(ErrorCode(missing.Body), "CHECK_NOT_FOUND");
  // The check exists but belongs to the second waiter, so the answer is 403 with its own code and
  // not 404.
  auto other = hub.Post(h.Waiter(), "/hub/v1/print/check", checkBody(theirs, "RECEIPT"));
  EXPECT_EQ(other.Status, 403);
  EXPECT_EQ(ErrorCode(other.Body), "POS_CHECK_NOT_OWN");

  const std::string job = jobOf(hub.Post(h.Waiter(), "/hub/v1/print/check", checkBody(own, "BILL")));
  auto docs = hub.Till().AwaitDocuments(1);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_NE(docs[0].find("Ayran"), std::string::npos) << "the bill reaches the till printer";
  // A cashier sees every check, so another waiter's check prints for them.
  jobOf(hub.Post(h.Cashier(), "/hub/v1/print/check", checkBody(theirs, "BILL")));
  // Paper at the printer does not prove that the job's final status is stored, and the cashier's
  // job may still be running. The status lists are read only once the queue is empty.
  awaitIdle(*hub.Print());
  // Counts this one id, since the cashier's job may be in the same list.
  EXPECT_EQ(listed(hub, h.Owner(), "?status=DONE").count(job), 1u);
  EXPECT_TRUE(listed(hub, h.Owner(), "?status=FAILED").empty());
}

TEST(PrintEndpoints, DrawerTestPageAndLocalPrinters) {
  PosHub hub;
  hub.Start();
  EngineHarness& h = hub.H();
  // The drawer needs no body: nothing at all, an empty object and blanks are all accepted. Each
  // request makes its own job, which gives the three documents counted at the end.
  for (std::string_view body : {"", "{}", "  "}) jobOf(hub.Post(h.Cashier(), "/hub/v1/print/drawer", body));
  auto local = hub.Get(h.Owner(), "/hub/v1/printers/local");
  EXPECT_EQ(local.Status, 200);
  // Only the start is compared, because the printers found depend on the machine that runs the
  // test.
  EXPECT_TRUE(local.Body.starts_with(R"({"printers":[)")) << local.Body;
  auto unknown = hub.Post(h.Owner(), "/hub/v1/printers/yok/test", "");
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_EQ(unknown.Body, "{\"code\":\"PRINTER_NOT_FOUND\",\"message\":\"Yazıcı bulunamadı.\"}\n");
  // This page goes to the kitchen printer, so it does not add to the till's count below.
  jobOf(hub.Post(h.Owner(), "/hub/v1/printers/" + std::string(sample::kPrinterKitchen) + "/test", ""));
  EXPECT_EQ(hub.Till().AwaitDocuments(3).size(), 3u) << "three drawer pulses on the till";
}

TEST(PrintEndpoints, TheGateFiltersListsAndRetriesByKindOwnerAndStation) {
  PosHub hub;
  hub.Start();
  EngineHarness& h = hub.H();
  const std::string own = h.OpenCheck(h.Waiter()), theirs = h.OpenCheck(h.Waiter2());
  const std::string kitchen(sample::kStationKitchen), bar(sample::kStationBar);
  // Puts jobs straight into the print service, which gives them fixed ids and allows a kind that
  // the gate does not know. The assertion inside returns from the lambda only, not from the test.
  auto job = [&](std::string id, std::string kind, std::optional<std::string> check,
                 std::string station = "") {
    domain::PrintJob j;
    j.ID = std::move(id);
    // Every job uses the till printer, so the gate cannot tell stations apart by printer; the
    // station stands only in the payload.
    j.PrinterID = std::string(sample::kPrinterTill);
    j.Kind = kind;
    j.CheckID = check;
    j.Payload = station.empty() ? fmt::format(R"({{"kind":"{}"}})", kind)
                                : fmt::format(R"({{"kind":"{}","stationId":"{}"}})", kind, station);
    ASSERT_TRUE(hub.Print()->Enqueue(j));
  };
  job("bill-own", "BILL", own);
  // Despite its id this job is a RECEIPT, so both check documents, bill and receipt, are covered.
  job("bill-theirs", "RECEIPT", theirs);
  job("kitchen-own", "KITCHEN", own, kitchen);
  job("void-theirs", "VOID", theirs, kitchen);
  job("bar-own", "KITCHEN", own, bar);
  job("kitchen-none", "KITCHEN", std::nullopt, kitchen);
  job("shift", "SHIFT", std::nullopt);
  job("drawer", "DRAWER", std::nullopt);
  job("day", "DAY", std::nullopt);
  job("test", "TEST", std::nullopt);
  job("other", "LABEL", std::nullopt);

  using Set = std::set<std::string>;
  // A waiter sees the jobs of their own check at any station. The job without a check belongs to
  // nobody, so it stays hidden.
  EXPECT_EQ(listed(hub, h.Waiter()), (Set{"bill-own", "kitchen-own", "bar-own"}));
  // The kitchen is judged by kind and station, not by waiter: another waiter's void and the job
  // without a check are listed, the bar's job and the bill are not.
  EXPECT_EQ(listed(hub, h.Kitchen()), (Set{"kitchen-own", "void-theirs", "kitchen-none"}));
  // Eight of the eleven jobs: the cashier misses the day report, the test page and the unknown
  // kind.
  EXPECT_EQ(listed(hub, h.Cashier()), (Set{"bill-own", "bill-theirs", "kitchen-own", "void-theirs", "bar-own",
                                           "kitchen-none", "shift", "drawer"}));
  EXPECT_EQ(listed(hub, h.Owner()).size(), 10u) << "every kind but the unknown one";

  struct Retry {
    const domain::Actor* who;
    std::string job, code;  // empty: retried
  };
  // A refusal names its reason: a kind or station outside the role gives the permission code,
  // while a waiter's refusal gives the not-own code, also for a job that has no check at all.
  const Retry retries[] = {
      {&h.Cashier(), "day", "POS_PERMISSION_REQUIRED"},
      {&h.Manager(), "day", ""},
      {&h.Kitchen(), "bar-own", "POS_PERMISSION_REQUIRED"},
      {&h.Kitchen(), "void-theirs", ""},
      {&h.Waiter(), "bill-theirs", "POS_CHECK_NOT_OWN"},
      {&h.Waiter(), "kitchen-none", "POS_CHECK_NOT_OWN"},
      {&h.Waiter(), "bill-own", ""},
      {&h.Owner(), "nope", "PRINT_JOB_NOT_FOUND"},
  };
  for (const Retry& r : retries) {
    auto a = hub.Post(*r.who, "/hub/v1/print-jobs/" + r.job + "/retry", "");
    if (r.code.empty()) {
      EXPECT_EQ(a.Status, 200) << r.job << ": " << a.Body;
      // The answer carries the id that was asked for, so a retry keeps the job's identity.
      EXPECT_EQ(a.Body, R"({"jobId":")" + r.job + "\"}\n");
    } else {
      EXPECT_EQ(ErrorCode(a.Body), r.code) << r.who->Role << " retrying " << r.job << ": " << a.Body;
    }
  }
}

// The counterpart of the restricted waiter: with the setting on, the same role may print and list
// the job of a check that another waiter opened.
TEST(PrintEndpoints, WaiterWhoSeesAllTablesSeesEveryChecksJobs) {
  PosHub hub(PosSetup{.Waiters = true});
  hub.Start();
  EngineHarness& h = hub.H();
  const std::string theirs = h.OpenCheck(h.Waiter2());
  jobOf(hub.Post(h.Waiter(), "/hub/v1/print/check", checkBody(theirs, "BILL")));
  awaitIdle(*hub.Print());
  EXPECT_EQ(listed(hub, h.Waiter()).size(), 1u);
}

TEST(PrintEndpoints, WithoutAPrintServiceEveryRouteAnswers503AfterItsChecks) {
  // Print() is null in this setup, so helpers that need the service, such as awaitIdle, cannot be
  // used here.
  PosHub hub(PosSetup{.Print = false});
  hub.Start();
  EngineHarness& h = hub.H();
  const std::string check = h.OpenCheck(h.Cashier());
  const std::string unavailable =
      "{\"code\":\"PRINT_NOT_AVAILABLE\",\"message\":\"Yazdırma servisi hazır değil.\"}\n";
  struct Case {
    std::string method, target, body;
  };
  // Each request is well formed and made by the owner, so only the missing service can stop it.
  // The job "j", the printer "p" and the shift do not exist, yet the answer is 503 and not 404:
  // availability is judged before any lookup.
  const Case cases[] = {
      {"POST", "/hub/v1/print/check", checkBody(check, "BILL")},
      {"POST", "/hub/v1/print/shift", R"({"shiftId":"0190f1a2-0000-7000-8000-0000000000ee"})"},
      {"POST", "/hub/v1/print/day", R"({"businessDate":"2026-03-10"})"},
      {"POST", "/hub/v1/print/drawer", ""},
      {"GET", "/hub/v1/print-jobs", ""},
      {"POST", "/hub/v1/print-jobs/j/retry", ""},
      {"GET", "/hub/v1/printers/local", ""},
      {"POST", "/hub/v1/printers/p/test", ""},
  };
  for (const Case& c : cases) {
    auto a = c.method == "GET" ? hub.Get(h.Owner(), c.target) : hub.Post(h.Owner(), c.target, c.body);
    EXPECT_EQ(a.Status, 503) << c.target;
    EXPECT_EQ(a.Body, unavailable) << c.target;
  }
  // The body lacks the business date, and that error comes before the 503.
  EXPECT_EQ(hub.Post(h.Owner(), "/hub/v1/print/day", "{}").Status, 400) << "the body is checked first";
}

}  // namespace
}  // namespace hub::lanapi
