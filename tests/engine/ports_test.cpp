// The engine's narrow ports for the services outside it: each write lands in the database as a transaction of
// the engine, a write that fails leaves nothing behind, and after Close every write is refused as the
// engine's own operations are.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/instant.hpp"
#include "engine/engine.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/matchers.hpp"

namespace hub::engine {
namespace {

using hub::testing::EngineHarness;
using hub::testing::ErrorIs;

// The id is fixed, so calls with different statuses describe the same job: one call makes the row
// to insert, another the row that updates it.
domain::PrintJob job(std::string status) {
  domain::PrintJob j;
  j.ID = "j1";
  j.PrinterID = "p1";
  j.Kind = "TEST";
  j.Payload = "{}";
  j.Status = std::move(status);
  j.CreatedAt = j.UpdatedAt = "2026-03-10T09:00:00.000Z";
  return j;
}

// One write of a port and what it leaves in the database.
struct Write {
  std::string name;
  // Takes the engine as an argument and captures nothing, so the same list can run against an open
  // engine and a closed one.
  std::function<base::Result<void>(Engine&)> write;
  std::string query;  // one value
  // nullopt means that the query finds no value, as after a secret has been cleared.
  std::optional<std::string> want;
};

// The order matters, because the writes run one after another on one database: the job is inserted
// before its status is updated, the setup secret is set before it is cleared, and the hub secret
// ends as the one written back.
std::vector<Write> writes() {
  return {
      {"a device's last-seen time",
       [](Engine& e) {
         // Needs the device row that SetUp inserts; its last-seen time moves from 09:00 to 10:00,
         // so a write that did nothing would show.
         return e.Devices().Touch("row-1", domain::ParseInstant("2026-03-10T10:00:00.000Z").value());
       },
       "SELECT last_seen_at FROM devices WHERE id = 'row-1'", "2026-03-10T10:00:00.000Z"},
      {"a new print job", [](Engine& e) { return e.PrintJobs().Insert(job("PENDING")); },
       "SELECT status FROM print_jobs WHERE id = 'j1'", "PENDING"},
      {"a print job's status", [](Engine& e) { return e.PrintJobs().Update(job("PRINTING")); },
       "SELECT status FROM print_jobs WHERE id = 'j1'", "PRINTING"},
      {"the setup secret", [](Engine& e) { return e.AuthRecords().SetSetupSecret("kurulum-sirri"); },
       "SELECT value FROM meta WHERE key = 'setupSecret'", "kurulum-sirri"},
      {"the setup secret cleared", [](Engine& e) { return e.AuthRecords().ClearSetupSecret(); },
       "SELECT value FROM meta WHERE key = 'setupSecret'", std::nullopt},
      {"the provisional roster", [](Engine& e) { return e.AuthRecords().SetProvisionalRoster("[]"); },
       "SELECT value FROM meta WHERE key = 'provisionalRoster'", "[]"},
      {"the provisional roster emptied", [](Engine& e) { return e.AuthRecords().SetProvisionalRoster(""); },
       "SELECT value FROM meta WHERE key = 'provisionalRoster'", std::nullopt},
      {"the hub secret", [](Engine& e) { return e.AuthRecords().SetHubSecret("hub-sirri"); },
       "SELECT value FROM meta WHERE key = 'hubSecret'", "hub-sirri"},
      {"the hub secret written back", [](Engine& e) { return e.CloudCredentials().RestoreHubSecret("geri"); },
       "SELECT value FROM meta WHERE key = 'hubSecret'", "geri"},
      {"the cloud address", [](Engine& e) { return e.SetCloudURL("https://bulut.example/v1"); },
       "SELECT value FROM meta WHERE key = 'cloudUrl'", "https://bulut.example/v1"},
  };
}

class EnginePorts : public ::testing::Test {
 protected:
  // The device goes in by plain SQL, so the ports under test play no part in preparing it. Its row
  // id serves Touch and its token hash serves the lookup by hash.
  void SetUp() override {
    h.RunSQL(
        "INSERT INTO devices (id, device_id, user_id, token_hash, device_name, platform, created_at, "
        "last_seen_at) VALUES ('row-1', 'dev-1', 'u1', 'hash-1', 'Kasa', 'web', '2026-03-10T09:00:00.000Z', "
        "'2026-03-10T09:00:00.000Z')");
  }
  EngineHarness h;
};

TEST_F(EnginePorts, EachWriteLandsAsATransactionOfItsOwn) {
  for (const Write& w : writes()) {
    SCOPED_TRACE(w.name);
    // Stops at the first failure, since later writes build on earlier ones. The query then reads
    // the database itself, not the engine's answer.
    ASSERT_OK(w.write(h.E()));
    EXPECT_EQ(h.QueryText(w.query), w.want);
  }
  // Reads the final values back through the engine, so its own view must agree with the rows just
  // queried.
  EXPECT_EQ(h.E().CloudURL().value(), "https://bulut.example/v1");
  EXPECT_EQ(h.E().CloudCredentials().HubSecret().value(), "geri");
  EXPECT_EQ(h.E().PrintJobs().Get("j1").value()->Status, "PRINTING");
  EXPECT_EQ(h.E().Devices().ByTokenHash("hash-1").value()->LastSeenAt, "2026-03-10T10:00:00.000Z");
}

TEST_F(EnginePorts, AFailedWriteLeavesNothingAndAClosedEngineRefusesEveryWrite) {
  // Inserted before the triggers exist, so the later update has a row to fail on and an old status
  // to keep.
  ASSERT_OK(h.E().PrintJobs().Insert(job("PENDING")));
  // RAISE(ABORT) makes SQLite fail the statement that fired the trigger. One trigger stops new
  // meta rows and the other stops job updates; devices stays writable, which the Touch further
  // down depends on.
  h.RunSQL(
      "CREATE TRIGGER stop_writes BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
      "CREATE TRIGGER stop_updates BEFORE UPDATE ON print_jobs BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  EXPECT_FALSE(h.E().AuthRecords().SetSetupSecret("s"));
  EXPECT_FALSE(h.E().PrintJobs().Update(job("DONE")));
  EXPECT_EQ(h.QueryText("SELECT status FROM print_jobs WHERE id = 'j1'"), "PENDING");
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'setupSecret'"), std::nullopt);
  // The failed transactions ended: the next write goes through.
  EXPECT_OK(h.E().Devices().Touch("row-1", domain::ParseInstant("2026-03-10T11:00:00.000Z").value()));

  ASSERT_OK(h.E().Close());
  // The whole list runs again on the closed engine, and each entry must give the same code,
  // whichever port it uses.
  for (const Write& w : writes()) {
    SCOPED_TRACE(w.name);
    EXPECT_THAT(w.write(h.E()), ErrorIs("HUB_NOT_READY"));
  }
  EXPECT_THAT(h.E().Ledger().Acknowledge(1, ""), ErrorIs("HUB_NOT_READY"));
  // A read, refused with the same code as the writes.
  EXPECT_THAT(h.E().Devices().List(), ErrorIs("HUB_NOT_READY"));
}

// The registration's attempt count outlives the process and the wipe of a new claim: a key that came again
// with another secret would have a cloud that replays by key answer with a stale identity.
TEST_F(EnginePorts, RegistrationAttemptsAreNeverCountedTwice) {
  // This reference is taken before Reopen, so the calls after it fetch the port from h.E() again.
  domain::CloudCredentials& c = h.E().CloudCredentials();
  auto first = c.NextRegistrationAttempt("kurulum-a");
  ASSERT_OK(first);
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(c.NextRegistrationAttempt("kurulum-a").value(), 2);
  h.Reopen();
  // The count goes on from 2 to 3 after reopening, so it is read from the database and not kept in
  // memory alone.
  EXPECT_EQ(h.E().CloudCredentials().NextRegistrationAttempt("kurulum-a").value(), 3);
  // The trigger is on UPDATE because the count is already stored by now, and a further attempt
  // changes it.
  h.RunSQL("CREATE TRIGGER stop_writes BEFORE UPDATE ON meta BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  EXPECT_FALSE(h.E().CloudCredentials().NextRegistrationAttempt("kurulum-a")) << "no number without its count";
  h.RunSQL("DROP TRIGGER stop_writes");
  // 4 and not 5: the failed attempt handed out no number and used none up.
  EXPECT_EQ(h.E().CloudCredentials().NextRegistrationAttempt("kurulum-a").value(), 4);
  // Each install id has a count of its own, so another one starts at 1.
  EXPECT_EQ(h.E().CloudCredentials().NextRegistrationAttempt("kurulum-b").value(), 1) << "a new install id";
}

}  // namespace
}  // namespace hub::engine
