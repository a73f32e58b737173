// The repositories of the Store port and the consistent copy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hubtest/temp_dir.hpp"
#include "store/repos.hpp"
#include "store_fixture.hpp"

namespace hub::store {
namespace {

using hub::testing::FailsWith;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IDsOf;
using testing::MustOpen;
using testing::StoreTest;

using Repos = StoreTest;

// Builds a device row whose TokenHash follows from its id, so a test can look up device "a" under
// "hash-a". LastSeenAt starts equal to CreatedAt, and RevokedAt stays unset, which means the
// device is live. The id and createdAt are copied rather than moved because each goes into more
// than one field.
domain::Device device(std::string id, std::string deviceID, std::string user, std::string createdAt) {
  return domain::Device{.ID = id, .DeviceID = std::move(deviceID), .UserID = std::move(user),
                        .TokenHash = "hash-" + id, .DeviceName = "Kasa " + id, .Platform = "web",
                        .CreatedAt = createdAt, .LastSeenAt = createdAt};
}

// Builds a job with no attempts, UpdatedAt equal to CreatedAt and a check attached. Tests that
// need a job without a check, or with progress made, change the returned value before storing it.
domain::PrintJob job(std::string id, std::string status, std::string createdAt) {
  return domain::PrintJob{.ID = std::move(id), .PrinterID = "p1", .Kind = "KITCHEN", .CheckID = "c1",
                          .Payload = R"({"kind":"KITCHEN"})", .Status = std::move(status), .Attempts = 0,
                          .CreatedAt = createdAt, .UpdatedAt = createdAt};
}


// The four devices differ in one respect each, so every query has a row to leave out for each of
// its conditions: a is revoked, c is on another terminal, d belongs to another user, and b alone
// passes them all.
TEST_F(Repos, DevicesAreFoundByHashAndRowAndListedInPairingOrder) {
  auto a = device("a", "dev1", "u1", "2024-03-01T10:00:00.000Z");
  auto b = device("b", "dev1", "u1", "2024-03-01T09:00:00.000Z");
  auto c = device("c", "dev2", "u1", "2024-03-01T10:00:00.000Z");  // same time as a: the id decides
  auto d = device("d", "dev1", "u2", "2024-03-01T11:00:00.000Z");
  InTx([&](Tx& tx) {
    for (const auto& x : {a, b, c, d}) ASSERT_OK(tx.InsertDevice(x));
    ASSERT_OK(tx.RevokeDevice("a", "REVOKED", "2024-03-02T10:00:00.000Z"));
  });
  auto& repo = db_->Devices();

  auto revoked = repo.ByTokenHash("hash-a");
  ASSERT_OK(revoked);
  ASSERT_TRUE(revoked->has_value());
  // The local copy gets the same revocation as the row, so the comparison covers the whole device
  // and not only the two changed fields.
  a.RevokedAt = "2024-03-02T10:00:00.000Z";
  a.RevokeReason = "REVOKED";
  EXPECT_EQ(**revoked, a) << "a revoked device is still found, with its revocation";
  auto byRow = repo.Get("b");
  ASSERT_OK(byRow);
  ASSERT_TRUE(byRow->has_value());
  EXPECT_EQ(**byRow, b);
  for (auto missing : {repo.Get("zz"), repo.ByTokenHash("zz")}) {
    ASSERT_OK(missing);
    EXPECT_FALSE(missing->has_value());
  }

  auto list = repo.List();
  ASSERT_OK(list);
  // Newest pairing first: d at 11:00, then c and a at 10:00 with the higher id first, then b at
  // 09:00. The revoked a is still listed.
  EXPECT_THAT(IDsOf(*list), ElementsAre("d", "c", "a", "b"));
  auto live = repo.Live("dev1", "u1");
  ASSERT_OK(live);
  // Of the devices of dev1 and u1, a is revoked; c has the right user but another device, and d
  // the right device but another user.
  EXPECT_THAT(IDsOf(*live), ElementsAre("b"));
  auto forUser = repo.LiveForUser("u1");
  ASSERT_OK(forUser);
  EXPECT_THAT(IDsOf(*forUser), ElementsAre("b", "c"));

  const auto at = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{8} +
                  std::chrono::milliseconds{42};
  ASSERT_OK(repo.Touch("b", at));
  // Touching an id that has no row is a success that changes nothing, unlike updating an unknown
  // print job, which is an error.
  ASSERT_OK(repo.Touch("missing", at));
  EXPECT_THAT(Rows("SELECT last_seen_at FROM devices WHERE id='b'"), ElementsAre("2024-03-05T08:00:00.042Z"));
}

// The lookup of every request reads the file once for a token and then not again while no device row is
// written, and after any write of one it reads the file again at once.
TEST_F(Repos, ATokensDeviceIsReadOnceAndAgainAfterEveryWriteOfADevice) {
  auto& repo = db_->Devices();
  // Gives back the device, or nothing when there is none. A failed lookup also gives nothing but
  // is recorded as a test failure, so the two cases cannot be confused.
  auto lookUp = [&](std::string_view hash) -> std::optional<domain::Device> {
    auto d = repo.ByTokenHash(hash);
    EXPECT_OK(d);
    return d ? *d : std::nullopt;
  };
  // Measures a lookup by the steps SQLite's virtual machine took during it: a lookup answered from
  // the kept row runs no statement and adds 0, and one that goes to the file adds more than 0.
  auto readsOfTheFile = [&](std::string_view hash) {
    const StatementWork before = TotalStatementWork();
    (void)lookUp(hash);
    return TotalStatementWork().VMSteps - before.VMSteps;
  };
  const auto seen = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{8};
  struct Write {
    std::string what;
    std::function<void()> write;
    std::function<void(const std::optional<domain::Device>&)> expect;
  };
  // The order of the entries matters, as each starts from what the one before left: the rollback
  // expects the u9 written just before it, the prune needs the revocation made by the first entry,
  // and pairing again needs the row pruned, since it inserts the same id.
  const std::vector<Write> writes = {
      {"revoked in a transaction",
       [&] { InTx([](Tx& tx) { ASSERT_OK(tx.RevokeDevice("a", "REVOKED", "2024-03-02T10:00:00.000Z")); }); },
       [](const auto& d) { EXPECT_EQ(d->RevokedAt, "2024-03-02T10:00:00.000Z"); }},
      {"touched on its own", [&] { ASSERT_OK(repo.Touch("a", seen)); },
       [](const auto& d) { EXPECT_EQ(d->LastSeenAt, "2024-03-05T08:00:00.000Z"); }},
      {"touched in a transaction",
       [&] { InTx([](Tx& tx) { ASSERT_OK(tx.TouchDevice("a", "2024-03-06T08:00:00.000Z")); }); },
       [](const auto& d) { EXPECT_EQ(d->LastSeenAt, "2024-03-06T08:00:00.000Z"); }},
      {"changed by any statement",
       [&] { InTx([](Tx& tx) { ASSERT_OK(tx.Run("UPDATE devices SET user_id = 'u9' WHERE id = 'a'")); }); },
       [](const auto& d) { EXPECT_EQ(d->UserID, "u9"); }},
      {"left as it was by a rollback",
       [&] {
         auto tx = db_->Begin();
         ASSERT_OK(tx);
         // The value u8 differs from the committed u9, so a lookup that took up the uncommitted
         // row would show.
         ASSERT_OK(tx->Run("UPDATE devices SET user_id = 'u8' WHERE id = 'a'"));
         ASSERT_OK(tx->Rollback());
       },
       [](const auto& d) { EXPECT_EQ(d->UserID, "u9"); }},
      {"pruned once revoked long ago", [&] { ASSERT_OK(db_->Prune(seen + std::chrono::hours{24 * 365})); },
       [](const auto& d) { EXPECT_FALSE(d.has_value()); }},
      {"paired again", [&] { InTx([&](Tx& tx) { ASSERT_OK(tx.InsertDevice(device("a", "dev1", "u1", "t"))); }); },
       [](const auto& d) { EXPECT_EQ(d->UserID, "u1"); }},
      {"wiped for a new identity", [&] { InTx([](Tx& tx) { ASSERT_OK(tx.WipeHubData()); }); },
       [](const auto& d) { EXPECT_FALSE(d.has_value()); }},
  };
  InTx([&](Tx& tx) { ASSERT_OK(tx.InsertDevice(device("a", "dev1", "u1", "2024-03-01T10:00:00.000Z"))); });
  // This first lookup reads the row and keeps it; the next line can only measure 0 steps because
  // of it.
  ASSERT_TRUE(lookUp("hash-a"));
  EXPECT_EQ(readsOfTheFile("hash-a"), 0) << "read again with no device written";
  // Each round looks the token up before the write, so that a row from before it is kept when the
  // write comes. Without that lookup the one after the write could read the file anyway, and a
  // stale row would go unnoticed.
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    (void)lookUp("hash-a");
    w.write();
    w.expect(lookUp("hash-a"));
  }
  // A token without a device is looked up every time.
  EXPECT_GT(readsOfTheFile("hash-none"), 0);
  // The second measurement is the one that tells: the first lookup of an unknown token has to read
  // in any case, while this one shows that a miss is not remembered.
  EXPECT_GT(readsOfTheFile("hash-none"), 0);
  ASSERT_OK(db_->Close());
  // The result itself must be an error here, not a success holding no device.
  EXPECT_FALSE(repo.ByTokenHash("hash-a")) << "a closed database hands out no device";
}

// A revocation reaches every token kept, not only the next one looked up: the devices of two terminals are
// kept, one is revoked, the other terminal's request reads its device again, and then the revoked one's
// request finds its revocation.
TEST_F(Repos, ARevokedDeviceIsNotHandedOutAfterAnotherTokenWasReadAgain) {
  auto& repo = db_->Devices();
  InTx([](Tx& tx) {
    ASSERT_OK(tx.InsertDevice(device("a", "dev1", "u1", "2024-03-01T10:00:00.000Z")));
    ASSERT_OK(tx.InsertDevice(device("b", "dev2", "u2", "2024-03-01T10:00:00.000Z")));
  });
  // The first pass over the two hashes reads their rows, and the second finds both kept before the
  // revocation.
  for (auto hash : {"hash-a", "hash-b", "hash-a", "hash-b"}) ASSERT_OK(repo.ByTokenHash(hash));
  InTx([](Tx& tx) { ASSERT_OK(tx.RevokeDevice("a", "REVOKED", "2024-03-02T10:00:00.000Z")); });

  // The other token must be looked up first. If its fresh read marked everything kept as up to
  // date, the old row of a would be handed out next.
  auto other = repo.ByTokenHash("hash-b");
  ASSERT_OK(other);
  ASSERT_TRUE(other->has_value());
  // An unset RevokedAt is turned into the word "live", so a failure prints a readable value and no
  // empty optional is dereferenced.
  EXPECT_EQ((*other)->RevokedAt.value_or("live"), "live");
  auto revoked = repo.ByTokenHash("hash-a");
  ASSERT_OK(revoked);
  ASSERT_TRUE(revoked->has_value());
  EXPECT_EQ((*revoked)->RevokedAt.value_or("live"), "2024-03-02T10:00:00.000Z")
      << "the row kept before the revocation";
}

// A revocation whose commit returns while a request has read the device's row but not yet kept it: that
// request began before the revocation and may go by the row it read, but the next one finds the revocation.
TEST_F(Repos, ARevocationCommittedWhileARowIsReadReachesTheNextRequest) {
  auto& repo = db_->Devices();
  InTx([](Tx& tx) { ASSERT_OK(tx.InsertDevice(device("a", "dev1", "u1", "2024-03-01T10:00:00.000Z"))); });
  bool revoked = false;
  // The hook runs inside the lookup, after the row was read and before it is kept, which places
  // the commit exactly in that gap without a second thread.
  repo.SetAfterTokenReadForTesting([&] {
    // Later lookups that read the file call the hook again; the exchange lets only the first call
    // revoke.
    if (std::exchange(revoked, true)) return;
    InTx([](Tx& tx) { ASSERT_OK(tx.RevokeDevice("a", "REVOKED", "2024-03-02T10:00:00.000Z")); });
  });
  auto during = repo.ByTokenHash("hash-a");
  ASSERT_OK(during);
  // If the hook had not run, the checks below would prove nothing about the gap.
  ASSERT_TRUE(revoked);
  ASSERT_TRUE(during->has_value());
  EXPECT_EQ((*during)->RevokedAt.value_or("live"), "live") << "read before the revocation's commit";

  // The first request shows that the row read too early was not kept as current, and the second
  // that what the first one left behind is right as well.
  for (int request = 1; request <= 2; ++request) {
    auto next = repo.ByTokenHash("hash-a");
    ASSERT_OK(next);
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->RevokedAt.value_or("live"), "2024-03-02T10:00:00.000Z")
        << "request " << request << " after it";
  }
}

