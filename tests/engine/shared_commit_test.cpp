// Commands that arrive while a commit is on its way share the next one: each still runs alone against the
// state the ones before it left, a refusal is answered without waiting for the others' commit, the rest are
// answered and published after it in seq order, and a transaction that fails puts the memory back and runs
// each command alone. Also built and run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "check_steps.hpp"
#include "failing_allocations.hpp"
#include "domain/ops.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "seed.hpp"
#include "store/test_vfs.hpp"

namespace hub::engine {
namespace {

using namespace std::chrono_literals;
using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
namespace sample = hub::testing::sample;

using Answer = base::Result<domain::CommandResult>;

// Only a fault makes a wait reach it.
constexpr auto kCap = 2min;

// Counts the syncs of the log's file and, while holding, keeps each one until the test lets it go; one sync
// may be made to fail.
class SyncGate {
 public:
  bool OnSync(std::string_view path) {
    if (!path.ends_with("-wal")) return true;
    std::unique_lock lock(mu_);
    const int n = ++syncs_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_ || released_ >= n; });
    return n != failing_ && (failingFrom_ == 0 || n < failingFrom_);
  }
  int Syncs() {
    std::lock_guard lock(mu_);
    return syncs_;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
    released_ = syncs_;
  }
  // Lets the syncs held so far go; later ones are held too.
  void ReleaseHeld() {
    std::lock_guard lock(mu_);
    released_ = syncs_;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }
  void Fail(int n) {
    std::lock_guard lock(mu_);
    failing_ = n;
  }
  // Fails every sync from the nth on, until Heal.
  void FailFrom(int n) {
    std::lock_guard lock(mu_);
    failingFrom_ = n;
  }
  void Heal() {
    std::lock_guard lock(mu_);
    failing_ = failingFrom_ = 0;
  }
  bool AwaitSyncs(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kCap, [&] { return syncs_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int syncs_ = 0;
  int released_ = 0;
  int failing_ = 0;
  int failingFrom_ = 0;
  bool holding_ = false;
};

// The entries in which the memory differs from what a fresh open loads, each with both values.
std::vector<std::string> Differences(const std::map<std::string, std::string>& memory,
                                     const std::map<std::string, std::string>& loaded) {
  std::vector<std::string> out;
  const auto valueIn = [](const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string("(none)") : it->second;
  };
  std::map<std::string, std::string> keys = memory;
  keys.insert(loaded.begin(), loaded.end());
  for (const auto& [key, unused] : keys) {
    const std::string a = valueIn(memory, key), b = valueIn(loaded, key);
    if (a != b) out.push_back(fmt::format("{}: in memory {}, loaded {}", key, a, b));
  }
  return out;
}

class SharedCommit : public ::testing::Test {
 protected:
  SharedCommit() : SharedCommit(hub::testing::SampleMaster()) {}
  explicit SharedCommit(domain::MasterData master)
      : h({.Master = std::move(master),
           .VFS = store::testing::SyncHookVFS([this](std::string_view p) { return gate.OnSync(p); })}) {}

  static std::string opened(std::string_view id) {
    return fmt::format(R"({{"checkId":"{}","orderType":"TAKEAWAY","tableId":null,"guestCount":1}})", id);
  }
  std::future<Answer> open(std::string id) {
    return std::async(std::launch::async,
                      [this, id = std::move(id)] { return h.Exec(h.Waiter(), "CHECK_OPENED", opened(id)); });
  }
  std::future<Answer> send(const domain::Actor& actor, std::string type, std::string payload,
                           hub::testing::CommandOptions options = {}) {
    return std::async(std::launch::async,
                      [this, &actor, type = std::move(type), payload = std::move(payload),
                       options = std::move(options)] { return h.Exec(actor, type, payload, options); });
  }
  // Waits until n commands wait for the next commit.
  bool awaitQueued(std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + kCap;
    while (Probe::Queued(h.E()) < n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // The op events queued for the subscriber, by seq.
  std::vector<int64_t> publishedSeqs() {
    std::vector<int64_t> seqs;
    for (const auto& e : hub::testing::Queued(*sub)) {
      if (e->Type == domain::kEventOp) seqs.push_back(e->Cursor.Seq);
    }
    return seqs;
  }
  // The command's answer; one missing or thrown fails the test.
  static std::optional<Answer> answerOf(std::future<Answer>& r) {
    if (r.wait_for(kCap) != std::future_status::ready) {
      ADD_FAILURE() << "a command was never answered";
      return std::nullopt;
    }
    try {
      return r.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a command threw: " << e.what();
      return std::nullopt;
    }
  }
  // The seqs of the answers, sorted; an answer missing or refused fails the test.
  static std::vector<int64_t> sortedSeqs(std::vector<std::future<Answer>>& answers) {
    std::vector<int64_t> seqs;
    for (auto& r : answers) {
      std::optional<Answer> got = answerOf(r);
      if (!got) continue;
      Answer& a = *got;
      if (!a) {
        ADD_FAILURE() << a.error().text();
        continue;
      }
      seqs.push_back(a->Seq);
    }
    std::ranges::sort(seqs);
    return seqs;
  }
  static std::vector<int64_t> from(int64_t first, int64_t n) {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < n; ++i) out.push_back(first + i);
    return out;
  }

  SyncGate gate;
  EngineHarness h;
  std::shared_ptr<domain::Subscription> sub = h.E().Subscribe(std::nullopt).value();
  const int64_t base = Probe::Snapshot(h.E()).LastSeq;
};

TEST_F(SharedCommit, CommandsThatArriveDuringACommitShareTheNextAndARefusalDoesNotWaitForIt) {
  (void)hub::testing::Queued(*sub);  // the hello
  gate.Hold();
  const int syncs = gate.Syncs();
  auto first = open(ids::NewV7());
  ASSERT_TRUE(gate.AwaitSyncs(syncs + 1)) << "the first command's commit is on its way";

  // A refusal first in the queue, whose task leads the next commit, five commands, another refusal.
  const auto refuse = [&] {
    return std::async(std::launch::async, [&] {
      return h.Exec(h.Waiter(), "CHECK_LINES_ADDED",
                    EngineHarness::LinesJSON(ids::NewV7(), {{sample::kAyran, 1}}));
    });
  };
  auto refusedFirst = refuse();
  ASSERT_TRUE(awaitQueued(1));
  std::vector<std::future<Answer>> rest;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) rest.push_back(open(ids.emplace_back(ids::NewV7())));
  ASSERT_TRUE(awaitQueued(6));
  auto refusedLater = refuse();
  ASSERT_TRUE(awaitQueued(7));

  gate.ReleaseHeld();
  ASSERT_TRUE(gate.AwaitSyncs(syncs + 2)) << "the commit of the five is on its way";
  for (auto* refused : {&refusedFirst, &refusedLater}) {
    ASSERT_EQ(refused->wait_for(kCap), std::future_status::ready)
        << "answered while the others' commit waits";
    EXPECT_THAT(refused->get(), ErrorIs("CHECK_NOT_FOUND"));
  }
  for (auto& r : rest) EXPECT_EQ(r.wait_for(0s), std::future_status::timeout) << "answered before its commit";
  EXPECT_EQ(publishedSeqs(), std::vector<int64_t>{base + 1}) << "nothing published before its commit";

  gate.Open();
  ASSERT_OK(first.get());
  EXPECT_EQ(sortedSeqs(rest), from(base + 2, 5));
  EXPECT_EQ(gate.Syncs(), syncs + 2) << "the five shared one commit";
  EXPECT_EQ(publishedSeqs(), from(base + 2, 5)) << "published in seq order";

  h.Reopen();
  for (const std::string& id : ids) EXPECT_EQ(h.LiveCheck(id).ID, id);
  EXPECT_EQ(Probe::Snapshot(h.E()).LastSeq, base + 6);
}

TEST_F(SharedCommit, CommandsThatQueueWhileABatchRunsJoinItsCommit) {
  (void)hub::testing::Queued(*sub);  // the hello
  bool once = false;
  bool queued = false;
  Probe::BeforeJoin(h.E(), [&] {
    if (std::exchange(once, true)) return;
    queued = awaitQueued(5);  // five more arrive while the first one's batch runs
  });
  const int syncs = gate.Syncs();
  std::vector<std::string> ids{ids::NewV7()};
  std::vector<std::future<Answer>> all;
  all.push_back(open(ids.front()));
  for (int i = 0; i < 5; ++i) all.push_back(open(ids.emplace_back(ids::NewV7())));

  const std::vector<int64_t> seqs = sortedSeqs(all);
  Probe::BeforeJoin(h.E(), {});
  ASSERT_TRUE(queued);
  EXPECT_EQ(seqs, from(base + 1, 6));
  EXPECT_EQ(gate.Syncs(), syncs + 1) << "the five joined the first one's commit";
  EXPECT_EQ(publishedSeqs(), from(base + 1, 6)) << "published in seq order";
  h.Reopen();
  for (const std::string& id : ids) EXPECT_EQ(h.LiveCheck(id).ID, id);
}

TEST_F(SharedCommit, AFailedWriteOrCommitPutsTheMemoryBackAndRunsEachCommandAlone) {
  const std::string poisoned = ids::NewV7();
  h.RunSQL(
      fmt::format("CREATE TRIGGER disk_full BEFORE INSERT ON checks WHEN NEW.id = '{}' "
                  "BEGIN SELECT RAISE(ABORT, 'disk dolu'); END",
                  poisoned));
  (void)hub::testing::Queued(*sub);

  // A write that fails in the middle of a shared transaction.
  gate.Hold();
  int syncs = gate.Syncs();
  auto first = open(ids::NewV7());
  ASSERT_TRUE(gate.AwaitSyncs(syncs + 1));
  const std::string a = ids::NewV7(), b = ids::NewV7();
  auto before = open(a);
  ASSERT_TRUE(awaitQueued(1));
  auto failing = open(poisoned);
  ASSERT_TRUE(awaitQueued(2));
  auto after = open(b);
  ASSERT_TRUE(awaitQueued(3));
  gate.Open();
  ASSERT_OK(first.get());
  EXPECT_OK(before.get());
  EXPECT_THAT(failing.get(), ErrorIs("HUB_STORAGE_ERROR"));
  EXPECT_OK(after.get());

  // A commit that fails.
  gate.Hold();
  syncs = gate.Syncs();
  auto third = open(ids::NewV7());
  ASSERT_TRUE(gate.AwaitSyncs(syncs + 1));
  const std::string c = ids::NewV7(), d = ids::NewV7();
  auto cOpened = open(c);
  auto dOpened = open(d);
  ASSERT_TRUE(awaitQueued(2));
  gate.Fail(syncs + 2);
  gate.Open();
  ASSERT_OK(third.get());
  EXPECT_OK(cOpened.get());  // run again alone
  EXPECT_OK(dOpened.get());

  EXPECT_EQ(publishedSeqs(), from(base + 1, 6)) << "no gap, no repeat, nothing of the undone transactions";
  const std::vector<std::string> live = Probe::LiveCheckIDs(h.E());
  EXPECT_EQ(std::ranges::count(live, poisoned), 0);
  EXPECT_EQ(Probe::Snapshot(h.E()).LastSeq, base + 6);
  h.Reopen();
  EXPECT_EQ(Probe::LiveCheckIDs(h.E()), live) << "the memory as the database holds it";
  EXPECT_EQ(Probe::Snapshot(h.E()).LastSeq, base + 6);
  for (const std::string& id : {a, b, c, d}) EXPECT_EQ(h.LiveCheck(id).ID, id);
}

// Three commands share a batch behind a commit on its way; the batch's leader throws once all three have run
// and before their commit, as a large check's allocation or a broken invariant would.
TEST_F(SharedCommit, AnExceptionInABatchPutsTheMemoryBackAnswersEveryCommandAndHandsTheLeadOn) {
  (void)hub::testing::Queued(*sub);
  int joins = 0;  // under the engine lock
  Probe::BeforeJoin(h.E(), [&] {
    if (++joins == 2) throw std::bad_alloc();  // the first is that of the command holding the commit
  });
  gate.Hold();
  const int syncs = gate.Syncs();
  auto first = open(ids::NewV7());
  ASSERT_TRUE(gate.AwaitSyncs(syncs + 1));
  std::vector<std::string> ids;
  std::vector<std::future<Answer>> batch;
  for (std::size_t i = 1; i <= 3; ++i) {
    batch.push_back(open(ids.emplace_back(ids::NewV7())));
    ASSERT_TRUE(awaitQueued(i));
  }
  gate.Open();
  ASSERT_OK(first.get());
  EXPECT_EQ(sortedSeqs(batch), from(base + 2, 3)) << "each run again alone";
  auto next = open(ids.emplace_back(ids::NewV7()));
  ASSERT_EQ(next.wait_for(kCap), std::future_status::ready) << "a later command is led";
  auto answered = next.get();
  ASSERT_OK(answered);
  EXPECT_EQ(answered->Seq, base + 5);
  Probe::BeforeJoin(h.E(), {});

  EXPECT_GE(joins, 2);
  EXPECT_EQ(publishedSeqs(), from(base + 1, 5)) << "nothing of the undone transaction";
  EXPECT_THAT(h.Log().Text(), ::testing::HasSubstr("std::bad_alloc"));
  const auto memory = Probe::Memory(h.E());
  h.Reopen();
  EXPECT_THAT(Differences(memory, Probe::Memory(h.E())), ::testing::IsEmpty())
      << "the memory as the database holds it";
  for (const std::string& id : ids) EXPECT_EQ(h.LiveCheck(id).ID, id);
}

// A command that throws half-way through its changes to memory, as an allocation on a large check would, is
// not committed: it is answered with a storage error, the others of its batch run again alone and commit, and
// the memory and the file are as if it had never been sent.
TEST_F(SharedCommit, ACommandThatThrowsHalfWayThroughItsChangesToMemoryIsNotCommitted) {
  (void)hub::testing::Queued(*sub);
  const std::string throwing = ids::NewV7();  // its command id
  Probe::MidApply(h.E(), [&](const domain::Command& c) {
    if (c.CommandID == throwing) throw std::bad_alloc();
  });
  gate.Hold();
  const int syncs = gate.Syncs();
  auto first = open(ids::NewV7());
  ASSERT_TRUE(gate.AwaitSyncs(syncs + 1));
  const std::string a = ids::NewV7(), lost = ids::NewV7(), b = ids::NewV7();
  auto before = open(a);
  ASSERT_TRUE(awaitQueued(1));
  auto failing = send(h.Waiter(), "CHECK_OPENED", opened(lost), {.CommandID = throwing});
  ASSERT_TRUE(awaitQueued(2));
  auto after = open(b);
  ASSERT_TRUE(awaitQueued(3));
  gate.Open();
  ASSERT_OK(first.get());
  for (auto* r : {&before, &after}) {
    if (std::optional<Answer> got = answerOf(*r)) {
      EXPECT_OK(*got);
    }
  }
  if (std::optional<Answer> got = answerOf(failing)) {
    EXPECT_THAT(*got, ErrorIs("HUB_STORAGE_ERROR"));
  }
  Probe::MidApply(h.E(), {});

  EXPECT_EQ(publishedSeqs(), from(base + 1, 3)) << "nothing of the command that threw";
  EXPECT_EQ(h.QueryInt(fmt::format("SELECT COUNT(*) FROM checks WHERE id = '{}'", lost)), 0);
  EXPECT_EQ(h.QueryInt(fmt::format("SELECT COUNT(*) FROM commands WHERE command_id = '{}'", throwing)), 0);
  const auto memory = Probe::Memory(h.E());
  EXPECT_FALSE(memory.contains(fmt::format("check {}", lost)));
  h.Reopen();
  EXPECT_THAT(Differences(memory, Probe::Memory(h.E())), ::testing::IsEmpty())
      << "the memory as the database holds it";
  for (const std::string& id : {a, b}) EXPECT_EQ(h.LiveCheck(id).ID, id);
}

// An exception that escapes the batch itself, here from the lock's meter once the batch has committed: every
// command the batch took is answered, with a storage error, and the lead goes on. None is lost: sent again
// under its id, each gets the result its commit remembered.
TEST_F(SharedCommit, AnExceptionThatEscapesTheBatchAnswersEveryCommandItTookAndHandsTheLeadOn) {
  (void)hub::testing::Queued(*sub);
  int meterings = 0;  // under the engine lock
  h.E().SetLockMeterForMeasuring([&](std::chrono::nanoseconds) {
    if (++meterings == 2) throw std::runtime_error("ölçüm bozuldu");  // the first is the commit on its way
  });
  gate.Hold();
  const int syncs = gate.Syncs();
  auto first = open(ids::NewV7());
  ASSERT_TRUE(gate.AwaitSyncs(syncs + 1));
  std::vector<std::string> checks, commands;
  std::vector<std::future<Answer>> batch;
  for (std::size_t i = 1; i <= 3; ++i) {
    batch.push_back(send(h.Waiter(), "CHECK_OPENED", opened(checks.emplace_back(ids::NewV7())),
                         {.CommandID = commands.emplace_back(ids::NewV7())}));
    ASSERT_TRUE(awaitQueued(i));
  }
  gate.Open();
  ASSERT_OK(first.get());
  for (auto& r : batch) {
    if (std::optional<Answer> a = answerOf(r)) {
      EXPECT_THAT(*a, ErrorIs("HUB_STORAGE_ERROR"));
    }
  }
  auto next = open(ids::NewV7());
  std::optional<Answer> led = answerOf(next);
  ASSERT_TRUE(led) << "a later command is led";
  ASSERT_OK(*led);
  EXPECT_EQ((*led)->Seq, base + 5);
  h.E().SetLockMeterForMeasuring({});
  EXPECT_THAT(h.Log().Text(), ::testing::HasSubstr("ölçüm bozuldu"));

  std::vector<int64_t> seqs;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    auto again = h.Exec(h.Waiter(), "CHECK_OPENED", opened(checks[i]), {.CommandID = commands[i]});
    ASSERT_OK(again);
    seqs.push_back(again->Seq);
  }
  std::ranges::sort(seqs);
  EXPECT_EQ(seqs, from(base + 2, 3)) << "the remembered results";
  EXPECT_EQ(publishedSeqs(), from(base + 1, 5));
  const auto memory = Probe::Memory(h.E());
  h.Reopen();
  EXPECT_THAT(Differences(memory, Probe::Memory(h.E())), ::testing::IsEmpty());
}

// A publish that throws comes after the commit: the command stands and is answered, and every subscription
// ends, so that no receiver goes on without the operation it missed (it comes back with its cursor).
TEST_F(SharedCommit, AnExceptionWhilePublishingKeepsTheCommitAndEndsEverySubscription) {
  (void)hub::testing::Queued(*sub);
  bool thrown = false;  // under the subscriber set's lock
  Probe::BeforePublish(h.E(), [&](const domain::Event&) {
    if (!std::exchange(thrown, true)) throw std::runtime_error("yayın bozuldu");
  });
  const std::string id = ids::NewV7();
  auto r = open(id);
  ASSERT_EQ(r.wait_for(kCap), std::future_status::ready);
  auto a = r.get();
  ASSERT_OK(a);
  EXPECT_EQ(a->Seq, base + 1);
  Probe::BeforePublish(h.E(), {});
  EXPECT_TRUE(hub::testing::Queued(*sub).empty());
  EXPECT_TRUE(sub->Poll().Ended) << "the subscription has ended";
  EXPECT_EQ(Probe::Subscribers(h.E()), 0u);

  auto later = open(ids::NewV7());
  ASSERT_EQ(later.wait_for(kCap), std::future_status::ready) << "a later command is led";
  ASSERT_OK(later.get());
  const auto memory = Probe::Memory(h.E());
  h.Reopen();
  EXPECT_THAT(Differences(memory, Probe::Memory(h.E())), ::testing::IsEmpty());
  EXPECT_EQ(h.LiveCheck(id).ID, id);
}

// A line id in capitals, which the settled lines keep apart from the packed ones.
std::string CapitalID() {
  std::string id = ids::NewV7();
  std::ranges::transform(id, id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

// Settled lines that can be put back neither in memory (no room) nor from the file (it cannot be read) are
// read from the file before the next command runs, and until then every command is refused: none runs on a
// line filed under a check that the file does not name.
TEST_F(SharedCommit, SettledLinesNotPutBackAreReadFromTheFileBeforeTheNextCommand) {
  const std::string line = CapitalID();
  const std::string from = h.OpenCheck(h.Waiter());
  h.AddLines(h.Waiter(), from, {{.ProductID = sample::kAyran, .LineID = line}});
  ASSERT_OK(h.Exec(h.Owner(), "CHECK_LINES_FIRED", checktest::Payload(from)));
  const std::string into = h.OpenCheck(h.Waiter());
  ASSERT_EQ(Probe::Snapshot(h.E()).Settled.Find(line), from);
  gate.Fail(gate.Syncs() + 1);  // the merge's commit
  bool once = false;            // under the engine lock
  Probe::AroundRestore(
      h.E(),
      [&] {
        if (std::exchange(once, true)) return;
        h.RunSQL("ALTER TABLE stock_consumed_lines RENAME TO aside");
        hub::testing::FailNextAllocation();
      },
      [] { (void)hub::testing::DisarmAllocationFailure(); });
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_MERGED",
                     checktest::Payload(from, fmt::format(R"("targetCheckId":"{}")", into)),
                     {.ExpectedVersion = h.LiveCheck(from).Version,
                      .TargetExpectedVersion = h.LiveCheck(into).Version}),
              ErrorIs("HUB_STORAGE_ERROR"));
  Probe::AroundRestore(h.E(), {}, {});
  ASSERT_TRUE(once);
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_OPENED", opened(ids::NewV7())), ErrorIs("HUB_STORAGE_ERROR"))
      << "refused while the file cannot be read";

  h.RunSQL("ALTER TABLE aside RENAME TO stock_consumed_lines");
  ASSERT_OK(h.Exec(h.Waiter(), "CHECK_OPENED", opened(ids::NewV7())));
  EXPECT_EQ(Probe::Snapshot(h.E()).Settled.Find(line), from);
  const auto memory = Probe::Memory(h.E());
  h.Reopen();
  EXPECT_THAT(Differences(memory, Probe::Memory(h.E())), ::testing::IsEmpty());
}

// ---- the undo of a batch that fails, as a whole ----

// How the batch fails, once every command of it has run: at the last write of its last command (each then
// runs again alone, and that one fails again), at its commit (each runs again alone), or at either with every
// commit failing from then on (nothing stands, and the commands run again alone fail too); the last again
// with no allocation possible while the memory is put back.
enum class Failure { LastWrite, Commit, LastWriteAndEveryCommit, EveryCommit, EveryCommitWithoutMemory };

std::string FailureName(const ::testing::TestParamInfo<Failure>& info) {
  switch (info.param) {
    case Failure::LastWrite:
      return "LastWrite";
    case Failure::Commit:
      return "Commit";
    case Failure::LastWriteAndEveryCommit:
      return "LastWriteAndEveryCommit";
    case Failure::EveryCommit:
      return "EveryCommit";
    default:
      return "EveryCommitWithoutMemory";
  }
}

// A batch that fails leaves the engine's memory as a fresh open of the file loads it, and the day's check
// numbers without a gap, whatever the batch held: a new check, a firing that consumes stock and marks a
// product sold out by itself, a manual mark, a merge and a check closed; then the day's last checks closed,
// the shift closed and the day closed, which drops the day's closed checks from memory.
class FailedBatch : public SharedCommit, public ::testing::WithParamInterface<Failure> {
 protected:
  FailedBatch() : SharedCommit(hub::testing::StockMaster()) {}

