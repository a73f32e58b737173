// One push turn and one cursor check at a time, against the fake cloud and the real engine: batches, the
// mapping of every push answer, the throttled warnings, the cursor's comparison and the reclaim with its
// orphaned-operations file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "domain/instant.hpp"
#include "files/files.hpp"
#include "platform/system.hpp"
#include "sync_fixture.hpp"

namespace hub::testing {
namespace {

using sync::PushOutcome;
using sync::VerifyOutcome;

// Seqs start at 1, so seq 3 is read from index 2. This holds only for a log with nothing pruned
// from its front; at() throws for a seq of 0 or one past the end.
std::string OpIDAt(const std::vector<std::string>& log, int64_t seq) {
  auto v = json::Parse(log.at(static_cast<std::size_t>(seq - 1)));
  EXPECT_TRUE(v);
  return v ? std::string(v->Find("opId")->text) : "";
}

// How many operations each push request carried.
std::vector<std::size_t> PushSizes(const FakeCloud& cloud) {
  std::vector<std::size_t> out;
  for (const auto& r : cloud.Requests("/pos/hub/push")) {
    auto v = json::Parse(r.Body);
    // An unreadable body counts as 0 rather than being skipped, which keeps one entry for each
    // request.
    out.push_back(v ? v->Find("ops")->items.size() : 0);
  }
  return out;
}

// An absent key gives nullopt, which lets a test tell a removed value from an empty one.
std::optional<std::string> Meta(EngineHarness& h, std::string_view key) {
  return h.Meta(key);
}

TEST_F(SyncTest, PushSendsBatchesInOrderUntilNothingIsPending) {
  auto& s = Make({.MaxOps = 4});
  MakeOps(9);
  const int64_t last = h.E().SyncInfo().Cursor.Seq;
  std::vector<PushOutcome> got;
  // The outcome that ends the loop is stored as well, so a back-off or a block would show up as
  // the last entry instead of Idle.
  for (PushOutcome o = PushOutcome::More; o == PushOutcome::More;) got.push_back(o = s.PushOnce({}));
  EXPECT_EQ(got.back(), PushOutcome::Idle);
  EXPECT_EQ(h.E().SyncInfo().PendingOps, 0);
  EXPECT_EQ(cloud.Log(hub.ID), HubLog());
  for (std::size_t n : PushSizes(cloud)) EXPECT_LE(n, 4u);
  // The acknowledged seq and its operation id are stored as a pair; the cursor check falls back on
  // that pair once the operation itself has been pruned.
  EXPECT_EQ(Meta(h, "lastCloudAckSeq"), std::to_string(last));
  EXPECT_EQ(Meta(h, "lastCloudAckOpId"), OpIDAt(HubLog(), last));

  // One operation larger than the byte limit still goes, alone.
  sync::Syncer& tiny = Make({.MaxBytes = 1});
  MakeOps(2);
  EXPECT_EQ(tiny.PushOnce({}), PushOutcome::More);
  EXPECT_EQ(PushSizes(cloud).back(), 1u);
}

// One scripted answer and what a push must make of it. The script's body is a format pattern, so
// literal braces are doubled and single ones mark the seq to fill in. Block is nullopt when no
// block may remain, and Log is a piece of the expected log text.
struct AnswerCase {
  const char* Name;
  CloudScript Script;
  PushOutcome Outcome;
  std::optional<std::string> Block;  // the push block's code afterwards
  std::string_view Log;
};

class PushAnswer : public SyncTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(PushAnswer, EachAnswerHasItsOutcome) {
  auto& s = Make();
  // The cursor is verified first, so that the Reverify cases can show the push taking that
  // verification back.
  ASSERT_EQ(s.VerifyCursor({}), VerifyOutcome::Passed);
  // Read after the check, because the check itself may move the mark to the cloud's position.
  const int64_t from = h.E().PushedThrough();
  CloudScript script = GetParam().Script;
  // Bodies name the hub's last seq as {last} and one beyond its log as {beyond}.
  const int64_t last = h.E().SyncInfo().Cursor.Seq;
  // With last at 7, beyond is 9. An expectedSeq of 8 would only mean that the cloud holds
  // everything up to 7; 9 claims an operation the hub never made, hence the step of two.
  script.Body = fmt::format(fmt::runtime(script.Body), fmt::arg("last", last), fmt::arg("beyond", last + 2));
  cloud.Script("/pos/hub/push", script);
  EXPECT_EQ(s.PushOnce({}), GetParam().Outcome);
  const domain::SyncStatus st = s.Status();
  // The block is reduced to its code, so one comparison covers both the right code and no block at
  // all.
  EXPECT_EQ(st.PushBlocked ? std::optional(st.PushBlocked->Code) : std::nullopt, GetParam().Block);
  if (st.PushBlocked) {
    // The clock has not moved since the start, so the block dates from the fixture's initial time.
    EXPECT_EQ(st.PushBlocked->Since, "2026-03-10T09:00:00.000Z");
  }
  if (GetParam().Outcome == PushOutcome::Reverify) {
    EXPECT_FALSE(st.CursorVerified);
  }
  // Only More may move the mark; after any other outcome the same operations must still be due.
  if (GetParam().Outcome != PushOutcome::More) {
    EXPECT_EQ(h.E().PushedThrough(), from);
  }
  EXPECT_TRUE(log->Contains(GetParam().Log)) << log->Text();
}

// A 503, a 429 and a dropped connection are worth repeating and give Backoff. For a 409 the code
// decides: a conflict, or a gap whose expectedSeq lies past the log, sends the service back to the
// cursor, while a gap with no numeric expectedSeq gives nothing to act on and blocks. An
// acknowledgement of 0 is no progress, one beyond the batch is doubted, and a quarantined
// operation is logged as an error without holding up those after it.
INSTANTIATE_TEST_SUITE_P(
    Answers, PushAnswer,
    ::testing::Values(
        AnswerCase{"Unavailable",
                   {.Status = 503},
                   PushOutcome::Backoff,
                   std::nullopt,
                   "WARN push: buluta gönderilemedi (1. deneme), yeniden denenecek: cloud: HTTP 503"},
        AnswerCase{"TooMany", {.Status = 429}, PushOutcome::Backoff, std::nullopt, "(1. deneme)"},
        AnswerCase{
            "Dropped", {.Drop = true, .Times = 0}, PushOutcome::Backoff, std::nullopt, "CLOUD_UNREACHABLE"},
        AnswerCase{"Refused",
                   {.Status = 403, .Body = R"({{"code":"HUB_REVOKED"}})"},
                   PushOutcome::Blocked,
                   "HUB_REVOKED",
                   "ERROR bulut senkronu durdu (HUB_REVOKED); 10m0s sonra yeniden denenecek"},
        AnswerCase{"Conflict",
                   {.Status = 409, .Body = R"({{"code":"POS_OP_CONFLICT"}})"},
                   PushOutcome::Reverify,
                   std::nullopt,
                   "WARN push: POS_OP_CONFLICT; imleç yeniden doğrulanacak"},
        AnswerCase{"GapWithoutSeq",
                   {.Status = 409, .Body = R"({{"code":"POS_SEQ_GAP"}})"},
                   PushOutcome::Blocked,
                   "POS_SEQ_GAP",
                   "bulut senkronu durdu (POS_SEQ_GAP)"},
        AnswerCase{"GapSeqAsText",
                   {.Status = 409, .Body = R"({{"code":"POS_SEQ_GAP","expectedSeq":"1"}})"},
                   PushOutcome::Blocked,
                   "POS_SEQ_GAP",
                   "bulut senkronu durdu (POS_SEQ_GAP)"},
        AnswerCase{"GapCloudAhead",
                   {.Status = 409, .Body = R"({{"code":"POS_SEQ_GAP","expectedSeq":{beyond}}})"},
                   PushOutcome::Reverify,
                   std::nullopt,
                   "WARN push: POS_SEQ_GAP bulut ileride (expectedSeq"},
        AnswerCase{"Undecodable",
                   {.Status = 200, .Body = "tamam"},
                   PushOutcome::Blocked,
                   "CLOUD_BAD_RESPONSE",
                   "bulut senkronu durdu (CLOUD_BAD_RESPONSE)"},
        AnswerCase{"NoProgress",
                   {.Status = 200, .Body = R"({{"acceptedThroughSeq":0}})"},
                   PushOutcome::Backoff,
                   std::nullopt,
                   "WARN push: bulut ilerleme bildirmedi (ack 0)"},
        AnswerCase{"AckBeyondBatch",
                   {.Status = 200, .Body = R"({{"acceptedThroughSeq":{beyond}}})"},
                   PushOutcome::Reverify,
                   std::nullopt,
                   "WARN push: bulut beklenenden ileri (ack"},
        AnswerCase{
            "Quarantined",
            {.Status = 200,
             .Body =
                 R"({{"acceptedThroughSeq":{last},"results":[{{"opId":"x-1","status":"QUARANTINED"}}]}})"},
            PushOutcome::More,
            std::nullopt,
            "ERROR push: bulut işlemi karantinaya aldı (opId x-1)"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SyncTest, GapWithinTheLogMovesTheMarkAndTheLogIsSentAgain) {
  auto& s = Make();
  ASSERT_EQ(s.PushOnce({}), PushOutcome::More);
  MakeOps(2);
  const int64_t last = h.E().SyncInfo().Cursor.Seq;
  // The cloud asks for seq 1 although the mark is already past it. The next seq to send is the
  // mark plus one, so the mark has to become 0.
  cloud.Script("/pos/hub/push", {.Status = 409, .Body = R"({"code":"POS_SEQ_GAP","expectedSeq":1})"});
  EXPECT_EQ(s.PushOnce({}), PushOutcome::More);
  EXPECT_EQ(h.E().PushedThrough(), 0);
  EXPECT_TRUE(log->Contains("INFO push: POS_SEQ_GAP, expectedSeq 1"));
  // The same answer once more: the mark is at 0 and cannot move, so answering More again could
  // repeat the same push for ever. Reverify breaks that circle.
  cloud.Script("/pos/hub/push", {.Status = 409, .Body = R"({"code":"POS_SEQ_GAP","expectedSeq":1})"});
  EXPECT_EQ(s.PushOnce({}), PushOutcome::Reverify) << "the mark was already there";
  EXPECT_EQ(s.PushOnce({}), PushOutcome::More);
  // The whole log goes out in one batch, including what the first push had delivered; the fake
  // cloud's log still equals the hub's afterwards, so nothing was stored twice.
  EXPECT_EQ(PushSizes(cloud).back(), static_cast<std::size_t>(last));
  EXPECT_EQ(cloud.Log(hub.ID), HubLog());
}

TEST_F(SyncTest, BlockClearsOnTheNextSuccessfulPush) {
  auto& s = Make();
  // Two refusals a minute apart, then the script is used up and the third push gets the fake
  // cloud's normal answer.
  cloud.Script("/pos/hub/push", {.Status = 403, .Body = R"({"code":"X"})", .Times = 2});
  EXPECT_EQ(s.PushOnce({}), PushOutcome::Blocked);
  h.Clock().Advance(1min);
  EXPECT_EQ(s.PushOnce({}), PushOutcome::Blocked);
  // Since keeps the time of the first refusal, 09:00, although the second came at 09:01: a
  // repeated code continues the block and does not begin a new one.
  EXPECT_EQ(s.Status().PushBlocked, (domain::PushBlocked{"X", "2026-03-10T09:00:00.000Z"}));
  EXPECT_EQ(std::ranges::count_if(
                log->Lines(), [](const std::string& l) { return l.find("durdu (X)") != std::string::npos; }),
            1)
      << "the same code logs once";
  EXPECT_EQ(s.PushOnce({}), PushOutcome::More);
  EXPECT_FALSE(s.Status().PushBlocked);
  EXPECT_TRUE(log->Contains("INFO bulut senkronu yeniden çalışıyor"));
}

TEST_F(SyncTest, RetryableFailuresWarnAtMostEveryFiveMinutes) {
  auto& s = Make();
  cloud.Script("/pos/hub/push", {.Status = 503, .Times = 0});
  // The attempts fall at 0, 20, 40 and so on to 180 s, all inside five minutes of the first. So
  // the first one warns and the other nine go to the debug level.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s.PushOnce({}), PushOutcome::Backoff);
    h.Clock().Advance(20s);
  }
  auto count = [&](std::string_view text) {
    return std::ranges::count_if(log->Lines(),
                                 [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("WARN push: buluta gönderilemedi"), 1);
  EXPECT_EQ(count("DEBUG push: cloud: HTTP 503"), 9);
  h.Clock().Advance(100s);  // 300 s since the warning
  // The clock stands at exactly 300 s, which is already enough for a new warning. The count in it
  // has gone on through the quiet attempts, so this is the eleventh.
  EXPECT_EQ(s.PushOnce({}), PushOutcome::Backoff);
  EXPECT_TRUE(log->Contains("WARN push: buluta gönderilemedi (11. deneme)"));
  cloud.ClearScripts();
  EXPECT_EQ(s.PushOnce({}), PushOutcome::More);
  // The success reports how many attempts had failed, including those that gave no warning.
  EXPECT_TRUE(log->Contains("INFO push: buluta gönderim yeniden çalışıyor (11 başarısız denemeden sonra)"));
}

TEST_F(SyncTest, SupersededPushAnswerSetsTheEnginesFlag) {
  auto& s = Make();
  cloud.SetHubStatus("SUPERSEDED");
  // The status arrives with an answer that still accepts the operations, so the push itself counts
  // as a success.
  EXPECT_EQ(s.PushOnce({}), PushOutcome::More);
  EXPECT_EQ(h.E().Identity().State, "SUPERSEDED");
}

// ---- the cursor ----

TEST_F(SyncTest, CursorOfAnEmptyCloudMovesTheMarkBackToZero) {
  auto& s = Make();
  // Marks the whole log as sent while the cloud holds nothing. Trusting the mark would leave these
  // operations unsent; the check puts the cloud's position in its place.
  ASSERT_OK(h.E().AckPushed(h.E().SyncInfo().Cursor.Seq));
  EXPECT_EQ(s.VerifyCursor({}), VerifyOutcome::Passed);
  EXPECT_EQ(h.E().PushedThrough(), 0);
  EXPECT_TRUE(s.Status().CursorVerified);
  EXPECT_TRUE(log->Contains("INFO bulut imleci doğrulandı (seq 0)"));
}

TEST_F(SyncTest, CursorMovesTheMarkToTheCloudsPositionEitherWay) {
  auto& s = Make({.MaxOps = 3});
  MakeOps(6);
  ASSERT_EQ(s.PushOnce({}), PushOutcome::More);  // the cloud holds 1 to 3
  // The mark behind the cloud (its acknowledgement was lost): forward, without sending again.
  ASSERT_OK(h.E().AckPushed(1));
  // The cloud is at 3 and the mark at 1, so 2 and 3 are skipped and sending goes on from 4.
  EXPECT_EQ(s.VerifyCursor({}), VerifyOutcome::Passed);
  EXPECT_EQ(h.E().PushedThrough(), 3);
  EXPECT_EQ(Meta(h, "lastCloudAckSeq"), "3");
  EXPECT_TRUE(log->Contains("INFO bulut 3 işlemi zaten almış; gönderim 4'den sürüyor"));
  // The mark ahead of the cloud: back, and 4 on are sent again.
  ASSERT_OK(h.E().AckPushed(6));
  EXPECT_EQ(s.VerifyCursor({}), VerifyOutcome::Passed);
  EXPECT_EQ(h.E().PushedThrough(), 3);
  // Still one line after two checks: only the forward move reports operations the cloud already
  // had.
  EXPECT_EQ(
      std::ranges::count_if(log->Lines(),
                            [](const std::string& l) { return l.find("zaten almış") != std::string::npos; }),
      1);
  ASSERT_EQ(s.PushOnce({}), PushOutcome::More);
  // The comma after the 4 keeps a seq such as 40 from matching.
  EXPECT_THAT(cloud.Requests("/pos/hub/push").back().Body, ::testing::HasSubstr(R"("seq":4,)"));
}

// What a test needs to know of an exported file; an empty Path means that none was found. Mode
// holds the permission bits alone.
struct OrphanFile {
  std::string Path, Text;
  unsigned Mode = 0;
};
OrphanFile OnlyOrphanFile(const TempDir& dir) {
  OrphanFile f;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // A second file is reported as a failure here, so the callers need not count the files
    // themselves.
    EXPECT_TRUE(f.Path.empty()) << "a second file " << e.path();
    f.Path = e.path().string();
  }
  if (f.Path.empty()) return f;
  std::ifstream in(f.Path);
  std::stringstream ss;
  ss << in.rdbuf();
  f.Text = ss.str();
  struct stat st {};
  ::stat(f.Path.c_str(), &st);
  // st_mode also carries the file type; the mask leaves the permissions, which can then be
  // compared with 0600.
  f.Mode = st.st_mode & 0777;
  return f;
}

TEST_F(SyncTest, CloudAheadExportsTheUnsentOperationsAndUnregistersTheHub) {
  auto& s = Make();
  MakeOps(4);
  const int64_t last = h.E().SyncInfo().Cursor.Seq;
  // Operations 1 and 2 count as sent, so the export has to start at 3.
  ASSERT_OK(h.E().AckPushed(2));
  cloud.Script("/pos/hub/cursor",
               {.Status = 200, .Body = fmt::format(R"({{"lastSeq":{},"lastOpId":"bulutta"}})", last + 50)});
  EXPECT_EQ(s.VerifyCursor({}), VerifyOutcome::Failed);
  EXPECT_EQ(h.E().Identity().State, "UNREGISTERED");
  // The mark is stored with the engine's data, not just held in memory, which is how it outlives a
  // restart.
  EXPECT_EQ(Meta(h, "restoreNeedsReclaim"), "1");
  EXPECT_EQ(s.Status().PushBlocked,
            (domain::PushBlocked{"HUB_RECLAIM_REQUIRED", "2026-03-10T09:00:00.000Z"}));
  EXPECT_FALSE(s.Status().CursorVerified);
  EXPECT_TRUE(
      log->Contains(fmt::format("ERROR bulut imleci uyuşmuyor (CLOUD_AHEAD: bulut seq {}, yerel seq {}); ana "
                                "bilgisayar yedekten açıldı",
                                last + 50, last)));

  const OrphanFile f = OnlyOrphanFile(dir);
  // The name is built from the clock's time down to the millisecond.
  EXPECT_EQ(std::filesystem::path(f.Path).filename(), "orphaned-ops-20260310-090000-000.json");
  if constexpr (!platform::kWindows) {  // Windows has no POSIX file modes
    EXPECT_EQ(f.Mode, 0600u);
  }
  const std::vector<std::string> hubLog = HubLog();
  // The head is compared as text, so the order of the fields and the indentation are part of what
  // is checked, not only the values.
  const std::string expectedHead = fmt::format(
      "{{\n  \"exportedAt\": \"2026-03-10T09:00:00.000Z\",\n  \"reason\": \"CLOUD_AHEAD\",\n"
      "  \"hubId\": \"{}\",\n  \"restaurantId\": \"{}\",\n  \"hubEpoch\": 1,\n"
      "  \"cloud\": {{\n    \"lastSeq\": {},\n    \"lastOpId\": \"bulutta\"\n  }},\n"
      "  \"local\": {{\n    \"lastSeq\": {},\n    \"pushedThrough\": 2,\n    \"opIdAtCloudSeq\": \"\"\n  "
      "}},\n"
      "  \"ops\": [\n",
      sample::kHub, sample::kRestaurant, last + 50, last);
  EXPECT_EQ(f.Text.substr(0, expectedHead.size()), expectedHead);
  auto parsed = json::Parse(f.Text);
  ASSERT_OK(parsed);
  const auto& exported = parsed->Find("ops")->items;
  // With last at 7 and the mark at 2, the five operations 3 to 7 are exported.
  ASSERT_EQ(exported.size(), static_cast<std::size_t>(last - 2));
  for (std::size_t i = 0; i < exported.size(); ++i) {
    // Entry i is operation i + 3, found at index i + 2 of the log. Both sides are parsed and
    // written again, so the file's indentation makes no difference.
    EXPECT_EQ(json::Write(exported[i]), json::Write(*json::Parse(hubLog[i + 2]))) << "op " << i + 3;
  }
  // The push loop now waits as unregistered.
  EXPECT_EQ(s.PushOnce({}), PushOutcome::Idle);
}

// A reclaim ends in a claim whose wipe deletes the operations the cloud lacks; the orphaned-operations file is
// their only copy. Until it is on disk the hub stays claimed with its push blocked, and the next check
// exports again.
class ReclaimExport : public SyncTest {
 protected:
  // Makes the export fail twice through breakExport, repairs it through mendExport and checks
  // again. The hub must stay claimed throughout the failures and be marked only by the check that
  // also leaves the file behind.
  void ExpectNoMarkUntilTheExportIsDurable(const std::function<void()>& breakExport,
                                           const std::function<void()>& mendExport,
                                           std::string_view failureLine) {
    sync::Options o = Defaults();
    o.DataDir = dataDir;
    sync::Syncer s(std::move(o));
    MakeOps(3);
    const int64_t last = h.E().SyncInfo().Cursor.Seq;
    // Each of the three checks has to find the cloud ahead, so the answer repeats without end.
    cloud.Script("/pos/hub/cursor",
                 {.Status = 200, .Body = fmt::format(R"({{"lastSeq":{},"lastOpId":"bulutta"}})", last + 50),
                  .Times = 0});
    breakExport();
    // The second attempt runs two seconds later and expects the same Since, which shows that a
    // repeated failure leaves the block's start alone.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(fmt::format("attempt {}", attempt));
      EXPECT_EQ(s.VerifyCursor({}), VerifyOutcome::Failed);
      EXPECT_EQ(h.E().Identity().State, "READY") << "no mark without a copy of the operations";
      EXPECT_FALSE(Meta(h, "restoreNeedsReclaim"));
      EXPECT_EQ(s.Status().PushBlocked,
                (domain::PushBlocked{"HUB_RECLAIM_EXPORT_FAILED", "2026-03-10T09:00:00.000Z"}))
          << "blocked since the first failure";
      EXPECT_FALSE(s.Status().CursorVerified);
      h.Clock().Advance(2s);
    }
    EXPECT_TRUE(log->Contains(failureLine)) << log->Text();
    EXPECT_TRUE(log->Contains("ERROR reclaim: işlemlerin kopyası yazılamadı; ana bilgisayar yeniden kurulum için "
                              "işaretlenmedi, gönderim durdu ve dışa aktarma yeniden denenecek"))
        << log->Text();

    mendExport();
    // The check still fails, because the cloud is as far ahead as before; what the repair changes
    // is that the mark may now be set.
    EXPECT_EQ(s.VerifyCursor({}), VerifyOutcome::Failed);
    EXPECT_EQ(h.E().Identity().State, "UNREGISTERED");
    EXPECT_EQ(Meta(h, "restoreNeedsReclaim"), "1");
    EXPECT_EQ(s.Status().PushBlocked->Code, "HUB_RECLAIM_REQUIRED");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dataDir)) files.push_back(e.path().string());
    ASSERT_EQ(files.size(), 1u) << "one copy, written once it could be";
    std::ifstream in(files[0]);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::Parse(text.str());
    ASSERT_OK(parsed);
    // Nothing was pushed or acknowledged, so the export starts at seq 1 and its size equals the
    // last seq.
    EXPECT_EQ(parsed->Find("ops")->items.size(), static_cast<std::size_t>(last)) << "every operation, none lost";
  }

