// The installation's commands: install, status, backup and restore.

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/cli.hpp"
#include "app/legacy.hpp"
#include "app/version.hpp"
#include "backup/restore.hpp"
#include "cloud/url.hpp"
#include "domain/identity.hpp"
#include "files/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "service/lock.hpp"
#include "service/profile.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"

namespace hub::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMsgPublicProfile =
    "UYARI: Ağ profili 'Ortak' (Public). Güvenlik duvarı kuralı yerel ağa açıktır; yine de ağı 'Özel' "
    "yapmanız önerilir.";

json::Value jsonText(std::string s) {
  json::Value v;
  v.type = json::Value::Type::String;
  v.text = std::move(s);
  return v;
}

json::Value jsonInt(int64_t n) {
  json::Value v;
  v.type = json::Value::Type::Number;
  v.text = std::to_string(n);
  return v;
}

// The absolute form of a path the user gave, cleaned of its "." and ".." elements: it is shown as the path
// of what was written or read. A failure says whose path it is.
base::Result<std::string> absPath(std::string_view p, std::string_view whose) {
  std::error_code ec;
  fs::path a = fs::absolute(platform::PathFromUTF8(p), ec);
  if (ec)
    return base::Fail(base::Err(files::Reason(ec)).wrap(fmt::format("{} yolu çözülemedi ({})", whose, p)));
  return platform::PathToUTF8(a.lexically_normal());
}

base::Result<std::string> programPath() {
  auto exe = platform::ExecutablePath();
  if (!exe) return base::Fail(base::Err(files::Reason(exe.error())).wrap("Program yolu bulunamadı"));
  std::error_code ec;
  const fs::path self = platform::PathFromUTF8(*exe);
  fs::path resolved = fs::canonical(self, ec);
  return absPath(platform::PathToUTF8(ec ? self : resolved), "Programın");
}

// A restore cut short that a backup cannot undo first: the copy would miss the commits of the -wal it set
// aside.
constexpr std::string_view kMsgBackupBeforeUndo =
    "Yedek alınamadı: veri klasöründe yarım kalmış bir geri yükleme var ({}) ve veri klasörünün kilidi "
    "alınamadığı için geri alınamıyor ({}). Veritabanının son işlemleri backups klasöründeki -wal "
    "dosyasında; bu hâliyle alınan yedekte olmazlardı. Veri klasörünü bütün dosyalarıyla yazılabilir bir "
    "diske kopyalayıp yedeği oradan alın (--data-dir).";

// A restore that the data folder's full disk refused: the copy of the backup is written beside the database.
constexpr std::string_view kMsgRestoreDiskFull =
    "Veri klasörünün ({}) bulunduğu disk dolu: geri yükleme yedeğin bir kopyasını veritabanının yanına "
    "yazar. Bu diskte en az yedek dosyası kadar yer açın, sonra geri yüklemeyi yeniden deneyin.";
// SQLite's result code of a write the disk had no room for (SQLITE_FULL).
constexpr int kSqliteFull = 13;

// Whether a failure is a disk with no room left, as SQLite or the system tells it.
bool diskFull(const base::Err& e) {
  if (const store::SqliteCode* c = e.Find<store::SqliteCode>(); c != nullptr && c->Primary == kSqliteFull)
    return true;
  const files::PathFailure* f = e.Find<files::PathFailure>();
  return f != nullptr && f->Error == std::errc::no_space_on_device;
}

}  // namespace

base::Result<bool> dataDirInUse(std::string_view dataDir) {
  auto present = files::Present(dataDir);
  if (!present) return base::Fail(present.error().wrap("Veri klasörü okunamadı"));
  if (!*present) return false;
  auto lock = service::AcquireLock(dataDir);
  if (!lock) {
    if (lock.error().is(service::ErrAlreadyRunning)) return true;
    return base::Fail(lock.error());
  }
  (void)lock->Release();
  return false;
}