  struct Step {
    const domain::Actor* Actor;
    std::string Type, Payload;
    hub::testing::CommandOptions Options = {};
  };

  void ok(const domain::Actor& actor, std::string_view type, std::string_view payload,
          hub::testing::CommandOptions options = {}) {
    auto r = h.Exec(actor, type, payload, std::move(options));
    ASSERT_TRUE(r) << type << " " << payload << ": " << hub::testing::DescribeError(r.error());
  }
  int64_t version(std::string_view check) { return h.LiveCheck(check).Version; }
  // An open check of the waiter with the lines; when paid is set, fired and paid in full by card, ready to
  // close.
  std::string check(const std::vector<hub::testing::LineSpec>& lines, bool paid = false) {
    const std::string id = h.OpenCheck(h.Waiter());
    h.AddLines(h.Waiter(), id, lines);
    if (paid) {
      ok(h.Owner(), "CHECK_LINES_FIRED", checktest::Payload(id));
      ok(h.Owner(), "CHECK_PAYMENT_ADDED",
         checktest::PaymentJSON(id, "CARD", h.LiveCheck(id).Totals.BalanceKurus),
         {.ExpectedVersion = version(id)});
    }
    return id;
  }
  Step close(std::string_view id) {
    return {&h.Owner(),
            "CHECK_CLOSED",
            checktest::Payload(id, R"("printReceipt":false)"),
            {.ExpectedVersion = version(id)}};
  }
  static std::string restock(std::string_view item, int64_t quantity) {
    return fmt::format(R"({{"movementId":"{}","stockItemId":"{}","kind":"IN","quantityMilli":{}}})",
                       ids::NewV7(), item, quantity);
  }
  // With the memory put back while allocations fail: how many times it was put back, and how many of those
  // met the allocation that fails. Under the engine lock.
  int undone = 0, outOfMemory = 0;