TEST_F(Repos, PrintJobsKeepTheirFirstInsertAndListNewestFirst) {
  auto& repo = db_->PrintJobs();
  auto first = job("j1", "PENDING", "2024-03-01T10:00:00.000Z");
  first.CheckID.reset();
  // The length is given because the constructor would otherwise stop at the NUL, after 6 of the 10
  // bytes.
  first.Payload = std::string("{\"a\":\"\0b\"}", 10);  // the bytes, NUL included, come back as stored
  ASSERT_OK(repo.Insert(first));
  auto changed = first;
  changed.Status = "DONE";
  // Inserting an id already stored succeeds and leaves the stored row alone, so repeating an
  // insert does not reset a job's progress.
  ASSERT_OK(repo.Insert(changed));
  auto got = repo.Get("j1");
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, first);
  auto none = repo.Get("never");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  // Jobs x000 to x204 are all newer than j1. Every fifth one from x000 to x200 is FAILED, which
  // makes 41.
  for (int i = 0; i < 205; ++i) {
    ASSERT_OK(repo.Insert(job(fmt::format("x{:03d}", i), i % 5 == 0 ? "FAILED" : "DONE",
                              fmt::format("2024-03-02T10:{:02d}:{:02d}.000Z", i / 60, i % 60))));
  }
  // An empty status selects all jobs, and a limit of 0 gives 200 rows, so 6 of the 206 stored are
  // left out.
  auto all = repo.List("", 0);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ(all->front().ID, "x204");
  auto failed = repo.List("FAILED", 0);
  ASSERT_OK(failed);
  EXPECT_EQ(failed->size(), 41u);
  for (const auto& j : *failed) EXPECT_EQ(j.Status, "FAILED") << j.ID;
  auto three = repo.List("FAILED", 3);
  ASSERT_OK(three);
  EXPECT_THAT(IDsOf(*three), ElementsAre("x200", "x195", "x190"));
}

