// Printing's concurrency, also run under ThreadSanitizer: one worker per printer, so a dead printer stalls
// only its own jobs; Close ends every worker whatever it is doing; the bridge's and the sessions' locks with
// workers waiting on acknowledgements, an agent answering from its own task, and replacements in between.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "print_harness.hpp"
#include "printing/bridge.hpp"

namespace hub::printing {
namespace {

using namespace std::chrono_literals;
using testing::ServiceRig;

TEST(PrintingConcurrency, ADeadPrinterStallsOnlyItsOwnWorkerAndCloseEndsEveryWorker) {
  ServiceRig rig;
  rig.transport->Gate("kitchen");  // never answers
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("k1", "kitchen")));
  ASSERT_TRUE(s.Enqueue(rig.Job("k2", "kitchen")));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.Enqueue(rig.Job(fmt::format("t{}", i), "till")));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.AwaitFinal(fmt::format("t{}", i)).Status, "DONE");
  while (rig.Stored("k1").Status != "PRINTING") std::this_thread::yield();  // still hanging in its send
  EXPECT_EQ(rig.Stored("k2").Status, "PENDING");
  s.Close();
  EXPECT_EQ(rig.Stored("k1").Status, "PENDING") << "saved for the next start";
  EXPECT_EQ(rig.Stored("k2").Attempts, 0);
}

TEST(PrintingConcurrency, JobsFromManyCallersAllPrintOnTheirPrintersWorkers) {
  ServiceRig rig;
  auto m = std::make_shared<domain::MasterData>(*rig.engine.Master());
  for (int p = 0; p < 4; ++p) m->Config.Printers.push_back(testing::NetworkPrinter(fmt::format("p{}", p), 9));
  rig.SetMaster(m);
  Service& s = rig.Make();
  constexpr int kCallers = 4, kJobs = 25;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kJobs; ++i) {
        // Each caller has a printer of its own.
        EXPECT_TRUE(s.Enqueue(rig.Job(fmt::format("c{}-{:02}", c, i), fmt::format("p{}", c))));
        if (i % 5 == 0) (void)s.Retry(domain::Actor{}, fmt::format("c{}-{:02}", c, i), nullptr);
        (void)s.Jobs("");
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) {
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(rig.AwaitFinal(fmt::format("c{}-{:02}", c, i)).Status, "DONE");
  }
  s.Close();
  std::map<std::string, int> bytesPerPrinter;
  for (const auto& sent : rig.transport->Sends()) ++bytesPerPrinter[sent.PrinterID];
  // Each job once, and once more when its retry found it printed already.
  for (int c = 0; c < kCallers; ++c) {
    EXPECT_GE(bytesPerPrinter[fmt::format("p{}", c)], kJobs);
    EXPECT_LE(bytesPerPrinter[fmt::format("p{}", c)], kJobs + kJobs / 5);
  }
}

TEST(PrintingConcurrency, CloseEndsWorkersInASendInAWaitAndIdle) {
  ServiceRig rig;
  rig.transport->Gate("kitchen");
  rig.transport->Script({testing::Refused(false, "kapalı")});
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("wait", "till")));  // fails once, then waits for its retry
  rig.AwaitWaits(1);
  ASSERT_TRUE(s.Enqueue(rig.Job("send", "kitchen")));  // hangs in its send
  rig.transport->AwaitSends(2);
  s.Close();
  EXPECT_EQ(rig.Stored("wait").Status, "PENDING");
  EXPECT_EQ(rig.Stored("send").Status, "PENDING");
}

// An agent on its own task: it reads the frames the bridge writes and acknowledges each job, the way the
// LAN server's reader hands frames to the session.
class EchoAgent final : public AgentConn {
 public:
  SendResult Send(std::string_view frame) override {
    std::lock_guard lock(mu_);
    frames_.emplace_back(frame);
    cv_.notify_all();
    return SendResult::Printed();
  }
  void Close(int, std::string_view) override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Acknowledges every job frame through the session until the connection is closed or stop is asked.
  void Serve(std::shared_ptr<AgentSession> session, std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, stop, [&] { return closed_ || !frames_.empty(); });
      if (closed_ || stop.stop_requested()) return;
      std::string f = std::move(frames_.front());
      frames_.pop_front();
      lock.unlock();
      struct jobFrame {
        std::string JobID;
        int64_t Attempt = 0;
      } j;
      const auto id = f.find("\"jobId\":\"");
      const auto idEnd = f.find('"', id + 9);
      j.JobID = f.substr(id + 9, idEnd - id - 9);
      j.Attempt = std::stoll(f.substr(f.find("\"attempt\":") + 10));
      (void)session->Handle(R"({"type":"printers","items":[{"name":"POS","isDefault":true}]})");
      (void)session->Handle(R"({"type":"ping"})");
      (void)session->Handle(fmt::format(
          R"({{"type":"ack","jobId":"{}","attempt":{},"started":true,"error":null}})", j.JobID, j.Attempt));
      lock.lock();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> frames_;
  bool closed_ = false;
};

TEST(PrintingConcurrency, HostedJobsReachAgentsThatComeGoAndReplaceEachOther) {
  ServiceRig rig;
  Bridge bridge(30s, {}, nullptr);
  // Retries wait a real millisecond here: this test is about the locks, not the delays.
  ServiceOptions o;
  o.Engine = &rig.engine;
  o.Jobs = &rig.engine.InMemoryStore().printJobs;
  o.Hosted = true;
  o.Agent = &bridge;
  o.Delays = {1ms};
  o.Now = [c = rig.clock] {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(c->Now());
  };
  auto s = Service::New(std::move(o));
  bridge.SetOnConnect([&s] { s->ReleaseHeld(); });
  ASSERT_TRUE(s->Start());

  constexpr int kJobs = 30;
  std::jthread producer([&] {
    for (int i = 0; i < kJobs; ++i)
      EXPECT_TRUE(s->Enqueue(rig.Job(fmt::format("j{:02}", i), i % 2 ? "kitchen" : "till")));
  });
  std::jthread readers([&](std::stop_token st) {
    while (!st.stop_requested()) {
      (void)bridge.Status();
      (void)bridge.LocalPrinters();
      (void)s->HeldJobs();
      (void)s->LocalPrinters();
      std::this_thread::yield();
    }
  });
  // Three agents in turn, each replacing the one before, each serving from its own task. A job that met a
  // replaced agent may have printed: it is retried after its delay through the current one.
  std::vector<std::jthread> agents;
  std::vector<std::shared_ptr<AgentSession>> sessions;
  for (int a = 0; a < 3; ++a) {
    auto conn = std::make_shared<EchoAgent>();
    auto session = bridge.Attach(conn, AgentInfo{.DeviceID = fmt::format("d{}", a), .UserID = "u"});
    sessions.push_back(session);
    agents.emplace_back([conn, session](std::stop_token st) { conn->Serve(session, st); });
  }
  producer.join();
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(rig.AwaitFinal(fmt::format("j{:02}", i)).Status, "DONE");
  readers.request_stop();
  readers.join();
  bridge.Detach(sessions.back());
  s->Close();
  for (auto& t : agents) t.request_stop();
}

}  // namespace
}  // namespace hub::printing
