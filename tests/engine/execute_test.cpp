// Command execution end to end: the replay, the gate, the stages of refusal, the commit and what a refused
// command leaves behind (nothing), the events, the hand-over to the print sink, and the dispatch table.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "domain/errors.hpp"
#include "domain/ops.hpp"
#include "engine/dispatch.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"
#include "store/tx.hpp"

namespace hub::engine {
namespace {

using namespace std::chrono_literals;
using hub::testing::CommandOptions;
using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
namespace sample = hub::testing::sample;

using hub::testing::ErrorOf;

// Writes the payload in one fixed form, so equal arguments give the same text. Tests about other
// spellings of the same command write theirs by hand.
std::string DetailsJSON(std::string_view checkID, int guests) {
  return fmt::format(R"({{"checkId":"{}","guestCount":{}}})", checkID, guests);
}

// Runs SQL on the database file beside the engine (it waits while the engine writes).
void RunSQL(const std::string& path, std::string_view sql) {
  // A connection of its own, opened for writing. A failed ASSERT leaves just this helper: it marks
  // the test as failed, but the caller goes on.
  auto c = store::Connection::Open(store::DSN(path), store::ConnectionSettings{.readOnly = false});
  ASSERT_OK(c);
  ASSERT_OK(c->Exec(sql));
  ASSERT_OK(c->Close());
}

// Each test has its own engine and database, in which seq 1 is taken by the epoch's first
// operation. The first command of a test therefore gets seq 2.
class ExecuteTest : public ::testing::Test {
 protected:
  EngineHarness h;
};

// The table runs parallel to the list of command types, in the same order and with a handler in
// each row, so a type added to one of them must be added to the other at the same place.
TEST_F(ExecuteTest, TheTableHasOneRowPerCommandType) {
  const auto table = CommandTable();
  ASSERT_EQ(table.size(), domain::kCommandTypes.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].Type, domain::kCommandTypes[i]) << "row " << i;
    EXPECT_NE(table[i].Handle, nullptr);
    // Compares addresses: the lookup must return the table's own row, not a copy or another row
    // with an equal type.
    EXPECT_EQ(FindCommand(table[i].Type), &table[i]);
  }
  // Operations the hub writes itself have no row, so they cannot be run as commands. The lookup
  // below shows that names are matched with their exact case.
  for (std::string_view t : domain::kHubInternalOpTypes) EXPECT_EQ(FindCommand(t), nullptr) << t;
  EXPECT_EQ(FindCommand("check_opened"), nullptr);
}

// A command sent again under its id gets the stored first answer. The test takes counts before the
// repeats and compares everything a second run could have changed: rows, the check's version,
// events and print jobs.
TEST_F(ExecuteTest, ReplayAnswersTheStoredResultAndDoesNothingElse) {
  const std::string id = h.OpenCheck(h.Waiter());
  // Built once and kept, since the repeats below have to carry the same command id.
  const domain::Command c = EngineHarness::MakeCommand("CHECK_DETAILS_UPDATED", DetailsJSON(id, 4));
  auto first = h.Send(h.Waiter(), c);
  ASSERT_OK(first);
  // The epoch's first operation has seq 1 and the opening of the check seq 2.
  EXPECT_EQ(first->Seq, 3);
  ASSERT_EQ(first->After.Checks.size(), 1u);
  EXPECT_EQ(first->After.Checks[0].GuestCount, 4);

  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  // Takes the greeting off the queue, so that anything found there later was published by a
  // replay.
  ASSERT_EQ((*sub)->Receive({})->Type, "hello");
  const int64_t ops = h.QueryInt("SELECT COUNT(*) FROM ops");
  const int64_t commands = h.QueryInt("SELECT COUNT(*) FROM commands");

  // Key order and blanks are the same command.
  domain::Command again = c;
  again.Payload = json::RawJSON(fmt::format("{{ \"guestCount\" : 4 ,\n \"checkId\" : \"{}\" }}", id));
  // Twice, because a replay must also leave the stored answer fit for the next one.
  for (int i = 0; i < 2; ++i) {
    auto r = h.Send(h.Waiter(), again);
    ASSERT_OK(r);
    EXPECT_EQ(r->Seq, first->Seq);
    EXPECT_EQ(r->OpID, first->OpID);
    // Comparing the written text covers the complete result, including fields not checked one by
    // one above.
    EXPECT_EQ(json::Write(*r), json::Write(*first));
  }
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops"), ops);
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM commands"), commands);
  // Version 1 came with the opening and 2 with the first sending; a second run would have made it
  // 3.
  EXPECT_EQ(h.LiveCheck(id).Version, 2) << "the check was not changed again";
  EXPECT_TRUE(hub::testing::Queued(**sub).empty()) << "a replay publishes nothing";
  EXPECT_TRUE(h.Sink().Jobs().empty());
  EXPECT_EQ(h.QueryText("SELECT response FROM commands WHERE command_id='" + c.CommandID + "'"),
            json::Write(*first));
}

