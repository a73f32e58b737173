/*
 * Fixes the exact JSON text of print jobs, their payloads, the job views and local printers. Each
 * record is built, written and compared byte for byte with a literal; most are then decoded again
 * and compared with the original. Where a field is deliberately not written, the expected value
 * has that field cleared before the comparison. Key order and the choice between null and leaving
 * a key out are therefore part of what is checked.
 */
#include "domain/print_job.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hubtest/matchers.hpp"

namespace hub::domain {
namespace {

TEST(PrintJobJSON, JobIsWrittenWithoutItsPayloadBytes) {
  // The values are matched to fields by position, so inserting or reordering a member of PrintJob
  // means editing this list too. The fifth value is the payload, which must not show up in the
  // output.
  PrintJob job{"01890000-0000-7000-8000-0000000000a1",
               "p0000000-0000-4000-8000-000000000001",
               std::string(kPrintBill),
               "c0000000-0000-4000-8000-000000000001",
               R"({"kind":"BILL","createdAt":"2024-03-01T09:00:00.000Z"})",
               std::string(kJobFailed),
               3,
               true,
               "dial tcp 10.0.0.5:9100: i/o timeout",
               "2024-03-01T09:00:00.000Z",
               "2024-03-01T09:01:00.000Z"};
  const std::string j = json::Write(job);
  EXPECT_EQ(j, R"({"id":"01890000-0000-7000-8000-0000000000a1","printerId":"p0000000-0000-4000-8000-000000000001",)"
               R"("kind":"BILL","checkId":"c0000000-0000-4000-8000-000000000001","status":"FAILED","attempts":3,)"
               R"("reprint":true,"lastError":"dial tcp 10.0.0.5:9100: i/o timeout",)"
               R"("createdAt":"2024-03-01T09:00:00.000Z","updatedAt":"2024-03-01T09:01:00.000Z"})");

  PrintJob back;
  ASSERT_OK(json::DecodeLenient(j, back));
  // Decoding cannot restore what was never written, so the payload is cleared in the expected
  // copy; every other field still has to survive the round trip.
  PrintJob want = job;
  want.Payload.clear();
  EXPECT_EQ(back, want) << json::Write(back);

  // Covers the empty side of the optional fields: checkId and lastError are written as null, so a
  // reader always finds both keys.
  PrintJob drawer{"01890000-0000-7000-8000-0000000000a2", "p-1", std::string(kPrintDrawer), std::nullopt, "{}",
                  std::string(kJobPending), 0, false, std::nullopt, "2024-03-01T09:00:00.000Z",
                  "2024-03-01T09:00:00.000Z"};
  EXPECT_EQ(json::Write(drawer),
            R"({"id":"01890000-0000-7000-8000-0000000000a2","printerId":"p-1","kind":"DRAWER","checkId":null,)"
            R"("status":"PENDING","attempts":0,"reprint":false,"lastError":null,)"
            R"("createdAt":"2024-03-01T09:00:00.000Z","updatedAt":"2024-03-01T09:00:00.000Z"})");
}

// A payload treats absence differently from a job: unset fields disappear from the text
// altogether. Only kind and createdAt are left, although PrintPayload has many more members.
TEST(PrintPayloadJSON, DrawerKickIsItsKindAndCreationAlone) {
  PrintPayload p;
  p.Kind = std::string(kPrintDrawer);
  p.CreatedAt = "2024-03-01T09:00:00.000Z";
  const std::string j = json::Write(p);
  EXPECT_EQ(j, R"({"kind":"DRAWER","createdAt":"2024-03-01T09:00:00.000Z"})");
  PrintPayload back;
  ASSERT_OK(json::DecodeLenient(j, back));
  // Keys missing from the text must leave their fields at the defaults, or the decoded payload
  // would differ from p.
  EXPECT_EQ(back, p) << json::Write(back);
}

// The counterpart of the drawer test: with each of these fields set, the text must hold them all
// in one fixed order, with createdAt last.
TEST(PrintPayloadJSON, EveryFieldSetIsWrittenInOrderAndReadsBack) {
  // The nested records are only partly filled. That is enough here, because the expected text
  // takes their JSON from json::Write.
  Check c;
  c.ID = "c0000000-0000-4000-8000-000000000001";
  c.Number = 7;
  c.BusinessDate = "2024-03-01";
  c.Status = "OPEN";
  Shift s;
  s.ID = "s0000000-0000-4000-8000-000000000001";
  s.Status = "CLOSED";
  DayClosure dc;
  dc.ID = "e0000000-0000-4000-8000-000000000001";
  dc.BusinessDate = "2024-03-01";
  DaySummary sum;
  sum.BusinessDate = "2024-03-01";

  PrintPayload p;
  p.Kind = std::string(kPrintVoid);
  p.RestaurantName = "Köşe Lokantası";
  p.StationID = "t0000000-0000-4000-8000-000000000001";
  p.StationName = "Izgara";
  p.Check = c;
  p.LineIDs = {"l-1", "l-2"};
  p.FireBatchID = "f-1";
  p.Reason = "Müşteri vazgeçti";
  p.VoidQuantities = {2, 1};
  p.Shift = s;
  p.DayClosure = dc;
  p.Summary = sum;
  p.CreatedAt = "2024-03-01T09:00:00.000Z";

  const std::string j = json::Write(p);
  // Only the outer keys and their order are literal; the check, shift, closure and summary are
  // spliced in by the same writer. A change to the format of a nested record therefore does not
  // fail this line, but one to the payload's own layout does.
  EXPECT_EQ(j, R"({"kind":"VOID","restaurantName":"Köşe Lokantası","stationId":"t0000000-0000-4000-8000-000000000001",)"
               R"("stationName":"Izgara","check":)" + json::Write(c) +
                   R"(,"lineIds":["l-1","l-2"],"fireBatchId":"f-1","reason":"Müşteri vazgeçti","voidQuantities":[2,1],)"
                   R"("shift":)" + json::Write(s) + R"(,"dayClosure":)" + json::Write(dc) +
                   R"(,"summary":)" + json::Write(sum) + R"(,"createdAt":"2024-03-01T09:00:00.000Z"})");
  PrintPayload back;
  ASSERT_OK(json::DecodeLenient(j, back));
  EXPECT_EQ(back, p) << json::Write(back);
}

TEST(PrintJobViewJSON, ViewNeverCarriesItsStation) {
  // Again filled by position; the last value is the station ID, present in memory only.
  PrintJobView v{"01890000-0000-7000-8000-0000000000a1",
                 "p-kitchen",
                 "Mutfak",
                 std::string(kPrintKitchen),
                 "c0000000-0000-4000-8000-000000000001",
                 12,
                 std::string(kJobPrinting),
                 1,
                 std::nullopt,
                 "2024-03-01T09:00:00.000Z",
                 "2024-03-01T09:00:01.000Z",
                 "t0000000-0000-4000-8000-000000000009"};
  const std::string j = json::Write(v);
  EXPECT_EQ(j, R"({"id":"01890000-0000-7000-8000-0000000000a1","printerId":"p-kitchen","printerName":"Mutfak",)"
               R"("kind":"KITCHEN","checkId":"c0000000-0000-4000-8000-000000000001","checkNumber":12,)"
               R"("status":"PRINTING","attempts":1,"lastError":null,)"
               R"("createdAt":"2024-03-01T09:00:00.000Z","updatedAt":"2024-03-01T09:00:01.000Z"})");
  PrintJobView back;
  ASSERT_OK(json::DecodeLenient(j, back));
  PrintJobView want = v;
  // The station is lost in writing, so a decoded view has an empty StationID. Code that needs the
  // station has to take it from the original view, not from its JSON.
  want.StationID.clear();
  EXPECT_EQ(back, want) << json::Write(back);

  // A test print belongs to no check, so checkId and checkNumber are both null, while the kitchen
  // view above carries check number 12.
  PrintJobView test{"j-2", "p-1", "Kasa", std::string(kPrintTest), std::nullopt, std::nullopt,
                    std::string(kJobDone), 1, std::nullopt, "2024-03-01T09:00:00.000Z", "2024-03-01T09:00:00.000Z", ""};
  EXPECT_EQ(json::Write(test),
            R"({"id":"j-2","printerId":"p-1","printerName":"Kasa","kind":"TEST","checkId":null,"checkNumber":null,)"
            R"("status":"DONE","attempts":1,"lastError":null,)"
            R"("createdAt":"2024-03-01T09:00:00.000Z","updatedAt":"2024-03-01T09:00:00.000Z"})");

  EXPECT_EQ(json::Write(LocalPrinter{"EPSON TM-T20", true}), R"({"name":"EPSON TM-T20","isDefault":true})");
}

}  // namespace
}  // namespace hub::domain
