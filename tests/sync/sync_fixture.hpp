#pragma once
// The sync service's tests: a real engine on a temporary file (READY, the sample restaurant), the fake cloud
// on loopback with the hub registered there, the real cloud client, and a service whose time, jitter and
// waits are the test's: Now reads the engine's manual clock, Rand is fixed, and every loop wait runs on that
// clock, so a test moves time forward instead of sleeping.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/eventually.hpp"
#include "hubtest/fake_cloud.hpp"
#include "hubtest/log_capture.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "logx/logger.hpp"
#include "sync/sync.hpp"

namespace hub::sync {
// Outcomes print as their names in failure messages.
inline void PrintTo(PushOutcome o, std::ostream* os) {
  *os << String(o);
}
inline void PrintTo(VerifyOutcome o, std::ostream* os) {
  *os << String(o);
}
}  // namespace hub::sync

namespace hub::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kSyncSecret = "gizli-hub-sirri-0123456789";

// Loop waits on a manual clock: a wait ends when the clock has moved past its end, on a token of its first
// two queues, or on stop. Every wait is recorded with its duration.
class ManualWait {
 public:
  explicit ManualWait(clock::ManualClock& c) : clock_(c) {}

  sync::WaitFunc Func() {
    return [this](std::stop_token stop, std::chrono::nanoseconds d, std::span<sync::WakeQueue* const> q) {
      return wait(std::move(stop), d, q);
    };
  }
  // The durations of the waits begun so far.
  std::vector<std::chrono::nanoseconds> Durations() const {
    std::lock_guard lock(mu_);
    return durations_;
  }
  // Blocks until n waits have begun in all (false after 10 s).
  bool AwaitWaits(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return durations_.size() >= n; });
  }

 private:
  bool wait(std::stop_token stop, std::chrono::nanoseconds d, std::span<sync::WakeQueue* const> q) {
    const clock::Time end = clock_.Now() + d;
    {
      std::lock_guard lock(mu_);
      durations_.push_back(d);
    }
    cv_.notify_all();
    q = q.first(std::min<std::size_t>(q.size(), 2));
    for (;;) {
      const auto woke = sync::AwaitWake(q, stop, std::chrono::steady_clock::now() + 1ms);
      if (woke == sync::Woke::Stop) return false;
      if (woke == sync::Woke::Token || clock_.Now() >= end) return true;
    }
  }

  clock::ManualClock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> durations_;
};

// A cloud Error's code in a failed result, "<ok>" on success, "<none>" without a cloud Error.
template <class T>
std::string CloudCode(const base::Result<T>& r) {
  if (r) return "<ok>";
  const cloud::Error* e = cloud::AsError(r.error());
  return e ? e->Code : "<none>";
}

// How long Eventually polls: a wait that holds comes back as soon as it holds, so only a fault reaches this,
// never a loaded machine.
class SyncTest : public ::testing::Test {
 protected:
  SyncTest() : SyncTest(EngineHarness::Setup{}) {}
  explicit SyncTest(EngineHarness::Setup setup) : h(std::move(setup)), waits(h.Clock()) {
    hub = cloud.Register(kSyncSecret);
    cloud.SetMaster(SampleMaster());
    auto c = cloud::Client::New({.BaseURL = cloud.BaseURL(),
                                 .Version = "1.2.3",
                                 .Credentials =
                                     [this] {
                                       return base::Result<cloud::HubCredentials>(
                                           cloud::HubCredentials{hub.ID, std::string(kSyncSecret)});
                                     },
                                 .Log = logx::New(log, logx::Level::Debug)});
    EXPECT_TRUE(c);
    client = std::move(*c);
    port = std::make_unique<sync::ClientCloud>(*client);
  }
  ~SyncTest() override { Stop(); }

  // The service's options as the tests use them; fields of o that are set are kept.
  sync::Options Defaults(sync::Options o = {}) {
    o.Engine = &h.E();
    o.Ledger = &h.E().Ledger();
    o.Cloud = port.get();
    o.DataDir = dir.path().string();
    o.Port = 7480;
    o.Log = logx::New(log, logx::Level::Debug,
                      [this] { return std::chrono::time_point_cast<logx::Time::duration>(h.Clock().Now()); });
    if (!o.Now)
      o.Now = [this] { return std::chrono::time_point_cast<domain::Instant::duration>(h.Clock().Now()); };
    if (!o.Rand) o.Rand = [] { return 0.5; };
    if (!o.Wait) o.Wait = waits.Func();
    if (!o.Addresses) o.Addresses = [] { return std::vector<domain::LanAddress>{{"192.168.1.20", 7480}}; };
    if (!o.HostName) o.HostName = [] { return std::optional<std::string>("KASA-1"); };
    return o;
  }
  sync::Syncer& Make(sync::Options o = {}) {
    syncer = std::make_unique<sync::Syncer>(Defaults(std::move(o)));
    return *syncer;
  }
  // Runs the service's five tasks in a task of their own.
  void Start() {
    runner = std::jthread([this](std::stop_token stop) { syncer->Run(stop); });
  }
  // Waits until the operation watcher is subscribed and the heartbeat, push and pull loops wait at their
  // intervals after their first turns (false after 10 s).
  bool Settled() {
    if (!Eventually([&] { return engine::Probe::Subscribers(h.E()) >= 1; })) return false;
    const domain::SyncOptions& o = syncer->options().Sync;
    for (std::chrono::nanoseconds d :
         {std::chrono::nanoseconds(o.HeartbeatInterval), std::chrono::nanoseconds(o.PushInterval),
          std::chrono::nanoseconds(o.PullInterval)}) {
      if (!Eventually([&] {
            const auto all = waits.Durations();
            return std::find(all.begin(), all.end(), d) != all.end();
          }))
        return false;
    }
    return true;
  }
  void Stop() {
    if (runner.joinable()) {
      runner.request_stop();
      runner.join();
    }
  }

  // n commands that each add one operation.
  void MakeOps(int n) {
    const std::string check = h.OpenCheck(h.Waiter());
    for (int i = 1; i < n; ++i) {
      auto r = h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED",
                      fmt::format(R"({{"checkId":"{}","guestCount":{}}})", check, i % 9 + 1));
      ASSERT_TRUE(r) << r.error().text();
    }
  }
  // The hub's stored operations, in seq order.
  std::vector<std::string> HubLog() {
    auto all = h.E().PendingOps(0, 0, 0);
    EXPECT_TRUE(all);
    std::vector<std::string> out;
    for (const auto& op : all->Ops) out.push_back(op.Bytes);
    return out;
  }
  EngineHarness h;
  FakeCloud cloud;
  CloudHub hub;
  TempDir dir;
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  std::unique_ptr<cloud::Client> client;
  std::unique_ptr<sync::ClientCloud> port;
  ManualWait waits;
  std::unique_ptr<sync::Syncer> syncer;
  std::jthread runner;
};

}  // namespace hub::testing