// A device that lost the answer must still get it when the hub no longer takes new commands. Each
// round sends the old command and then a new one, which shows that the state really refuses fresh
// work.
TEST_F(ExecuteTest, ReplayIsAnsweredInEveryHubState) {
  const std::string id = h.OpenCheck(h.Waiter());
  const domain::Command c = EngineHarness::MakeCommand("CHECK_DETAILS_UPDATED", DetailsJSON(id, 3));
  auto first = h.Send(h.Waiter(), c);
  ASSERT_OK(first);
  const struct {
    const char* key;
    const char* value;
    const char* fresh;  // what a new command gets now
  } states[] = {{"state", "NO_MASTER_DATA", "HUB_NOT_READY"},
                {"superseded", "1", "HUB_SUPERSEDED"},
                {"restoreNeedsReclaim", "1", "HUB_NOT_READY"}};
  // The settings of earlier rounds are not taken back, so the states pile up on one harness. The
  // expected codes therefore also depend on which state is reported first when several hold.
  for (const auto& st : states) {
    SCOPED_TRACE(std::string(st.key) + "=" + st.value);
    h.SetMeta(st.key, st.value);
    // After the reopening the engine has no memory of the first sending, so the answer has to come
    // from the database.
    h.Reopen();
    auto r = h.Send(h.Waiter(), c);
    ASSERT_OK(r);
    EXPECT_EQ(r->Seq, first->Seq);
    EXPECT_EQ(r->OpID, first->OpID);
    EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", DetailsJSON(id, 5)), ErrorIs(st.fresh));
  }
}

// An id stands for one exact command from one actor. Each variant changes one aspect under the
// same id and must be refused instead of being given the stored answer.
TEST_F(ExecuteTest, ACommandIDUsedForAnotherCommand) {
  const std::string id = h.OpenCheck(h.Waiter());
  const domain::Command c = EngineHarness::MakeCommand("CHECK_DETAILS_UPDATED", DetailsJSON(id, 3));
  ASSERT_OK(h.Send(h.Waiter(), c));

  // Works on copies of the command and the actor, so the changes of one variant do not carry over
  // into the next.
  auto variant = [&](auto change) {
    domain::Command x = c;
    domain::Actor a = h.Waiter();
    change(x, a);
    return h.Send(a, x);
  };
  EXPECT_THAT(
      variant([&](domain::Command& x, domain::Actor&) { x.Payload = json::RawJSON(DetailsJSON(id, 4)); }),
      ErrorIs("COMMAND_ID_REUSED"));
  // Key order and blanks are ignored in the comparison, but a number is not reduced to its value,
  // so another spelling makes another command.
  EXPECT_THAT(variant([&](domain::Command& x, domain::Actor&) {
                x.Payload = json::RawJSON(fmt::format(R"({{"checkId":"{}","guestCount":3.0}})", id));
              }),
              ErrorIs("COMMAND_ID_REUSED"))
      << "3.0 is not 3";
  EXPECT_THAT(variant([](domain::Command& x, domain::Actor&) { x.ExpectedVersion = 1; }),
              ErrorIs("COMMAND_ID_REUSED"));
  EXPECT_THAT(variant([](domain::Command&, domain::Actor& a) { a.DeviceID = "başka-cihaz"; }),
              ErrorIs("COMMAND_ID_REUSED"));
  EXPECT_THAT(variant([&](domain::Command&, domain::Actor& a) { a = h.Waiter2(); }),
              ErrorIs("COMMAND_ID_REUSED"));
  // The payload does not fit this type, yet the answer is about the id: the comparison comes
  // before the payload is decoded for its type.
  EXPECT_THAT(variant([](domain::Command& x, domain::Actor&) { x.Type = "CHECK_LINES_ADDED"; }),
              ErrorIs("COMMAND_ID_REUSED"));
}