  // Only a path: nothing is created here, so a test can put a plain file in its place and the
  // export makes the folder once it can. The inherited dir is constructed before this initialiser
  // uses it.
  const std::string dataDir = dir.file("veri");
};

TEST_F(ReclaimExport, AnUnreadableLogLeavesTheHubClaimed) {
  // The renamed table keeps its rows, so reading fails for now but every operation is there again
  // after the second rename.
  ExpectNoMarkUntilTheExportIsDurable([&] { h.RunSQL("ALTER TABLE ops RENAME TO ops_away"); },
                                      [&] { h.RunSQL("ALTER TABLE ops_away RENAME TO ops"); },
                                      "ERROR reclaim: yerel işlemler okunamadı");
}

TEST_F(ReclaimExport, AFileThatCannotBeWrittenLeavesTheHubClaimed) {
  // A plain file where the folder should be blocks the write; removing it lets the export create
  // the folder.
  ExpectNoMarkUntilTheExportIsDurable([&] { std::ofstream(dataDir) << "bir dosya, klasör değil"; },
                                      [&] { std::filesystem::remove(dataDir); },
                                      "ERROR reclaim: orphaned-ops-20260310-090000-000.json yazılamadı");
}

TEST_F(SyncTest, AnotherOperationAtTheCloudsPositionIsAMismatch) {
  sync::Options o = Defaults();
  // With no data folder configured there is no export to wait for, so the hub is marked at once
  // and no file appears.
  o.DataDir.clear();
  sync::Syncer s(std::move(o));
  MakeOps(2);
  // Seq 1 lies within the hub's log but carries another id there. The cloud is therefore not
  // ahead; the two logs differ at the same position.
  cloud.Script("/pos/hub/cursor", {.Status = 200, .Body = R"({"lastSeq":1,"lastOpId":"baska"})"});
  EXPECT_EQ(s.VerifyCursor({}), VerifyOutcome::Failed);
  EXPECT_TRUE(log->Contains("OP_MISMATCH: bulut seq 1"));
  EXPECT_EQ(h.E().Identity().State, "UNREGISTERED");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a file without a data folder";
}

TEST_F(SyncTest, PrunedOperationAtTheCloudsPositionIsComparedWithTheStoredAcknowledgement) {
  auto& s = Make();
  MakeOps(3);
  ASSERT_EQ(s.PushOnce({}), PushOutcome::More);
  const int64_t last = h.E().SyncInfo().Cursor.Seq;
  // Stands for pruning: the cloud still names this seq, but its id can no longer be read from the
  // log, only from the stored acknowledgement.
  h.RunSQL(fmt::format("DELETE FROM ops WHERE seq = {}", last));
  EXPECT_EQ(s.VerifyCursor({}), VerifyOutcome::Passed);

  // The stored pair now speaks for the seq before the cloud's. Its id says nothing about the
  // cloud's position, so the check must not pass.
  h.SetMeta("lastCloudAckSeq", std::to_string(last - 1));
  sync::Syncer& again = Make();
  EXPECT_EQ(again.VerifyCursor({}), VerifyOutcome::Failed);
  EXPECT_TRUE(log->Contains("OP_MISMATCH"));
}

TEST_F(SyncTest, RefusedCursorReadBlocksThePush) {
  auto& s = Make();
  cloud.Script("/pos/hub/cursor", {.Status = 404, .Body = R"({"code":"HUB_NOT_FOUND"})"});
  EXPECT_EQ(s.VerifyCursor({}), VerifyOutcome::Blocked);
  EXPECT_EQ(s.Status().PushBlocked->Code, "HUB_NOT_FOUND");
  // A 502 is a passing failure and sets no block of its own, unlike the 404 with a code above. The
  // next check passes because the script answered once.
  cloud.Script("/pos/hub/cursor", {.Status = 502});
  EXPECT_EQ(s.VerifyCursor({}), VerifyOutcome::Unreachable);
  EXPECT_TRUE(log->Contains("DEBUG cursor: cloud: HTTP 502"));
  EXPECT_EQ(s.VerifyCursor({}), VerifyOutcome::Passed);
}

// The acknowledged position must never be stored with another seq's operation id. Here the cloud answers
// a gap and then acknowledges a seq below the batch; later, with that operation pruned, a restarted service
// checks the cloud's cursor against the stored pair.
TEST_F(SyncTest, AnAcknowledgementOutsideTheBatchStoresTheIdOfItsOwnSeq) {
  auto& s = Make({.MaxOps = 3});
  MakeOps(6);
  // Two batches of three use up 1 to 6, so a seventh operation is needed for the batch that meets
  // the gap.
  ASSERT_GE(h.E().SyncInfo().Cursor.Seq, 7);
  ASSERT_EQ(s.PushOnce({}), PushOutcome::More);  // the cloud holds 1 to 3
  // The cloud acknowledges 4 to 6 but never stores them.
  cloud.Script("/pos/hub/push", {.Status = 200, .Body = R"({"acceptedThroughSeq":6})"});
  // Moves the hub's mark to 6 while the cloud's own log still ends at 3, which sets up the gap.
  ASSERT_EQ(s.PushOnce({}), PushOutcome::More);
  ASSERT_EQ(Meta(h, "lastCloudAckSeq"), "6");
  // The batch from 7 meets the gap: the cloud expects 4, and the mark moves back to 3.
  ASSERT_EQ(s.PushOnce({}), PushOutcome::More);
  ASSERT_EQ(h.E().PushedThrough(), 3);
  // The cloud then acknowledges 3 for the batch 4 to 6: a seq that is not in the batch.
  cloud.Script("/pos/hub/push", {.Status = 200, .Body = R"({"acceptedThroughSeq":3})"});
  // The mark is already at 3, so an acknowledgement of 3 is no progress and the push backs off.
  EXPECT_EQ(s.PushOnce({}), PushOutcome::Backoff);
  EXPECT_EQ(Meta(h, "lastCloudAckSeq"), "3");
  // The id has to be looked up for seq 3 itself, since the batch held only 4 to 6. An id taken
  // from the batch would belong to another operation.
  EXPECT_EQ(Meta(h, "lastCloudAckOpId"), OpIDAt(HubLog(), 3));

  // Operations 1 to 3 are pruned; after a restart the cursor check finds the cloud at 3 and compares its id
  // with the stored pair.
  h.RunSQL("DELETE FROM ops WHERE seq <= 3");
  sync::Syncer& restarted = Make();
  // With operation 3 gone from the log, the stored pair alone decides. Had the id of 6 stayed
  // beside seq 3, it would differ from the cloud's and this check would end in a needless reclaim.
  EXPECT_EQ(restarted.VerifyCursor({}), VerifyOutcome::Passed) << log->Text();
  EXPECT_EQ(h.E().Identity().State, "READY");
  while (restarted.PushOnce({}) == PushOutcome::More) {
  }
  EXPECT_EQ(h.E().SyncInfo().PendingOps, 0);
  // Only the sizes are compared: the cloud holds every operation from 1 on, while the hub's own
  // table has lost the first three.
  EXPECT_EQ(cloud.Log(hub.ID).size(), static_cast<std::size_t>(h.E().SyncInfo().Cursor.Seq));
}

// Without an id for the acknowledged seq anywhere, the stored id is removed rather than left on another seq.
TEST_F(SyncTest, AnAcknowledgementWithoutAKnownIdDropsTheStoredId) {
  auto& s = Make();
  ASSERT_EQ(s.PushOnce({}), PushOutcome::More);
  // An id must be stored at this point, or its absence at the end would prove nothing.
  ASSERT_TRUE(Meta(h, "lastCloudAckOpId"));
  MakeOps(2);
  // Seqs start at 1, so no operation has seq 0 and no id can be found for this acknowledgement.
  cloud.Script("/pos/hub/push", {.Status = 200, .Body = R"({"acceptedThroughSeq":0})"});
  EXPECT_EQ(s.PushOnce({}), PushOutcome::Backoff);
  EXPECT_EQ(Meta(h, "lastCloudAckSeq"), "0");
  EXPECT_FALSE(Meta(h, "lastCloudAckOpId"));
}

TEST(OrphanedFiles, NameAndLayout) {
  using std::chrono::sys_days;
  // Single-digit parts and 45 ms show that every part is padded with zeros: 070409 and 045.
  const auto at = sys_days(std::chrono::year(2026) / 3 / 5) + 7h + 4min + 9s + 45ms;
  EXPECT_EQ(sync::OrphanedFileName(at), "orphaned-ops-20260305-070409-045.json");
  // The string value holds a comma, brackets, a colon and an escaped quote, none of which may
  // start a new line or change the depth. Empty objects and arrays stay closed on one line.
  EXPECT_EQ(
      sync::IndentJSON(R"({"a":[1,{"b":"x,{]:\"y"}],"c":{},"d":[]})"),
      "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,{]:\\\"y\"\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

}  // namespace
}  // namespace hub::testing

