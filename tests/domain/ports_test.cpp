/*
 * Implements ports with very small classes and calls them through their abstract bases, then
 * checks the rules that the shared fakes keep. The small classes return fixed values or echo an
 * argument, which lets a test see that a call and its arguments arrived. The FakeStore tests write
 * records and read them back through the repositories, while the FakeEngine tests configure the
 * engine first, call it, and then inspect results, recorded calls or delivered events. Each test
 * builds its own objects, so nothing carries over between them.
 */
#include "domain/auth_port.hpp"
#include "domain/auth_store_port.hpp"
#include "domain/cloud_port.hpp"
#include "domain/context.hpp"
#include "domain/engine_port.hpp"
#include "domain/ledger_port.hpp"
#include "domain/print_port.hpp"
#include "domain/store_port.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "hubtest/fake_engine.hpp"
#include "hubtest/matchers.hpp"

namespace hub::domain {
namespace {

using hub::testing::ErrorIs;
using hub::testing::FailsWith;
using hub::testing::FakeEngine;
using hub::testing::FakeStore;
using ::testing::ElementsAre;

// ---- Context -----------------------------------------------------------------------------------------------

TEST(Context, EndsOnStopOrPassedDeadline) {
  // With neither a stop source nor a deadline there is nothing that could end the context.
  EXPECT_FALSE(Context{}.Done());

  std::stop_source stop;
  Context stoppable{stop.get_token(), std::nullopt};
  EXPECT_FALSE(stoppable.Done());
  // The token held by the context shares state with the source, so the same context object reports
  // the change without being rebuilt.
  stop.request_stop();
  EXPECT_TRUE(stoppable.Done());

  const auto now = std::chrono::steady_clock::now();
  // Here the stop token is empty, so the deadline alone decides. The steady clock is immune to
  // wall-clock changes, and an hour's margin keeps a slow run from reaching the second deadline.
  EXPECT_TRUE((Context{{}, now - std::chrono::seconds(1)}).Done());
  EXPECT_FALSE((Context{{}, now + std::chrono::hours(1)}).Done());
}

// Only the fields that the tests vary are parameters. Status and createdAt decide where a job
// turns up in Pending and List; the creation times can be plain letters, as they are only compared
// as text.
PrintJob Job(std::string id, std::string status, std::string createdAt) {
  PrintJob j;
  j.ID = std::move(id);
  j.PrinterID = "p1";
  j.Kind = std::string(kPrintKitchen);
  j.Status = std::move(status);
  j.CreatedAt = std::move(createdAt);
  return j;
}

// The cursor stays at its default, so a cursor seen on a received event must have been put there
// by the engine.
Event EventOf(std::string type) {
  Event e;
  e.Type = std::move(type);
  return e;
}

// ---- every port can be implemented ---------------------------------------------------------------------------

// The smallest implementations of the ports that tests/hubtest does not fake; building them proves the ports
// are complete abstract classes with nothing left to a default.
class TinyPrintService final : public PrintService {
 public:
  base::Result<void> Enqueue(const PrintJob&) override { return {}; }
  base::Result<std::vector<PrintJobView>> Jobs(std::string_view) override {
    return std::vector<PrintJobView>{};
  }
  base::Result<std::vector<LocalPrinter>> LocalPrinters() override {
    return std::vector<LocalPrinter>{{"Kasa", true}};
  }
  base::Result<std::string> OpenDrawer(const Actor&) override { return std::string("j-drawer"); }
  // Returns the kind it was given, which shows the caller that the last argument came through the
  // virtual call intact.
  base::Result<std::string> PrintCheck(const Actor&, std::string_view, std::string_view kind) override {
    return std::string(kind);
  }
  base::Result<std::string> PrintDay(const Actor&, std::string_view) override { return std::string("j-day"); }
  base::Result<std::string> PrintShift(const Actor&, std::string_view) override {
    return std::string("j-shift");
  }
  // The gate has the last word: its result is returned unchanged, so a refusal becomes the result
  // of Retry. The view passed to it carries nothing but the job's ID.
  base::Result<void> Retry(const Actor&, std::string_view jobID, const RetryGate& gate) override {
    PrintJobView view;
    view.ID = std::string(jobID);
    return gate(view);
  }
  base::Result<std::string> Test(std::string_view) override { return std::string("j-test"); }
};

class TinySyncControl final : public SyncControl {
 public:
  SyncStatus Status() override { return SyncStatus{}; }
  void TriggerNow() override { ++pushes; }
  void TriggerPull() override { ++pulls; }
  // The counters belong to the concrete class, not to the port, so a test has to keep hold of the
  // object itself to read them.
  int pushes = 0, pulls = 0;
};

class TinyCloudGateway final : public CloudGateway {
 public:
  bool Configured() override { return true; }
  base::Result<VerifiedUser> RedeemPairTicket(const Context& ctx, std::string_view,
                                              std::string_view) override {
    // The context is looked at before anything else, so a call whose context has already ended
    // fails instead of returning a user.
    if (ctx.Done()) return base::Fail("cancelled");
    return VerifiedUser{};
  }
  base::Result<RegisterHubResult> RegisterHub(const Context&, std::string_view,
                                              const RegisterHubInput&) override {
    return RegisterHubResult{};
  }
  base::Result<StateSnapshot> State(const Context&) override { return StateSnapshot{}; }
};

class TinyAuthenticator final : public Authenticator {
 public:
  base::Result<Actor> Authenticate(std::string_view, std::string_view deviceID) override {
    Actor a;
    a.DeviceID = std::string(deviceID);
    return a;
  }
  // Counts the staff members passed in, summed over calls.
  base::Result<void> RevokeInactive(const std::vector<StaffMember>& staff) override {
    revoked += staff.size();
    return {};
  }
  std::size_t revoked = 0;
};

TEST(Ports, EachCanBeImplementedAndCalledThroughItsPort) {
  TinyPrintService printing;
  // Calling through a reference to the base proves that the overrides are reached by virtual
  // dispatch; the same pattern repeats for the other ports below.
  PrintService& ps = printing;
  EXPECT_EQ(ps.PrintCheck({}, "c1", kPrintReceipt).value(), "RECEIPT");
  // The gate builds its message from the view, so "held j1" proves both that the job ID reached
  // the gate and that its failure came back.
  EXPECT_THAT(
      ps.Retry({}, "j1",
               [](const PrintJobView& v) -> base::Result<void> { return base::Fail("held " + v.ID); }),
      FailsWith("held j1"));

  TinySyncControl sync;
  SyncControl& sc = sync;
  sc.TriggerNow();
  sc.TriggerPull();
  EXPECT_EQ(sync.pushes + sync.pulls, 2);

  TinyCloudGateway cloud;
  CloudGateway& cg = cloud;
  std::stop_source stop;
  // Requested before the call, so the context is already done when the gateway checks it.
  stop.request_stop();
  EXPECT_THAT(cg.RedeemPairTicket(Context{stop.get_token(), std::nullopt}, "t", "d"), FailsWith("cancelled"));

  TinyAuthenticator auth;
  Authenticator& au = auth;
  EXPECT_EQ(au.Authenticate("tok", "dev-1").value().DeviceID, "dev-1");

  FakeEngine engine;
  Engine& e = engine;
  hub::testing::FakePrintSink fakeSink;
  PrintSink& sink = fakeSink;
  EXPECT_OK(sink.Enqueue(Job("j1", "PENDING", "a")));
  EXPECT_EQ(fakeSink.Jobs().size(), 1u);
  // No operations are stored, so the sequence passed in, 7, comes back as LastSeq.
  EXPECT_EQ(e.PendingOps(7, 1, 0).value().LastSeq, 7);
}

// ---- the shared fakes behave like the real services --------------------------------------------------------------


TEST(FakeStore, MetaGetOfAKeyNeverSetIsNotFoundWithoutError) {
  FakeStore store;
  hub::testing::FakeMetaRepo& meta = store.meta;
  // The answer has two layers: the outer result tells whether the lookup worked, the inner
  // optional whether the key exists. A caller has to check both, in that order.
  auto missing = meta.Get("hubId");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_OK(meta.Set("hubId", "h1"));
  // A second Set replaces the value, so the read below gives "h2".
  ASSERT_OK(meta.Set("hubId", "h2"));
  EXPECT_EQ(meta.Get("hubId").value(), std::optional<std::string>("h2"));
  ASSERT_OK(meta.Delete("hubId"));
  ASSERT_OK(meta.Delete("hubId"));  // absent is no error
  EXPECT_FALSE(meta.Get("hubId").value().has_value());

  // The key is absent at this point, yet the read must report the failure and not an empty
  // optional; otherwise a broken store would look like a missing value.
  store.meta.SetFailure(base::Err(std::string("disk I/O error")));
  EXPECT_THAT(meta.Get("hubId"), FailsWith("disk I/O error"));
}

TEST(FakeStore, PrintJobInsertKeepsAStoredJobAndUpdateOfAnUnknownJobFails) {
  FakeStore store;
  PrintJobRepo& jobs = store.printJobs;
  const PrintJob first = Job("j1", "PENDING", "a");
  // Same ID but another printer: the second insert succeeds and changes nothing, so the stored job
  // still names "p1". Inserting a job twice is therefore harmless.
  PrintJob again = first;
  again.PrinterID = "p2";
  ASSERT_OK(jobs.Insert(first));
  ASSERT_OK(jobs.Insert(again));
  EXPECT_EQ(jobs.Get("j1").value(), std::optional<PrintJob>(first));

  // Update does not create a missing job, whereas Insert tolerates an existing one.
  EXPECT_THAT(jobs.Update(Job("nope", "DONE", "a")), FailsWith("print job not found"));

  ASSERT_OK(jobs.Insert(Job("j0", "PRINTING", "0")));
  ASSERT_OK(jobs.Insert(Job("j2", "DONE", "b")));
  // Of the jobs created at "0", "a" and "b", the one marked PRINTING still counts as pending and
  // the DONE one does not. The order is oldest first, giving j0, j1.
  auto pendingJobs = jobs.Pending();
  // The opposite order, newest first and whatever the status; the limit of 2 cuts off j0, the
  // oldest.
  auto newestJobs = jobs.List("", 2);
  ASSERT_OK(pendingJobs);
  ASSERT_OK(newestJobs);
  std::vector<std::string> pending, newest;
  for (const auto& j : *pendingJobs) pending.push_back(j.ID);
  for (const auto& j : *newestJobs) newest.push_back(j.ID);
  EXPECT_THAT(pending, ElementsAre("j0", "j1"));
  EXPECT_THAT(newest, ElementsAre("j2", "j1"));
}

TEST(FakeStore, DevicesListNewestFirstAndLiveSkipsRevoked) {
  FakeStore store;
  auto device = [](std::string id, std::string createdAt, bool revoked) {
    Device d;
    d.ID = std::move(id);
    d.DeviceID = "dev";
    d.UserID = "u1";
    // Reads d.ID, not id, because id has been moved from two steps earlier.
    d.TokenHash = "hash-" + d.ID;
    d.CreatedAt = std::move(createdAt);
    if (revoked) d.RevokedAt = "2024-03-01T09:00:00.000Z";
    return d;
  };
  // Stored in neither ascending nor descending order of creation, so List has to sort to pass.
  store.devices.Put(device("r2", "2024-03-02T00:00:00.000Z", false));
  store.devices.Put(device("r1", "2024-03-01T00:00:00.000Z", true));
  store.devices.Put(device("r3", "2024-03-03T00:00:00.000Z", false));
  hub::testing::FakeDeviceRepo& devices = store.devices;

  auto ids = [](const base::Result<std::vector<Device>>& r) {
    std::vector<std::string> out;
    for (const auto& d : r.value()) out.push_back(d.ID);
    return out;
  };
  EXPECT_THAT(ids(devices.List()), ElementsAre("r3", "r2", "r1"));
  // The revoked r1 is missing here although List shows it, and the remaining two come in the
  // reverse of List's order.
  EXPECT_THAT(ids(devices.Live("dev", "u1")), ElementsAre("r2", "r3"));
  // A lookup by token hash still finds a revoked device, so the caller must look at RevokedAt
  // before accepting it.
  EXPECT_EQ(devices.ByTokenHash("hash-r1").value()->RevokedAt, "2024-03-01T09:00:00.000Z");

  // Touch takes a time point and stores text: midnight on 4 March plus 9 hours is read back as
  // "2024-03-04T09:00:00.000Z". Touching an unknown ID is no error, unlike updating an unknown
  // print job.
  ASSERT_OK(devices.Touch("r2", std::chrono::sys_days{std::chrono::March / 4 / 2024} + std::chrono::hours(9)));
  ASSERT_OK(devices.Touch("missing", Instant{}));
  EXPECT_EQ(devices.Get("r2").value()->LastSeenAt, "2024-03-04T09:00:00.000Z");
}

TEST(FakeEngine, PendingOpsWithNothingAfterTheSeqReturnsThatSeq) {
  FakeEngine engine;
  // A reader can take LastSeq as its next starting point: 41 goes in and 41 comes out, so an empty
  // answer never moves it back to zero.
  auto r = engine.PendingOps(41, 100, 1 << 20);
  ASSERT_OK(r);
  EXPECT_TRUE(r->Ops.empty());
  EXPECT_EQ(r->LastSeq, 41);
}

TEST(FakeEngine, ReturnsConfiguredResultsAndRecordsCalls) {
  FakeEngine engine;
  // Settings are edited inside the callback. Naming "c1" in the Checks map creates the entry,
  // which is why Check("c1") succeeds below while "c2" is not found.
  engine.Configure([](FakeEngine::Config& c) {
    c.Execute = base::Fail(NewError("CHECK_VERSION_CONFLICT"));
    c.Checks["c1"].ID = "c1";
  });
  Command cmd;
  cmd.CommandID = "cmd-1";
  Actor actor;
  actor.UserID = "u1";
  EXPECT_THAT(engine.Execute({}, actor, cmd), ErrorIs("CHECK_VERSION_CONFLICT"));
  EXPECT_EQ(engine.Check("c1").value().ID, "c1");
  EXPECT_THAT(engine.Check("c2"), ErrorIs("CHECK_NOT_FOUND"));
  engine.SetCloudState(true);

  auto calls = engine.Calls();
  // Calls are logged in the order they were made, and failed ones count too: Execute and the
  // second Check both returned errors.
  EXPECT_THAT(calls.Calls, ElementsAre("Execute", "Check", "Check", "SetCloudState"));
  // Must be an ASSERT, since the next lines index element 0 and would read past the end of an
  // empty list.
  ASSERT_EQ(calls.Execute.size(), 1u);
  EXPECT_EQ(calls.Execute[0].Actor.UserID, "u1");
  EXPECT_EQ(calls.Execute[0].Command.CommandID, "cmd-1");
  EXPECT_THAT(calls.SetCloudState, ElementsAre(true));
}

TEST(FakeEngine, PublishedEventsReachSubscriptionsStampedWithTheCursor) {
  FakeEngine engine;
  engine.Configure([](FakeEngine::Config& c) { c.SyncInfo.Cursor = Cursor{3, 17}; });
  auto sub = engine.Subscribe(std::nullopt);
  ASSERT_OK(sub);

  std::shared_ptr<const Event> got;
  // The subscription exists before the event is published, so it makes no difference whether the
  // reader or the publisher gets there first. The variable got is read only after join, which
  // keeps the two threads from touching it together.
  std::jthread reader([&](std::stop_token stop) { got = (*sub)->Receive(stop); });
  engine.PublishEvent(EventOf("print-failed"));
  reader.join();

  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Type, "print-failed");
  // EventOf set no cursor, so {3, 17} can only come from the configured SyncInfo.
  EXPECT_EQ(got->Cursor, (Cursor{3, 17}));