// Goes through the stages a command passes, from its id and the JSON text over the type and the
// payload's fields to the handler and the permission. At the end the log, the check and the
// subscriber must look as if none had been sent.
TEST_F(ExecuteTest, RefusalsInOrderLeaveNothingBehind) {
  const std::string id = h.OpenCheck(h.Waiter());  // seq 2, after the epoch's first operation
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  ASSERT_EQ((*sub)->Receive({})->Type, "hello");

  // An empty command id leaves it to the harness to supply a valid one. A null message means that
  // the text is not compared, just the code and the path.
  const struct {
    const char* name;
    std::string commandID;
    std::string type;
    std::string payload;
    const char* code;
    const char* path;  // of the first issue; nullptr: no issue expected
    const char* message;
  } cases[] = {
      {"command id", "12345", "CHECK_DETAILS_UPDATED", DetailsJSON(id, 1), "COMMAND_INVALID", "commandId",
       "Geçersiz kimlik."},
      {"payload JSON", "", "CHECK_DETAILS_UPDATED", "{\"checkId\":", "COMMAND_INVALID", "payload",
       "Geçersiz JSON."},
      {"hub-only type", "", "DEVICE_PAIRED", "{}", "COMMAND_INVALID", "type",
       "Bu işlem türü komut olarak gönderilemez."},
      {"unknown type", "", "CHECK_EATEN", "{}", "COMMAND_INVALID", "type", "Bilinmeyen işlem türü."},
      {"unknown key", "", "CHECK_DETAILS_UPDATED", fmt::format(R"({{"checkId":"{}","color":1}})", id),
       "COMMAND_INVALID", "payload", nullptr},
      {"missing key", "", "CHECK_DETAILS_UPDATED", "{}", "COMMAND_INVALID", "payload.checkId",
       "Gerekli alan eksik."},
      {"format issue", "", "CHECK_DETAILS_UPDATED", R"({"checkId":"x"})", "COMMAND_INVALID",
       "payload.checkId", nullptr},
      {"handler", "", "CHECK_DETAILS_UPDATED", DetailsJSON(ids::NewV7(), 1), "CHECK_NOT_FOUND", nullptr,
       nullptr},
      {"permission", "", "CHECK_DETAILS_UPDATED", DetailsJSON(id, 1), "POS_PERMISSION_REQUIRED", nullptr,
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only the permission case needs an actor who lacks the right; the others use one who has it,
    // so that their own fault is what gets reported.
    const domain::Actor& actor = std::string_view(tc.name) == "permission" ? h.Kitchen() : h.Waiter();
    auto r = h.Exec(actor, tc.type, tc.payload, {.CommandID = tc.commandID});
    ASSERT_THAT(r, ErrorIs(tc.code));
    const domain::Error* e = ErrorOf(r);
    if (tc.path) {
      ASSERT_FALSE(e->Issues.empty());
      EXPECT_EQ(e->Issues[0].Path, tc.path);
      if (tc.message) {
        EXPECT_EQ(e->Issues[0].Message, tc.message);
      }
    }
  }
  // Two operations but one command row: the epoch's first operation did not come from a command.
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops"), 2);
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM commands"), 1);
  EXPECT_EQ(h.LiveCheck(id).Version, 1);
  EXPECT_TRUE(hub::testing::Queued(**sub).empty());

  auto next = h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", DetailsJSON(id, 1));
  ASSERT_OK(next);
  EXPECT_EQ(next->Seq, 3) << "a refused command uses no seq";
}

// The payload "{}" lacks required keys and would be refused as COMMAND_INVALID if it were decoded.
// Getting the state's code instead shows that the gate stands before the decoding.
TEST_F(ExecuteTest, TheGate) {
  const struct {
    const char* key;
    const char* value;
    const char* code;
  } cases[] = {{"superseded", "1", "HUB_SUPERSEDED"},
               {"state", "NO_MASTER_DATA", "HUB_NOT_READY"},
               {"hubId", "", "HUB_NOT_READY"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    // A new harness for each case, so that one blocking state cannot hide the next.
    EngineHarness g;
    g.SetMeta(tc.key, tc.value);
    g.Reopen();
    EXPECT_THAT(g.Exec(g.Waiter(), "CHECK_OPENED", "{}"), ErrorIs(tc.code))
        << "before the payload is decoded";
  }
}

// A label of 41 characters breaks a limit and not the payload's format. It is not refused at once
// as COMMAND_INVALID but reported when the operation has been built, by which time a check number
// may have been drawn; that number must be given back.
TEST_F(ExecuteTest, ALimitBreachWaitsForTheOperation) {
  const std::string label(41, 'x');
  auto r = h.Exec(
      h.Waiter(), "CHECK_OPENED",
      fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":1,"label":"{}"}})",
                  ids::NewV7(), label));
  ASSERT_THAT(r, ErrorIs("POS_LIMIT_EXCEEDED"));
  const domain::Error* e = ErrorOf(r);
  // The field is named by its place in the operation's result, whereas the issues also point at
  // the payload's own field, which is what the sender can correct.
  EXPECT_EQ(e->Field, "after.checks.0.label");
  EXPECT_TRUE(std::any_of(e->Issues.begin(), e->Issues.end(),
                          [](const domain::Issue& i) { return i.Path == "payload.label"; }));
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops"), 1);
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM counters"), 0) << "the check number was not used up";
  // The next opening succeeds and gets number 1, the one the refused command would have had. The
  // 36 is the length of the id's text form.
  EXPECT_EQ(h.OpenCheck(h.Waiter()).size(), 36u);
  EXPECT_EQ(h.QueryInt("SELECT MAX(number) FROM checks"), 1);
}

// Follows one command into all the places it reaches: the answer, the stored operation, the
// bookkeeping in meta and the event. The same result must appear in each.
TEST_F(ExecuteTest, TheOperationAndItsEvent) {
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  ASSERT_EQ((*sub)->Receive({})->Type, "hello");
  // 1.234567 seconds, to see the fraction cut to milliseconds: .234 is expected, with the
  // remaining 567 microseconds dropped.
  h.Clock().Advance(1234567us);
  const std::string id = ids::NewV7();
  // Keys out of order, extra blanks and a padded label, so that the stored payload can be told
  // from the received one.
  const domain::Command c = EngineHarness::MakeCommand(
      "CHECK_OPENED",
      fmt::format(R"({{ "guestCount":2, "label":"  Pencere  ", "tableId":"{}", "orderType":"DINE_IN",)"
                  R"("checkId":"{}" }})",
                  sample::kTable1, id));
  auto r = h.Send(h.Waiter(), c);
  ASSERT_OK(r);

  auto stored = h.QueryText("SELECT json FROM ops WHERE seq=2");
  ASSERT_TRUE(stored);
  domain::Op op;
  ASSERT_OK(json::DecodeLenient(*stored, op));
  EXPECT_EQ(op.OpID, r->OpID);
  EXPECT_EQ(op.Type, "CHECK_OPENED");
  EXPECT_EQ(op.SchemaVersion, 1);
  EXPECT_EQ(op.RestaurantID, sample::kRestaurant);
  EXPECT_EQ(op.HubID, sample::kHub);
  EXPECT_EQ(op.HubEpoch, 1);
  EXPECT_EQ(op.CommandID, c.CommandID);
  EXPECT_EQ(op.CreatedAt, "2026-03-10T09:00:01.234Z") << "the command time, whole milliseconds";
  EXPECT_EQ(op.ActorUserID, h.Waiter().UserID);
  EXPECT_EQ(op.DeviceID, h.Waiter().DeviceID);
  EXPECT_EQ(op.BusinessDate, "2026-03-10");
  EXPECT_EQ(op.Payload.Bytes,
            fmt::format(
                R"({{"checkId":"{}","orderType":"DINE_IN","tableId":"{}","guestCount":2,"label":"Pencere"}})",
                id, sample::kTable1))
      << "the normalised record, not the text received";
  EXPECT_EQ(json::Write(op.After), json::Write(r->After));
  // Decoding the stored text and writing it again gives the same bytes, so the decoded record lost
  // nothing and the checks above speak for the whole row.
  EXPECT_EQ(*stored, json::Write(op)) << "stored in the record's own form";
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key='lastSeq'"), "2");
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key='lastCreatedAt'"), "2026-03-10T09:00:01.234Z");
  // The first check opens the business day, which was not open before.
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key='openBusinessDate'"), "2026-03-10");

  auto e = (*sub)->Receive({});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type, "op");
  // The cursor is made of the epoch and the seq, so positions from different epochs can be told
  // apart.
  EXPECT_EQ(e->Cursor, (domain::Cursor{1, 2}));
  EXPECT_EQ(e->OpType, "CHECK_OPENED");
  EXPECT_EQ(e->ActorUserID, h.Waiter().UserID);
  ASSERT_TRUE(e->After);
  EXPECT_EQ(json::Write(*e->After), json::Write(r->After));
  EXPECT_EQ(e->PendingOps, 2) << "the epoch's first operation is pending too";
  EXPECT_FALSE(e->CloudOnline);
  EXPECT_FALSE(e->ClockSuspect);
}

