// The print queue: enqueueing, one run of a job with its four sends and their waits, the reprint rule, the
// resume at start-up with the stale rule, and Close. Over the fake engine and a scripted transport; waits
// run on a manual clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hubtest/log_capture.hpp"
#include "hubtest/matchers.hpp"
#include "print_harness.hpp"
#include "printing/layouts.hpp"

namespace hub::printing {
namespace {

using namespace std::chrono_literals;
using hub::testing::ErrorIs;
using testing::InstantText;
using testing::Refused;
using testing::ServiceRig;

// Plain ASCII, so a text job carries it byte for byte and a simple search finds it.
constexpr std::string_view kBanner = "*** TEKRAR BASIM ***";

bool HasBanner(const std::string& bytes) {
  return bytes.find(kBanner) != std::string::npos;
}

// Counts the reads of each job, so a run that reads a job and skips it is still seen.
class CountingRepo final : public domain::PrintJobRepo {
 public:
  explicit CountingRepo(domain::PrintJobRepo& inner) : inner_(inner) {}
  // An ID that was not read yet gives 0, because the map creates the entry on lookup.
  int Gets(const std::string& id) {
    std::lock_guard lock(mu_);
    return gets_[id];
  }
  base::Result<std::optional<domain::PrintJob>> Get(std::string_view id) override {
    {
      // The lock covers the counter alone and is released before the inner repository is called.
      // The service reads on its own thread while the test polls Gets.
      std::lock_guard lock(mu_);
      ++gets_[std::string(id)];
    }
    return inner_.Get(id);
  }
  base::Result<void> Insert(const domain::PrintJob& j) override { return inner_.Insert(j); }
  base::Result<std::vector<domain::PrintJob>> List(std::string_view s, int64_t l) override {
    return inner_.List(s, l);
  }
  base::Result<std::vector<domain::PrintJob>> Pending() override { return inner_.Pending(); }
  base::Result<void> Update(const domain::PrintJob& j) override { return inner_.Update(j); }

 private:
  domain::PrintJobRepo& inner_;
  std::mutex mu_;
  std::map<std::string, int> gets_;
};

// Refuses to store the PRINTING mark of an attempt, the first `refusals` times it is asked to (every time when
// negative); every other write goes through.
class MarkRefusingRepo final : public domain::PrintJobRepo {
 public:
  MarkRefusingRepo(domain::PrintJobRepo& inner, int refusals) : inner_(inner), left_(refusals) {}
  base::Result<std::optional<domain::PrintJob>> Get(std::string_view id) override { return inner_.Get(id); }
  base::Result<void> Insert(const domain::PrintJob& j) override { return inner_.Insert(j); }
  base::Result<std::vector<domain::PrintJob>> List(std::string_view s, int64_t l) override {
    return inner_.List(s, l);
  }
  base::Result<std::vector<domain::PrintJob>> Pending() override { return inner_.Pending(); }
  base::Result<void> Update(const domain::PrintJob& j) override {
    {
      std::lock_guard lock(mu_);
      // With one refusal the first PRINTING write fails and takes left_ to 0, and the next passes.
      // A negative count is not decremented and so refuses for good. DONE and FAILED writes still
      // reach the store, which lets the outcome be recorded.
      if (j.Status == "PRINTING" && left_ != 0) {
        if (left_ > 0) --left_;
        return base::Fail("disk full");
      }
    }
    return inner_.Update(j);
  }