  std::vector<std::string> openChecks() {
    std::vector<std::string> ids;
    for (const std::string& id : Probe::LiveCheckIDs(h.E())) {
      if (h.LiveCheck(id).Status == domain::kCheckOpen) ids.push_back(id);
    }
    return ids;
  }

  // Sends the steps as one batch behind a commit on its way, fails it as the parameter says, and compares the
  // memory left with what a fresh open of the file loads.
  void runFailing(std::vector<Step> steps) {
    const Failure failure = GetParam();
    const bool lastWrite = failure == Failure::LastWrite || failure == Failure::LastWriteAndEveryCommit;
    const bool lasting = failure == Failure::LastWriteAndEveryCommit || failure == Failure::EveryCommit ||
                         failure == Failure::EveryCommitWithoutMemory;
    if (failure == Failure::EveryCommitWithoutMemory) {
      Probe::AroundRestore(
          h.E(),
          [&] {
            ++undone;
            hub::testing::FailNextAllocation();
          },
          [&] {
            if (hub::testing::DisarmAllocationFailure()) ++outOfMemory;
          });
    }
    if (lastWrite) {
      // The remembered command is the last write of a command: everything else of it has run.
      steps.back().Options.CommandID = ids::NewV7();
      h.RunSQL(
          fmt::format("CREATE TRIGGER disk_full BEFORE INSERT ON commands WHEN NEW.command_id = '{}' "
                      "BEGIN SELECT RAISE(ABORT, 'disk dolu'); END",
                      steps.back().Options.CommandID));
    }
    // The commit on its way is one that leaves no open check behind, so that the day can close after it.
    gate.Hold();
    const int syncs = gate.Syncs();
    auto blocker = send(h.Owner(), "STOCK_MOVEMENT_RECORDED", restock(hub::testing::stock::kBread, 1000));
    ASSERT_TRUE(gate.AwaitSyncs(syncs + 1));
    // The batch's operations are a minute later than the log's last, so that its time is undone too.
    h.Clock().Advance(1min);
    std::vector<std::future<Answer>> answers;
    for (const Step& st : steps) {
      answers.push_back(send(*st.Actor, st.Type, st.Payload, st.Options));
      ASSERT_TRUE(awaitQueued(answers.size()));
    }
    if (failure == Failure::Commit) gate.Fail(syncs + 2);
    if (lasting) gate.FailFrom(syncs + 2);
    gate.Open();
    ASSERT_OK(blocker.get());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_EQ(answers[i].wait_for(kCap), std::future_status::ready);
      auto a = answers[i].get();
      if (lasting) {
        // Alone, a command may find refused what the ones before it in the batch would have made possible.
        EXPECT_FALSE(a) << steps[i].Type;
      } else if (lastWrite && i + 1 == steps.size()) {
        EXPECT_THAT(a, ErrorIs("HUB_STORAGE_ERROR")) << steps[i].Type;
      } else {
        EXPECT_TRUE(a) << steps[i].Type << ": " << hub::testing::DescribeError(a.error());
      }
    }