// One opening and five additions give six events without a gap. The first has seq 2, hence i + 2;
// the pending count runs the same way because nothing is sent off during the test, and seq 1 is
// still waiting too.
TEST_F(ExecuteTest, EventsFollowTheSeqs) {
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  ASSERT_EQ((*sub)->Receive({})->Type, "hello");
  const std::string id = h.OpenCheck(h.Waiter());
  for (int i = 0; i < 5; ++i) h.AddLines(h.Waiter(), id, {{sample::kAyran, 1}});
  const auto events = hub::testing::Queued(**sub);
  ASSERT_EQ(events.size(), 6u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]->Cursor.Seq, static_cast<int64_t>(i + 2));
    EXPECT_EQ(events[i]->PendingOps, static_cast<int64_t>(i + 2));
  }
  // An event carries the check as it stands after the operation, with all five lines, and not
  // merely the line just added.
  EXPECT_EQ(events.back()->After->Checks[0].Lines.size(), 5u);
}

// Makes the commit fail at the command row and checks that memory and database both stay at the
// state before it. If memory were changed ahead of the commit, the check would show 7 guests that
// were never stored.
TEST_F(ExecuteTest, AFailedCommitUsesNoSeq) {
  const std::string id = h.OpenCheck(h.Waiter());
  const std::string failing = ids::NewV7();
  // The condition on one id lets other commands through, so the trigger can stay in place while
  // the following command succeeds.
  RunSQL(h.DBPath(), fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON commands WHEN NEW.command_id = '{}' "
                                 "BEGIN SELECT RAISE(ABORT, 'disk dolu'); END;",
                                 failing));
  auto r = h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", DetailsJSON(id, 7), {.CommandID = failing});
  EXPECT_THAT(r, ErrorIs("HUB_STORAGE_ERROR"));
  EXPECT_TRUE(h.Log().Contains("ERROR commit extra: disk dolu")) << h.Log().Text();
  EXPECT_EQ(h.LiveCheck(id).Version, 1) << "memory is untouched";
  EXPECT_EQ(h.LiveCheck(id).GuestCount, 2);
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops"), 2) << "the whole transaction was rolled back";
  // The check's row is back at its old version as well, so the rollback covers the check and not
  // just the log.
  EXPECT_EQ(h.QueryInt("SELECT version FROM checks"), 1);

  auto next = h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", DetailsJSON(id, 7));
  ASSERT_OK(next);
  EXPECT_EQ(next->Seq, 3) << "the seq the failed command would have had";
}

