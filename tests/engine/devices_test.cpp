// Device records: pairings and revocations written with their operations, numbered after the last seq, in
// every claimed hub state; nothing written when there is nothing to revoke.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "domain/device.hpp"
#include "domain/errors.hpp"
#include "domain/ops.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"

namespace hub::engine {
namespace {

using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::Queued;

// One fixed device for all pairings and revocations here, so that records meet on the same device
// and differ by user or by row.
constexpr std::string_view kDevice = "11111111-2222-4333-8444-555555555555";

// Builds a pairing as the engine takes it, with the acting user and acting device left unset; a
// test that needs one sets it afterwards. The token hash is new on each call, so two pairings of
// the same user and device still differ.
domain::DeviceEvent Pairing(std::string_view user, std::string_view name = "Kasa 1") {
  domain::DeviceEvent e;
  e.Type = std::string(domain::kOpDevicePaired);
  e.Device.DeviceID.assign(kDevice);
  e.Device.UserID = std::string(user);
  e.Device.TokenHash = ids::NewV7();  // any distinct text
  e.Device.DeviceName = std::string(name);
  e.Device.Platform = "web";
  return e;
}

// A revocation can point at its target in two ways: by device and user, or by the id of one row.
// The device is filled in either way; the tests that give a row leave the user empty, so the row
// alone has to be enough to find the user.
domain::DeviceEvent Revocation(std::string_view user, std::string_view reason, std::string_view rowID = "") {
  domain::DeviceEvent e;
  e.Type = std::string(domain::kOpDeviceRevoked);
  e.DeviceID.assign(kDevice);
  e.UserID = std::string(user);
  e.RowID = std::string(rowID);
  e.Reason = std::string(reason);
  return e;
}

// Reads the operation back from the ops table, so a test sees what was stored and not what the
// engine holds in memory. When the seq is missing or does not decode, the expectation fails and a
// partly or wholly empty operation is returned; the test then goes on with that.
domain::Op OpAt(EngineHarness& h, int64_t seq) {
  domain::Op op;
  auto text = h.QueryText(fmt::format("SELECT json FROM ops WHERE seq = {}", seq));
  EXPECT_TRUE(text && json::DecodeLenient(*text, op)) << "seq " << seq;
  return op;
}

// Each test starts on its own harness, whose log already holds one operation. LastSeq is therefore
// 1 before anything is recorded, and the tests count on from there.
class DeviceRecords : public ::testing::Test {
 protected:
  int64_t LastSeq() { return Probe::Snapshot(h.E()).LastSeq; }
  // Counts the user's unrevoked rows on whatever device. That is precise enough here because every
  // row belongs to kDevice.
  int64_t Live(std::string_view user) {
    return h.QueryInt(
        fmt::format("SELECT COUNT(*) FROM devices WHERE user_id = '{}' AND revoked_at IS NULL", user));
  }
  EngineHarness h;
};

// Pairing again must first revoke what the same user still has on the device. The test builds two
// such rows, which ordinary pairings would not leave, and one row of another user as a bystander.
TEST_F(DeviceRecords, APairingRevokesTheOldRowsOfTheSameDeviceAndUser) {
  const std::string u = h.Waiter().UserID, v = h.Cashier().UserID;
  ASSERT_OK(h.E().RecordDevice(Pairing(u)));
  ASSERT_OK(h.E().RecordDevice(Pairing(v)));
  // A second live row of D and U, as an older build could leave behind.
  h.RunSQL(fmt::format("UPDATE devices SET user_id = '{}' WHERE user_id = '{}'", u, v));
  // The update above gave the second user's row to the first user, who now has two. Pairing the
  // second user again restores a live row that the later pairing must not touch.
  ASSERT_OK(h.E().RecordDevice(Pairing(v)));
  ASSERT_EQ(Live(u), 2);
  const int64_t n = LastSeq();

  // Subscribed only after the set-up, and the queue is emptied once at the start, so what is read
  // at the end comes from the pairing under test alone.
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  (void)Queued(**sub);
  // The blanks and the tab around the name must be gone in the payload and in the table, where
  // "Kasa 2" is expected.
  domain::DeviceEvent again = Pairing(u, "  Kasa 2 \t");
  again.ActorDeviceID = h.Waiter().DeviceID;
  // Moves the time away from that of the earlier pairings, so that the 09:00:05 expected below can
  // only be the time of this record.
  h.Clock().Advance(std::chrono::seconds(5));
  ASSERT_OK(h.E().RecordDevice(again));

  // Three operations from one call: a revocation for each of the two old rows, then the pairing.
  // With n as the seq before it, they are n+1, n+2 and n+3, in that order.
  EXPECT_EQ(LastSeq(), n + 3);
  const domain::Op r1 = OpAt(h, n + 1), r2 = OpAt(h, n + 2), paired = OpAt(h, n + 3);
  EXPECT_EQ(r1.Type, domain::kOpDeviceRevoked);
  EXPECT_EQ(r2.Type, domain::kOpDeviceRevoked);
  EXPECT_EQ(r1.ActorUserID, u);
  EXPECT_EQ(r1.Payload.Bytes,
            fmt::format(R"({{"deviceId":"{}","userId":"{}","reason":"LOGOUT"}})", kDevice, u));
  EXPECT_EQ(paired.Type, domain::kOpDevicePaired);
  // The event names no acting user, so the operation falls back to the user being paired, while
  // the acting device is taken as given.
  EXPECT_EQ(paired.ActorUserID, u);
  EXPECT_EQ(paired.DeviceID, h.Waiter().DeviceID);
  EXPECT_EQ(paired.BusinessDate, "2026-03-10");
  EXPECT_EQ(paired.CreatedAt, "2026-03-10T09:00:05.000Z");
  EXPECT_EQ(
      paired.Payload.Bytes,
      fmt::format(R"({{"deviceId":"{}","userId":"{}","deviceName":"Kasa 2","platform":"web"}})", kDevice, u));
  EXPECT_EQ(Live(u), 1);
  EXPECT_EQ(Live(v), 1) << "another user's row of the same device is untouched";
  // Both old rows carry one and the same time. COUNT(DISTINCT) skips nulls, so a result of 1 also
  // shows that at least one row was really revoked for LOGOUT.
  EXPECT_EQ(h.QueryInt(fmt::format("SELECT COUNT(DISTINCT revoked_at) FROM devices WHERE user_id = '{}' AND "
                                   "revoke_reason = 'LOGOUT'",
                                   u)),
            1);
  EXPECT_EQ(h.QueryText(fmt::format(
                "SELECT device_name FROM devices WHERE user_id = '{}' AND revoked_at IS NULL", u)),
            "Kasa 2");
  // Device operations move the log's last time forward just as commands do.
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'lastCreatedAt'"), "2026-03-10T09:00:05.000Z");
  // One event for each operation, the pairing last, so a subscriber can follow the seqs without a
  // gap.
  const auto events = Queued(**sub);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]->Cursor.Seq, n + 3);
}