int CLI::cmdInstall(const std::vector<std::string>& args) {
  OptionSet set;
  set.Text("data-dir");
  set.Int("port", kDefaultPort);
  set.Text("cloud-url");
  if (!parse(set, args)) return kExitUsage;
  auto dir = ResolveDataDir(set.text("data-dir"), Getenv);
  if (!dir) return fail(dir.error());
  auto cfg = LoadConfigForInstall(*dir);
  if (!cfg) return fail(cfg.error(), *dir);

  std::string cloudURL(TrimSpace(set.text("cloud-url")));
  if (cloudURL.empty()) cloudURL = cfg->CloudURL;
  if (cloudURL.empty()) return fail(base::Err("Bulut adresi gerekli: --cloud-url https://…/v1"));
  auto normalized = cloud::NormalizeURL(cloudURL);
  if (!normalized) return fail(normalized.error());
  const int64_t port = set.isSet("port") ? set.integer("port") : cfg->Port;
  if (port < 1 || port > 65535) return fail(base::Err(fmt::format("Port geçersiz: {}", port)));
  auto program = programPath();
  if (!program) return fail(program.error());

  auto m = Manager();
  m->Logf = [this](const std::string& line) { Stdout(line + "\n"); };
  if (auto [existed, r] = m->RetireLegacy(); !r && !r.error().is(service::ErrWindowsOnly)) {
    return fail(r.error());
  }
  auto migrated = MigrateLegacyData(*dir);
  for (const auto& msg : migrated.Messages) Stdout(msg + "\n");
  if (!migrated.Status) return fail(migrated.Status.error(), *dir);

  const std::string dataDir = *dir, url = *normalized;
  auto installed = m->Install(*program, dataDir, int(port), [&]() -> base::Result<void> {
    return WriteConfig(dataDir, {{"cloudUrl", jsonText(url)}, {"port", jsonInt(port)}});
  });
  if (!installed) return fail(installed.error(), dataDir);
  Stdout(fmt::format("Velisto Rir Odazazedov hizmeti {} ve çalışıyor (port {}, veri klasörü {}).\n",
                     installed->Created ? "kuruldu" : "güncellendi", port, dataDir));
  Stdout(fmt::format("Dava kurulum sayfası: http://127.0.0.1:{}/kurulum\n", port));
  return kExitOK;
}

int CLI::cmdStatus(const std::vector<std::string>& args) {
  OptionSet set;
  set.Text("data-dir");
  if (!parse(set, args)) return kExitUsage;
  auto dir = ResolveDataDir(set.text("data-dir"), Getenv);
  if (!dir) return fail(dir.error());

  auto [state, st] = Manager()->Status();
  if (!st && st.error().is(service::ErrWindowsOnly)) {
    Stdout("Hizmet: yok (yalnız Windows)\n");
  } else if (!st) {
    Stdout(fmt::format("Hizmet: okunamadı ({})\n", st.error().text()));
  } else {
    Stdout(fmt::format("Hizmet: {} ({})\n", service::Turkish(state), state));
  }

  auto inUse = dataDirInUse(*dir);
  if (!inUse) {
    Stdout(fmt::format("Ana bilgisayar programı: bilinmiyor ({})\n", inUse.error().text()) +
           failureHint(inUse.error(), *dir));
  } else {
    Stdout(*inUse ? "Ana bilgisayar programı: çalışıyor\n" : "Ana bilgisayar programı: çalışmıyor\n");
  }
  // A database the hub may not write, or read, is told as the hub's start would tell it; so is a restore cut
  // short, which the start takes back first, or for which it refuses to start (the lock's holder, a running
  // hub or restore, has the folder as it should be or is changing it).
  const std::string db = files::Join(*dir, store::kDatabaseFileName);
  if (auto present = files::Present(db); present && *present) {
    if (auto w = store::CheckWritable(db); !w) Stdout(fmt::format("Veritabanı: {}\n", w.error().text()));
    if (inUse && !*inUse) {
      if (auto pending = backup::UnfinishedRestores(*dir); !pending) {
        Stdout(fmt::format("Veritabanı: {}\n", pending.error().text()));
      } else {
        for (const std::string& moved : *pending)
          Stdout(fmt::format(
              "Veritabanı: yarım kalmış bir geri yükleme ana bilgisayar başlarken geri alınacak: {}\n",
              moved));
      }
    }
  }

  auto cfg = LoadConfig(*dir, true);
  if (!cfg) {
    Stdout(fmt::format("Ayar dosyası: {}\n", cfg.error().text()) + failureHint(cfg.error(), *dir));
    Stdout("Port: bilinmiyor (ayar dosyası okunamadı)\n");
  } else {
    Stdout(fmt::format("Port: {}\n", cfg->Port));
  }
  Stdout(fmt::format("Veri klasörü: {}\n", *dir));
  Stdout(fmt::format("Sürüm: {}\n", VersionLine()));
  if (!cfg) {
    Stdout("Bulut adresi: bilinmiyor (ayar dosyası okunamadı)\n");
  } else if (!cfg->CloudURL.empty()) {
    Stdout(fmt::format("Bulut adresi: {}\n", cfg->CloudURL));
  } else {
    Stdout("Bulut adresi: ayarlanmamış\n");
  }
  const std::string profile = service::NetworkProfile();
  Stdout(fmt::format("Ağ profili: {}\n", profile));
  if (profile == "PUBLIC") Stdout(std::string(kMsgPublicProfile) + "\n");
  return kExitOK;
}

CLI::fileOptions_t CLI::fileOptions(const std::vector<std::string>& args, std::string_view option) {
  OptionSet set;
  set.Text("data-dir");
  set.Text(std::string(option));
  if (!parse(set, args)) return kExitUsage;
  const std::string file = set.text(option);
  if (TrimSpace(file).empty()) return fail(base::Err(fmt::format("Yedek dosyası gerekli: --{} F", option)));
  auto dir = ResolveDataDir(set.text("data-dir"), Getenv);
  if (!dir) return fail(dir.error());
  return fileArgs{*dir, file};
}

