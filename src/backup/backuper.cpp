#include "backup/backuper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "backup/decimal.hpp"
#include "domain/errors.hpp"
#include "domain/ops.hpp"
#include "files/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace hub::backup {

namespace fs = std::filesystem;
using namespace std::chrono;
using base::Err;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kMissingParts = "backup: Store and DataDir required";
constexpr std::string_view kBackupFailed = "yedek alınamadı";
constexpr std::string_view kRotationFailedLog = "yedek döndürme: {}";
constexpr std::string_view kFutureDatedLog =
    "{} yedeğin adı şimdiki saatten ileri tarihli (bilgisayarın saati bir süre ileri ayarlı kalmış "
    "olabilir); "
    "önce bunlar silinir: {}";
constexpr std::string_view kRemovedLog = "eski yedek silindi: {}";
constexpr std::string_view kTakenLog = "yedek alındı: {}";
constexpr std::string_view kDailyFailedLog = "günlük yedek: {}";
constexpr std::string_view kDayClosedFailedLog = "gün sonu yedeği: {}";

constexpr std::string_view kStaleTmpLog = "yarım kalmış yedek dosyası silindi: {}";
constexpr std::string_view kStaleTmpFailedLog = "yarım kalmış yedek dosyası silinemedi: {}";

constexpr std::string_view kTmpSuffix = ".tmp";
// SQLite's journal of the copy that VACUUM INTO writes into the temporary file.
constexpr std::string_view kJournalSuffix = "-journal";
constexpr std::size_t kStampLength = 15;  // YYYYMMDD-HHMMSS
constexpr hours kDailyHour{5};

std::string baseName(std::string_view path) {
  return platform::PathToUTF8(platform::PathFromUTF8(path).filename());
}

// The name without the prefix and ".db"; names that do not follow the naming give their whole text.
std::string stampOf(std::string_view name) {
  if (name.starts_with(kBackupPrefix)) name.remove_prefix(kBackupPrefix.size());
  if (name.ends_with(kBackupSuffix)) name.remove_suffix(kBackupSuffix.size());
  return std::string(name);
}

std::string_view timePart(std::string_view stamp) {
  return stamp.substr(0, std::min(stamp.size(), kStampLength));
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether name is one a backup of this hub writes before its copy is whole: the temporary file of a backup
// name (prefix, YYYYMMDD-HHMMSS, an optional "-n", ".db", ".tmp"), or SQLite's journal beside it.
bool ownTemporary(std::string_view name) {
  if (name.ends_with(kJournalSuffix)) name.remove_suffix(kJournalSuffix.size());
  if (!name.starts_with(kBackupPrefix) || !name.ends_with(kTmpSuffix)) return false;
  name.remove_prefix(kBackupPrefix.size());
  name.remove_suffix(kTmpSuffix.size());
  if (!name.ends_with(kBackupSuffix)) return false;
  name.remove_suffix(kBackupSuffix.size());
  if (name.size() < kStampLength || !digits(name.substr(0, 8)) || name[8] != '-' ||
      !digits(name.substr(9, 6)))
    return false;
  const std::string_view clash = name.substr(kStampLength);
  return clash.empty() || (clash[0] == '-' && digits(clash.substr(1)));
}

// Removes what backups cut short left in the folder (a process killed while it copied); they are never
// listed, so nothing else would ever remove them. Only this process's hub writes backups here.
void removeStaleTemporaries(std::string_view folder, const logx::Logger& log) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(platform::PathFromUTF8(folder), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec))) continue;
    std::string name = platform::PathToUTF8(it->path().filename());
    if (ownTemporary(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (auto r = files::RemoveFile(files::Join(folder, name)); !r) {
      log.Warnf(fmt::runtime(kStaleTmpFailedLog), r.error().text());
      continue;
    }
    log.Infof(fmt::runtime(kStaleTmpLog), name);
  }
}

struct Item {
  std::string name;
  std::string stamp;
  int64_t n = 1;
};

