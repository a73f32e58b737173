// Pseudonymisation of erased staff: the live checks at once, the stored tables by the scrub that follows a
// master update, once per erased member, markers that go stale, and a failed window retried later.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "domain/device.hpp"
#include "domain/ops.hpp"
#include "engine/hub_records.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"

namespace hub::engine {
namespace {

using hub::testing::EngineHarness;
using hub::testing::SampleMaster;

// The part of the success line that stays the same. The warning for a failed scrub is worded
// differently, so ScrubLines counts completed scrubs only.
constexpr std::string_view kScrubbed = "silinen personel takma adla değiştirildi";

class Pseudonymise : public ::testing::Test {
 protected:
  // Leaves traces of Waiter2 in a check and in a device pairing. The order fixes the numbers of
  // the ops that the first test reads: 2 for the opened check, 3 for the pairing.
  void SetUp() override {
    erased = h.Waiter2().UserID;
    check = h.OpenCheck(h.Waiter(), fmt::format(R"("waiterUserId":"{}")", erased));
    domain::DeviceEvent pairing;
    pairing.Type = std::string(domain::kOpDevicePaired);
    pairing.Device.DeviceID = ids::NewV7();
    pairing.Device.UserID = erased;
    pairing.Device.TokenHash = "hash";
    pairing.Device.DeviceName = "Can'ın telefonu";
    pairing.Device.Platform = "android";
    ASSERT_OK(h.E().RecordDevice(pairing));
  }
  // The sample master data with Waiter2 erased (or not).
  domain::MasterData Master(bool erase) {
    // Starts from the sample each time, so Master(false) has nobody erased, whatever was applied
    // before.
    domain::MasterData m = SampleMaster();
    for (auto& st : m.Staff) {
      if (st.UserID == erased && erase) st.Status = "ERASED";
    }
    return m;
  }
  int ScrubLines() {
    int n = 0;
    for (const std::string& l : h.Log().Lines()) n += l.find(kScrubbed) != std::string::npos ? 1 : 0;
    return n;
  }
  // Reads the stored row, where LiveCheck gives the engine's live state; the two are renamed by
  // separate steps and have to be checked separately.
  std::optional<std::string> StoredWaiter() {
    return h.QueryText(
        fmt::format("SELECT json_extract(json, '$.waiterName') FROM checks WHERE id = '{}'", check));
  }

  EngineHarness h;
  std::string erased, check;
};

TEST_F(Pseudonymise, AnErasedMemberIsReplacedEverywhere) {
  EXPECT_EQ(StoredWaiter(), "Can Öztürk");
  ASSERT_OK(h.E().ApplyMaster(Master(true)));
  EXPECT_EQ(h.LiveCheck(check).WaiterName, kErasedStaffName) << "the live check at once";
  EXPECT_EQ(StoredWaiter(), kErasedStaffName);
  EXPECT_EQ(h.QueryText("SELECT device_name FROM devices"), kErasedDeviceName);
  // The ops keep copies of the check and of the pairing, so the old names have to be replaced
  // inside their JSON as well.
  EXPECT_EQ(h.QueryText("SELECT json_extract(json, '$.after.checks[0].waiterName') FROM ops WHERE seq = 2"),
            kErasedStaffName);
  EXPECT_EQ(h.QueryText("SELECT json_extract(json, '$.payload.deviceName') FROM ops WHERE seq = 3"),
            kErasedDeviceName);
  EXPECT_TRUE(h.Log().Contains("INFO silinen personel takma adla değiştirildi: 1 kişi,")) << h.Log().Text();
  // This marker records that the member has been scrubbed; it is what keeps the next update from
  // doing the work again.
  EXPECT_TRUE(h.QueryText(fmt::format("SELECT value FROM meta WHERE key = 'pseudonymised:{}'", erased)));

  // Once per erasure: the next update scrubs nothing and says nothing.
  ASSERT_OK(h.E().ApplyMaster(Master(true)));
  EXPECT_EQ(ScrubLines(), 1);
  // The live state is renamed again at every opening.
  h.Reopen();
  EXPECT_EQ(h.LiveCheck(check).WaiterName, kErasedStaffName);
  EXPECT_EQ(ScrubLines(), 1);
}

TEST_F(Pseudonymise, StaleMarkersAreDeleted) {
  // Two markers without an erased member behind them: one for a waiter who is still on the staff,
  // one with no user id after the colon.
  h.RunSQL(
      fmt::format("INSERT INTO meta(key, value) VALUES ('pseudonymised:{}', 'x'), ('pseudonymised:', 'y')",
                  h.Waiter().UserID));
  ASSERT_OK(h.E().ApplyMaster(Master(false)));
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM meta WHERE key LIKE 'pseudonymised:%'"), 0);
  EXPECT_EQ(StoredWaiter(), "Can Öztürk") << "nobody is erased";

  // Without master data every marker is stale.
  EngineHarness fresh(EngineHarness::Setup{.Ready = false});
  // The marker is written while the engine is closed, so it is the opening that must find and
  // delete it, with no master update involved.
  fresh.Close();
  fresh.RunSQL("INSERT INTO meta(key, value) VALUES ('pseudonymised:someone', 'x')");
  ASSERT_OK(fresh.Open());
  EXPECT_EQ(fresh.QueryInt("SELECT COUNT(*) FROM meta WHERE key LIKE 'pseudonymised:%'"), 0);
}

TEST_F(Pseudonymise, AFailedWindowIsRetriedAtTheNextRun) {
  // Blocks only the devices table, so the scrub gets through the checks and then fails partway.
  h.RunSQL("CREATE TRIGGER refuse BEFORE UPDATE ON devices BEGIN SELECT RAISE(ABORT, 'disk dolu'); END;");
  ASSERT_OK(h.E().ApplyMaster(Master(true)));  // the scrub's failure does not fail the update
  EXPECT_TRUE(h.Log().Contains(
      "WARN silinen personelin yerel kayıtları takma adla değiştirilemedi (yeniden denenecek): "))
      << h.Log().Text();
  EXPECT_EQ(StoredWaiter(), kErasedStaffName) << "the windows before the failure stay rewritten";
  EXPECT_EQ(h.QueryText("SELECT device_name FROM devices"), "Can'ın telefonu");
  // No marker is written for an unfinished scrub. With one in place, the next update would take
  // the member as done and the device would keep its old name.
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM meta WHERE key LIKE 'pseudonymised:%'"), 0);
  EXPECT_EQ(ScrubLines(), 0);

  h.RunSQL("DROP TRIGGER refuse");
  // The same master data again: the missing marker alone makes the scrub run once more, now over a
  // check that already has its new name.
  ASSERT_OK(h.E().ApplyMaster(Master(true)));
  EXPECT_EQ(h.QueryText("SELECT device_name FROM devices"), kErasedDeviceName);
  EXPECT_EQ(ScrubLines(), 1);
}

}  // namespace
}  // namespace hub::engine