namespace hub::testing {
namespace {

TEST(OrphanedFiles, AreCompleteOnDiskBeforeTheyTakeTheirName) {
  TempDir dir;
  const std::string path = dir.file("yeni/orphaned-ops-x.json");
  std::vector<files::StepDone> steps;
  auto previous = files::ObserveSteps([&](const files::StepDone& s) {
    // Folder steps are left out, so the expected list covers just the steps that put the file
    // itself in place.
    if (s.What != files::Step::MakeFolder) steps.push_back(s);
  });
  ASSERT_OK(sync::WriteJSONFile(path, R"({"a":1})"));
  // The observer refers to the local steps vector, so the previous one goes back before the vector
  // is destroyed.
  files::ObserveSteps(previous);
  const std::string tmp = path + ".tmp";
  // The order is what protects the file. Its content is synced under the temporary name before the
  // rename, so the final name never stands for a half-written export; the folder is synced last,
  // so that the rename itself survives a power cut.
  EXPECT_EQ(steps, (std::vector<files::StepDone>{{files::Step::CreateFile, tmp, ""},
                                                 {files::Step::SyncFile, tmp, ""},
                                                 {files::Step::Rename, tmp, path},
                                                 {files::Step::SyncFolder, files::FolderOf(path), ""}}));
  EXPECT_FALSE(files::Exists(tmp));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if constexpr (!platform::kWindows) {  // Windows has no POSIX file modes
    // The export is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace hub::testing
