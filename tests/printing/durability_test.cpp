// The queue survives a stop: a real engine on a SQLite file, printers on loopback ports. The first service is
// stopped with one job on the wire and one waiting behind it; unfinished rows a crash would leave are added;
// a second service on the same file ends every job printed or failed as the resume rule says, none lost, and
// every reprint carries the banner.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hubtest/engine_fixture.hpp"
#include "print_harness.hpp"
#include "printing/layouts.hpp"

namespace hub::printing {
namespace {

using namespace std::chrono_literals;
using hub::testing::EngineHarness;
using testing::InstantText;
using testing::LoopbackPrinter;

// The system transport, except that one printer's sends hang as if the bytes were on the wire, until the
// service stops.
class HangingTransport final : public Transport {
 public:
  HangingTransport(std::string printerID) : hang_(std::move(printerID)) {}
  SendResult Send(const domain::Context& ctx, const domain::Printer& p, std::string_view bytes) override {
    if (p.ID != hang_) return real_.Send(ctx, p, bytes);
    std::unique_lock lock(mu_);
    ++hanging_;
    cv_.notify_all();
    cv_.wait(lock, ctx.Stop, [] { return false; });
    return SendResult::Failed(true, errCanceled);
  }
  base::Result<std::vector<domain::LocalPrinter>> LocalPrinters() override { return real_.LocalPrinters(); }
  void AwaitHanging() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, testing::kWaitLimit, [&] { return hanging_ > 0; });
  }

 private:
  SystemTransport real_{SystemTransport::Options{}};
  std::string hang_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int hanging_ = 0;
};

domain::PrintJob testJob(std::string id, std::string_view printerID, std::string created,
                         std::string status = "PENDING") {
  domain::PrintJob j;
  j.ID = std::move(id);
  j.PrinterID = std::string(printerID);
  j.Kind = "TEST";
  j.Payload = R"({"kind":"TEST","createdAt":")" + created + R"("})";
  j.Status = std::move(status);
  j.CreatedAt = created;
  j.UpdatedAt = created;
  return j;
}

std::shared_ptr<Service> startService(EngineHarness& h, std::shared_ptr<Transport> t) {
  ServiceOptions o;
  o.Engine = &h.E();
  o.Jobs = &h.E().PrintJobs();
  o.Transport = std::move(t);
  auto clk = std::shared_ptr<clock::ManualClock>(&h.Clock(), [](clock::ManualClock*) {});
  o.After = [clk](clock::Duration d, std::stop_token st) { return clk->Sleep(d, st); };
  auto s = Service::New(std::move(o));
  EXPECT_TRUE(s->Start());
  return s;
}