    if (failure == Failure::EveryCommitWithoutMemory) {
      Probe::AroundRestore(h.E(), {}, {});
      EXPECT_GT(undone, 0) << "the memory was put back";
    }
    const auto memory = Probe::Memory(h.E());
    gate.Heal();
    if (lastWrite) h.RunSQL("DROP TRIGGER disk_full");
    h.Reopen();
    EXPECT_THAT(Differences(memory, Probe::Memory(h.E())), ::testing::IsEmpty())
        << "the memory as a fresh open of the file loads it";
    EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM checks WHERE business_date = '2026-03-10'"),
              h.QueryInt("SELECT MAX(number) FROM checks WHERE business_date = '2026-03-10'"))
        << "no check number unused";
  }
};

TEST_P(FailedBatch, LeavesTheMemoryAsTheFileHoldsIt) {
  namespace stock = hub::testing::stock;
  const std::string shift = ids::NewV7();
  ok(h.Cashier(), "SHIFT_OPENED", fmt::format(R"({{"shiftId":"{}","openingCashKurus":0}})", shift));
  ok(h.Owner(), "STOCK_MOVEMENT_RECORDED", restock(stock::kMeat, 300));
  ok(h.Owner(), "STOCK_MOVEMENT_RECORDED", restock(stock::kYogurt, 1000));
  const std::string closed = check({{sample::kAyran, 1}}, true);
  ok(h.Owner(), "CHECK_CLOSED", checktest::Payload(closed, R"("printReceipt":false)"),
     {.ExpectedVersion = version(closed)});
  const std::string fired = check({{sample::kKofte, 2, {sample::kOptionMedium}}});  // all the meat
  const std::string from = check({{sample::kAyran, 1}}), into = check({{sample::kAyran, 1}});
  const std::string paid = check({{sample::kCorba, 1}}, true);

  {
    SCOPED_TRACE("the check commands");
    runFailing({
        {&h.Waiter(), "CHECK_OPENED", opened(ids::NewV7())},
        {&h.Owner(), "CHECK_LINES_FIRED", checktest::Payload(fired)},
        {&h.Cashier(), "PRODUCT_SOLD_OUT_SET",
         fmt::format(R"({{"productId":"{}","soldOut":true}})", sample::kCorba)},
        {&h.Waiter(),
         "CHECK_MERGED",
         checktest::Payload(from, fmt::format(R"("targetCheckId":"{}")", into)),
         {.ExpectedVersion = version(from), .TargetExpectedVersion = version(into)}},
        close(paid),
    });
  }
  if (HasFatalFailure()) return;
  if (GetParam() == Failure::LastWrite || GetParam() == Failure::Commit) {
    // What the batch held, run again alone: the firing used the meat up and marked köfte sold out.
    const auto memory = Probe::Memory(h.E());
    EXPECT_THAT(memory.at(fmt::format("sold out {}", sample::kKofte)),
                ::testing::HasSubstr(R"("soldOut":true)"));
    EXPECT_THAT(memory.at(fmt::format("stock {}", stock::kMeat)), ::testing::HasSubstr(R"("levelMilli":0,)"));
  }

  // The day's end: the checks left open are voided or, paid, closed in the batch.
  std::vector<Step> end;
  for (const std::string& id : openChecks()) {
    if (h.LiveCheck(id).Payments.empty()) {
      ok(h.Manager(), "CHECK_VOIDED", checktest::Payload(id, R"("reason":"Müşteri gitti")"),
         {.ExpectedVersion = version(id)});
    } else {
      end.push_back(close(id));
    }
  }
  end.push_back(close(check({{sample::kAyran, 1}}, true)));
  end.push_back({&h.Cashier(),
                 "SHIFT_CLOSED",
                 fmt::format(R"({{"shiftId":"{}","countedCashKurus":0,"note":""}})", shift),
                 {.ExpectedVersion = Probe::Snapshot(h.E()).Shift->Version}});
  end.push_back({&h.Manager(), "DAY_CLOSED",
                 fmt::format(R"({{"dayClosureId":"{}","businessDate":"2026-03-10"}})", ids::NewV7())});
  // A command after the closure, so that a failure of its write comes after the closure has run whole.
  end.push_back({&h.Owner(), "STOCK_MOVEMENT_RECORDED", restock(stock::kBread, 500)});
  SCOPED_TRACE("closing the day");
  runFailing(end);
  if (GetParam() == Failure::EveryCommitWithoutMemory) {
    EXPECT_EQ(outOfMemory, 0) << "putting the memory back allocates nothing";
  }
}