int CLI::cmdBackup(const std::vector<std::string>& args) {
  auto opts = fileOptions(args, "out");
  if (auto* code = std::get_if<int>(&opts)) return *code;
  auto [dir, file] = std::get<fileArgs>(opts);
  const std::string db = files::Join(dir, "rir-odazazedov.db");
  // A database the user may not read is there all the same: that is not "not found".
  auto present = files::Present(db);
  if (!present) return fail(present.error().wrap("Veritabanı okunamadı"), dir);
  if (!*present) return fail(base::Err(fmt::format("Veritabanı bulunamadı: {}", db)));
  auto out = absPath(file, "Yedek dosyasının");
  if (!out) return fail(out.error());
  // A stopped hub's folder may hold a restore cut short, whose last commits the live name alone does not
  // have: the backup undoes it first under the folder's lock, as the hub's start would, and gives the lock up
  // before it copies, so that a hub started meanwhile runs rather than being told that one already does. A
  // running hub undid it at its start. Where the lock cannot be taken (a read-only disk), such a restore
  // refuses the backup, which would miss them.
  service::Lock lock;
  bool stopped = false;
  if (auto l = service::AcquireLock(dir)) {
    lock = std::move(*l);
    stopped = true;
  } else if (!l.error().is(service::ErrAlreadyRunning)) {
    auto pending = backup::UnfinishedRestores(dir);
    if (!pending) return fail(pending.error().wrap("Yedek alınamadı"), dir);
    if (!pending->empty())
      return fail(
          base::Err(fmt::format(fmt::runtime(kMsgBackupBeforeUndo), pending->front(), l.error().text())),
          dir);
  }
  auto v = backup::BackupDataDir(dir, *out, stopped, [&lock] { (void)lock.Release(); });
  for (const std::string& note : v.Notes) Stdout(note + "\n");
  if (!v) {
    const base::Err e = v.Status.error().wrap("Yedek alınamadı");
    // SQLite's words alone do not say that it is the disk, nor what to do.
    if (const std::string_view why = store::UnopenedOnReadOnlyDisk(v.Status.error(), db); !why.empty()) {
      Stderr(fmt::format("{}\n{}\n", e.text(), why));
      return kExitFailed;
    }
    return fail(e, dir);
  }
  // A hub that was never claimed has no stored state; it is unregistered, as everywhere else it is shown.
  const std::string_view state = v.Info.State.empty() ? domain::kHubUnregistered : v.Info.State;
  Stdout(fmt::format("Yedek alındı: {} (durum {}, son sıra {}, {} işlem)\n", v.Info.Path, state, v.Info.LastSeq,
                     v.Info.OpCount));
  return kExitOK;
}

int CLI::cmdRestore(const std::vector<std::string>& args) {
  auto opts = fileOptions(args, "from");
  if (auto* code = std::get_if<int>(&opts)) return *code;
  auto [dir, file] = std::get<fileArgs>(opts);
  auto from = absPath(file, "Yedek dosyasının");
  if (!from) return fail(from.error());

  bool running = false;
  service::Lock lock;  // held until the command ends, on every path
  if (auto l = service::AcquireLock(dir)) {
    lock = std::move(*l);
  } else if (l.error().is(service::ErrAlreadyRunning)) {
    running = true;
  } else {
    return fail(l.error(), dir);
  }
  // Where there is no service manager there is no service that could hold the database: ErrWindowsOnly
  // answers "not running", as NOT_INSTALLED does, and the lock alone tells.
  auto check = [&]() -> base::Result<bool> {
    if (running) return true;
    auto [state, st] = Manager()->Status();
    if (!st) {
      if (st.error().is(service::ErrWindowsOnly)) return false;
      return base::Fail(st.error());
    }
    return state != service::kStopped && state != service::kNotInstalled;
  };
  auto r = backup::Restore(dir, *from, check);
  if (!r && diskFull(r.Status.error())) {
    Stderr(fmt::format("{}\n{}\n", r.Status.error().text(),
                       fmt::format(fmt::runtime(kMsgRestoreDiskFull), dir)));
    return kExitFailed;
  }
  if (!r) return fail(r.Status.error(), dir);
  Stdout(fmt::format("Geri yüklendi: {} (son sıra {}).\n", r.Info.Path, r.Info.LastSeq));
  if (!r.MovedTo.empty()) Stdout(fmt::format("Önceki veritabanı: {}\n", r.MovedTo));
  Stdout("Ana bilgisayar açılışta bulutla kayıt imlecini doğrular; yedek eskiyse yeniden kurulum ister.\n");
  (void)lock.Release();
  return kExitOK;
}

}  // namespace hub::app