TEST(PrintQueueDurability, EveryJobEndsPrintedOrFailedAcrossARestart) {
  namespace sample = hub::testing::sample;
  LoopbackPrinter kitchen, till;
  domain::MasterData m = hub::testing::SampleMaster();
  for (domain::Printer& p : m.Config.Printers) {
    p.Connection.Port = p.ID == sample::kPrinterTill ? till.Port() : kitchen.Port();
  }
  EngineHarness h(EngineHarness::Setup{.Master = m});
  const std::string kitchenID(sample::kPrinterKitchen), tillID(sample::kPrinterTill);
  const std::string now = InstantText(h.Clock().Now());
  domain::PrintJobRepo& jobs = h.E().PrintJobs();

  // ---- the first run: one job printed, one on the wire when the service stops, one queued behind it ----
  {
    auto hanging = std::make_shared<HangingTransport>(tillID);
    auto s1 = startService(h, hanging);
    ASSERT_TRUE(s1->Enqueue(testJob("j1-printed", kitchenID, now)));
    ASSERT_EQ(kitchen.AwaitDocuments(1).size(), 1u);
    ASSERT_TRUE(s1->Enqueue(testJob("j2-on-the-wire", tillID, now)));
    hanging->AwaitHanging();
    ASSERT_TRUE(s1->Enqueue(testJob("j3-queued", tillID, now)));
    s1->Close();
  }
  auto j2 = **jobs.Get("j2-on-the-wire");
  EXPECT_EQ(j2.Status, "PENDING");
  EXPECT_TRUE(j2.Reprint);
  auto j3 = **jobs.Get("j3-queued");
  EXPECT_EQ(j3.Status, "PENDING");
  EXPECT_EQ(j3.Attempts, 0);

  // ---- what a crash leaves behind, then a restart of the whole hub on the same file ----
  ASSERT_TRUE(jobs.Insert(
      testJob("j4-crashed-mid-send", kitchenID, InstantText(h.Clock().Now() - 10min), "PRINTING")));
  ASSERT_TRUE(jobs.Insert(testJob("j5-stale", kitchenID, InstantText(h.Clock().Now() - 31min))));
  h.Reopen();
  domain::PrintJobRepo& jobs2 = h.E().PrintJobs();
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_TRUE(sub);

  auto s2 = startService(h, std::make_shared<SystemTransport>(SystemTransport::Options{}));
  auto tillDocs = till.AwaitDocuments(2);
  auto kitchenDocs = kitchen.AwaitDocuments(2);
  s2->Close();

  // Every job is final; the stale one failed with its text and one event.
  std::map<std::string, std::string> want = {{"j1-printed", "DONE"},
                                             {"j2-on-the-wire", "DONE"},
                                             {"j3-queued", "DONE"},
                                             {"j4-crashed-mid-send", "DONE"},
                                             {"j5-stale", "FAILED"}};
  for (const auto& [id, status] : want) {
    auto j = jobs2.Get(id);
    ASSERT_TRUE(j && *j) << id << " lost";
    EXPECT_EQ((*j)->Status, status) << id;
  }
  EXPECT_EQ((**jobs2.Get("j5-stale")).LastError, "Ana bilgisayar yeniden başladı; eski fiş basılmadı");
  auto events = hub::testing::Queued(**sub);
  int failedEvents = 0;
  for (const auto& e : events) {
    if (e->Type == "print-failed") {
      ++failedEvents;
      EXPECT_EQ(e->Job->ID, "j5-stale");
      EXPECT_GT(e->Cursor.Epoch, 0) << "the engine stamps its cursor";
    }
  }
  EXPECT_EQ(failedEvents, 1);

  // The bytes at the printers are the rendered jobs; each resumed job is a reprint with the banner, the job
  // printed before the stop is not printed again.
  auto expected = [&](const std::string& id, bool reprint) {
    auto j = **jobs2.Get(id);
    LayoutContext ctx;
    ctx.Printer = *std::find_if(m.Config.Printers.begin(), m.Config.Printers.end(),
                                [&](const domain::Printer& p) { return p.ID == j.PrinterID; });
    ctx.Settings = m.Config.Settings;
    ctx.RestaurantName = m.Restaurant.Name;
    ctx.Reprint = reprint;
    return *renderJob(j.Kind, j.Payload, ctx);
  };
  ASSERT_EQ(tillDocs.size(), 2u);
  EXPECT_EQ(tillDocs[0], expected("j2-on-the-wire", true));
  EXPECT_EQ(tillDocs[1], expected("j3-queued", true));
  ASSERT_EQ(kitchenDocs.size(), 2u);
  EXPECT_EQ(kitchenDocs[0], expected("j1-printed", false));
  EXPECT_EQ(kitchenDocs[1], expected("j4-crashed-mid-send", true));
  EXPECT_NE(kitchenDocs[1].find("*** TEKRAR BASIM ***"), std::string::npos);
}

// The engine's hand-over: a command's kitchen ticket is stored in the command's transaction, handed to the
// service as the engine's print sink, and printed once at the station's printer.
TEST(PrintSinkHandOver, AFiredLineReachesTheKitchenPrinter) {
  namespace sample = hub::testing::sample;
  LoopbackPrinter kitchen, till;
  domain::MasterData m = hub::testing::SampleMaster();
  for (domain::Printer& p : m.Config.Printers) {
    p.Connection.Port = p.ID == sample::kPrinterTill ? till.Port() : kitchen.Port();
  }
  EngineHarness h(EngineHarness::Setup{.Master = m});
  auto s = startService(h, std::make_shared<SystemTransport>(SystemTransport::Options{}));
  h.E().SetPrintSink(s);
  const std::string check = h.OpenCheck(h.Waiter());
  h.AddLines(h.Waiter(), check, {{sample::kKofte, 2, {sample::kOptionMedium}}});
  ASSERT_TRUE(h.Exec(h.Waiter(), "CHECK_LINES_FIRED", fmt::format(R"({{"checkId":"{}"}})", check)));
  auto docs = kitchen.AwaitDocuments(1);
  h.E().SetPrintSink(nullptr);
  s->Close();

  auto jobs = h.E().PrintJobs().List("", 0);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  const domain::PrintJob& j = jobs->front();
  EXPECT_EQ(j.Kind, "KITCHEN");
  EXPECT_EQ(j.Status, "DONE");
  EXPECT_EQ(j.Attempts, 1);
  LayoutContext ctx;
  ctx.Printer = m.Config.Printers[1];
  ctx.Settings = m.Config.Settings;
  ctx.RestaurantName = m.Restaurant.Name;
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0], *renderJob(j.Kind, j.Payload, ctx));
  EXPECT_NE(docs[0].find("2 x "), std::string::npos);
  EXPECT_TRUE(till.Documents().empty());
}

}  // namespace
}  // namespace hub::printing