TEST_F(Repos, PendingIncludesJobsLeftPrintingOldestFirst) {
  auto& repo = db_->PrintJobs();
  ASSERT_OK(repo.Insert(job("new", "PENDING", "2024-03-01T10:00:02.000Z")));
  ASSERT_OK(repo.Insert(job("crashed", "PRINTING", "2024-03-01T10:00:01.000Z")));
  ASSERT_OK(repo.Insert(job("done", "DONE", "2024-03-01T10:00:00.000Z")));
  // Jobs b and a share a creation time and are inserted in reverse, so the expected a before b
  // comes from the id and not from the order of insertion.
  ASSERT_OK(repo.Insert(job("b", "PENDING", "2024-03-01T10:00:03.000Z")));
  ASSERT_OK(repo.Insert(job("a", "PENDING", "2024-03-01T10:00:03.000Z")));
  auto pending = repo.Pending();
  ASSERT_OK(pending);
  EXPECT_THAT(IDsOf(*pending), ElementsAre("crashed", "new", "a", "b"));
}

TEST_F(Repos, UpdateChangesOnlyTheJobsProgressAndRefusesAnUnknownJob) {
  auto& repo = db_->PrintJobs();
  const auto stored = job("j1", "PENDING", "2024-03-01T10:00:00.000Z");
  ASSERT_OK(repo.Insert(stored));
  auto next = stored;
  next.Status = "FAILED";
  next.Attempts = 3;
  next.Reprint = true;
  next.LastError = "yazıcıya ulaşılamadı";
  next.UpdatedAt = "2024-03-01T10:05:00.000Z";
  next.PrinterID = "other";  // fixed at insert: not written
  next.Payload = "{}";
  ASSERT_OK(repo.Update(next));
  auto got = repo.Get("j1");
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  // The expected row is the update with the two fields fixed at insert put back, so a change to
  // any other field would show too.
  auto want = next;
  want.PrinterID = stored.PrinterID;
  want.Payload = stored.Payload;
  EXPECT_EQ(**got, want);

  // An unset error must be written as NULL over the old text; otherwise a job would go on showing
  // the failure of an earlier attempt.
  next.LastError.reset();
  ASSERT_OK(repo.Update(next));
  EXPECT_THAT(Rows("SELECT last_error, reprint FROM print_jobs"), ElementsAre("NULL|1"));

  EXPECT_THAT(repo.Update(job("never", "DONE", "t")), FailsWith("print job not found"));
}

