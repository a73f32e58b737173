// Opening and loading the engine, the clock rules of opening, closing, and the small reads of the port.

#include "engine/engine.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "domain/instant.hpp"
#include "engine/business_day.hpp"
#include "engine/hub_records.hpp"
#include "engine/ports.hpp"
#include "engine/state.hpp"
#include "engine/subscriptions.hpp"
#include "engine/work.hpp"
#include "files/files.hpp"
#include "ids/ids.hpp"
#include "platform/time.hpp"
#include "store/db.hpp"

namespace hub::engine {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMsgClockBehindLastOp = "Bilgisayarın saati son işlemin saatinden geride.";
constexpr std::string_view kMsgClockAheadOfServer =
    "Bilgisayarın saati son sunucu saatinden 7 günden fazla ileride.";
constexpr std::string_view kMsgClockBefore2026 = "Bilgisayarın saati 2026 yılından önceyi gösteriyor.";
// With a last operation at 12:00:00, a clock at 11:55:00 still passes and one at 11:54:59 is
// suspect.
constexpr auto kClockBehindTolerance = 300s;
// The message above names these 7 days, and the one after it the year below, so text and value
// must change together.
constexpr auto kClockAheadTolerance = std::chrono::days(7);
constexpr int kFirstTrustedYear = 2026;

// A decimal as strconv reads one (an optional sign, digits, nothing else), or 0.
int64_t decimalOr0(std::string_view text) {
  // from_chars takes a minus but no plus, so the plus is removed here. What follows must not be
  // another sign, or "+-5" would read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Text left over, as in "12a", and a number too large for 64 bits both give 0, which callers
  // cannot tell from a stored 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

std::optional<std::string> nonEmpty(const std::map<std::string, std::string>& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string valueOf(const std::map<std::string, std::string>& meta, const char* key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

// The calendar year of t in the computer's own time zone.
int localYear(clock::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // A failed conversion gives year 0, which lies before the first trusted year and so makes the
  // clock suspect.
  if (!platform::LocalCalendar(secs, tm)) return 0;
  return tm.tm_year + 1900;
}

}  // namespace

base::Err ClosedError() {
  return base::Err(domain::NewError("HUB_NOT_READY")).wrap("engine: closed");
}

// replay_ is built from *db_ and log_, so both must be constructed before it. The order of the
// members in the class decides that, not the order of this list.
Engine::Engine(std::unique_ptr<store::DB> db, std::shared_ptr<clock::Adjustable> clk, logx::Logger log,
               bool testMode, clock::Zone loc, std::shared_ptr<domain::PrintSink> sink)
    : db_(std::move(db)),
      clk_(std::move(clk)),
      log_(std::move(log)),
      testMode_(testMode),
      loc_(std::move(loc)),
      state_(std::make_unique<State>()),
      subs_(std::make_shared<Subscribers>()),
      replay_(std::make_shared<ReplayLog>(*db_, log_)),
      sink_(std::move(sink)),
      ports_(std::make_unique<Ports>(*this)) {}

// Close does nothing the second time, so an engine closed by hand can still be destroyed normally.
Engine::~Engine() {
  (void)Close();
}

// DBPath wins over DataDir. A failed load closes the engine and is returned, while a failed
// pruning is only logged, since old rows left in place do not stop the hub from working.
base::Result<std::unique_ptr<Engine>> Engine::Open(Options o) {
  std::string path = o.DBPath;
  if (path.empty()) {
    if (o.DataDir.empty()) return base::Fail("engine: DataDir or DBPath required");
    path = files::Join(o.DataDir, store::kDatabaseFileName);
  }
  auto db = TRY(store::DB::Open(path, store::OpenOptions{.VFS = o.VFS, .Logger = o.Log}));
  auto clk = o.Clock ? std::move(o.Clock) : clock::NewSystem();
  bool testMode = o.TestMode;
  // The environment can only switch test mode on, and only with exactly "1"; it cannot undo the
  // option.
  if (!testMode) {
    const char* env = std::getenv(std::string(kTestModeEnv).c_str());
    testMode = env != nullptr && std::string_view(env) == "1";
  }
  std::unique_ptr<Engine> e(new Engine(std::move(db), std::move(clk), std::move(o.Log), testMode,
                                       clock::Istanbul(), std::move(o.Sink)));
  // pruneRef measures elapsed time from this reading, and the pruning below already uses it, so it
  // must be set before then.
  e->openedSteady_ = e->clk_->Steady();

  // Not shared yet: the load needs no lock.
  if (auto r = e->load(*e->state_); !r) {
    (void)e->Close();
    return base::Fail(std::move(r).error());
  }
  // Must come after the load, which decides whether the clock is suspect. With a suspect clock the
  // result is empty and nothing is logged here.
  if (auto pruned = e->Prune(); !pruned) {
    e->log_.Warnf("prune: {}", pruned.error().text());
  } else if (*pruned != store::PruneResult{}) {
    e->log_.Infof("prune: {}", PruneText(*pruned));
  }
  e->runScrub();
  return e;
}

// Fills State from the file in an order that matters: the metadata first, since the open business
// date selects the checks; master data before the index built from it; the clock last, because it
// is judged by the two times read here.
base::Result<void> Engine::load(State& s) {
  auto meta = TRY(db_->LoadMeta());
  std::string installID = valueOf(meta, "installId");
  // The new id is stored before it is used, so that the next opening finds the same one.
  if (!meta.contains("installId")) {
    installID = ids::NewV7();
    TRY(db_->SetMeta("installId", installID));
  }
  s.Ident.InstallID = installID;
  s.Ident.HubID = valueOf(meta, "hubId");
  s.Ident.RestaurantID = valueOf(meta, "restaurantId");
  s.Ident.State = valueOf(meta, "state");
  s.Ident.Epoch = decimalOr0(valueOf(meta, "hubEpoch"));
  // Any one of these overrides the stored state. The hub id and epoch stay in Ident even so.
  if (s.Ident.HubID.empty() || valueOf(meta, "restoreNeedsReclaim") == "1" || s.Ident.State.empty()) {
    s.Ident.State = std::string(domain::kHubUnregistered);
  }
  s.Superseded = valueOf(meta, "superseded") == "1";

  s.LastSeq = decimalOr0(valueOf(meta, "lastSeq"));
  // The greater of the stored counter and the log's own maximum counts. With 40 in the metadata
  // and 42 in the log, the next operation is 43 and not a second 41.
  if (auto maxSeq = db_->MaxSeq(); maxSeq && *maxSeq > s.LastSeq) s.LastSeq = *maxSeq;
  s.PushedThrough = decimalOr0(valueOf(meta, "pushedThroughSeq"));
  s.OpenBusinessDate = nonEmpty(meta, "openBusinessDate");
  s.LastClosedBusinessDate = nonEmpty(meta, "lastClosedBusinessDate");
  s.LastPushAt = nonEmpty(meta, "lastPushAt");
  s.LastCreatedAt = valueOf(meta, "lastCreatedAt");
  s.LastServerTime = valueOf(meta, "lastServerTime");

  auto rows = TRY(db_->LoadMaster());
  if (!rows.empty()) {
    // Rows that cannot be decoded stop the opening. With no rows at all Master stays null, and
    // BuildIndex is given that null.
    auto master = DecodeMaster(rows, valueOf(meta, "masterVersion"));
    if (!master) return base::Fail(master.error().wrap("master data"));
    s.Master = std::make_shared<const domain::MasterData>(std::move(*master));
    publishMasterLocked(s);
  }
  s.Ix = BuildIndex(s.Master.get());

  TRY(db_->LoadStateChecks(s.OpenBusinessDate.value_or(""), [&](domain::Check&& c) {
    // Copied out before the check is moved: both are arguments of one call, and reading c.ID there
    // could come after the move.
    std::string id = c.ID;
    s.Checks.insert_or_assign(std::move(id), LiveCheck(std::make_shared<const domain::Check>(std::move(c))));
  }));
  pseudonymiseChecksLocked(s);
  s.Shift = TRY(db_->LoadOpenShift());
  for (const auto& [date, number] : TRY(db_->LoadCounters())) s.Counters.insert_or_assign(date, number);
  for (domain::SoldOut& m : TRY(db_->LoadSoldOut())) {
    std::string id = m.ProductID;
    s.SoldOut.insert_or_assign(std::move(id), std::move(m));
  }
  for (domain::StockLevel& l : TRY(db_->LoadStockLevels())) {
    std::string id = l.StockItemID;
    s.StockLevels.insert_or_assign(std::move(id), std::move(l));
  }
  s.Settled.Clear();
  TRY(db_->LoadSettledLines(
      [&](std::string_view line, std::string_view check) { s.Settled.Set(line, check); }));
  evaluateClock(s);
  return {};
}

// The last operation's time is tested first and its verdict ends the matter. A stored server time
// then decides alone, and the year is consulted only when there is none.
void Engine::evaluateClock(State& s) const {
  s.ClockSuspect = false;
  s.ClockReason.clear();
  // The computer's own time: the cloud's correction is exactly what is not trusted yet.
  const clock::Time now = clk_->Local();
  auto suspect = [&](std::string_view reason) {
    s.ClockSuspect = true;
    s.ClockReason = std::string(reason);
  };
  if (!s.LastCreatedAt.empty()) {
    if (auto last = domain::ParseInstant(s.LastCreatedAt); last && now < *last - kClockBehindTolerance) {
      return suspect(kMsgClockBehindLastOp);
    }
  }
  if (!s.LastServerTime.empty()) {
    auto server = domain::ParseInstant(s.LastServerTime);
    // With a last server time of 1 March 12:00, the clock passes up to and including 8 March
    // 12:00.
    if (server && now > *server + kClockAheadTolerance) suspect(kMsgClockAheadOfServer);
    return;
  }
  if (localYear(now) < kFirstTrustedYear) suspect(kMsgClockBefore2026);
}

// The first call does the work and returns the database's result; later calls return success.
// Closed is set under the lock, so operations that test it are refused from then on.
base::Result<void> Engine::Close() {
  std::lock_guard lock(mu_);  // waits for the command in flight
  if (state_->Closed) return {};
  state_->Closed = true;
  closed_.store(true);
  subs_->CloseAll();  // before the database: a subscriber must never read a closed store
  replay_->Shut();    // waits for a replay read under way
  return db_->Close();
}

void Engine::SetPrintSink(std::shared_ptr<domain::PrintSink> sink) {
  std::lock_guard lock(sinkMu_);
  sink_ = std::move(sink);
}

// Reads the adjusted clock, unlike evaluateClock, which reads the computer's own.
domain::Instant Engine::Now() {
  return std::chrono::time_point_cast<domain::Instant::duration>(clk_->Now());
}

// Returns a copy whose State is the reported one, which can differ from the one held in Ident.
domain::HubIdentity Engine::Identity() {
  return withLock([](State& s) {
    domain::HubIdentity id = s.Ident;
    id.State = s.ReportedState();
    return id;
  });
}

// Has a mutex of its own, so readers do not wait for a command holding the engine lock. The caller
// keeps its snapshot even when newer data is published, and gets null while there is none.
std::shared_ptr<const domain::MasterData> Engine::Master() {
  std::lock_guard lock(masterMu_);
  return master_;
}

void Engine::publishMasterLocked(const State& s) {
  std::lock_guard lock(masterMu_);
  master_ = s.Master;
}

// Looks in memory first and falls back to the stored row. The lock covers only the lookup and the
// copy of the LiveCheck; that copy stays usable if the map changes afterwards.
base::Result<domain::Check> Engine::Check(std::string_view checkID) {
  auto live = withLock([&](State& s) -> base::Result<std::optional<LiveCheck>> {
    if (s.Closed) return base::Fail(ClosedError());
    auto it = s.Checks.find(checkID);
    if (it == s.Checks.end()) return std::nullopt;
    return it->second;
  });
  if (!live) return base::Fail(std::move(live).error());
  // A frozen snapshot, or the stored row, is read without the lock.
  if (*live) return (*live)->Whole(*db_, checkID);
  // A failed read and a missing row are told apart here: the first is a storage error, the second
  // CHECK_NOT_FOUND.
  auto stored = db_->CheckByID(checkID);
  if (!stored) return base::Fail(StorageError());
  if (!*stored) return base::Fail(domain::NewError("CHECK_NOT_FOUND"));
  return std::move(**stored);
}

int64_t Engine::PushedThrough() {
  return withLock([](State& s) { return s.PushedThrough; });
}

// Gives the time from which retention is counted, or nothing when the clock is suspect.
std::optional<clock::Time> Engine::pruneRef() {
  return withLock([&](State& s) -> std::optional<clock::Time> {
    if (s.ClockSuspect) return std::nullopt;
    clock::Time ref = clk_->Now();
    // Until the first heartbeat, retention reaches no further than the last known cloud time plus the time
    // that has really passed since opening, whatever the computer's clock says.
    if (!s.ServerTimeApplied && !s.LastServerTime.empty()) {
      if (auto server = domain::ParseInstant(s.LastServerTime)) {
        clock::Duration elapsed = clk_->Steady() - openedSteady_;
        if (elapsed < clock::Duration::zero()) elapsed = clock::Duration::zero();
        // With a last server time of 10 March 08:00 and two hours since opening, a clock showing
        // 14 March is held to 10 March 10:00. A clock behind the bound is left as it is.
        const clock::Time bound = *server + elapsed;
        if (ref > bound) ref = bound;
      }
    }
    return ref;
  });
}

// Works in three steps: the reference time under the engine lock, the deletion without it so that
// commands are not held up, and the matching removal from memory under the lock again. A suspect
// clock deletes nothing and still counts as success.
base::Result<store::PruneResult> Engine::Prune() {
  auto ref = pruneRef();
  if (!ref) {
    log_.Warnf("prune: bilgisayarın saati şüpheli; eski kayıtlar silinmedi");
    return store::PruneResult{};
  }
  store::PrunedRows rows;
  auto pruned = TRY(db_->Prune(std::chrono::time_point_cast<domain::Instant::duration>(*ref), &rows));
  withLock([&](State& s) { dropPruned(s, rows); });
  return pruned;
}

// Memory lets go of the rows the pruning deleted, so that it holds what an opening of the file would. The
// pruning ran without the engine lock, so a command may have come between: a line it filed under another
// check since is kept; a pruned check it could not have changed, since its row was gone.
void Engine::dropPruned(State& s, const store::PrunedRows& rows) {
  // The engine may have been closed between the deletion and this call.
  if (s.Closed) return;
  for (const auto& [line, check] : rows.SettledLines) {
    // If the pruning deleted a line under check A and a command has since filed it under B, the
    // entry for B stays.
    if (s.Settled.IsUnder(line, check)) s.Settled.Erase(line);
  }
  if (!rows.SettledLines.empty()) s.Settled.Compact();
  for (const std::string& id : rows.Checks) {
    if (auto it = s.Checks.find(id); it != s.Checks.end() && !it->second.IsOpen()) s.Checks.erase(id);
  }
}

// The day's starting hour comes from the current settings, so the same instant can fall on another
// date once they change.
std::string Engine::operationalDate(const State& s, clock::Time t) const {
  return OperationalDate(t, loc_, s.Settings().BusinessDayStartHour);
}

bool Engine::dayEndOverdueLocked(const State& s, clock::Time t) const {
  return DayEndOverdue(s.OpenBusinessDate, operationalDate(s, t));
}

}  // namespace hub::engine
