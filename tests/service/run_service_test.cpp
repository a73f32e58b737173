// The service control handler over a fake dispatcher: the status reports, the stop, and the exit codes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "service/run_service.hpp"

namespace hub::service {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

const ServiceStatus kStartPendingStatus{"START_PENDING", false, 10'000};
const ServiceStatus kRunningStatus{"RUNNING", true, 0};

// Runs Execute on a task of its own, as the dispatcher does, and records the reports.
struct Dispatcher {
  explicit Dispatcher(RunFunc fn, std::chrono::milliseconds stopWait = kServiceStopWait)
      : handler(std::move(fn), stopWait) {
    done = std::async(std::launch::async, [this] {
      return handler.Execute(inbox, [this](const ServiceStatus& s) {
        std::lock_guard l(mu);
        reports.push_back(s);
      });
    });
  }
  std::vector<ServiceStatus> seen() {
    std::lock_guard l(mu);
    return reports;
  }
  void awaitReports(std::size_t n) {
    while (seen().size() < n) std::this_thread::sleep_for(1ms);
  }

  std::shared_ptr<ServiceInbox> inbox = std::make_shared<ServiceInbox>();
  serviceHandler handler;
  std::mutex mu;
  std::vector<ServiceStatus> reports;
  std::future<ServiceExit> done;
};

// A hub that runs until its token fires.
base::Result<void> untilStopped(std::stop_token t) {
  while (!t.stop_requested()) std::this_thread::sleep_for(1ms);
  return base::Fail("kapanış hatası");  // ignored after a stop request
}

TEST(ServiceHandler, StopAndShutdownEndTheHubCleanly) {
  for (std::uint32_t control : {kControlStop, kControlShutdown}) {
    Dispatcher d(untilStopped);
    d.awaitReports(2);
    d.inbox->Control({kControlPause, kRunningStatus});  // not accepted: ignored
    d.inbox->Control({kControlInterrogate, kRunningStatus});
    d.awaitReports(3);
    d.inbox->Control({control, kRunningStatus});
    EXPECT_EQ(d.done.get(), ServiceExit{}) << control;
    EXPECT_THAT(d.seen(), ElementsAre(kStartPendingStatus, kRunningStatus, kRunningStatus,
                                      ServiceStatus{"STOP_PENDING", false, 25'000}));
  }
}

TEST(ServiceHandler, AHubEndingByItselfSetsTheExitCode) {
  Dispatcher failed(
      [](std::stop_token) -> base::Result<void> { return base::Fail("Ana bilgisayar zaten çalışıyor."); });
  EXPECT_EQ(failed.done.get(), (ServiceExit{true, 1})) << "a failure: the recovery actions restart it";
  Dispatcher clean([](std::stop_token) -> base::Result<void> { return {}; });
  EXPECT_EQ(clean.done.get(), ServiceExit{});
  EXPECT_THAT(clean.seen(), ElementsAre(kStartPendingStatus, kRunningStatus));
}

TEST(ServiceHandler, AHubIgnoringTheStopIsLeftAfterTheStopWait) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    Dispatcher d(
        [release, ended](std::stop_token) -> base::Result<void> {
          while (!*release) std::this_thread::sleep_for(1ms);
          *ended = true;
          return {};
        },
        50ms);
    d.awaitReports(2);
    auto asked = std::chrono::steady_clock::now();
    d.inbox->Control({kControlStop, kRunningStatus});
    EXPECT_EQ(d.done.get(), ServiceExit{});
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 50ms);
    EXPECT_FALSE(*ended);
  }
  *release = true;  // the left-behind run still delivers its result into the inbox it shares
  while (!*ended) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace hub::service