TEST_F(Repos, MetaValuesAreSetReplacedAndDeleted) {
  auto& meta = db_->Meta();
  auto missing = meta.Get("cloudUrl");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_OK(meta.Set("cloudUrl", "https://a"));
  ASSERT_OK(meta.Set("cloudUrl", "https://b"));
  ASSERT_OK(meta.Set("empty", ""));
  auto got = meta.Get("cloudUrl");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "https://b");
  auto empty = meta.Get("empty");
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "") << "an empty value is found";
  ASSERT_OK(meta.Delete("cloudUrl"));
  // Deleting a key that is already gone is no error.
  ASSERT_OK(meta.Delete("cloudUrl"));
  got = meta.Get("cloudUrl");
  ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(&db_->Meta(), &meta) << "the repositories live as long as the handle";
}

TEST_F(Repos, VacuumIntoWritesACopyAndNeverOverwrites) {
  InTx([](Tx& tx) {
    ASSERT_OK(tx.SetMeta("installId", "i1"));
    ASSERT_OK(tx.InsertOp(1, "o1", "X", "t", "{}"));
  });
  // An open transaction's rows are not in the copy: it is the last committed state.
  auto open = db_->Begin();
  ASSERT_OK(open);
  // This row stays uncommitted while the copy is made, and the count of 1 in the copy shows that
  // it was left out. The copy also has to work while this task holds an open transaction.
  ASSERT_OK(open->InsertOp(2, "o2", "X", "t", "{}"));

  const std::string existing = dir_.file("existing.db");
  { std::ofstream(existing) << "keep me"; }
  EXPECT_THAT(db_->VacuumInto(existing), FailsWith(existing + " already exists"));
  EXPECT_EQ(hub::testing::ReadAll(existing), "keep me");
  std::filesystem::create_directory(dir_.file("folder"));
  EXPECT_THAT(db_->VacuumInto(dir_.file("folder")), FailsWith(dir_.file("folder") + " already exists"));

  // The space and the # check that the path is taken literally, since # would start a fragment if
  // the name were read as a URI.
  const std::string target = dir_.file("copy #1.db");
  ASSERT_OK(db_->VacuumInto(target));
  // Rolled back only after the copy, so the transaction was open the whole time it was being
  // written.
  ASSERT_OK(open->Rollback());

  auto copy = MustOpen(target);
  ASSERT_NE(copy, nullptr);
  auto w = copy->Writer();
  ASSERT_OK(w);
  // The copy carries the schema version along with the rows. The fallback of -1 makes a failed
  // query differ from the expected value.
  EXPECT_EQ((*w)->QueryInt64("PRAGMA user_version").value_or(-1), SchemaVersion);
  EXPECT_EQ((*w)->QueryInt64("SELECT COUNT(*) FROM ops").value_or(-1), 1);
  EXPECT_EQ((*w)->QueryText("SELECT value FROM meta WHERE key='installId'").value_or(std::nullopt), "i1");
}

}  // namespace
}  // namespace hub::store