 private:
  domain::PrintJobRepo& inner_;
  std::mutex mu_;
  int left_;
};

TEST(PrintServiceEnqueue, RefusesAJobWithoutIdOrPrinter) {
  ServiceRig rig;
  Service& s = rig.Make();
  // Each pair lacks one of the two required fields, so either gap alone must be enough for a
  // refusal.
  for (auto [id, printer] : {std::pair{"", "kitchen"}, std::pair{"j1", ""}}) {
    domain::PrintJob j = rig.Job(id, printer);
    auto r = s.Enqueue(j);
    EXPECT_THAT(r, ErrorIs("COMMAND_INVALID"));
    ASSERT_FALSE(r);
    EXPECT_EQ(domain::AsError(r.error())->Status, 400);
    EXPECT_EQ(domain::AsError(r.error())->Message, "Yazdırma işi eksik.");
  }
  // The refusal has to come before the insert, or a job that can't run would stay in the queue.
  EXPECT_TRUE(rig.engine.InMemoryStore().printJobs.List("", 0)->empty());
}

TEST(PrintServiceEnqueue, FillsTheGapsStoresAndPrints) {
  ServiceRig rig;
  Service& s = rig.Make();
  // Status, payload and creation time are left unset on purpose; Enqueue has to supply them, the
  // time from the rig's manual clock.
  domain::PrintJob j;
  j.ID = "j1";
  j.PrinterID = "kitchen";
  j.Kind = "TEST";
  ASSERT_TRUE(s.Enqueue(j));
  domain::PrintJob done = rig.AwaitFinal("j1");
  EXPECT_EQ(done.Status, "DONE");
  EXPECT_EQ(done.Payload, "{}");
  EXPECT_EQ(done.CreatedAt, InstantText(testing::Start()));
  EXPECT_EQ(done.Attempts, 1);
  EXPECT_FALSE(done.LastError);
  auto sends = rig.transport->Sends();
  ASSERT_EQ(sends.size(), 1u);
  // The bytes are the rendered job, unchanged.
  LayoutContext ctx;
  // The expected bytes come from calling renderJob directly, so this context must match the rig's
  // printer, settings and restaurant name.
  ctx.Printer = testing::NetworkPrinter("kitchen", 9);
  ctx.Settings = domain::DefaultSettings();
  ctx.RestaurantName = "Lezzet Durağı";
  EXPECT_EQ(sends[0].Bytes, *renderJob("TEST", "{}", ctx));
}

TEST(PrintServiceEnqueue, AJobStoredAlreadyKeepsItsRowAndRunsOnce) {
  ServiceRig rig;
  domain::PrintJob stored = rig.Job("j1");
  stored.Kind = "DRAWER";
  // The row exists before the service does, so the later Enqueue meets an ID that is already
  // stored.
  ASSERT_TRUE(rig.engine.InMemoryStore().printJobs.Insert(stored));
  Service& s = rig.Make();
  domain::PrintJob other = stored;
  other.Kind = "TEST";
  ASSERT_TRUE(s.Enqueue(other));
  EXPECT_EQ(rig.AwaitFinal("j1").Kind, "DRAWER");
  // Closing first means no further run can add a send after the count is taken.
  s.Close();
  auto sends = rig.transport->Sends();
  ASSERT_EQ(sends.size(), 1u);
  // The drawer bytes prove that the run used the stored row and not the TEST job handed to
  // Enqueue.
  EXPECT_EQ(sends[0].Bytes, drawerBytes);
}

TEST(PrintServiceRun, FourFailedSendsWaitThreeTimesThenFail) {
  ServiceRig rig;
  // The flag says whether the send had started before it failed. Here none had, which is why
  // Reprint stays false below.
  rig.transport->Script(
      {Refused(false, "bir"), Refused(false, "iki"), Refused(false, "üç"), Refused(false, "dört")});
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("j1")));
  // Four attempts have three waits between them. The clock is manual, so each wait must be passed
  // by hand or the job would not go on.
  for (std::size_t n = 1; n <= 3; ++n) rig.PassWait(n);
  domain::PrintJob j = rig.AwaitFinal("j1");
  EXPECT_EQ(j.Status, "FAILED");
  EXPECT_EQ(j.Attempts, 4);
  // Each failure replaces the error before it, so the last one is what the job keeps.
  EXPECT_EQ(j.LastError, "dört");
  EXPECT_FALSE(j.Reprint);
  EXPECT_THAT(rig.Waits(), ::testing::ElementsAre(2s, 5s, 15s));
  s.Close();  // the failure's event follows its stored status: the closed service has published it
  auto events = rig.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "print-failed");
  ASSERT_TRUE(events[0].Job);
  EXPECT_EQ(events[0].Job->Status, "FAILED");
  EXPECT_EQ(events[0].Job->LastError, "dört");
  EXPECT_EQ(events[0].Job->PrinterName, "Mutfak");
}