// A task must not end by an exception: whatever escapes a backup is reported like any other failure.
Result<std::string> guarded(const std::function<Result<std::string>()>& f) {
  try {
    return f();
  } catch (const std::exception&) {
    return Fail(domain::NewError("HUB_INTERNAL_ERROR"));
  }
}

}  // namespace

// ---- names and schedule ----

std::string FileName(clock::Time t, const clock::Zone& zone) {
  const auto local = floor<seconds>(zone.ToLocal(t));
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  return fmt::format("{}{:04}{:02}{:02}-{:02}{:02}{:02}{}", kBackupPrefix, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), kBackupSuffix);
}

clock::Time NextDaily(clock::Time t, const clock::Zone& zone) {
  const auto day = floor<days>(zone.ToLocal(t));
  const clock::Time today = zone.FromLocal(clock::LocalTime(day + kDailyHour));
  if (today > t) return today;
  return zone.FromLocal(clock::LocalTime(day + days{1} + kDailyHour));
}

std::string Dir(std::string_view dataDir) {
  return platform::PathToUTF8(
      (platform::PathFromUTF8(dataDir) / platform::PathFromUTF8(kBackupFolderName)).lexically_normal());
}

Result<std::vector<std::string>> List(std::string_view folder) {
  std::error_code ec;
  fs::directory_iterator it(platform::PathFromUTF8(folder), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return Fail(files::PathError("open", folder, ec));
  }
  std::vector<Item> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(files::PathError("readdirent", folder, ec));
    std::error_code sec;
    if (fs::is_directory(it->symlink_status(sec))) continue;
    std::string name = platform::PathToUTF8(it->path().filename());
    if (!name.starts_with(kBackupPrefix) || !name.ends_with(kBackupSuffix)) continue;
    Item item{name, stampOf(name), 1};
    if (item.stamp.size() > kStampLength && item.stamp[kStampLength] == '-') {
      if (auto n = parseDecimal(std::string_view(item.stamp).substr(kStampLength + 1))) {
        item.n = *n;
        item.stamp.resize(kStampLength);
      }
    }
    items.push_back(std::move(item));
  }
  if (ec) return Fail(files::PathError("readdirent", folder, ec.value()));
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.stamp, a.n, a.name) < std::tie(b.stamp, b.n, b.name);
  });
  std::vector<std::string> paths;
  paths.reserve(items.size());
  for (const Item& i : items) paths.push_back(files::Join(folder, i.name));
  return paths;
}

Rotation rotateAfter(std::string_view folder, int keep, std::string_view newPath) {
  Rotation out;
  auto listed = List(folder);
  if (!listed) {
    out.Error = listed.error();
    return out;
  }
  const std::string newStamp = stampOf(baseName(newPath));
  std::vector<std::string> older;
  for (const std::string& p : *listed) {
    if (p == newPath) continue;
    const std::string stamp = stampOf(baseName(p));
    (timePart(stamp) > timePart(newStamp) ? out.FutureDated : older).push_back(p);
  }
  std::vector<std::string> candidates = out.FutureDated;
  candidates.insert(candidates.end(), older.begin(), older.end());

  auto excess = static_cast<int64_t>(listed->size()) - keep;
  for (const std::string& c : candidates) {
    if (excess <= 0) break;
    if (auto r = files::RemoveFile(c); !r) {
      if (!out.Error) out.Error = r.error();
      continue;
    }
    out.Removed.push_back(c);
    --excess;
  }
  return out;
}

// ---- the service ----

Backuper::Backuper(Options o) : o_(std::move(o)) {
  if (o_.Keep <= 0) o_.Keep = kDefaultKeep;
  if (!o_.Clock) o_.Clock = clock::SystemClock();
  if (!o_.Now) {
    if (o_.Engine != nullptr) {
      domain::Engine* engine = o_.Engine;
      o_.Now = [engine] { return time_point_cast<clock::Duration>(engine->Now()); };
    } else {
      o_.Now = [c = o_.Clock] { return c->Now(); };
    }
  }
  if (!o_.Location) o_.Location = clock::Istanbul();
}

