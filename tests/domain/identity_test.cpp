/*
 * Pins the JSON text of the records for a hub's identity, info, registration, staff references and
 * state snapshot. Each test fills a record, compares json::Write with a literal byte for byte, and
 * then gives a text and the record to ExpectReadsBack for the opposite direction. Key order, and
 * the choice between null and a missing key, are therefore part of what is fixed here. Where
 * reading accepts more than writing produces, a looser text is read against the same record.
 */
#include "domain/identity.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain/record_checks.hpp"
#include "hubtest/matchers.hpp"

namespace hub::domain {
namespace {

// An empty previousHubId or claimedByUserId drops its key, while an empty hubId or restaurantId is
// still written as "". The third case sets just one of the pair: claimedByUserId then follows
// installId directly, so each key is dropped on its own account.
TEST(HubIdentityJSON, PreviousHubAndClaimingUserAreLeftOutWhenEmpty) {
  struct Case {
    HubIdentity id;
    std::string want;
  } cases[] = {
      {{"", "", 0, std::string(kHubUnregistered), "i0000000-0000-7000-8000-000000000001", "", ""},
       R"({"hubId":"","restaurantId":"","hubEpoch":0,"state":"UNREGISTERED",)"
       R"("installId":"i0000000-0000-7000-8000-000000000001"})"},
      {{"h0000000-0000-4000-8000-000000000002", "r-1", 3, std::string(kHubReady),
        "i0000000-0000-7000-8000-000000000001", "h0000000-0000-4000-8000-000000000001", "u-owner"},
       R"({"hubId":"h0000000-0000-4000-8000-000000000002","restaurantId":"r-1","hubEpoch":3,"state":"READY",)"
       R"("installId":"i0000000-0000-7000-8000-000000000001","previousHubId":"h0000000-0000-4000-8000-000000000001",)"
       R"("claimedByUserId":"u-owner"})"},
      {{"h-2", "r-1", 1, std::string(kHubNoMasterData), "i-1", "", "u-owner"},
       R"({"hubId":"h-2","restaurantId":"r-1","hubEpoch":1,"state":"NO_MASTER_DATA","installId":"i-1",)"
       R"("claimedByUserId":"u-owner"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Write(c.id), c.want);
    // The written text is also the input, so a key that was left out has to read as an empty
    // string.
    ExpectReadsBack(c.want, c.id);
  }
}

// Two kinds of absence meet in one record: an unset hubKey or hubEpoch is written as null, whereas
// an unset pendingOps loses its key altogether.
TEST(HubInfoJSON, UnclaimedHubShowsNullKeyAndEpochAndPendingOpsOnlyWhenSet) {
  HubInfo unclaimed{std::nullopt, std::nullopt, std::string(kHubUnregistered), "0.2.0",
                    "2024-03-01T09:00:00.000Z", false, 7480, std::nullopt};
  const std::string uj = json::Write(unclaimed);
  EXPECT_EQ(uj, R"({"hubKey":null,"hubEpoch":null,"state":"UNREGISTERED","version":"0.2.0",)"
                R"("serverTime":"2024-03-01T09:00:00.000Z","cloudOnline":false,"port":7480})");
  // The two nulls and the missing pendingOps must come back as unset optionals, not as an empty
  // key or a zero.
  ExpectReadsBack(uj, unclaimed);

  // A pending count of zero is a value, not an absence.
  HubInfo claimed{"0123456789abcdef", 2, std::string(kHubSuperseded), "0.2.0", "2024-03-01T09:00:00.000Z", true,
                  7480, 0};
  const std::string cj = json::Write(claimed);
  EXPECT_EQ(cj, R"({"hubKey":"0123456789abcdef","hubEpoch":2,"state":"SUPERSEDED","version":"0.2.0",)"
                R"("serverTime":"2024-03-01T09:00:00.000Z","cloudOnline":true,"port":7480,"pendingOps":0})");
  ExpectReadsBack(cj, claimed);
}

TEST(RegistrationJSON, RequestAndAnswerHaveTheirExactBytes) {
  RegisterHubInput in{"i0000000-0000-7000-8000-000000000001", "KASA-PC", "windows-386", "0.2.0",
                      "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"};
  const std::string ij = json::Write(in);
  EXPECT_EQ(ij, R"({"installId":"i0000000-0000-7000-8000-000000000001","name":"KASA-PC","platform":"windows-386",)"
                R"("version":"0.2.0","secretHash":"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"})");
  ExpectReadsBack(ij, in);

  RegisterHubResult res;
  // The figures agree with each other: lastSeq 120 less cloudAckedSeq 118 gives the 2 in
  // pendingOps.
  res.Hub = HubView{"h-1",   "KASA-PC", 4,    "ACTIVE", "windows-386", "0.2.0", {{"192.168.1.20", 7480}},
                    "KASA-PC", false,   "2024-03-01T09:00:00.000Z", true, 120, 118, 2,
                    "2024-02-01T09:00:00.000Z"};
  // Letters outside ASCII are expected as they stand, not as escape sequences, so the text stays
  // UTF-8.
  res.Restaurant = {"r-1", "Köşe"};
  // The empty station list must appear as [] in the answer, unlike the optional keys that other
  // records drop.
  res.User = {"u-owner", "Ayşe Yılmaz", "OWNER", {}, "ACTIVE"};
  const std::string rj = json::Write(res);
  EXPECT_EQ(rj, R"({"hub":{"id":"h-1","name":"KASA-PC","epoch":4,"status":"ACTIVE","platform":"windows-386",)"
                R"("version":"0.2.0","lanAddresses":[{"ip":"192.168.1.20","port":7480}],"hostName":"KASA-PC",)"
                R"("clockSuspect":false,"lastSeenAt":"2024-03-01T09:00:00.000Z","online":true,"lastSeq":120,)"
                R"("cloudAckedSeq":118,"pendingOps":2,"createdAt":"2024-02-01T09:00:00.000Z"},)"
                R"("restaurant":{"id":"r-1","name":"Köşe"},)"
                R"("user":{"userId":"u-owner","fullName":"Ayşe Yılmaz","restaurantStaffRole":"OWNER",)"
                R"("kitchenStationIds":[],"status":"ACTIVE"}})");
  ExpectReadsBack(rj, res);

  // A fresh hub as the cloud may send it: optionals null, no addresses; keys the record lacks are ignored.
  HubView fresh{"h-2", "", 1, "ACTIVE", "windows-386", std::nullopt, {}, std::nullopt, false, std::nullopt,
                false, std::nullopt, 0, std::nullopt, "2024-03-01T09:00:00.000Z"};
  // Unset optionals are null here, pendingOps included, although HubInfo drops the key of that
  // name. The two records follow different rules and can't share one.
  EXPECT_EQ(json::Write(fresh),
            R"({"id":"h-2","name":"","epoch":1,"status":"ACTIVE","platform":"windows-386","version":null,)"
            R"("lanAddresses":[],"hostName":null,"clockSuspect":false,"lastSeenAt":null,"online":false,)"
            R"("lastSeq":null,"cloudAckedSeq":0,"pendingOps":null,"createdAt":"2024-03-01T09:00:00.000Z"})");
  // Keys such as name, version, online and cloudAckedSeq are missing from this text. Their absence
  // must give what fresh holds: empty, unset, false or 0.
  ExpectReadsBack(R"({"id":"h-2","epoch":1,"status":"ACTIVE","platform":"windows-386","lanAddresses":null,)"
                  R"("createdAt":"2024-03-01T09:00:00.000Z","restaurantId":"r-1"})",
                  fresh);
}

TEST(StaffRefJSON, HasItsExactBytes) {
  StaffRef s{"u-1", "Mehmet Öz", "WAITER"};
  const std::string j = json::Write(s);
  EXPECT_EQ(j, R"({"userId":"u-1","fullName":"Mehmet Öz","restaurantStaffRole":"WAITER"})");
  ExpectReadsBack(j, s);
}

TEST(StateSnapshotJSON, EmptyStockLevelsAreLeftOutAndEverythingElseIsWritten) {
  StateSnapshot empty;
  EXPECT_EQ(json::Write(empty), R"({"openChecks":[],"openShift":null,"soldOut":[],"lastCheckNumbers":[],)"
                                R"("openBusinessDate":null,"lastClosedBusinessDate":null})");
  // The cloud may send nulls for lists it has nothing in.
  ExpectReadsBack(R"({"openChecks":null,"openShift":null,"soldOut":null,"stockLevels":null,)"
                  R"("lastCheckNumbers":null,"openBusinessDate":null,"lastClosedBusinessDate":null})",
                  empty);

  // The check and the shift are filled in just far enough to be recognisable; their other fields
  // keep their initial values.
  Check c;
  c.ID = "c0000000-0000-4000-8000-000000000001";
  c.Number = 4;
  c.BusinessDate = "2024-03-01";
  c.Status = "OPEN";
  Shift sh;
  sh.ID = "s0000000-0000-4000-8000-000000000001";
  sh.Status = "OPEN";
  SoldOut so{"p-1", true, "2024-03-01T09:00:00.000Z", "u-1"};
  StockLevel sl;
  sl.StockItemID = "k0000000-0000-4000-8000-000000000001";
  sl.LevelMilli = 2500;

  StateSnapshot full;
  full.OpenChecks = {c};
  full.OpenShift = sh;
  full.SoldOut = {so};
  full.StockLevels = {sl};
  // The list has one entry per business date and keeps its order: 41 for the earlier day, then 4,
  // which matches the number of the open check above.
  full.LastCheckNumbers = {{"2024-02-29", 41}, {"2024-03-01", 4}};
  full.OpenBusinessDate = "2024-03-01";
  full.LastClosedBusinessDate = "2024-02-29";
  const std::string j = json::Write(full);
  // The nested records are written by json::Write on both sides, so this pins the snapshot's own
  // keys, their order and the commas, not the bytes of a check, shift or stock level. A change to
  // one of those formats won't fail here.
  EXPECT_EQ(j, R"({"openChecks":[)" + json::Write(c) + R"(],"openShift":)" + json::Write(sh) +
                   R"(,"soldOut":[)" + json::Write(so) + R"(],"stockLevels":[)" + json::Write(sl) +
                   R"(],"lastCheckNumbers":[{"businessDate":"2024-02-29","lastNumber":41},)"
                   R"({"businessDate":"2024-03-01","lastNumber":4}],"openBusinessDate":"2024-03-01",)"
                   R"("lastClosedBusinessDate":"2024-02-29"})");
  ExpectReadsBack(j, full);
}

}  // namespace
}  // namespace hub::domain
