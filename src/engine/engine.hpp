#pragma once
// The order engine: the one owner of the hub's live state and the only writer of the operation log. Every
// terminal command runs through Execute under the engine lock, is committed as one SQLite transaction and
// reaches every subscriber as one "op" event per operation, in seq order.
//
// Users see only the Engine port (domain/engine_port.hpp) and this header; the state, the unit of work and
// the command handlers live in the component's internal headers (engine/state.hpp, engine/work.hpp, …).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "clock/clock.hpp"
#include "clock/zone.hpp"
#include "domain/auth_store_port.hpp"
#include "domain/cloud_port.hpp"
#include "domain/engine_port.hpp"
#include "domain/ledger_port.hpp"
#include "domain/print_port.hpp"
#include "domain/store_port.hpp"
#include "logx/logger.hpp"
#include "store/records.hpp"

namespace hub::store {
class DB;
class Tx;
enum class Durability : int;
}  // namespace hub::store

namespace hub::engine {

struct State;
struct Work;
class Subscribers;
class ReplayLog;
struct Probe;  // the tests' window on the state (tests/hubtest/engine_probe.hpp)

// The environment variable that turns test mode on when it holds exactly "1".
inline constexpr std::string_view kTestModeEnv = "VELISTO_PIRSOL_TEST";

// How the engine is opened. Every field may be left empty.
struct Options {
  std::string DataDir;                       // the database is "rir-odazazedov.db" in it
  std::string DBPath;                        // wins over DataDir
  std::shared_ptr<clock::Adjustable> Clock;  // the system clock when empty
  logx::Logger Log;                          // writes nothing when empty
  std::shared_ptr<domain::PrintSink> Sink;   // the first print sink
  bool TestMode = false;
  std::string VFS;  // the SQLite VFS of the database by its registered name; SQLite's own when empty (tests)
};

// One operation the engine is about to commit, with its stored form written once.
struct PreparedOp {
  domain::Op Op;
  std::string JSON;
};

// A step a caller of commit adds to the transaction (a command's remembered result, master documents).
using ExtraStep = std::function<base::Result<void>(store::Tx&)>;

class Engine final : public domain::Engine {
 public:
  // Opens the database, loads the state, prunes old rows. Fails with the plain error
  // "engine: DataDir or DBPath required" when both are empty, with the database's error unchanged when it
  // cannot be opened, and with the load's error (the database closed again) when the state cannot be read.
  [[nodiscard]] static base::Result<std::unique_ptr<Engine>> Open(Options options);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() override;  // closes when Close was not called

  // Waits for the command in flight, ends every event subscription, waits for a page of a replay being read,
  // then closes the database and returns its close error. Afterwards every operation answers an error (or its last value) and nothing crashes;
  // closing again is no error.
  [[nodiscard]] base::Result<void> Close();

  // Replaces the print sink; a null sink prints nothing.
  void SetPrintSink(std::shared_ptr<domain::PrintSink> sink);

  // For measuring only (the benchmarks): meter is told how long each Execute held the engine lock, while it
  // still holds it; an empty meter stops the measuring.
  void SetLockMeterForMeasuring(std::function<void(std::chrono::nanoseconds held)> meter);

  // Applies the store's retention up to a guarded reference time; removes nothing while the clock is
  // suspect.
  [[nodiscard]] base::Result<store::PruneResult> Prune();

  // Prunes and pseudonymises daily at 05:10 hub time, on the engine's clock, until stop is requested.
  void RunMaintenance(std::stop_token stop);

  // ---- the narrow ports, which the host hands to the services outside the engine ----
  //
  // Each writes only what its service keeps, under the engine lock and in a write transaction of its own as
  // the engine's own writes are, and refuses after Close; they live as long as the engine.
  domain::SyncLedger& Ledger();                  // the sync service
  domain::DeviceRegistry& Devices();             // the authentication service
  domain::AuthRecords& AuthRecords();            // the authentication service
  domain::CloudCredentials& CloudCredentials();  // the cloud client
  domain::PrintJobRepo& PrintJobs();             // the print service
  domain::Store& Storage();                      // the backups: consistent copies, nothing that writes
  // The cloud address the host stored at its last start, for a claim of a stopped hosted hub; none when none
  // was stored.
  [[nodiscard]] base::Result<std::optional<std::string>> CloudURL();
  [[nodiscard]] base::Result<void> SetCloudURL(std::string_view url);