// Three outcomes are told apart: a user without live rows and a row already revoked both succeed
// without writing, while a row id that does not exist is an error.
TEST_F(DeviceRecords, RevocationsAndWhatTheyLeaveAlone) {
  const std::string u = h.Waiter().UserID;
  ASSERT_OK(h.E().RecordDevice(Pairing(u)));
  const std::string row = *h.QueryText("SELECT id FROM devices");
  const int64_t n = LastSeq();

  // Nothing live to revoke: success, nothing written.
  ASSERT_OK(h.E().RecordDevice(Revocation(h.Cashier().UserID, "REVOKED")));
  EXPECT_EQ(LastSeq(), n);

  // Revokes by row alone, with no user in the event. The operation's user must then come from the
  // row that was found.
  ASSERT_OK(h.E().RecordDevice(Revocation("", "IDLE", row)));
  const domain::Op op = OpAt(h, n + 1);
  EXPECT_EQ(op.ActorUserID, u) << "without an acting user, the row's user";
  EXPECT_EQ(op.DeviceID, "hub") << "without an acting device";
  EXPECT_EQ(h.QueryText("SELECT revoke_reason FROM devices"), "IDLE");
  // Kept to compare after the second revocation; the clock moves a minute in between, so a time
  // written again would differ.
  const auto firstTime = h.QueryText("SELECT revoked_at FROM devices");

  // An already revoked row: no operation, the first time and reason stay.
  h.Clock().Advance(std::chrono::minutes(1));
  ASSERT_OK(h.E().RecordDevice(Revocation("", "REVOKED", row)));
  EXPECT_EQ(LastSeq(), n + 1);
  EXPECT_EQ(h.QueryText("SELECT revoked_at FROM devices"), firstTime);

  EXPECT_THAT(h.E().RecordDevice(Revocation("", "REVOKED", "yok")), ErrorIs("COMMAND_INVALID"));
  // The matcher above looks at the code, so the refused call is made once more to read its
  // message. Repeating it is harmless because a refusal writes nothing.
  EXPECT_EQ(domain::AsError(h.E().RecordDevice(Revocation("", "REVOKED", "yok")).error())->Message,
            "Cihaz bulunamadı.");
}