// A commit may change other data without adding to the log. The last seq and the last time belong
// to the newest operation, so such a commit must leave both alone, in memory and in the database.
TEST_F(ExecuteTest, ACommitWithoutOperationsKeepsTheLogBookkeeping) {
  const std::string id = h.OpenCheck(h.Waiter());
  const auto lastCreatedAt = h.QueryText("SELECT value FROM meta WHERE key='lastCreatedAt'");
  // An hour later, so that a last time written by mistake would be seen.
  h.Clock().Advance(1h);
  // Goes straight to the commit through the probe, without a handler; the step passed in is the
  // one thing it writes for this test.
  auto r = Probe::CommitWithoutOps(h.E(), h.Owner(), EngineHarness::MakeCommand("CHECK_OPENED", "{}"),
                                   [](store::Tx& tx) { return tx.SetMeta("masterVersion", "m-2"); });
  ASSERT_OK(r);
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key='masterVersion'"), "m-2") << "the extra step ran";
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key='lastSeq'"), "2");
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key='lastCreatedAt'"), lastCreatedAt);
  const State s = Probe::Snapshot(h.E());
  EXPECT_EQ(s.LastSeq, 2);
  EXPECT_EQ(s.LastCreatedAt, "2026-03-10T09:00:00.000Z");

  auto next = h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", DetailsJSON(id, 3));
  ASSERT_OK(next);
  EXPECT_EQ(next->Seq, 3);
  // Reopened to make the engine take the last seq from the database; 4 shows that the numbering
  // goes on from the stored value.
  h.Reopen();
  EXPECT_EQ(h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", DetailsJSON(id, 4))->Seq, 4);
}

// A sink that takes the engine lock inside Enqueue (as a printing service reading a check would), and refuses
// the first job it gets.
class LockingSink final : public domain::PrintSink {
 public:
  // Keeps a plain reference to the engine, which must outlive the sink. The engine holds the sink
  // by shared pointer, so an owning pointer back would tie the two together.
  explicit LockingSink(Engine& e) : e_(e) {}
  base::Result<void> Enqueue(const domain::PrintJob& job) override {
    (void)e_.Identity();
    // Noted before the refusal, so that a job that is turned down also shows up in the order of
    // arrival.
    ids_.push_back(job.ID);
    // The size is 1 just after the first job, so that one fails and later ones are accepted.
    if (ids_.size() == 1) return base::Fail("kağıt bitti");
    return {};
  }
  std::vector<std::string> ids_;

 private:
  Engine& e_;
};

// The sink calls back into the engine, so the jobs have to be handed over after the engine's lock
// is released; under a lock that is not recursive this test would hang instead of failing.
TEST_F(ExecuteTest, PrintJobsGoToTheSinkInOrderAndRefusalsAreOnlyLogged) {
  auto sink = std::make_shared<LockingSink>(h.E());
  h.E().SetPrintSink(sink);
  std::vector<domain::PrintJob> jobs(3);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].ID = "job-" + std::to_string(i);
    jobs[i].Kind = "KITCHEN";
  }
  Probe::Enqueue(h.E(), jobs);
  // The refusal of the first job does not stop the other two: each is handed over once and in
  // order, and the failed one is not tried again here.
  EXPECT_EQ(sink->ids_, (std::vector<std::string>{"job-0", "job-1", "job-2"}));
  EXPECT_TRUE(h.Log().Contains("WARN print enqueue job-0 (KITCHEN): kağıt bitti")) << h.Log().Text();

  h.E().SetPrintSink(nullptr);
  Probe::Enqueue(h.E(), jobs);  // no sink: nothing to hand over
  // The former sink still has its three ids, so removing a sink takes effect for the next
  // hand-over.
  EXPECT_EQ(sink->ids_.size(), 3u);
}

}  // namespace
}  // namespace hub::engine