  engine.Deliver(EventOf("sync"));
  (*sub)->Close();
  EXPECT_EQ((*sub)->Receive({}), nullptr);  // what was queued is dropped on close
  engine.Deliver(EventOf("sync"));     // a closed subscription takes nothing
  EXPECT_EQ((*sub)->Receive({}), nullptr);
}

TEST(FakeEngine, ReceiveReturnsOnStopAndSubscribeCanFail) {
  FakeEngine engine;
  auto sub = engine.Subscribe(Cursor{1, 2});
  ASSERT_OK(sub);
  std::stop_source stop;
  stop.request_stop();
  // Nothing is queued and stop is already requested, so a null event comes back instead of an
  // endless wait.
  EXPECT_EQ((*sub)->Receive(stop.get_token()), nullptr);

  engine.Configure(
      [](FakeEngine::Config& c) { c.SubscribeFailure = base::Err(std::string("engine closed")); });
  EXPECT_THAT(engine.Subscribe(std::nullopt), FailsWith("engine closed"));
  // The refused subscription is recorded as well, with the cursor it asked for; here that is none.
  EXPECT_THAT(engine.Calls().Subscribe, ElementsAre(std::optional<Cursor>(Cursor{1, 2}), std::nullopt));
}

}  // namespace
}  // namespace hub::domain