TEST(PrintServiceRun, LogsEachRetriedAttemptAndTheFinalFailure) {
  auto log = std::make_shared<hub::testing::LogCapture>();
  // A single configured delay serves all three waits.
  ServiceRig rig(ServiceRig::Setup{.Delays = {1s}, .Log = logx::New(log, logx::Level::Debug)});
  rig.transport->Script({Refused(false, "a"), Refused(false, "b"), Refused(true, "c"), Refused(false, "d")});
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("j1")));
  for (std::size_t n = 1; n <= 3; ++n) rig.PassWait(n);
  rig.AwaitFinal("j1");
  s.Close();
  EXPECT_TRUE(log->Contains("INFO print j1 (TEST) attempt 1 failed: a")) << log->Text();
  EXPECT_TRUE(log->Contains("INFO print j1 (TEST) attempt 3 failed: c"));
  EXPECT_TRUE(log->Contains("WARN print j1 (TEST) failed: d"));
  // The last attempt is logged once, as the final failure at WARN, and not also as an attempt to
  // be retried.
  EXPECT_FALSE(log->Contains("attempt 4"));
}

TEST(PrintServiceRun, AJobThatCannotBeWrittenStillRuns) {
  auto log = std::make_shared<hub::testing::LogCapture>();
  ServiceRig rig(ServiceRig::Setup{.Log = logx::New(log, logx::Level::Debug)});
  Service& s = rig.Make();
  domain::PrintJob j = rig.Job("j1");
  ASSERT_TRUE(rig.engine.InMemoryStore().printJobs.Insert(j));
  // The gate holds the send open, so the store can be made to fail after the PRINTING mark is
  // saved but before the result is written.
  rig.transport->Gate("kitchen");
  ASSERT_TRUE(s.Enqueue(j));
  rig.transport->AwaitSends(1);
  rig.engine.InMemoryStore().printJobs.SetFailure(base::Err("disk full"));
  rig.transport->Open("kitchen");
  s.Close();
  // A result that can't be stored is logged and otherwise dropped; it must not lead to a second
  // print.
  EXPECT_TRUE(log->Contains("WARN print job j1 update: disk full")) << log->Text();
  EXPECT_EQ(rig.transport->Sends().size(), 1u);
}

// A send whose PRINTING mark is not stored would leave a job that a restart resumes as never tried (in
// hosted mode without the reprint banner), though it may have printed: no byte goes out without the mark.
TEST(PrintServiceRun, NothingIsSentWhileThePrintingMarkCannotBeStored) {
  struct Case {
    std::string name;
    int refusals;
    std::string wantStatus;
    int64_t wantAttempts;
    std::size_t wantSends;
  };
  // A refused mark costs an attempt like a failed send does. Refused once, the job ends with two
  // attempts but one send; refused each time, it uses up all four with no send.
  const Case cases[] = {
      {"refused once: the next attempt stores it and prints", 1, "DONE", 2, 1},
      {"never stored: four failed attempts, nothing sent", -1, "FAILED", 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<hub::testing::LogCapture>();
    ServiceRig rig(ServiceRig::Setup{.Log = logx::New(log, logx::Level::Debug)});
    MarkRefusingRepo repo(rig.engine.InMemoryStore().printJobs, c.refusals);
    rig.setup.Jobs = &repo;
    Service& s = rig.Make();
    ASSERT_TRUE(s.Enqueue(rig.Job("j1")));
    // One wait lies between two attempts, so two attempts need one pass and four need three.
    for (std::size_t n = 1; n < static_cast<std::size_t>(c.wantAttempts); ++n) rig.PassWait(n);
    domain::PrintJob j = rig.AwaitFinal("j1");
    // The repository is local to this loop pass and is destroyed before the rig, so the service is
    // closed while the repository still exists.
    s.Close();
    EXPECT_EQ(j.Status, c.wantStatus);
    EXPECT_EQ(j.Attempts, c.wantAttempts);
    EXPECT_EQ(rig.transport->Sends().size(), c.wantSends);
    EXPECT_TRUE(log->Contains("INFO print j1 (TEST) attempt 1 failed: Yazdırma kaydı saklanamadı: disk full"))
        << log->Text();
    if (c.wantStatus == "FAILED") {
      EXPECT_EQ(j.LastError, "Yazdırma kaydı saklanamadı: disk full");
      EXPECT_EQ(rig.Events().size(), 1u) << "the terminals are told once";
    }
  }
}

TEST(PrintServiceRun, OneConfiguredDelayIsEveryWaitAndTheLimitStaysFour) {
  // The list of delays sets how long the waits are, not how many: with one entry there are still
  // four attempts.
  ServiceRig rig(ServiceRig::Setup{.Delays = {1s}});
  rig.transport->Script({Refused(false, "a"), Refused(false, "b"), Refused(false, "c"), Refused(false, "d")});
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("j1")));
  for (std::size_t n = 1; n <= 3; ++n) rig.PassWait(n);
  EXPECT_EQ(rig.AwaitFinal("j1").Status, "FAILED");
  EXPECT_THAT(rig.Waits(), ::testing::ElementsAre(1s, 1s, 1s));
  EXPECT_EQ(rig.transport->Sends().size(), 4u);
}