  // ---- the port ----
  [[nodiscard]] base::Result<void> AckPushed(int64_t seq) override;
  [[nodiscard]] base::Result<void> ApplyMaster(const domain::MasterData& master) override;
  void ApplyServerTime(domain::Instant serverTime) override;
  [[nodiscard]] base::Result<domain::Bootstrap> Bootstrap(const domain::Actor& actor) override;
  [[nodiscard]] base::Result<domain::Check> Check(std::string_view checkID) override;
  [[nodiscard]] base::Result<std::vector<domain::Check>> ChecksByDate(std::string_view businessDate) override;
  [[nodiscard]] base::Result<void> ClaimIdentity(
      const domain::HubIdentity& identity, const std::optional<domain::StateSnapshot>& snapshot) override;
  domain::ClockStatus ClockStatus() override;
  [[nodiscard]] base::Result<void> ConfirmClock(const domain::Actor& actor) override;
  [[nodiscard]] base::Result<std::optional<domain::Shift>> CurrentShift() override;
  [[nodiscard]] base::Result<std::vector<domain::DayClosure>> DayClosures(std::string_view fromDate,
                                                                          std::string_view toDate) override;
  [[nodiscard]] base::Result<domain::DaySummary> DaySummary(std::string_view businessDate) override;
  [[nodiscard]] base::Result<domain::CommandResult> Execute(const domain::Context& ctx,
                                                            const domain::Actor& actor,
                                                            const domain::Command& command) override;
  domain::HubIdentity Identity() override;
  [[nodiscard]] base::Result<std::vector<domain::KitchenTicket>> Kitchen(const domain::Actor& actor,
                                                                         std::string_view stationID) override;
  [[nodiscard]] base::Result<std::vector<domain::Check>> ListChecks(const domain::CheckQuery& query) override;
  [[nodiscard]] base::Result<std::vector<domain::Shift>> ListShifts(std::string_view businessDate) override;
  std::shared_ptr<const domain::MasterData> Master() override;
  domain::Instant Now() override;
  [[nodiscard]] base::Result<domain::PendingOpsBatch> PendingOps(int64_t afterSeq, int64_t maxOps,
                                                                 int64_t maxBytes) override;
  void PublishEvent(const domain::Event& event) override;
  int64_t PushedThrough() override;
  [[nodiscard]] base::Result<void> RecordDevice(const domain::DeviceEvent& event) override;
  [[nodiscard]] base::Result<void> ResetPushedForTest(int64_t seq) override;
  void SetCloudState(bool online) override;
  [[nodiscard]] base::Result<void> SetNeedsReclaim() override;
  void SetSuperseded(bool superseded) override;
  [[nodiscard]] base::Result<std::vector<domain::StockMovement>> StockMovements(
      const domain::StockMovementQuery& query) override;
  [[nodiscard]] base::Result<std::shared_ptr<domain::Subscription>> Subscribe(
      const std::optional<domain::Cursor>& from) override;
  domain::SyncInfo SyncInfo() override;
  // A count that moves with every command the hub takes (the last seq of its log), with every page of a
  // replay handed to a subscriber and with every subscription that ends: what frees memory, or leaves some
  // to free. From any thread.
  int64_t Activity();

 private:
  friend struct Probe;
  struct Outcome;
  struct Pending;
  struct Undo;
  // The narrow ports' implementations (engine/ports.hpp).
  class LedgerPort;
  class DevicesPort;
  class RecordsPort;
  class JobsPort;
  struct Ports;

  Engine(std::unique_ptr<store::DB> db, std::shared_ptr<clock::Adjustable> clk, logx::Logger log,
         bool testMode, clock::Zone loc, std::shared_ptr<domain::PrintSink> sink);

  // Runs f on the state under the engine lock. The state is reachable nowhere else, so "the caller holds the
  // lock" is true of every function that takes a State&.
  template <class F>
  decltype(auto) withLock(F&& f) {
    std::lock_guard lock(mu_);
    return f(*state_);
  }

  // ---- opening (engine.cpp) ----
  [[nodiscard]] base::Result<void> load(State& s);
  void evaluateClock(State& s) const;