// A missing token hash and an unknown event type are refused as invalid, and a hub that is not
// registered refuses even a well-formed pairing.
TEST_F(DeviceRecords, Refusals) {
  domain::DeviceEvent noHash = Pairing(h.Waiter().UserID);
  noHash.Device.TokenHash.clear();
  auto r = h.E().RecordDevice(noHash);
  ASSERT_THAT(r, ErrorIs("COMMAND_INVALID"));
  EXPECT_EQ(domain::AsError(r.error())->Issues.at(0).Path, "device.tokenHash");
  domain::DeviceEvent unknown = Pairing(h.Waiter().UserID);
  unknown.Type = "DEVICE_RENAMED";
  EXPECT_THAT(h.E().RecordDevice(unknown), ErrorIs("COMMAND_INVALID"));
  // No row and no operation came of the two refusals: the seq is still that of the one operation
  // the harness starts with.
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_EQ(LastSeq(), 1);

  // A second harness left unregistered; the pairing sent to it is complete, so the hub's state is
  // the one reason left for the refusal.
  EngineHarness fresh(EngineHarness::Setup{.Ready = false});
  EXPECT_THAT(fresh.E().RecordDevice(Pairing(h.Waiter().UserID)), ErrorIs("HUB_NOT_REGISTERED"));
  EXPECT_EQ(fresh.QueryInt("SELECT COUNT(*) FROM devices"), 0);
}

// The check opens the business day of the 10th. Twenty hours after 09:00 the clock stands at 05:00
// on the 11th, yet the operation must carry the open day, also in the state where the hub needs a
// reclaim.
TEST_F(DeviceRecords, EveryClaimedStateRecordsAndTheOpenDayIsTheDate) {
  h.OpenCheck(h.Waiter());
  h.Clock().Advance(std::chrono::hours(20));  // the operational date is the 11th, the open day the 10th
  ASSERT_OK(h.E().SetNeedsReclaim());
  ASSERT_OK(h.E().RecordDevice(Pairing(h.Waiter().UserID)));
  EXPECT_EQ(OpAt(h, LastSeq()).BusinessDate, "2026-03-10");
}

// The trigger makes the insert into ops fail. The device row belongs to the same write, so it must
// be missing afterwards too, and the seq must be free for the next record.
TEST_F(DeviceRecords, AFailedWriteChangesNothing) {
  h.RunSQL("CREATE TRIGGER refuse BEFORE INSERT ON ops BEGIN SELECT RAISE(ABORT, 'disk dolu'); END;");
  EXPECT_THAT(h.E().RecordDevice(Pairing(h.Waiter().UserID)), ErrorIs("HUB_STORAGE_ERROR"));
  h.RunSQL("DROP TRIGGER refuse");
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_EQ(LastSeq(), 1);
  ASSERT_OK(h.E().RecordDevice(Pairing(h.Waiter().UserID)));
  EXPECT_EQ(LastSeq(), 2) << "the seq the failed record would have had";
}

}  // namespace
}  // namespace hub::engine
