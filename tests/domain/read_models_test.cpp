/*
 * Fixes the JSON of the records that clients and status displays read, plus one ID format and the
 * default sync intervals. Most tests fill a record, compare its text byte for byte, and then
 * decode that text again to show that nothing is lost. Records that can be compared directly are
 * checked against the original value; the others are written a second time and compared as text.
 * Absent values are covered with care, since some fields become null, some an empty string or
 * array, and one is left out.
 */
#include "domain/read_models.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "domain/record_checks.hpp"
#include "hubtest/matchers.hpp"

namespace hub::domain {
namespace {

using namespace std::chrono_literals;

// Records without operator== compare by their JSON.
template <class T>
void ExpectRewritesSame(const std::string& text) {
  // Goes from text to record and back to text, so a key that the decoder drops or the writer moves
  // shows up as a difference. It cannot notice a field that was missing from the text to begin
  // with, which is why callers compare with a literal first. T has to be named at the call, as it
  // cannot be deduced from a string.
  T back;
  ASSERT_OK(json::DecodeLenient(text, back));
  EXPECT_EQ(json::Write(back), text);
}

TEST(HubMeJSON, ActorWithoutStationsHasAnEmptyArrayAndCataloguePermissions) {
  Actor a;
  a.UserID = "u-1";
  a.FullName = "Zeynep Kaya";
  a.DeviceID = "d0000000-0000-4000-8000-000000000001";
  a.Role = std::string(kRoleCashier);
  // The unknown name is dropped and the rest follow the catalogue: POS_VIEW comes before
  // CASH_SHIFT, though alphabetically it would be the other way round.
  a.Perms = {std::string(kPermProductSoldOut), std::string(kPermPOSView), "NOT_A_PERMISSION",
             std::string(kPermCashShift)};
  const std::string j = json::Write(MeOf(a));
  EXPECT_EQ(j, R"({"userId":"u-1","fullName":"Zeynep Kaya","restaurantStaffRole":"CASHIER","kitchenStationIds":[],)"
               R"("permissions":["POS_VIEW","CASH_SHIFT","PRODUCT_SOLD_OUT"],)"
               R"("deviceId":"d0000000-0000-4000-8000-000000000001"})");
  ExpectRewritesSame<HubMe>(j);
}

// Returns a fresh value on each call, so a test may change its copy freely. Several lists and
// optional fields are left unset on purpose of showing how absence is written; the hub's last
// value is its empty version.
Bootstrap SampleBootstrap() {
  Bootstrap b;
  b.Cursor = {3, 42};
  b.ServerTime = "2024-03-01T09:00:00.000Z";
  b.Hub = {"h-1", "r-1", "Köşe", 3, ""};
  b.Me = HubMe{"u-1", "Ali", "WAITER", {}, {"POS_VIEW", "POS_ORDER_ENTRY"}, "d-1"};
  b.MasterVersion = "v17";
  b.Config.RestaurantID = "r-1";
  b.Products = {MenuProduct{"p-1", "Ayran", "İçecek", 2500, true, std::nullopt}};
  b.Staff = {{"u-1", "Ali", "WAITER"}};
  b.Sync = {true, 2, std::nullopt, false, false};
  return b;
}

TEST(BootstrapJSON, HubVersionIsLeftOutWhenEmptyAndEveryListIsAnArray) {
  Bootstrap b = SampleBootstrap();
  const std::string j = json::Write(b);
  // Three kinds of absence meet here: the empty hub version has no key at all, openBusinessDate,
  // openShift and lastPushAt are null, and the unfilled lists are []. Clients can thus loop over
  // each list without testing for null.
  EXPECT_EQ(j, R"({"cursor":{"hubEpoch":3,"seq":42},"serverTime":"2024-03-01T09:00:00.000Z",)"
               R"("hub":{"hubId":"h-1","restaurantId":"r-1","restaurantName":"Köşe","hubEpoch":3},)"
               R"("openBusinessDate":null,"me":)" + json::Write(b.Me) +
                   R"(,"masterVersion":"v17","config":)" + json::Write(b.Config) +
                   R"(,"products":)" + json::Write(b.Products) +
                   R"(,"staff":[{"userId":"u-1","fullName":"Ali","restaurantStaffRole":"WAITER"}],)"
                   R"("soldOut":[],"stockLevels":[],"openChecks":[],"kitchenChecks":[],"occupancy":[],)"
                   R"("openShift":null,"sync":{"cloudOnline":true,"pendingOps":2,"lastPushAt":null,)"
                   R"("dayEndOverdue":false,"clockSuspect":false}})");
  ExpectRewritesSame<Bootstrap>(j);

  // Now the same record with the absent values filled in; version must appear as the last key
  // inside hub.
  b.Hub.Version = "0.2.0";
  b.OpenBusinessDate = "2024-03-01";
  b.Sync.LastPushAt = "2024-03-01T08:59:58.000Z";
  const std::string v = json::Write(b);
  // Searches for a fragment instead of the full text, but one long enough to fix the neighbours:
  // version directly after hubEpoch, then the closing brace, then openBusinessDate.
  EXPECT_NE(v.find(R"("hub":{"hubId":"h-1","restaurantId":"r-1","restaurantName":"Köşe","hubEpoch":3,)"
                   R"("version":"0.2.0"},"openBusinessDate":"2024-03-01",)"),
            std::string::npos)
      << v;
  EXPECT_NE(v.find(R"("lastPushAt":"2024-03-01T08:59:58.000Z")"), std::string::npos) << v;
  ExpectRewritesSame<Bootstrap>(v);
}

TEST(KitchenTicketID, JoinsCheckBatchAndStationWithColons) {
  struct Case {
    const char *check, *batch, *station, *want;
  } cases[] = {
      {"c", "b", "s", "c:b:s"},
      {"c0000000-0000-4000-8000-000000000001", "f0000000-0000-7000-8000-000000000002",
       "t0000000-0000-4000-8000-000000000003",
       "c0000000-0000-4000-8000-000000000001:f0000000-0000-7000-8000-000000000002:"
       "t0000000-0000-4000-8000-000000000003"},
      {"", "", "", "::"},
  };
  // Empty parts keep their place: three empty strings give "::", so both separators are there
  // whatever the values.
  for (const auto& c : cases) EXPECT_EQ(KitchenTicketID(c.check, c.batch, c.station), c.want);
}

TEST(KitchenJSON, TicketAndViewsHaveTheirExactBytes) {
  // The ID goes through KitchenTicketID, so the expected "c-1:f-1:t-1" also ties the ticket to
  // that format. The second line is voided yet stays on the ticket, marked by its flag instead of
  // being removed.
  KitchenTicket t{KitchenTicketID("c-1", "f-1", "t-1"),
                  "c-1",
                  9,
                  "Masa 4",
                  std::nullopt,
                  "DINE_IN",
                  "Ali",
                  "t-1",
                  "2024-03-01T09:00:00.000Z",
                  1,
                  {{"l-1", "Adana", 2, {"Acılı", "Lavaş"}, "az pişmiş", "QUEUED", false},
                   {"l-2", "Ayran", 1, {}, std::nullopt, "READY", true}}};
  const std::string tj = json::Write(t);
  EXPECT_EQ(tj, R"({"id":"c-1:f-1:t-1","checkId":"c-1","checkNumber":9,"tableName":"Masa 4","areaName":null,)"
                R"("orderType":"DINE_IN","waiterName":"Ali","stationId":"t-1","firedAt":"2024-03-01T09:00:00.000Z",)"
                R"("course":1,"lines":[{"lineId":"l-1","name":"Adana","quantity":2,"options":["Acılı","Lavaş"],)"
                R"("note":"az pişmiş","kitchenStatus":"QUEUED","voided":false},)"
                R"({"lineId":"l-2","name":"Ayran","quantity":1,"options":[],"note":null,"kitchenStatus":"READY",)"
                R"("voided":true}]})");
  ExpectReadsBack(tj, t);

  // A takeaway check has no table, area or waiter here, and all three are written as null. The
  // line has been fired and is being prepared, so readyAt and servedAt are still null as well.
  KitchenCheckView v{"c-1", 9, "2024-03-01", "TAKEAWAY", std::nullopt, std::nullopt, std::nullopt, "OPEN", 3, 5,
                     {{"l-1", "Adana", 2, {"Acılı"}, std::nullopt, 1, "t-1", "f-1", "PREPARING",
                       "2024-03-01T09:00:00.000Z", "2024-03-01T09:01:00.000Z", std::nullopt, std::nullopt, false}}};
  const std::string vj = json::Write(v);
  EXPECT_EQ(vj, R"({"id":"c-1","number":9,"businessDate":"2024-03-01","orderType":"TAKEAWAY","tableName":null,)"
                R"("areaName":null,"waiterName":null,"status":"OPEN","hubEpoch":3,"version":5,)"
                R"("lines":[{"id":"l-1","name":"Adana","quantity":2,"options":["Acılı"],"note":null,"course":1,)"
                R"("stationId":"t-1","fireBatchId":"f-1","kitchenStatus":"PREPARING",)"
                R"("firedAt":"2024-03-01T09:00:00.000Z","preparingAt":"2024-03-01T09:01:00.000Z",)"
                R"("readyAt":null,"servedAt":null,"voided":false}]})");
  ExpectReadsBack(vj, v);

  // The two closing numbers are hubEpoch 3 and version 5; both are plain integers, so swapping
  // them would compile and only the text below would tell.
  CheckOccupancy o{"c-1", "a0000000-0000-4000-8000-000000000001", 9, "OPEN", 4, "2024-03-01T08:30:00.000Z", 3, 5};
  const std::string oj = json::Write(o);
  EXPECT_EQ(oj, R"({"id":"c-1","tableId":"a0000000-0000-4000-8000-000000000001","number":9,"status":"OPEN",)"
                R"("guestCount":4,"openedAt":"2024-03-01T08:30:00.000Z","hubEpoch":3,"version":5})");
  ExpectReadsBack(oj, o);
}

TEST(SyncStatusJSON, BlockedAndUnblockedPushHaveTheirExactBytes) {
  // The fields left untouched show the defaults: the times and pushBlocked become null, while
  // clockSuspectReason is written as an empty string and not dropped the way an empty hub version
  // is.
  SyncStatus s;
  s.CloudOnline = false;
  s.PendingOps = 12;
  s.MasterVersion = "v3";
  s.HubStatus = "READY";
  // Negative on purpose of the check: the sign has to survive both writing and reading.
  s.ClockSkewSeconds = -4;
  s.NetworkProfile = "PRIVATE";
  const std::string j = json::Write(s);
  EXPECT_EQ(j, R"({"cloudOnline":false,"lastCloudContactAt":null,"pendingOps":12,"lastPushAt":null,)"
               R"("pushBlocked":null,"masterVersion":"v3","lastPullAt":null,"hubStatus":"READY",)"
               R"("clockSkewSeconds":-4,"clockSuspect":false,"clockSuspectReason":"","cursorVerified":false,)"
               R"("networkProfile":"PRIVATE"})");
  ExpectReadsBack(j, s);

  // Continues with the same object, so pendingOps 12, version "v3" and the skew of -4 carry over
  // into the second text.
  s.CloudOnline = true;
  s.LastCloudContactAt = "2024-03-01T09:00:00.000Z";
  s.LastPushAt = "2024-03-01T08:59:00.000Z";
  // Turns pushBlocked from null into an object with a code and the time since when it applies.
  s.PushBlocked = PushBlocked{"HUB_EPOCH_MISMATCH", "2024-03-01T08:59:30.000Z"};
  s.LastPullAt = "2024-03-01T08:58:00.000Z";
  s.ClockSuspect = true;
  s.ClockSuspectReason = "Saat buluttan 5 dakika geride.";
  s.CursorVerified = true;
  const std::string b = json::Write(s);
  EXPECT_EQ(b, R"({"cloudOnline":true,"lastCloudContactAt":"2024-03-01T09:00:00.000Z","pendingOps":12,)"
               R"("lastPushAt":"2024-03-01T08:59:00.000Z","pushBlocked":{"code":"HUB_EPOCH_MISMATCH",)"
               R"("since":"2024-03-01T08:59:30.000Z"},"masterVersion":"v3","lastPullAt":"2024-03-01T08:58:00.000Z",)"
               R"("hubStatus":"READY","clockSkewSeconds":-4,"clockSuspect":true,)"
               R"("clockSuspectReason":"Saat buluttan 5 dakika geride.","cursorVerified":true,)"
               R"("networkProfile":"PRIVATE"})");
  ExpectReadsBack(b, s);
}

TEST(ClockStatusJSON, HasItsExactBytes) {
  ClockStatus c{true, "Saat geri alındı.", -1};
  const std::string j = json::Write(c);
  EXPECT_EQ(j, R"({"suspect":true,"reason":"Saat geri alındı.","offsetMs":-1})");
  ExpectReadsBack(j, c);
  // A default status is not suspect, and its reason is an empty string, never null.
  EXPECT_EQ(json::Write(ClockStatus{}), R"({"suspect":false,"reason":"","offsetMs":0})");
}

TEST(DefaultSyncOptions, AreThirtySeventyFiveFiveAndSixtySeconds) {
  // Durations compare by length whatever their unit. The 75-second window covers two 30-second
  // heartbeats with 15 seconds to spare, so changing either value alters that margin.
  const SyncOptions o = DefaultSyncOptions();
  EXPECT_EQ(o.HeartbeatInterval, 30s);
  EXPECT_EQ(o.CloudOnlineWindow, 75s);
  EXPECT_EQ(o.PushInterval, 5s);
  EXPECT_EQ(o.PullInterval, 60s);
}

}  // namespace
}  // namespace hub::domain