  // ---- commands (execute.cpp) ----
  // Queues the command for the next shared commit and waits for its answer, leading the commit when its turn
  // comes; called with no lock held.
  [[nodiscard]] base::Result<Outcome> submit(Pending& p);
  // Runs the commands in one transaction, in order, and commits it; a refusal is answered at once (its entry
  // in batch becomes null), the rest once the commit has returned, with their operations published in seq
  // order. When the transaction fails, or a command throws, the memory goes back to where it stood and each
  // command runs again alone. Gives the commands whose answers wait for the caller to wake them. When later
  // is given (a leader's batch), the commands that queued while the batch ran join it before its commit, up
  // to kJoinLimit (batch holds them too); when the first command, the leader's own, is refused, the others
  // are left in later, not run, for the next leader.
  std::vector<Pending*> runBatch(State& s, std::vector<Pending*>& batch,
                                 std::vector<Pending*>* later = nullptr);
  // Takes up to limit commands from the queue, oldest first.
  std::vector<Pending*> takeQueued(std::size_t limit);
  // Wakes a command answered before its batch's commit and clears its slot: the command may be gone after.
  void answerNow(Pending*& slot);
  // One command inside the open transaction: its checks, its writes, its changes to the memory (kept in
  // undo) and its operations, left in p for publishing.
  [[nodiscard]] base::Result<Outcome> execute(State& s, store::Tx& tx, Pending& p, Undo& undo);
  // The one transaction of a unit of work: its records, the operations (already encoded) and the caller's
  // extra step. Updates lastSeq and lastCreatedAt only when it wrote an operation.
  [[nodiscard]] base::Result<void> commit(State& s, const Work& w, std::vector<PreparedOp>& ops,
                                          const ExtraStep& extra);
  // Encodes the operations not yet encoded; gives the newest createdAt of the log with them.
  std::string encodeOps(const State& s, std::vector<PreparedOp>& ops) const;
  // A unit's records and operations, written into the open transaction; a failure is logged with its stage.
  [[nodiscard]] base::Result<void> writeUnit(store::Tx& tx, const Work& w, const std::vector<PreparedOp>& ops,
                                             std::string_view lastCreatedAt, const ExtraStep& extra);
  // The unit's changes into the engine's memory; its changed checks as frozen snapshots, in order (the live
  // state shares those that stay live). With undo, what it replaces is kept there first.
  std::vector<std::shared_ptr<const domain::Check>> applyWork(State& s, Work& w, Undo* undo = nullptr) const;
  // Reads the settled lines again from the file, when putting them back after a failed batch could not be
  // done in memory; until it succeeds no command runs. A failure is logged.
  bool reloadSettled(State& s);
  // Publishes one "op" event per operation, in order; the operations' after-states move into the events,
  // which carry the pending count given, or the state's.
  void publishOps(State& s, std::vector<PreparedOp>& ops) const;
  void publishOps(const State& s, std::vector<PreparedOp>& ops, int64_t pending) const;
  // An operation the hub makes itself, validated like every operation; writes nothing.
  [[nodiscard]] base::Result<domain::Op> internalOp(const State& s, int64_t seq, std::string_view type,
                                                    std::optional<std::string> actorUserID,
                                                    std::string_view deviceID, std::string_view businessDate,
                                                    std::string_view createdAt,
                                                    const domain::PayloadRecord& payload,
                                                    domain::OpAfter after) const;
  // The follow-up operations of a command whose own operation has seq: consumptions, then automatic marks.
  [[nodiscard]] base::Result<std::vector<domain::Op>> followUpOps(const State& s, const Work& w,
                                                                  int64_t seq) const;
  // Hands the jobs to the print sink; called with no lock held.
  void enqueue(const std::vector<domain::PrintJob>& jobs);

  // ---- business dates (business_day.cpp) ----
  std::string operationalDate(const State& s, clock::Time t) const;
  bool dayEndOverdueLocked(const State& s, clock::Time t) const;