Result<std::string> Backuper::BackupNow() {
  std::lock_guard lock(mu_);
  if (o_.Store == nullptr || o_.DataDir.empty()) return Fail(std::string(kMissingParts));

  const std::string folder = Dir(o_.DataDir);
  TRY(files::MakeFolders(folder, kBackupFolderMode));
  removeStaleTemporaries(folder, o_.Log);

  const std::string first = FileName(o_.Now(), *o_.Location);
  const std::string stem = first.substr(0, first.size() - kBackupSuffix.size());
  std::string chosen = files::Join(folder, first);
  for (int n = 2; files::Exists(chosen); ++n) {
    chosen = files::Join(folder, fmt::format("{}-{}{}", stem, n, kBackupSuffix));
  }

  // The copy is complete on disk before it takes its name, so a power cut never leaves a backup name on a
  // partial file: the copy is flushed in steps as it is written, which only bounds what the disk holds
  // unwritten, and this flush is the one that makes it whole on the disk.
  const std::string tmp = chosen + std::string(kTmpSuffix);
  (void)files::RemoveFile(tmp);
  auto written = files::WriteThenRename(tmp, chosen, files::Rename::Replace,
                                        [&](const std::string& t) { return o_.Store->VacuumInto(t); });
  if (!written) return Fail(written.error().wrap(std::string(kBackupFailed)));

  Rotation rot = rotateAfter(folder, o_.Keep, chosen);
  if (rot.Error) o_.Log.Warnf(fmt::runtime(kRotationFailedLog), rot.Error->text());
  if (!rot.FutureDated.empty()) {
    o_.Log.Warnf(fmt::runtime(kFutureDatedLog), rot.FutureDated.size(), baseName(rot.FutureDated.front()));
  }
  for (const std::string& p : rot.Removed) o_.Log.Infof(fmt::runtime(kRemovedLog), baseName(p));
  o_.Log.Infof(fmt::runtime(kTakenLog), baseName(chosen));
  return chosen;
}

void Backuper::Run(std::stop_token stop) {
  std::jthread watcher;
  if (o_.Engine != nullptr) watcher = std::jthread([this, stop] { watchDayClosed(stop); });
  for (;;) {
    if (!waitForDaily(stop)) break;
    auto r = guarded([this] { return BackupNow(); });
    if (!r) o_.Log.Errorf(fmt::runtime(kDailyFailedLog), r.error().text());
  }
  if (watcher.joinable()) watcher.join();
}

void Backuper::watchDayClosed(std::stop_token stop) {
  // Woken by every event and acting on few, it does not take the CPU of the command's thread.
  platform::RunWhenWokenWithoutPreempting();
  while (!stop.stop_requested()) {
    auto sub = o_.Engine->Subscribe(std::nullopt);
    if (!sub) {
      if (!sleep(stop, kSubscribeRetry)) return;
      continue;
    }
    for (;;) {
      std::shared_ptr<const domain::Event> e = (*sub)->Receive(stop);
      if (!e) break;
      if (e->Type != domain::kEventOp || e->OpType != domain::kOpDayClosed) continue;
      auto r = guarded([this] { return BackupNow(); });
      if (!r) o_.Log.Errorf(fmt::runtime(kDayClosedFailedLog), r.error().text());
    }
    (*sub)->Close();
    if (stop.stop_requested() || !sleep(stop, kResubscribePause)) return;
  }
}

bool Backuper::waitForDaily(std::stop_token stop) const {
  clock::Time next = NextDaily(o_.Now(), *o_.Location);
  for (;;) {
    const clock::Time now = o_.Now();
    if (now >= next) return true;
    // A clock set back by more than a day aims at the nearest morning again, not at one days away.
    next = std::min(next, NextDaily(now, *o_.Location));
    if (!sleep(stop, std::min<clock::Duration>(next - now, kDailyWakeSlice))) return false;
  }
}

bool Backuper::sleep(std::stop_token stop, clock::Duration d) const {
  return o_.Clock->Sleep(d, stop);
}

}  // namespace hub::backup
