// Claims and pairings at the same time, over real sockets with the real engine and the fake cloud.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hub_fixture.hpp"

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(HubClaim, TwoClaimsAtOnceRegisterOnce) {
  HubHarness h;
  h.Cloud().AddRegistrationTicket("kayit-1", HubHarness::UserOf(h.E().Owner()));
  h.Cloud().AddRegistrationTicket("kayit-2", HubHarness::UserOf(h.E().Owner()));
  // The delay keeps the first registration open long enough for the second claim to arrive during
  // it.
  h.Cloud().Script("/pos/hub/register", {.Delay = 300ms});
  std::string first;
  std::thread t([&] {
    first =
        Answer(h.Client().Send("POST", "/hub/v1/setup/claim", {}, HubHarness::ClaimBody("kayit-1", kDevA)));
  });
  // Seeing the request at the cloud proves the first claim is under way, which fixes who wins. The
  // string it writes may be read after the join.
  ASSERT_TRUE(h.Cloud().WaitForRequests("/pos/hub/register", 1));
  auto second = h.Client().Send("POST", "/hub/v1/setup/claim", {}, HubHarness::ClaimBody("kayit-2", kDevB));
  t.join();
  EXPECT_THAT(first, HasSubstr("200 "));
  EXPECT_EQ(Answer(second),
            R"(409 {"code":"HUB_ALREADY_REGISTERED","message":"Ana bilgisayar zaten kurulu."})"
            "\n");
  EXPECT_EQ(h.Cloud().Requests("/pos/hub/register").size(), 1u);
}

TEST(HubPairing, FourAttemptsInProgressHoldOffAFifth) {
  HubHarness h;
  h.Claim();
  h.PeerIs("192.168.1.20:5000");
  h.Cloud().Script("/pos/hub/redeem-pair-ticket", {.Status = 503, .Delay = 2s, .Times = 4});
  std::vector<std::thread> running;
  // Sized before the threads start, so each writes its own element and nothing reallocates.
  std::vector<int> statuses(4);
  for (int i = 0; i < 4; ++i)
    running.emplace_back([&, i] {
      statuses[i] = h.Client().Send("POST", "/hub/v1/pair", {}, HubHarness::PairBody("t", kDevB)).Status;
    });
  // All four must be waiting at the cloud before the peer address changes and the fifth is sent.
  ASSERT_TRUE(h.Cloud().WaitForRequests("/pos/hub/redeem-pair-ticket", 4));
  h.PeerIs("192.168.1.21:5000");
  // A claim from another address is refused too, so claims and pairings share the limit on
  // attempts in progress, whatever their peer.
  auto fifth = h.Client().Send("POST", "/hub/v1/setup/claim", {}, "{}");
  EXPECT_EQ(fifth.Status, 429) << fifth.Body;
  EXPECT_EQ(fifth.Header("Retry-After"), "1");
  for (auto& t : running) t.join();
  EXPECT_EQ(statuses, std::vector<int>(4, 503));
  // The held-off attempt counted: its address has nine left in the window.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(h.Client().Send("POST", "/hub/v1/pair", {}, "{}").Status, 400) << i;
  // One held-off attempt and nine malformed ones make ten; the eleventh is over the window's
  // limit.
  EXPECT_EQ(h.Client().Send("POST", "/hub/v1/pair", {}, "{}").Status, 429);
}

}  // namespace
}  // namespace hub::lanapi
