// Two commands on one closed check of the day that share a commit: the second works on the check as the first
// left it inside the transaction, not as the last commit stored it. Also built and run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "seed.hpp"

namespace hub::engine {
namespace {

using namespace std::chrono_literals;
using hub::testing::EngineHarness;
namespace sample = hub::testing::sample;

// Only a fault makes a wait reach it.
constexpr auto kWaitCap = 2min;

TEST(ClosedCheckInASharedCommit, TheSecondCommandSeesWhatTheFirstChanged) {
  EngineHarness h;
  const std::string id = h.OpenCheck(h.Waiter());
  const std::string line = ids::NewV7();
  h.AddLines(h.Waiter(), id, {{.ProductID = sample::kAyran, .LineID = line}});
  ASSERT_OK(h.Exec(h.Waiter(), "CHECK_LINES_FIRED", fmt::format(R"({{"checkId":"{}"}})", id)));
  ASSERT_OK(h.Exec(h.Owner(), "KITCHEN_STATUS_SET",
                   fmt::format(R"({{"checkId":"{}","lineIds":["{}"],"status":"READY"}})", id, line)));
  hub::testing::PayAndClose(h, id);
  const int64_t version = h.LiveCheck(id).Version;

  // While the waiter's "served" runs, the manager's reopen arrives, quoting the version "served" leaves.
  bool once = false, queued = false;
  std::future<base::Result<domain::CommandResult>> reopen;
  Probe::BeforeJoin(h.E(), [&] {
    if (std::exchange(once, true)) return;
    reopen = std::async(std::launch::async, [&] {
      return h.Exec(h.Manager(), "CHECK_REOPENED", fmt::format(R"({{"checkId":"{}","reason":"Yanlış"}})", id),
                    {.ExpectedVersion = version + 1});
    });
    const auto limit = std::chrono::steady_clock::now() + kWaitCap;
    while (Probe::Queued(h.E()) < 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    queued = Probe::Queued(h.E()) == 1;
  });
  auto served = h.Exec(h.Waiter(), "KITCHEN_STATUS_SET",
                       fmt::format(R"({{"checkId":"{}","lineIds":["{}"],"status":"SERVED"}})", id, line));
  Probe::BeforeJoin(h.E(), {});
  ASSERT_TRUE(queued);
  ASSERT_OK(served);
  ASSERT_EQ(reopen.wait_for(kWaitCap), std::future_status::ready);
  auto reopened = reopen.get();
  ASSERT_OK(reopened);
  EXPECT_EQ(reopened->Seq, served->Seq + 1);
  const domain::Check& c = reopened->After.Checks.at(0);
  EXPECT_EQ(c.Version, version + 2);
  EXPECT_EQ(c.Status, "OPEN");
  EXPECT_EQ(c.Lines.at(0).KitchenStatus, "SERVED") << "the reopen worked on the served line";
  h.Reopen();
  EXPECT_EQ(h.LiveCheck(id), c);
}

}  // namespace
}  // namespace hub::engine