  // ---- the hub's own records, sync bookkeeping and reads (claim.cpp, devices.cpp, apply_master.cpp,
  // sync_state.cpp, reads.cpp, pseudonymise.cpp) ----
  // The engine clock's now, cut to whole milliseconds.
  clock::Time nowMillis() const;
  // Whether the hub may write operations of its own: claimed, not superseded, READY or NO_MASTER_DATA.
  bool canWriteHubOpsLocked(const State& s) const;
  // Records the acknowledged seq (clamped to the log), the push time when asked, and with ackOpID the
  // acknowledged pair (the seq and that id, an empty one dropped), in one transaction; "sync" when it moved.
  [[nodiscard]] base::Result<void> setPushedLocked(State& s, int64_t seq, bool recordPush,
                                                   std::optional<std::string_view> ackOpID = std::nullopt);
  domain::ClockStatus clockStatusLocked(const State& s) const;
  // The checks the kitchen screens walk at now, each a frozen snapshot: the open ones and the closed ones
  // still shown, with the open business date. A closed check's stored row is read without the engine lock.
  [[nodiscard]] base::Result<void> kitchenChecks(std::vector<std::shared_ptr<const domain::Check>>& live,
                                                 std::optional<std::string>& openDate, clock::Time& now);
  // A "sync" event with the state's current bookkeeping.
  std::shared_ptr<const domain::Event> syncEventLocked(const State& s) const;
  // The placeholder name in every live check of an erased waiter; memory only.
  void pseudonymiseChecksLocked(State& s) const;
  // The scrub of the stored tables, logging its failure.
  void runScrub();
  [[nodiscard]] base::Result<void> scrubErased();
  // One write transaction under the engine lock, committed when step succeeds and rolled back otherwise;
  // refused after Close. The scrub and the narrow ports write through it.
  [[nodiscard]] base::Result<void> inWriteTx(const std::function<base::Result<void>(store::Tx&)>& step);
  // The same for bookkeeping that need not wait for the disk (store::Durability).
  [[nodiscard]] base::Result<void> inWriteTx(const std::function<base::Result<void>(store::Tx&)>& step,
                                             store::Durability durability);
  // A meta value read on the writer connection, without the engine lock; refused after Close.
  [[nodiscard]] base::Result<std::optional<std::string>> metaValue(std::string_view key);
  // Fails with the engine's closed error after Close; takes no lock.
  [[nodiscard]] base::Result<void> stillOpen();
  // Hands the state's master data to Master(), which reads it without the engine lock.
  void publishMasterLocked(const State& s);

  // ---- retention ----
  // The reference time of pruning and whether it may be used (not while the clock is suspect).
  std::optional<clock::Time> pruneRef();
  // Lets memory go of the rows the pruning deleted.
  static void dropPruned(State& s, const store::PrunedRows& rows);

  // Lock order, never the other way round:
  //   scrubMu_ → mu_ → the writer connection (store) → the subscriber set → one subscriber; mu_ → queueMu_.
  // The replay log's lock is a leaf: Close waits on it under mu_ for the reads under way, which take no lock.
  // sinkMu_ is always taken alone, after mu_ has been released; nothing takes mu_ while it holds the writer
  // connection. Fields without a lock are set by Open before the engine is shared and only read afterwards.
  std::unique_ptr<store::DB> db_;
  std::shared_ptr<clock::Adjustable> clk_;
  logx::Logger log_;
  bool testMode_ = false;
  clock::Zone loc_;
  clock::Duration openedSteady_{};  // the clock's monotonic reading at opening: how long the engine has run

  std::mutex scrubMu_;  // serialises the pseudonymisation passes of erased staff
  std::mutex mu_;       // the engine lock
  std::unique_ptr<State> state_;
  std::function<void(std::chrono::nanoseconds)> lockMeter_;  // under mu_
  std::function<void()> beforeJoin_;  // the tests' seam: runs under mu_ before a batch takes the queued ones
  // The tests' seam of a command: runs under mu_ inside a unit's changes to memory, after its checks and before
  // the rest.
  std::function<void(const domain::Command&)> midApply_;
  // The tests' seams of a failed batch: under mu_, right before and after its undo puts the memory back.
  std::function<void()> beforeRestore_;
  std::function<void()> afterRestore_;
  // The tests' seams of the kitchen screens: before and after they read closed checks' stored rows. Set under
  // mu_.
  std::function<void()> beforeStoredRead_;
  std::function<void()> afterStoredRead_;
  // What the requests of every terminal read beside a commit on its way, which holds the engine lock through
  // its sync: the master data under a lock of its own and whether Close has run.
  std::mutex masterMu_;  // a leaf
  std::shared_ptr<const domain::MasterData> master_;
  std::atomic<bool> closed_{false};
  std::mutex queueMu_;             // taken alone, or under mu_; never the other way round
  std::vector<Pending*> queue_;    // the commands waiting for the next shared commit, in arrival order
  bool leading_ = false;           // a task is leading a shared commit
  std::shared_ptr<Subscribers> subs_;  // its own lock; shared with the subscriptions it hands out
  std::shared_ptr<ReplayLog> replay_;  // the log as the subscriptions read it; shared with them too
  std::mutex sinkMu_;
  std::shared_ptr<domain::PrintSink> sink_;
  std::unique_ptr<Ports> ports_;  // made by the constructor; they call into the engine
  // The tests' seam: runs after each window of the scrub, with no lock held. Set before the engine is shared.
  std::function<void()> afterScrubWindow_;
};

}  // namespace hub::engine