TEST(PrintServiceRun, OnlyAStartedFailureMakesTheNextPrintAReprint) {
  ServiceRig rig;
  // The script covers two sends; the third finds no entry and succeeds. The first failure had not
  // started, so the second send has no banner. The second broke off midway and may have left
  // paper, so the third must carry it.
  rig.transport->Script({Refused(false, "kapalı"), Refused(true, "yarıda kaldı")});
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("j1")));
  rig.PassWait(1);
  rig.PassWait(2);
  domain::PrintJob j = rig.AwaitFinal("j1");
  EXPECT_EQ(j.Status, "DONE");
  EXPECT_TRUE(j.Reprint);
  // Success clears the error of the earlier attempts, while Reprint stays set.
  EXPECT_FALSE(j.LastError);
  auto sends = rig.transport->Sends();
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_FALSE(HasBanner(sends[0].Bytes));
  EXPECT_FALSE(HasBanner(sends[1].Bytes));
  EXPECT_TRUE(HasBanner(sends[2].Bytes));
  // The limit leaves room for the opening commands ahead of the banner. A missing banner fails as
  // well, since npos is far above 16.
  EXPECT_TRUE(sends[2].Bytes.find(kBanner) < 16) << "the banner opens the document";
}

TEST(PrintServiceRun, FailuresBeforeAnySendDoNotCountAsAttempts) {
  ServiceRig rig;
  Service& s = rig.Make();
  // Neither job needs a wait to be passed: a missing printer or an unusable payload fails at once,
  // as trying again would not change it.
  ASSERT_TRUE(s.Enqueue(rig.Job("gone", "removed-printer")));
  ASSERT_TRUE(s.Enqueue(rig.Job("bad", "kitchen", "KITCHEN")));  // "{}" has no check
  domain::PrintJob gone = rig.AwaitFinal("gone");
  EXPECT_EQ(gone.Status, "FAILED");
  EXPECT_EQ(gone.LastError, "Yazıcı ayarlarda bulunamadı.");
  EXPECT_EQ(gone.Attempts, 0);
  domain::PrintJob bad = rig.AwaitFinal("bad");
  EXPECT_EQ(bad.Status, "FAILED");
  EXPECT_EQ(bad.LastError, "Fiş hazırlanamadı: KITCHEN fişinde adisyon yok");
  EXPECT_EQ(bad.Attempts, 0);
  s.Close();
  EXPECT_TRUE(rig.transport->Sends().empty());
  auto events = rig.Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    // The failure event still needs a printer name, so a printer gone from the settings gets a
    // fixed text in its place.
    EXPECT_EQ(e.Job->PrinterName, e.Job->ID == "gone" ? "Silinmiş yazıcı" : "Mutfak");
  }
}

