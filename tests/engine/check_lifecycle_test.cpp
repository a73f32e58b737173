// The guard every check command shares, and the bill request, close, reopen and void of a check, through
// Execute.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "engine/check_steps.hpp"
#include "json/json.hpp"

namespace hub::engine::checktest {
namespace {

using hub::testing::CommandOptions;
using hub::testing::MakeActor;
using hub::testing::SampleMaster;

// One command of each type that goes through the common guard, its permission and whether it needs a version.
struct Guarded {
  // Takes checks through bill request, closing, reopening and voiding, after running a table of
  // commands against the guard they share. A Guarded row states a command, its permission and
  // whether it needs a version; For puts a check id into its payload, and the guard test turns
  // each row into refusals for ExpectRefusals. The later tests build a check step by step, try the
  // refusals that apply at a stage and then let the command pass. Versions are mostly read with At
  // or V at the moment of use, since accepted commands raise them and a value kept from earlier
  // would conflict.
  std::string type;
  std::string_view permission;
  // Where this is false a missing version is accepted, but a wrong one is still refused; the stale
  // case therefore runs for both kinds of row.
  bool versionRequired;
  std::string payload;  // for the check "$C"
};

// A command that joins the common guard needs a row here. CHECK_REOPENED has none because it wants
// a closed check, which is the very case the rows expect to be refused with CHECK_NOT_OPEN; the
// Reopened test covers its order of refusals.
std::vector<Guarded> GuardedCommands() {
  // Fresh ids that belong to no line, payment or check. The rows still expect the guard's own
  // errors, so a command that looked for its line or target before the guard had finished would
  // answer differently and fail.
  const std::string line = ids::NewV7(), other = ids::NewV7(), target = ids::NewV7();
  using namespace domain;
  // Payloads that go through fmt::format double their literal braces; the plain ones must not.
  return {
      {"CHECK_DETAILS_UPDATED", kPermPOSOrderEntry, false, R"({"checkId":"$C"})"},
      {"CHECK_BILL_REQUESTED", kPermPOSOrderEntry, false, R"({"checkId":"$C","print":false})"},
      {"CHECK_CLOSED", kPermPOSPayment, true, R"({"checkId":"$C","printReceipt":false})"},
      {"CHECK_VOIDED", kPermPOSVoid, true, R"({"checkId":"$C","reason":"Hata"})"},
      {"CHECK_LINES_ADDED", kPermPOSOrderEntry, false, EngineHarness::LinesJSON("$C", {{sample::kAyran, 1}})},
      {"CHECK_LINE_UPDATED", kPermPOSOrderEntry, true,
       fmt::format(R"({{"checkId":"$C","lineId":"{}"}})", line)},
      {"CHECK_LINES_REMOVED", kPermPOSOrderEntry, true,
       fmt::format(R"({{"checkId":"$C","lineIds":["{}"]}})", line)},
      {"CHECK_LINES_FIRED", kPermPOSOrderEntry, false, R"({"checkId":"$C"})"},
      {"CHECK_LINE_VOIDED", kPermPOSVoid, true,
       fmt::format(R"({{"checkId":"$C","lineId":"{}","quantity":1,"reason":"Hata","voidLineId":"{}"}})", line,
                   other)},
      {"CHECK_LINE_COMPLIMENTARY_SET", kPermPOSDiscount, true,
       fmt::format(R"({{"checkId":"$C","lineId":"{}","complimentary":false}})", line)},
      {"CHECK_LINE_DISCOUNT_SET", kPermPOSDiscount, true,
       fmt::format(R"({{"checkId":"$C","lineId":"{}","discount":null}})", line)},
      {"CHECK_DISCOUNT_SET", kPermPOSDiscount, true, R"({"checkId":"$C","discount":null})"},
      {"CHECK_LINES_MOVED", kPermPOSOrderEntry, true,
       fmt::format(
           R"({{"checkId":"$C","targetCheckId":"{}","lines":[{{"lineId":"{}","quantity":1,"newLineId":"{}"}}]}})",
           target, line, other)},
      {"CHECK_TABLE_CHANGED", kPermPOSOrderEntry, false, R"({"checkId":"$C","tableId":null})"},
      {"CHECK_MERGED", kPermPOSOrderEntry, true,
       fmt::format(R"({{"checkId":"$C","targetCheckId":"{}"}})", target)},
      {"CHECK_EQUAL_SPLIT_SET", kPermPOSPayment, true, R"({"checkId":"$C","parts":null})"},
      {"CHECK_PAYMENT_ADDED", kPermPOSPayment, true,
       fmt::format(R"({{"checkId":"$C","paymentId":"{}","method":"CARD","amountKurus":100,)"
                   R"("fiscalReceiptIssued":false,"allocation":{{"kind":"AMOUNT"}}}})",
                   other)},
      {"CHECK_PAYMENT_VOIDED", kPermPOSVoid, true,
       fmt::format(R"({{"checkId":"$C","paymentId":"{}","reason":"Hata"}})", other)},
  };
}

std::string For(const Guarded& g, std::string_view check) {
  std::string out = g.payload;
  // Replaces the first "$C" alone, and 2 is its length. In a payload without it, find gives npos
  // and replace throws std::out_of_range.
  out.replace(out.find("$C"), 2, check);
  return out;
}

// Adds nothing to CheckTest; it gives the tests their own suite name, and each test its own
// harness.
class Lifecycle : public CheckTest {};

TEST_F(Lifecycle, TheGuardOfEveryCheckCommand) {
  const std::string open = h.OpenCheck(h.Waiter());
  const std::string closed = h.OpenCheck(h.Waiter());
  // With nothing on it the check can be closed at once. The two openings take seq 2 and 3 and this
  // takes 4, which the end of the test counts on.
  Ok(h.Owner(), "CHECK_CLOSED", Payload(closed, R"("printReceipt":false)"), At(closed));
  const domain::Actor* roles[] = {&h.Owner(),  &h.Manager(), &h.Cashier(),
                                  &h.Waiter(), &h.Kitchen(), &h.Viewer()};

  for (const Guarded& g : GuardedCommands()) {
    SCOPED_TRACE(g.type);
    std::vector<Refusal> cases;
    // The permission before the lookup: an unknown check tells a user without it nothing.
    for (const domain::Actor* a : roles) {
      // The expected answer follows the actor's own grants, so a changed role needs no edit here.
      // For CHECK_VOIDED the cashier, who lacks the permission, expects 403, and the manager, who
      // has it, expects 404 for the unknown check.
      const bool allowed = a->Has(g.permission);
      cases.push_back({a->Role, a, g.type, For(g, ids::NewV7()), CommandOptions{.ExpectedVersion = 1},
                       allowed ? "CHECK_NOT_FOUND" : "POS_PERMISSION_REQUIRED", allowed ? 404 : 403});
    }
    // Sent with the right version by an actor who has the permission, so the status is what
    // remains to refuse.
    cases.push_back({"closed", &h.Owner(), g.type, For(g, closed),
                     CommandOptions{.ExpectedVersion = V(closed)}, "CHECK_NOT_OPEN"});
    // One above the current version: the check was just opened at 1, so 2 is sent. No row is
    // accepted, so it stays at 1 through the loop.
    cases.push_back({"stale version", &h.Owner(), g.type, For(g, open),
                     CommandOptions{.ExpectedVersion = V(open) + 1}, "CHECK_VERSION_CONFLICT"});
    if (g.versionRequired) {
      cases.push_back({"no version", &h.Owner(), g.type, For(g, open), CommandOptions{}, "COMMAND_INVALID",
                       400, "Sürüm gerekli.", "expectedVersion"});
    }
    // Run per row, so the comparison of ops, print jobs and both checks happens for each command
    // and a change is traced to its type.
    ExpectRefusals(cases, {open, closed});
  }
  // The conflict carries the check as it stood.
  auto r =
      h.Exec(h.Owner(), "CHECK_CLOSED", Payload(open, R"("printReceipt":false)"), {.ExpectedVersion = 9});
  ASSERT_THAT(r, ErrorIs("CHECK_VERSION_CONFLICT"));
  EXPECT_EQ(domain::AsError(r.error())->Check, h.LiveCheck(open));
  EXPECT_EQ(Ok(h.Owner(), "CHECK_BILL_REQUESTED", Payload(open, R"("print":false)")).Seq, 5)
      << "the next accepted command takes the next seq";
}

// The ayran is never fired here: lines that would block closing do not block a bill request.
TEST_F(Lifecycle, BillRequested) {
  const std::string id = h.OpenCheck(h.Waiter());
  Add(id, {{sample::kAyran, 2}});
  // Moves the time off the opening at 09:00, so a request stamped with the opening time would be
  // noticed.
  h.Clock().Advance(std::chrono::minutes(5));
  auto r = Ok(h.Waiter(), "CHECK_BILL_REQUESTED", Payload(id, R"("print":true)"));
  const domain::Check& c = r.After.Checks.at(0);
  EXPECT_EQ(c.BillRequestedAt, "2026-03-10T09:05:00.000Z");
  EXPECT_EQ(c.Version, 3);
  ASSERT_EQ(h.Sink().Jobs().size(), 1u);
  const domain::PrintJob job = h.Sink().Jobs()[0];
  EXPECT_EQ(job.Kind, "BILL");
  EXPECT_EQ(job.PrinterID, sample::kPrinterTill);
  EXPECT_EQ(job.CheckID, id);
  domain::PrintPayload payload;
  ASSERT_TRUE(json::DecodeLenient(job.Payload, payload));
  EXPECT_EQ(payload.Check, c) << "the check as the command leaves it";

  // A repeated request moves the time; without print, or without a receipt printer, nothing is printed.
  h.Clock().Advance(std::chrono::minutes(1));
  EXPECT_EQ(Ok(h.Waiter(), "CHECK_BILL_REQUESTED", Payload(id, R"("print":false)"))
                .After.Checks.at(0)
                .BillRequestedAt,
            "2026-03-10T09:06:00.000Z");
  // Still the one job of the first request.
  EXPECT_EQ(h.Sink().Jobs().size(), 1u);

  domain::MasterData m = SampleMaster();
  // Without a receipt printer the request for a print is still accepted; the test expects success
  // and an empty sink, not an error.
  m.Config.Settings.ReceiptPrinterID.reset();
  EngineHarness bare(EngineHarness::Setup{.Master = m});
  const std::string other = bare.OpenCheck(bare.Waiter());
  EXPECT_OK(bare.Exec(bare.Waiter(), "CHECK_BILL_REQUESTED", Payload(other, R"("print":true)")));
  EXPECT_TRUE(bare.Sink().Jobs().empty());
}

TEST_F(Lifecycle, Closed) {
  // An empty check closes with a zero total.
  const std::string empty = h.OpenCheck(h.Waiter());
  auto r = Ok(h.Cashier(), "CHECK_CLOSED", Payload(empty, R"("printReceipt":true)"), At(empty));
  const domain::Check& c = r.After.Checks.at(0);
  EXPECT_EQ(c.Status, "CLOSED");
  EXPECT_EQ(c.ClosedAt, "2026-03-10T09:00:00.000Z");
  EXPECT_EQ(c.ClosedByUserID, h.Cashier().UserID);
  EXPECT_EQ(c.Totals.TotalKurus, 0);
  // Even a check without lines gets its receipt when one is asked for.
  ASSERT_EQ(h.Sink().Jobs().size(), 1u);
  EXPECT_EQ(h.Sink().Jobs()[0].Kind, "RECEIPT");
  EXPECT_EQ(h.Sink().Jobs()[0].CheckID, empty);
  EXPECT_EQ(h.LiveCheck(empty), c) << "a closed check of the open day stays live";

  const std::string id = h.OpenCheck(h.Waiter());
  // One line is left unsent and the next is added on hold, so the check starts with three reasons
  // against closing: an unsent line, a held line and an unpaid total. They are removed one at a
  // time, in the order in which they are reported.
  const std::string unsent = Add(id, {{sample::kAyran, 1}})[0], held = ids::NewV7();
  Ok(h.Owner(), "CHECK_LINES_ADDED",
     fmt::format(R"({{"checkId":"{}","lines":[{{"lineId":"{}","productId":"{}","quantity":1,)"
                 R"("optionIds":[],"hold":true}}]}})",
                 id, held, sample::kAyran));
  // At(id) is read when the lambda is called, not when it is defined. Each firing or payment in
  // between raises the version, and a Refusal built in advance would run into a version conflict.
  const auto close = [&](std::string name, std::string code) {
    return Refusal{name, &h.Cashier(), "CHECK_CLOSED", Payload(id, R"("printReceipt":false)"), At(id), code};
  };
  const auto fire = [&](const std::string& line) {
    Ok(h.Owner(), "CHECK_LINES_FIRED", Payload(id, fmt::format(R"("lineIds":["{}"])", line)));
  };
  ExpectRefusals({close("an unsent and a held line", "CHECK_HAS_UNSENT_LINES")}, {id});
  fire(unsent);
  ExpectRefusals({close("a held line", "CHECK_HAS_HELD_LINES")}, {id});
  // Firing by id also releases a held line; afterwards the balance is the last obstacle.
  fire(held);
  // Two ayran at 4500 make 9000, so 8999 leaves a balance of 1, the smallest amount that must
  // still block closing.
  ASSERT_OK(Pay(id, "CARD", 8999));
  ExpectRefusals({close("a balance of one kuruş", "CHECK_HAS_BALANCE")}, {id});
  ASSERT_OK(Pay(id, "CARD", 1));
  // Taken after the last payment, so the difference asserted below is that of the close alone.
  const int64_t v = V(id);
  auto done = Ok(h.Cashier(), "CHECK_CLOSED", Payload(id, R"("printReceipt":false)"), At(id));
  EXPECT_EQ(done.After.Checks.at(0).Status, "CLOSED");
  EXPECT_EQ(done.After.Checks.at(0).Version, v + 1);
  // The one job is the receipt of the empty check. Firing the ayran added none, since its station
  // has no printer.
  EXPECT_EQ(h.Sink().Jobs().size(), 1u) << "no receipt asked for";
}

TEST_F(Lifecycle, Reopened) {
  const std::string id = h.OpenCheck(h.Waiter());
  Add(id, {{sample::kAyran, 1}});
  FireAll(id);
  ASSERT_OK(Pay(id, "CARD", 4500));
  // Made so that the comparison at the end can show that the bill request survives closing and
  // reopening.
  Ok(h.Owner(), "CHECK_BILL_REQUESTED", Payload(id, R"("print":false)"));
  const domain::Check closed =
      Ok(h.Cashier(), "CHECK_CLOSED", Payload(id, R"("printReceipt":false)"), At(id)).After.Checks.at(0);
  const std::string open = h.OpenCheck(h.Waiter());
  const std::string voided = h.OpenCheck(h.Waiter());
  Ok(h.Owner(), "CHECK_VOIDED", Payload(voided, R"("reason":"Hata")"), At(voided));
  // A closed check of yesterday, whose day is over.
  domain::Check yesterday = closed;
  // A new id is needed, or the upsert would overwrite the check it was copied from.
  yesterday.ID = ids::NewV7();
  yesterday.BusinessDate = "2026-03-09";
  WithStore(h, [&](store::Tx& tx) { ASSERT_OK(tx.UpsertCheck(yesterday)); });

  const std::string reason = R"("reason":"Yanlış kapandı")";
  // With a path, the message is compared with that of the single issue; without one, with the
  // error's own message.
  const auto reopen = [&](std::string name, const domain::Actor& a, const std::string& check,
                          CommandOptions o, std::string code, int status = 409, std::string message = {},
                          std::string path = {}) {
    return Refusal{name, &a, "CHECK_REOPENED", Payload(check, reason), o, code, status, message, path};
  };
  const std::string onlyClosed = "Yalnız kapalı adisyon yeniden açılabilir.";
  // An open or voided check is refused here as an invalid command and not with CHECK_NOT_OPEN. The
  // check of yesterday is sent without a version and still answers BUSINESS_DAY_CLOSED, so the day
  // is judged before the version. It is not in the list of checks to compare, which are read as
  // live ones.
  ExpectRefusals(
      {
          reopen("a cashier", h.Cashier(), ids::NewV7(), {.ExpectedVersion = 1}, "POS_PERMISSION_REQUIRED",
                 403),
          reopen("a waiter", h.Waiter(), id, At(id), "POS_PERMISSION_REQUIRED", 403),
          reopen("unknown", h.Manager(), ids::NewV7(), {.ExpectedVersion = 1}, "CHECK_NOT_FOUND", 404),
          reopen("open", h.Manager(), open, At(open), "COMMAND_INVALID", 400, onlyClosed, "payload.checkId"),
          reopen("voided", h.Manager(), voided, At(voided), "COMMAND_INVALID", 400, onlyClosed,
                 "payload.checkId"),
          reopen("yesterday", h.Manager(), yesterday.ID, {}, "BUSINESS_DAY_CLOSED"),
          reopen("no version", h.Manager(), id, {}, "COMMAND_INVALID", 400, "Sürüm gerekli.",
                 "expectedVersion"),
          reopen("stale", h.Manager(), id, {.ExpectedVersion = 1}, "CHECK_VERSION_CONFLICT"),
      },
      {id, open, voided});

  auto r = Ok(h.Manager(), "CHECK_REOPENED", Payload(id, reason), At(id));
  // Built from the closed check, so whatever is not reset here must come back unchanged. The clock
  // stands still in this test, so the times agree too.
  domain::Check expected = closed;
  expected.Status = "OPEN";
  expected.ClosedAt.reset();
  expected.ClosedByUserID.reset();
  expected.Version += 1;
  EXPECT_EQ(r.After.Checks.at(0), expected) << "lines, payments and the bill request stay";
  // The payment of 4500 still counts against the one ayran, so the reopened check owes nothing.
  EXPECT_EQ(r.After.Checks.at(0).Totals.BalanceKurus, 0);
}

TEST(LifecycleOwnership, AWaiterReopensOnlyOwnChecks) {
  domain::MasterData m = SampleMaster();
  m.Config.Settings.WaiterSeesAllTables = false;
  EngineHarness h(EngineHarness::Setup{.Master = m});
  // A waiter who may void: a manager's grants under the waiter role.
  domain::Actor waiter = h.Waiter2();
  // Without this grant the command would stop at the permission, as for the plain waiter in the
  // test before, and never reach ownership. The grant goes into a copy of the actor.
  waiter.Perms.emplace(domain::kPermPOSVoid);
  const std::string id = h.OpenCheck(h.Waiter());
  ASSERT_OK(
      h.Exec(h.Owner(), "CHECK_CLOSED", Payload(id, R"("printReceipt":false)"), {.ExpectedVersion = 1}));
  // Opening gives version 1 and closing 2, so the version is right, the check is closed and its
  // day is open; the one obstacle left is that another waiter owns it.
  EXPECT_THAT(h.Exec(waiter, "CHECK_REOPENED", Payload(id, R"("reason":"Yanlış")"), {.ExpectedVersion = 2}),
              ErrorIs("POS_CHECK_NOT_OWN"));
}

TEST_F(Lifecycle, Voided) {
  const std::string id = h.OpenCheck(h.Waiter());
  // Fired: köfte and çorba at the kitchen (a printer), ayran at the bar (none); an unsent çorba.
  const auto fired =
      Add(id, {{sample::kKofte, 2, {sample::kOptionMedium}}, {sample::kAyran, 3}, {sample::kCorba, 1}});
  FireAll(id);
  // Added after the firing, so it stays unsent. It does not stop the void, though it would stop a
  // close.
  Add(id, {{sample::kCorba, 1}});
  // The id is chosen here so that this payment can be voided by name further down.
  const std::string payment = ids::NewV7();
  ASSERT_OK(Pay(id, "CARD", 1000, R"({"kind":"AMOUNT"})", "", payment));

  const auto voidIt = [&](std::string name, const domain::Actor& a, std::string code, int status = 409) {
    return Refusal{name,   &a,   "CHECK_VOIDED", Payload(id, R"("reason":"Müşteri vazgeçti")"),
                   At(id), code, status};
  };
  ExpectRefusals({voidIt("a cashier", h.Cashier(), "POS_PERMISSION_REQUIRED", 403),
                  voidIt("a waiter", h.Waiter(), "POS_PERMISSION_REQUIRED", 403),
                  voidIt("a live payment", h.Manager(), "CHECK_HAS_PAYMENTS")},
                 {id});
  // A voided payment no longer stands in the way of voiding the check.
  Ok(h.Owner(), "CHECK_PAYMENT_VOIDED",
     Payload(id, fmt::format(R"("paymentId":"{}","reason":"Hata")", payment)), At(id));

  // Read after the payment is voided, because that changes the check as well; the version may then
  // differ by exactly 1.
  const domain::Check before = h.LiveCheck(id);
  auto r = Ok(h.Manager(), "CHECK_VOIDED", Payload(id, R"("reason":"Müşteri vazgeçti")"), At(id));
  const domain::Check& c = r.After.Checks.at(0);
  EXPECT_EQ(c.Status, "VOIDED");
  EXPECT_EQ(c.VoidReason, "Müşteri vazgeçti");
  EXPECT_EQ(c.VoidedByUserID, h.Manager().UserID);
  EXPECT_EQ(c.Lines, before.Lines) << "the lines keep their state";
  EXPECT_EQ(c.Version, before.Version + 1);

  // One ticket: the kitchen's fired lines; the bar has no printer and the unsent line was never cooked.
  std::vector<domain::PrintJob> voids;
  for (const domain::PrintJob& j : h.Sink().Jobs()) {
    // Jobs of other kinds in the sink are passed over, so the count below is of void tickets
    // alone.
    if (j.Kind == "VOID") voids.push_back(j);
  }
  ASSERT_EQ(voids.size(), 1u);
  domain::PrintPayload p;
  ASSERT_TRUE(json::DecodeLenient(voids[0].Payload, p));
  EXPECT_EQ(voids[0].PrinterID, sample::kPrinterKitchen);
  EXPECT_EQ(p.StationID, sample::kStationKitchen);
  EXPECT_EQ(p.StationName, "Mutfak");
  // Ids and quantities run in parallel: the köfte with 2 and the first çorba with 1. The ayran, at
  // index 1 of the added lines, belongs to the bar and is left out, as is the later çorba.
  EXPECT_EQ(p.LineIDs, (std::vector<std::string>{fired[0], fired[2]}));
  EXPECT_EQ(p.VoidQuantities, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(p.Reason, "Müşteri vazgeçti");
  // The ticket carries the check as the command leaves it, not as it was before.
  EXPECT_EQ(p.Check->Status, "VOIDED");
  EXPECT_EQ(h.LiveCheck(id), c) << "a voided check of the open day stays live";
}

}  // namespace
}  // namespace hub::engine::checktest