// A merge that moves a fired line to another check files its settled line under that one; a line id in
// capitals is kept apart from the packed ones, and putting it back allocates.
TEST_P(FailedBatch, PutsAMovedSettledLineBackUnderItsCheck) {
  const std::string line = CapitalID();
  const std::string from = h.OpenCheck(h.Waiter());
  h.AddLines(h.Waiter(), from, {{.ProductID = sample::kAyran, .LineID = line}});
  ok(h.Owner(), "CHECK_LINES_FIRED", checktest::Payload(from));
  const std::string into = check({{sample::kAyran, 1}});
  ASSERT_EQ(Probe::Snapshot(h.E()).Settled.Find(line), from);
  runFailing({
      {&h.Waiter(),
       "CHECK_MERGED",
       checktest::Payload(from, fmt::format(R"("targetCheckId":"{}")", into)),
       {.ExpectedVersion = version(from), .TargetExpectedVersion = version(into)}},
      {&h.Owner(), "STOCK_MOVEMENT_RECORDED", restock(hub::testing::stock::kBread, 500)},
  });
  if (GetParam() == Failure::EveryCommitWithoutMemory) {
    EXPECT_GT(outOfMemory, 0) << "the line went back through the file";
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedBatch,
                         ::testing::Values(Failure::LastWrite, Failure::Commit,
                                           Failure::LastWriteAndEveryCommit, Failure::EveryCommit,
                                           Failure::EveryCommitWithoutMemory),
                         FailureName);

}  // namespace
}  // namespace hub::engine
