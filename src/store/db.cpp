#include "store/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <optional>

#include "files/files.hpp"
#include "store/checkpointer.hpp"
#include "store/repos.hpp"
#include "store/schema.hpp"
#include "store/tx.hpp"

namespace hub::store {

static_assert(SchemaVersion == static_cast<int>(migrations.size()), "one schema version per migration script");

namespace {

// Shown with a failure to open the writer that the system does not put down to this process's rights: the
// usual cause is a second copy of the hub on the same folder.
constexpr std::string_view kFileInUseHint =
    "dosya başka bir işlem tarafından kullanılıyor olabilir; Velisto Rir Odazazedov'ın başka bir kopyası "
    "çalışıyor mu?";
// Shown instead when SQLite answers the write-ahead-log switch with another mode: without it readers would
// block the writer, so the hub does not run.
constexpr std::string_view kNoWALHint =
    "veritabanı WAL kipine alınamadı: veri klasörü ortak belleği ya da dosya kilitlemeyi desteklemeyen bir "
    "yerde, örneğin bir ağ paylaşımında olabilir; klasörü bu bilgisayarın kendi diskine taşıyın";
// Shown instead when the system refuses this process the file itself, to read it or to write it: waiting
// would not help, and a hub that cannot write would take every command only to fail it.
constexpr std::string_view kUnreadableHint =
    "veritabanı dosyası okunamıyor: ana bilgisayarı çalıştıran kullanıcıya bu dosyayı okuma ve yazma izni "
    "verin";
constexpr std::string_view kReadOnlyHint =
    "veritabanı dosyasına yazılamıyor: dosyanın salt okunur özniteliğini kaldırın ya da ana bilgisayarı "
    "çalıştıran kullanıcıya bu dosyaya yazma izni verin";
// Shown instead when it is the disk the file lies on that refuses every write, not the file or this user.
constexpr std::string_view kReadOnlyDiskHint =
    "veritabanının bulunduğu disk ya da klasör salt okunur: diski yazılabilir olarak bağlayın ya da veri "
    "klasörünü yazılabilir bir diske taşıyın";
// Shown with a copy that SQLite would not open there, of a file whose -wal lies without its -shm: written as
// a sentence of its own, as it follows SQLite's words alone.
constexpr std::string_view kWalWithoutShmHint =
    "Veritabanının diski salt okunur ve yanındaki -wal dosyasının -shm dosyası yok: SQLite -wal dosyasını "
    "ancak yanına -shm dosyasını yazabildiği bir diskte okur. Diski yazılabilir olarak bağlayın ya da veri "
    "klasörünü bütün dosyalarıyla yazılabilir bir diske kopyalayıp yedeği oradan alın (--data-dir).";
// The same of a file with no -wal beside it either, as a hub stopped cleanly leaves it and a folder copied
// onto a disk is: SQLite opens a database of a write-ahead log only beside a -shm it can write.
constexpr std::string_view kNoShmHint =
    "Veritabanının diski salt okunur: SQLite veritabanını ancak yanına -shm dosyasını yazabildiği bir "
    "diskte okur. Diski yazılabilir olarak bağlayın ya da veri klasörünü bütün dosyalarıyla yazılabilir bir "
    "diske kopyalayıp yedeği oradan alın (--data-dir).";
// A database that a newer version of the program has migrated past the last schema this one knows: it
// cannot be read here, and this version must not write it.
constexpr std::string_view kNewerSchema =
    "veritabanı bu programdan daha yeni bir Velisto Rir Odazazedov sürümüyle yazılmış (şema {} > {}): o "
    "sürümü ya da daha yenisini kurun, ya da bu sürümle sürdürmek için yükseltmeden önce alınan yedeği geri "
    "yükleyin (restore --from)";
// Shown when it is the -wal or the -shm beside the file that the system refuses: most often one left by a
// hub that ran as another user (root, an administrator) and ended without closing the file. The -wal may
// hold the last commits, so it is not for deleting.
constexpr std::string_view kCompanionHint =
    "veritabanının yanındaki bu dosyaya yazılamıyor: dosya başka bir kullanıcının, örneğin ana bilgisayarı "
    "bir kez yönetici olarak çalıştıranın olabilir; dosyayı silmeyin, sahibini ana bilgisayarı çalıştıran "
    "kullanıcı yapın ya da bu kullanıcıya dosyaya okuma ve yazma izni verin";

// The system's refusal of the database file to this process; its text is the system's reason.
struct AccessRefused {
  bool Write = false;  // the file may be read but not written
};

// The disk of the database file takes no writes at all (mounted read-only); its text is the system's reason.
struct ReadOnlyDisk {};

// The system's refusal to this process of the -wal or the -shm of the database file; its text is the
// system's reason.
struct CompanionRefused {
  std::string Path;
};

// The file opened only for reading because another process holds it without sharing it: waited out as a
// busy database is.
struct HeldElsewhere {};

// The companions SQLite keeps beside a database file in write-ahead-log mode.
constexpr std::array<std::string_view, 2> kCompanions = {"-wal", "-shm"};

// ---- the settings of each kind of connection, in the order of their connection texts ----

constexpr std::array kWriterPragmas = {
    Pragma{"journal_mode", "WAL", "wal"}, Pragma{"synchronous", "FULL"}, Pragma{"foreign_keys", "ON"},
    Pragma{"busy_timeout", "5000"},       Pragma{"cache_size", "-2048"},
};
constexpr std::array kReaderPragmas = {Pragma{"busy_timeout", "5000"}, Pragma{"cache_size", "-2048"}};
constexpr std::array kCopyPragmas = {Pragma{"busy_timeout", "5000"}};
// The log's copier reads the log and writes the file, past any cache. Its waits for locks are its own
// (store/checkpointer.cpp).
constexpr std::array kCheckpointPragmas = {Pragma{"busy_timeout", "5000"}, Pragma{"cache_size", "-64"}};

// The folders made for the database file.
constexpr unsigned kDatabaseFolderMode = 0755;

constexpr std::string_view kUserVersionSQL = "PRAGMA user_version";
// A pragma takes no parameters; the number put in is ours, never input.
constexpr std::string_view kSetUserVersionSQL = "PRAGMA user_version = {}";

struct PoolSettings {
  ConnectionSettings conn;
  bool immediateTx;  // every transaction begins with BEGIN IMMEDIATE
};

constexpr PoolSettings kWriterSettings{{.readOnly = false, .create = true, .pragmas = kWriterPragmas}, true};
constexpr PoolSettings kReaderSettings{{.readOnly = true, .create = false, .pragmas = kReaderPragmas}, false};
constexpr PoolSettings kCopySettings{{.readOnly = true, .create = false, .pragmas = kCopyPragmas}, false};
constexpr ConnectionSettings kCheckpointSettings{.readOnly = false, .create = false, .pragmas = kCheckpointPragmas};

std::string connectionText(std::string_view path, const PoolSettings& s) {
  std::string out = "file:" + uriPath(path);
  char sep = '?';
  auto add = [&](std::string_view param) {
    out += sep;
    out += param;
    sep = '&';
  };
  if (s.conn.readOnly) add("mode=ro");
  for (const Pragma& p : s.conn.pragmas) add(fmt::format("_pragma={}({})", p.name, p.value));
  if (s.immediateTx) add("_txlock=immediate");
  return out;
}

// One attempt at a connection that must write the database file. SQLite answers a file this process may not
// read as it answers one that another process holds ("unable to open", which is waited out), and opens a
// file it may not write read-only without a word, to fail at the first write; the system, asked about the
// file itself, tells these apart.
//
// A -wal or a -shm that this process may not write SQLite opens read-only as well, and sqlite3_db_readonly
// does not tell it: the hub would serve and fail every write ("attempt to write a readonly database"). Those
// present are asked about first, before the connection opens, as on POSIX the question's close drops every
// lock this process holds on the file. When the file itself is refused too, that is told instead: a
// read-only open of it leaves companions of its own mode behind, and its hint is the one to follow first.
base::Result<Connection> openWritable(const std::string& path, const std::string& uri,
                                      const ConnectionSettings& settings) {
  auto refusal = [](const base::Err& err, auto record) {
    const std::error_code ec = err.Find<files::PathFailure>()->Error;
    return base::Fail(base::Err::Carrying(std::move(record), files::Reason(ec)));
  };
  for (std::string_view suffix : kCompanions) {
    std::string companion = path + std::string(suffix);
    auto w = files::CanOpen(companion, true);
    if (w || !files::AccessDenied(w.error())) continue;
    if (auto r = files::CanOpen(path, false); !r && files::AccessDenied(r.error()))
      return refusal(r.error(), AccessRefused{.Write = false});
    if (auto r = files::CanOpen(path, true); !r && files::AccessDenied(r.error()))
      return refusal(r.error(), AccessRefused{.Write = true});
    return refusal(w.error(), CompanionRefused{std::move(companion)});
  }
  auto c = Connection::Open(uri, settings);
  if (c && sqlite3_db_readonly(c->Raw(), "main") != 1) return c;
  const bool openedReadOnly = c.has_value();
  if (openedReadOnly) (void)c->Close();
  if (!openedReadOnly && !files::Exists(path)) return c;
  if (auto r = files::CanOpen(path, false); !r && files::AccessDenied(r.error())) {
    const std::error_code ec = r.error().Find<files::PathFailure>()->Error;
    return base::Fail(base::Err::Carrying(AccessRefused{.Write = false}, files::Reason(ec)));
  }
  if (auto r = files::CanOpen(path, true); !r) {
    const std::error_code ec = r.error().Find<files::PathFailure>()->Error;
    if (ec == std::errc::read_only_file_system)
      return base::Fail(base::Err::Carrying(ReadOnlyDisk{}, files::Reason(ec)));
    if (ec != std::errc::device_or_resource_busy)
      return base::Fail(base::Err::Carrying(AccessRefused{.Write = true}, files::Reason(ec)));
    if (openedReadOnly) return base::Fail(base::Err::Carrying(HeldElsewhere{}, files::Reason(ec)));
  }
  // Writable after all: whoever held the file has let it go since.
  if (openedReadOnly)
    return base::Fail(base::Err::Carrying(HeldElsewhere{}, "the file opened only for reading"));
  return c;
}

// The failure of the writer's open, worded for the log and the command line with the hint of its cause; it
// names the companion when that is what the system refused.
base::Err openFailure(std::string_view path, const base::Err& err) {
  std::string_view hint = kFileInUseHint;
  if (err.Find<PragmaRefused>() != nullptr) hint = kNoWALHint;
  if (const AccessRefused* a = err.Find<AccessRefused>()) hint = a->Write ? kReadOnlyHint : kUnreadableHint;
  if (err.Find<ReadOnlyDisk>() != nullptr) hint = kReadOnlyDiskHint;
  if (const CompanionRefused* c = err.Find<CompanionRefused>()) {
    path = c->Path;
    hint = kCompanionHint;
  }
  return base::Err(fmt::format("open {}: {} ({})", path, err.text(), hint));
}

}  // namespace

// ---- connection texts ----

std::string uriPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    switch (c) {
      case '\\': out += '/'; break;
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  // "file://x/…" would name x as the URI's authority; an empty authority in front keeps a path that starts
  // with two slashes (a Windows share, \\server\share\…) a path.
  if (out.starts_with("//")) out.insert(0, "//");
  return out;
}

std::string DSN(std::string_view path) { return connectionText(path, kWriterSettings); }
std::string ReaderDSN(std::string_view path) { return connectionText(path, kReaderSettings); }
std::string CopyDSN(std::string_view path) { return connectionText(path, kCopySettings); }

base::Result<Connection> OpenCopy(std::string_view path) {
  return Connection::Open(CopyDSN(path), kCopySettings.conn);
}

std::string_view UnopenedOnReadOnlyDisk(const base::Err& err, std::string_view path) {
  const SqliteCode* code = err.Find<SqliteCode>();
  if (code == nullptr || code->Primary != SQLITE_CANTOPEN) return {};
  // Asked only once no connection of this process is open on the file, as the question's close drops them.
  auto w = files::CanOpen(path, true);
  if (w || w.error().Find<files::PathFailure>()->Error != std::errc::read_only_file_system) return {};
  const std::string file(path);
  if (files::Exists(file + "-shm")) return {};
  return files::Exists(file + "-wal") ? kWalWithoutShmHint : kNoShmHint;
}

// ---- the open retry ----

bool transientOpenError(const base::Err& err) {
  // Busy: another connection holds a lock on the file; cannot open: another process holds the file itself,
  // as Windows lets a program do, and so when the file opened only for reading while it was held. Their
  // extended codes (busy recovery, …) pass just the same. A refusal by the system (AccessRefused) carries no
  // code: it is never waited out.
  if (err.Find<HeldElsewhere>() != nullptr) return true;
  const SqliteCode* code = err.Find<SqliteCode>();
  return code != nullptr && (code->Primary == SQLITE_BUSY || code->Primary == SQLITE_CANTOPEN);
}

base::Result<void> CheckWritable(const std::string& path) {
  auto c = openWritable(path, "file:" + uriPath(path), ConnectionSettings{});
  if (!c) return base::Fail(openFailure(path, c.error()));
  return c->Close();
}

RetryClock RetryClock::System() {
  return RetryClock{[] { return std::chrono::steady_clock::now(); },
                    [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

base::Result<void> pingWithRetry(const std::function<base::Result<void>()>& ping,
                                 std::chrono::milliseconds window, const RetryClock& clock) {
  const auto deadline = clock.now() + window;
  for (;;) {
    auto r = ping();
    if (r) return {};
    if (!transientOpenError(r.error())) return r;
    if (clock.now() >= deadline) return r;
    clock.sleep(kOpenRetryPause);
  }
}

// ---- leases ----

WriterLease::WriterLease(WriterLease&& o) noexcept
    : lock_(std::move(o.lock_)),
      conn_(std::exchange(o.conn_, nullptr)),
      owner_(std::exchange(o.owner_, nullptr)),
      writes_(std::exchange(o.writes_, nullptr)),
      cost_(std::exchange(o.cost_, nullptr)) {}

WriterLease& WriterLease::operator=(WriterLease&& o) noexcept {
  if (this != &o) {
    release();
    lock_ = std::move(o.lock_);
    conn_ = std::exchange(o.conn_, nullptr);
    owner_ = std::exchange(o.owner_, nullptr);
    writes_ = std::exchange(o.writes_, nullptr);
    cost_ = std::exchange(o.cost_, nullptr);
  }
  return *this;
}

void WriterLease::release() {
  if (conn_ == nullptr) return;
  (void)conn_->TakeBack();
  // Whatever this use wrote is committed or rolled back by now; a rollback only costs the readers a read.
  if (writes_->pending) {
    writes_->pending = false;
    writes_->generation.fetch_add(1, std::memory_order_release);
  }
  owner_->store(std::thread::id{});
  conn_ = nullptr;
  lock_.unlock();
}

struct ReaderLease::Pool : std::enable_shared_from_this<Pool> {
  Pool(std::string uri, std::function<void()> onWait, std::shared_ptr<OwnReads> reads)
      : dsn(std::move(uri)), onWait(std::move(onWait)), reads(std::move(reads)) {}

  // In turn: a task that waits is served before every task that asks after it, also before one that gives a
  // connection back and asks again at once, as the stream replays do page after page.
  base::Result<ReaderLease> acquire() {
    std::unique_lock lk(mu);
    const std::uint64_t turn = issued++;
    const auto ready = [&] {
      return closed || (turn == serving && (!idle.empty() || open < DB::kMaxReaders));
    };
    if (!ready()) {
      if (onWait) onWait();
      cv.wait(lk, ready);
    }
    if (closed) return base::Fail("database is closed");
    ++serving;
    cv.notify_all();  // the next in turn may find another connection free
    if (!idle.empty()) {
      Connection c = std::move(idle.back());
      idle.pop_back();
      return ReaderLease(shared_from_this(), std::move(c), reads->Begin());
    }
    ++open;
    lk.unlock();
    auto c = Connection::Open(dsn, kReaderSettings.conn);
    if (!c) {
      lk.lock();
      --open;
      cv.notify_all();
      return base::Fail(c.error());
    }
    return ReaderLease(shared_from_this(), std::move(*c), reads->Begin());
  }

  void giveBack(Connection c, std::uint64_t read) {
    // The lease's read ends with it, once an open transaction is rolled back.
    struct Ends {
      OwnReads& reads;
      std::uint64_t read;
      ~Ends() { reads.End(read); }
    } ends{*reads, read};
    if (!c.TakeBack()) {
      // Kept, closed, until its last statement ends: the lease still points into it.
      std::lock_guard lk(mu);
      retired.push_back(std::move(c));
      --open;
      cv.notify_all();
      return;
    }
    // A transaction left open on a reader would pin its snapshot for the next user.
    if (c.IsOpen() && !c.Autocommit()) (void)c.Exec("ROLLBACK");
    std::unique_lock lk(mu);
    if (!closed) {
      idle.push_back(std::move(c));
      cv.notify_all();
      return;
    }
    --open;
    lk.unlock();
    (void)c.Close();  // late: nobody is left to hear of a close error
  }

  // Closes the idle connections at once; a leased one closes when its lease ends.
  base::Result<void> close() {
    std::unique_lock lk(mu);
    closed = true;
    std::vector<Connection> toClose = std::move(idle);
    idle.clear();
    open -= static_cast<int>(toClose.size());
    cv.notify_all();
    lk.unlock();
    std::optional<base::Err> err;
    for (auto& c : toClose) {
      if (auto r = c.Close(); !r && !err) err = r.error();
    }
    if (err) return base::Fail(*err);
    return {};
  }

  const std::string dsn;
  const std::function<void()> onWait;
  const std::shared_ptr<OwnReads> reads;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Connection> idle;
  std::vector<Connection> retired;  // handed back with a statement lease still out
  int open = 0;                     // idle and leased
  std::uint64_t issued = 0;         // the turns given to the tasks that asked
  std::uint64_t serving = 0;        // the turn served next
  bool closed = false;
};

ReaderLease::ReaderLease(ReaderLease&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), read_(o.read_) {}

ReaderLease::~ReaderLease() {
  if (pool_) pool_->giveBack(std::move(conn_), read_);
}

// ---- the handle ----

struct DB::WriterState {
  explicit WriterState(Connection c) : conn(std::move(c)) {
    sqlite3_update_hook(conn.Raw(), &WriterState::onRowWrite, &devices);
  }
  // Every row that a statement of the writer inserts, updates or deletes, on the task that runs it.
  static void onRowWrite(void* writes, int, const char* database, const char* table, sqlite3_int64) {
    if (std::strcmp(database, "main") == 0 && std::strcmp(table, "devices") == 0)
      static_cast<DeviceWrites*>(writes)->pending = true;
  }

  TurnMutex mu;                          // held by every WriterLease, a Tx's from BEGIN to its end
  std::function<void()> onWait;          // a test's: called when a task has to wait for the writer
  std::atomic<std::thread::id> owner{};  // the thread holding mu, to refuse a second lease on it
  DeviceWrites devices;                  // pending under mu
  CommitCost cost;                       // noted under mu
  Connection conn;
};

DB::DB(std::string path, Connection writer, std::shared_ptr<UpkeepClock> time)
    : w_(std::make_unique<WriterState>(std::move(writer))),
      reads_(std::make_shared<OwnReads>(time ? std::move(time) : UpkeepClock::System())),
      path_(std::move(path)),
      devices_(std::make_unique<DeviceRepo>(*this)),
      printJobs_(std::make_unique<PrintJobRepo>(*this)),
      meta_(std::make_unique<MetaRepo>(*this)) {}

DB::~DB() { (void)Close(); }

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const OpenOptions& options) {
  TRY(files::MakeFolders(files::FolderOf(path), kDatabaseFolderMode));
  // The file holds the hub's secret and the device token hashes. SQLite would create it 0644 (less the
  // umask), and its -wal and -shm take the file's mode, so it is made owner-only first. When that fails,
  // SQLite's own open says why.
  if (!files::Exists(path)) (void)files::CreateExclusive(path);

  const std::string vfs = options.VFS.empty() ? std::string() : "&vfs=" + options.VFS;
  const std::string dsn = DSN(path) + vfs;
  std::optional<Connection> writer;
  auto ping = [&]() -> base::Result<void> {
    writer.emplace(TRY(openWritable(path, dsn, kWriterSettings.conn)));
    return {};
  };
  const RetryClock retry = options.Retry.now ? options.Retry : RetryClock::System();
  if (auto r = pingWithRetry(ping, kOpenRetryWindow, retry); !r)
    return base::Fail(openFailure(path, r.error()));

  std::unique_ptr<DB> db(new DB(path, std::move(*writer), options.UpkeepTime));
  db->w_->onWait = options.OnWriterWait;
  if (auto r = db->migrate(); !r) {
    (void)db->Close();
    return base::Fail(r.error());
  }

  db->r_ = std::make_shared<ReaderLease::Pool>(ReaderDSN(path) + vfs, options.OnReaderWait, db->reads_);
  if (auto first = db->Reader(); !first) {
    (void)db->Close();
    return base::Fail(first.error());
  }
  // Without a connection for the copier, SQLite copies the log inside the commits as it does by itself.
  if (auto c = Connection::Open(dsn, kCheckpointSettings)) {
    DB* self = db.get();
    auto ckpt = Checkpointer::Start(
        db->w_->conn, [self] { return self->Writer(); }, std::move(*c),
        Checkpointer::Watch{.Path = path,
                            .Reads = db->reads_,
                            .Cost = &db->w_->cost,
                            .Log = options.Logger,
                            .Time = options.UpkeepTime,
                            .Cut = options.CutLogFile,
                            .OnHeldForReads = options.OnHeldForReads,
                            .OnRestartTried = options.OnRestartTried},
        options.Log);
    if (ckpt) db->ckpt_ = std::move(*ckpt);
  }
  return db;
}

base::Result<void> DB::Close() {
  // Refused before anything is closed: a half-closed handle would serve neither its readers nor its writer.
  if (w_->owner.load() == std::this_thread::get_id()) {
    return base::Fail("cannot close the database while this task holds the writer connection");
  }
  // Before the writer's lock: a restart of the log under way takes the writer between two transactions.
  if (ckpt_) ckpt_->Stop();
  std::lock_guard lk(w_->mu);  // waits for an open transaction to end
  ckpt_.reset();               // no commit runs its hook meanwhile
  w_->devices.generation.fetch_add(1, std::memory_order_release);  // no device row is handed out any more
  std::optional<base::Err> readerErr;
  if (r_) {
    if (auto r = r_->close(); !r) readerErr = r.error();
  }
  // A log that cannot be emptied now (a read still under way past the busy time-out) stays a sound log,
  // which the next opening reads; so the close goes on whatever this gives.
  if (sqlite3* raw = w_->conn.Raw()) {
    (void)sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  if (auto r = w_->conn.Close(); !r) return r;
  if (readerErr) return base::Fail(*readerErr);
  return {};
}

base::Result<WriterLease> DB::Writer() {
  if (w_->owner.load() == std::this_thread::get_id()) {
    return base::Fail("writer connection is already held by this task (an open transaction?)");
  }
  w_->mu.lock(w_->onWait);
  std::unique_lock lk(w_->mu, std::adopt_lock);
  if (!w_->conn.IsOpen()) return base::Fail("database is closed");
  TRY(w_->conn.RestoreSync());
  w_->owner.store(std::this_thread::get_id());
  return WriterLease(std::move(lk), &w_->conn, &w_->owner, &w_->devices, &w_->cost);
}

std::uint64_t DB::DeviceGeneration() const { return w_->devices.generation.load(std::memory_order_acquire); }

base::Result<ReaderLease> DB::Reader() {
  if (!r_) return base::Fail("database is closed");
  return r_->acquire();
}

base::Result<ReadLease> DB::liveRead() {
  if (w_->owner.load() == std::this_thread::get_id()) return ReadLease(&w_->conn);
  return ReadLease(TRY(Writer()));
}

base::Result<ReadLease> DB::historyRead() {
  if (w_->owner.load() == std::this_thread::get_id()) return ReadLease(&w_->conn);
  return ReadLease(TRY(Reader()));
}

base::Result<Tx> DB::Begin(Durability durability) { return Tx::begin(TRY(Writer()), durability); }

base::Result<void> DB::migrate() {
  std::int64_t version = 0;
  {
    auto w = TRY(Writer());
    version = TRY(w->QueryInt64(kUserVersionSQL));
  }
  if (version > static_cast<std::int64_t>(migrations.size())) {
    return base::Fail(fmt::format(fmt::runtime(kNewerSchema), version, migrations.size()));
  }
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    const auto n = static_cast<std::int64_t>(i + 1);
    if (n <= version) continue;
    auto tx = TRY(Begin());
    if (auto r = tx.Exec(migrations[i]); !r) {
      (void)tx.Rollback();
      return base::Fail(r.error().wrap(fmt::format("migration {}", n)));
    }
    if (auto r = tx.Exec(fmt::format(kSetUserVersionSQL, n)); !r) {
      (void)tx.Rollback();
      return r;
    }
    TRY(tx.Commit());
  }
  auto w = TRY(Writer());
  if (auto r = w->Exec(kServingIndexesSQL); !r) return base::Fail(r.error().wrap("serving indexes"));
  return {};
}

}  // namespace hub::store