TEST(PrintServiceRun, AFinishedJobIsSkippedWithoutAWrite) {
  ServiceRig rig;
  domain::PrintJob done = rig.Job("j1");
  done.Status = "DONE";
  // An old timestamp makes a rewrite visible, because the whole record is compared at the end.
  done.UpdatedAt = "2026-01-01T00:00:00.000Z";
  ASSERT_TRUE(rig.engine.InMemoryStore().printJobs.Insert(done));
  CountingRepo counting(rig.engine.InMemoryStore().printJobs);
  rig.setup.Jobs = &counting;
  Service* s = &rig.Make();
  // The loop below waits until the run has read the job. Closing earlier could stop the service
  // before that run, and the test would then pass without showing anything.
  ASSERT_TRUE(s->Enqueue(done));
  while (counting.Gets("j1") < 1) std::this_thread::yield();
  s->Close();
  EXPECT_EQ(rig.Stored("j1"), done);
  EXPECT_TRUE(rig.transport->Sends().empty());
}

TEST(PrintServiceRun, SchedulingARunningJobRunsItOnceMore) {
  ServiceRig rig;
  CountingRepo counting(rig.engine.InMemoryStore().printJobs);
  rig.setup.Jobs = &counting;
  Service* s = &rig.Make();
  // Holds the first run inside its send, so the next two Enqueue calls are sure to find the job
  // running.
  rig.transport->Gate("kitchen");
  domain::PrintJob j = rig.Job("j1");
  ASSERT_TRUE(s->Enqueue(j));
  rig.transport->AwaitSends(1);
  // A request during a run is remembered, not queued: two of them lead to one further run after
  // the current one ends.
  ASSERT_TRUE(s->Enqueue(j));  // stored already: scheduled again
  ASSERT_TRUE(s->Enqueue(j));  // a third time changes nothing further
  rig.transport->Open("kitchen");
  while (counting.Gets("j1") < 2) std::this_thread::yield();
  s->Close();
  // One read for each run. The three Enqueue calls add none, so the count gives the number of runs
  // exactly.
  EXPECT_EQ(counting.Gets("j1"), 2);
  EXPECT_EQ(rig.transport->Sends().size(), 1u) << "the second run found the job DONE";
}

TEST(PrintServiceClose, EndsARetryWaitAtOnceAndStopsQueueing) {
  ServiceRig rig;
  rig.transport->Script({Refused(false, "kapalı")});
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("j1")));
  // Both waits are needed: the retry delay must have been requested and the worker must be asleep
  // on the clock, or Close could arrive before the wait it is meant to interrupt.
  rig.AwaitWaits(1);
  rig.clock->AwaitSleepers(1);
  s.Close();  // returns without the clock moving
  domain::PrintJob j = rig.Stored("j1");
  // An interrupted wait is not a failure. The job stays PENDING, with its attempt and error saved,
  // so that the next start can pick it up.
  EXPECT_EQ(j.Status, "PENDING");
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(j.LastError, "kapalı");

  // After Close, Enqueue still succeeds and stores the job but does not run it. The send count
  // stays at 1 and the row waits for the next start.
  ASSERT_TRUE(s.Enqueue(rig.Job("j2")));
  EXPECT_EQ(rig.Stored("j2").Status, "PENDING");
  EXPECT_EQ(rig.transport->Sends().size(), 1u);
}

TEST(PrintServiceClose, AStopDuringASendLeavesTheJobPendingForTheNextStart) {
  ServiceRig rig;
  // The gate is not opened in this test, so Close can return only by cancelling the send that is
  // under way.
  rig.transport->Gate("kitchen");
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("j1")));
  rig.transport->AwaitSends(1);
  EXPECT_EQ(rig.Stored("j1").Status, "PRINTING") << "saved before any byte leaves";
  s.Close();
  domain::PrintJob j = rig.Stored("j1");
  EXPECT_EQ(j.Status, "PENDING");
  EXPECT_EQ(j.Attempts, 1);
  // The send had begun and part of it may be on paper, so the next print has to be marked as a
  // repeat.
  EXPECT_TRUE(j.Reprint);
  EXPECT_EQ(j.LastError, "context canceled");
  // Stopping is no print failure, so the terminals must not be told of one.
  EXPECT_TRUE(rig.Events().empty());
}

// ---- resume at start-up ----

TEST(PrintServiceStart, ResumesYoungJobsAsReprintsAndFailsStaleOnes) {
  ServiceRig rig;
  // Ages are measured from the manual clock's start, which keeps the limit exact: 30 minutes old
  // is still resumed, one millisecond more is stale. A creation time that can't be parsed counts
  // as stale too.
  const clock::Time now = testing::Start();
  struct Case {
    std::string id, status, created;
    std::string wantStatus;
  } cases[] = {
      {"printing-10min", "PRINTING", InstantText(now - 10min), "DONE"},
      {"pending-30min", "PENDING", InstantText(now - 30min), "DONE"},
      {"pending-30min1ms", "PENDING", InstantText(now - 30min - 1ms), "FAILED"},
      {"unparsable", "PENDING", "2026-03-10 08:00", "FAILED"},
  };
  for (const auto& c : cases) {
    domain::PrintJob j = rig.Job(c.id);
    j.Status = c.status;
    // A nonzero count from the earlier run shows whether resuming starts over: one successful send
    // must leave 1 and not 3.
    j.Attempts = 2;
    j.CreatedAt = c.created;
    ASSERT_TRUE(rig.engine.InMemoryStore().printJobs.Insert(j));
  }
  Service& s = rig.Make();
  ASSERT_TRUE(s.Start());
  for (const auto& c : cases) {
    domain::PrintJob j = rig.AwaitFinal(c.id);
    EXPECT_EQ(j.Status, c.wantStatus) << c.id;
    if (c.wantStatus == "FAILED") {
      EXPECT_EQ(j.LastError, "Ana bilgisayar yeniden başladı; eski fiş basılmadı");
    }
    if (c.wantStatus == "DONE") {
      EXPECT_TRUE(j.Reprint) << c.id;
      EXPECT_EQ(j.Attempts, 1) << c.id << ": counted again from 0";
    }
  }
  s.Close();
  auto sends = rig.transport->Sends();
  // Only the two young jobs reach the printer; the stale ones fail without a send.
  ASSERT_EQ(sends.size(), 2u);
  for (const auto& sent : sends) EXPECT_TRUE(HasBanner(sent.Bytes));
  // One event for each stale job, so the terminals learn of receipts that were not printed.
  EXPECT_EQ(rig.Events().size(), 2u);
}

TEST(PrintServiceStart, FailsWhenTheUnfinishedJobsCannotBeRead) {
  ServiceRig rig;
  // The store fails before Start reads the pending jobs. Start must hand that error on unchanged
  // and not begin with an empty queue.
  rig.engine.InMemoryStore().printJobs.SetFailure(base::Err("disk I/O error"));
  Service& s = rig.Make();
  auto r = s.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk I/O error");
}

TEST(PrintServiceView, ReadsTheCheckNumberAndStationFromThePayload) {
  ServiceRig rig;
  Service& s = rig.Make();
  domain::PrintJob j = rig.Job("j1");
  j.CheckID = "c1";
  // The check number and station exist only inside this JSON, while the check ID is also a field
  // of the job itself.
  j.Payload = R"({"kind":"KITCHEN","stationId":"st1","check":{"id":"c1","number":42}})";
  domain::PrintJobView v = s.view(j);
  EXPECT_EQ(v.CheckNumber, 42);
  EXPECT_EQ(v.StationID, "st1");
  EXPECT_EQ(v.PrinterName, "Mutfak");
  // An unreadable payload must not make the view fail: number and station come back empty, and the
  // check ID survives because it is taken from the job.
  j.Payload = "not json";
  v = s.view(j);
  EXPECT_FALSE(v.CheckNumber);
  EXPECT_EQ(v.StationID, "");
  EXPECT_EQ(v.CheckID, "c1");
}

}  // namespace
}  // namespace hub::printing
