#include "backup/restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "backup/backuper.hpp"
#include "backup/decimal.hpp"
#include "files/files.hpp"
#include "platform/crypto.hpp"
#include "platform/fileio.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "store/copy.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"

namespace hub::backup {

using namespace std::chrono;
using base::Err;
using base::Fail;
using base::Result;

namespace {

// ---- messages for the person at the command line ----
constexpr std::string_view kNotFound = "Yedek dosyası bulunamadı";
constexpr std::string_view kEmpty = "Yedek dosyası geçersiz: {} boş bir dosya (0 bayt).";
constexpr std::string_view kFolder = "Yedek dosyası geçersiz: {} bir klasör, dosya değil.";
constexpr std::string_view kOpenFailed = "Yedek dosyası açılamadı";
constexpr std::string_view kNotHubDB = "Yedek dosyası bir Velisto Rir Odazazedov veritabanı değil";
constexpr std::string_view kCorrupt = "Yedek dosyası bozuk: {}";
constexpr std::string_view kReadFailed = "Yedek dosyası okunamadı";
constexpr std::string_view kNewerSchema = "Yedek daha yeni bir Velisto Rir Odazazedov sürümüyle alınmış (şema {} > {}).";
// The same of the database a backup to a path copies: this program cannot verify its copy.
constexpr std::string_view kNewerDatabase =
    "Veritabanı bu programdan daha yeni bir Velisto Rir Odazazedov sürümüyle yazılmış (şema {} > {}); bu "
    "program onun yedeğini doğrulayamaz. Yedeği o sürümle ya da daha yenisiyle alın.";
constexpr std::string_view kLogMismatch = "Yedek dosyası tutarsız (işlem günlüğü {}, kayıtlı {}).";
constexpr std::string_view kPushedMismatch = "Yedek dosyası tutarsız (gönderilen işlem sayısı).";
constexpr std::string_view kDatabaseNotFound = "Ana bilgisayar veritabanı bulunamadı";
constexpr std::string_view kOutputExists = "{} zaten var.";
constexpr std::string_view kRunningCheckRequired = "restore: Running check required";
constexpr std::string_view kRunningUnknown = "Ana bilgisayarın çalışıp çalışmadığı anlaşılamadı";
constexpr std::string_view kSelfRestore = "Yedek dosyası ana bilgisayar veritabanının kendisi olamaz.";
constexpr std::string_view kRestoreCopyFailed = "Yedek kopyalanamadı";
constexpr std::string_view kMoveFailed = "Mevcut veritabanı taşınamadı";
constexpr std::string_view kFolderFailed = "Veri klasörü oluşturulamadı";
constexpr std::string_view kPlaceFailed = "Yedek yerine konamadı";
constexpr std::string_view kUndoFailed = "yarım kalmış geri yükleme geri alınamadı";
constexpr std::string_view kRestoreUndone =
    "Yarım kalmış geri yükleme geri alındı: {} kaldırıldı, veritabanı son işlemleriyle yerinde.";
// The -wal holds the last commits of the file as it was: opened without it, the file loses them and may read
// as damaged (a copy of the log into the file cut short left part of its pages there), so the advice never
// takes the -wal away.
constexpr std::string_view kWalRefused =
    "{} dosyası {} veritabanına geri verilemez: {} (bu dosyadaki eski işlemler veritabanına yeniden yazılıp "
    "sonraki işlemleri bozardı; iki dosya da olduğu gibi bırakıldı. Veritabanının son işlemleri bu dosyada: "
    "veritabanı onsuz açılırsa o işlemler kaybolur ve veritabanı bozulabilir. İki dosyayı da silmeyin, "
    "taşımayın, adlarını değiştirmeyin; veri klasörünün olduğu gibi bir kopyasını alın ve kurtarılması için "
    "teknik destek isteyin)";
constexpr std::string_view kChangedSince = "veritabanı bu dosya ayrıldıktan sonra değişmiş";
constexpr std::string_view kOwnWalSince =
    "veritabanının bu dosya ayrıldıktan sonra kendi -wal dosyası olmuş: {}";
constexpr std::string_view kUnknownSince =
    "veritabanının bu dosya ayrıldıktan sonra değişip değişmediği bilinmiyor: {}";
constexpr std::string_view kRecordUnreadable = "{}: kayıt okunamadı";
// A step of the undo that the system refused, with what to do. On Windows it is most often a file that
// another program (a virus scanner looking at the new file) holds open without letting it be renamed or
// removed. Elsewhere no open file stands in the way: a file or folder marked immutable or append-only
// refuses it to everyone (EPERM), a file or folder this user has no rights on refuses it to them (EACCES).
constexpr std::string_view kStepRefusedHeld =
    "{} (bu dosyayı açık tutan programı, örneğin bir virüs tarayıcısını kapatın, sonra yeniden deneyin; "
    "dosyaları silmeyin: veritabanının son işlemleri onlarda)";
constexpr std::string_view kStepRefusedAttributes =
    "{} (dosyanın ya da bulunduğu klasörün değiştirilemez (i) ya da yalnız eklenebilir (a) özniteliği buna "
    "izin vermiyor: klasörünkine \"lsattr -d\", dosyanınkine \"lsattr\" ile bakın, yönetici olarak "
    "\"chattr -i\" (ya da \"chattr -a\") ile kaldırın, sonra yeniden deneyin; dosyaları silmeyin: "
    "veritabanının son işlemleri onlarda)";
constexpr std::string_view kStepRefusedPermissions =
    "{} (bu kullanıcının dosyaya ya da bulunduğu klasöre izni yok: \"ls -l\" ve \"ls -ld\" ile bakın, ana "
    "bilgisayarı çalıştıran kullanıcıya dosyada ve klasöründe okuma ve yazma izni verin, sonra yeniden "
    "deneyin; dosyaları silmeyin: veritabanının son işlemleri onlarda)";
constexpr std::string_view kStepRefusedOther =
    "{} (sistemin bildirdiği sorunu giderin, sonra yeniden deneyin; dosyaları silmeyin: veritabanının son "
    "işlemleri onlarda)";
constexpr std::string_view kStaleRemoved = "Yarım kalmış yedek dosyası silindi: {}";
constexpr std::string_view kStaleNotRemoved = "Yarım kalmış yedek dosyası silinemedi: {}";

// ---- queries ----
constexpr std::string_view kIntegrityCheckSQL = "PRAGMA integrity_check";
constexpr std::string_view kUserVersionSQL = "PRAGMA user_version";
constexpr std::string_view kMetaSQL = "SELECT key, value FROM meta";
constexpr std::string_view kOpsSQL = "SELECT COUNT(*), MAX(seq) FROM ops";

constexpr std::array<std::string_view, 2> kCompanions = {"-wal", "-shm"};
// The replaced database and its companions, as they are kept in the backups folder.
constexpr std::array<std::string_view, 3> kKept = {"", "-wal", "-shm"};
// Beside the -wal it sets aside, a restore records the database file as it was then, "<size> <digest>", for
// the undo of a restore cut short to tell whether the -wal still belongs to that file.
constexpr std::string_view kBaseSuffix = ".base";
constexpr std::size_t kDigestPiece = std::size_t(1) << 20;
constexpr std::size_t kRecordLimit = 256;
// What a restore cut short leaves beside the live name: its copy of the backup, and SQLite's journal of the
// copy, which VACUUM INTO writes.
constexpr std::array<std::string_view, 2> kRestoreTemporaries = {kRestoreTmpSuffix, ".restore-tmp-journal"};

Err wrapped(const Err& e, std::string_view context) { return e.wrap(std::string(context)); }

// Meta numbers are decimal texts; anything else counts as 0.
int64_t number(const std::map<std::string, std::string>& meta, const std::string& key) {
  auto it = meta.find(key);
  if (it == meta.end()) return 0;
  return parseDecimal(it->second).value_or(0);
}

std::string text(const std::map<std::string, std::string>& meta, const std::string& key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

// YYYYMMDD-HHMMSS of t in UTC.
std::string utcStamp(clock::Time t) {
  const auto s = floor<seconds>(t);
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// Everything of VerifyFile after the file has been found to be a non-empty file.
Result<void> verifyOpen(std::string_view path, FileInfo& info) {
  auto conn = store::OpenCopy(path);
  if (!conn) return Fail(wrapped(conn.error(), kOpenFailed));

  {
    auto st = conn->Prepare(kIntegrityCheckSQL);
    if (!st) return Fail(wrapped(st.error(), kNotHubDB));
    auto row = st->Step();
    if (!row) return Fail(wrapped(row.error(), kNotHubDB));
    if (!*row) return Fail(wrapped(Err(std::string("no rows in result set")), kNotHubDB));
    if (std::string verdict = st->Text(0); verdict != "ok") return Fail(fmt::format(fmt::runtime(kCorrupt), verdict));
  }

  auto version = conn->QueryInt64(kUserVersionSQL);
  if (!version) return Fail(wrapped(version.error(), kReadFailed));
  info.SchemaVersion = *version;
  if (info.SchemaVersion < 1) return Fail(std::string(kNotHubDB) + ".");
  if (info.SchemaVersion > store::SchemaVersion) {
    return Fail(fmt::format(fmt::runtime(kNewerSchema), info.SchemaVersion, store::SchemaVersion));
  }

  std::map<std::string, std::string> meta;
  {
    auto st = conn->Prepare(kMetaSQL);
    if (!st) return Fail(wrapped(st.error(), kNotHubDB));
    for (;;) {
      bool row = TRY(st->Step());
      if (!row) break;
      meta[st->Text(0)] = st->Text(1);
    }
  }
  info.RestaurantID = text(meta, "restaurantId");
  info.State = text(meta, "state");
  info.HubID = text(meta, "hubId");
  info.HubEpoch = number(meta, "hubEpoch");
  info.LastSeq = number(meta, "lastSeq");
  info.PushedThrough = number(meta, "pushedThroughSeq");

  int64_t maxSeq = 0;
  {
    auto st = conn->Prepare(kOpsSQL);
    if (!st) return Fail(wrapped(st.error(), kReadFailed));
    auto row = st->Step();
    if (!row) return Fail(wrapped(row.error(), kReadFailed));
    if (*row) {
      info.OpCount = st->Int64(0);
      maxSeq = st->Int64(1);
    }
  }
  if (info.OpCount > 0 && maxSeq != info.LastSeq) {
    return Fail(fmt::format(fmt::runtime(kLogMismatch), maxSeq, info.LastSeq));
  }
  if (info.PushedThrough > info.LastSeq) return Fail(std::string(kPushedMismatch));
  return {};
}

// ---- what backups to a path cut short left ----

// The ending the system's temporary files take (platform::CreateTemp): ".tmp-" and six letters or digits.
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempEndingLength = 6;
// SQLite's rollback journal of the copy, which VACUUM INTO writes beside it while it copies.
constexpr std::string_view kCopyJournalSuffix = "-journal";
// How each of them begins once SQLite has written its head there.
constexpr std::string_view kDatabaseHead{"SQLite format 3\0", 16};
constexpr std::string_view kJournalHead{"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8};
// SQLite writes a copy's first page, which holds its head, only at the copy's end: until then the copy
// begins with at least the smallest page of SQLite in zeros, and its journal, made before the copy's first
// write and removed only after that page, lies beside it. A journal's head may stay zeros until it is
// flushed.
constexpr std::size_t kLeastPage = 512;

bool letterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether name is one a backup to a path gives its copy before it is whole, or SQLite's journal beside such
// a copy (journal says which).
bool temporaryName(std::string_view name, bool& journal) {
  journal = name.ends_with(kCopyJournalSuffix);
  if (journal) name.remove_suffix(kCopyJournalSuffix.size());
  if (name.size() <= kTempMark.size() + kTempEndingLength) return false;
  const std::string_view ending = name.substr(name.size() - kTempEndingLength);
  name.remove_suffix(kTempEndingLength);
  return name.ends_with(kTempMark) && std::all_of(ending.begin(), ending.end(), letterOrDigit);
}

// How a file of a backup's temporary name begins: as a backup's file begins at some moment of its writing
// (nothing yet, its head, or zeros where its head goes), or otherwise.
enum class Start { Empty, Head, Zeros, Other };

// How the plain file of the folder begins, when nothing marks it as being written (by a backup under way,
// vacuumTo; a file system that cannot tell keeps it); none for any other file, or one that cannot be read.
// It is opened so that no link takes the look out of the folder.
std::optional<Start> unmarkedStart(const std::string& folder, const std::string& name, bool journal) {
  auto f = platform::OpenBeneath(folder, name);
  if (!f) return std::nullopt;
  auto info = f->Describe();
  if (!info || !info->Regular) return std::nullopt;
  if (auto marked = f->MarkedElsewhere(); !marked || *marked) return std::nullopt;
  if (info->Size == 0) return Start::Empty;
  const std::string_view want = journal ? kJournalHead : kDatabaseHead;
  // Where the head goes: the journal's magic, or the copy's whole first page, of which SQLite's least size.
  const std::size_t place = journal ? kJournalHead.size() : kLeastPage;
  std::string head(std::max(want.size(), place), '\0');
  auto n = f->ReadAt(0, head.data(), head.size());
  if (!n) return std::nullopt;
  head.resize(*n);
  if (head.starts_with(want)) return Start::Head;
  const std::size_t looked = std::min(head.size(), place);
  if (std::int64_t(looked) == std::min(info->Size, std::int64_t(place)) &&
      std::all_of(head.begin(), head.begin() + std::ptrdiff_t(looked), [](char c) { return c == '\0'; }))
    return Start::Zeros;
  return Start::Other;
}

// Removes from the output's folder, which is the user's, what backups to a path killed while they copied left
// there (nothing else would ever remove them); what it did, for the person at the command line. A copy is
// taken by its start, or, where it begins with zeros, with its journal beside it; a journal with its copy or
// once its copy is gone. Copies go before their journals, so that a removal cut short leaves no copy that
// could be told only by a journal it no longer has.
std::vector<std::string> removeStaleTemporaries(const std::string& folder) {
  std::map<std::string, Start> journals, copies;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(platform::PathFromUTF8(folder), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!std::filesystem::is_regular_file(it->symlink_status(sec))) continue;
    const std::string name = platform::PathToUTF8(it->path().filename());
    bool journal = false;
    if (!temporaryName(name, journal)) continue;
    if (auto start = unmarkedStart(folder, name, journal); start && *start != Start::Other)
      (journal ? journals : copies).emplace(name, *start);
  }
  std::erase_if(copies, [&](const auto& copy) {
    return copy.second == Start::Zeros && !journals.contains(copy.first + std::string(kCopyJournalSuffix));
  });
  // A journal goes with its copy, or after it, never while the copy is being written.
  std::erase_if(journals, [&](const auto& journal) {
    const std::string copy = journal.first.substr(0, journal.first.size() - kCopyJournalSuffix.size());
    return !copies.contains(copy) && files::Exists(files::Join(folder, copy));
  });
  std::vector<std::string> notes;
  for (const auto* names : {&copies, &journals}) {
    for (const auto& entry : *names) {
      if (auto r = files::RemoveFile(files::Join(folder, entry.first)); !r) {
        notes.push_back(fmt::format(fmt::runtime(kStaleNotRemoved), r.error().text()));
        continue;
      }
      notes.push_back(fmt::format(fmt::runtime(kStaleRemoved), entry.first));
    }
  }
  return notes;
}

// VACUUM INTO a fresh temporary file beside output, flushed, then given the output's name without ever
// replacing a file that appeared there meanwhile. The caller says that the backup failed; a temporary file
// that cannot be made is told as the output the user named, whose folder refused it. The temporary file
// stays marked as being written until it has the output's name, so that another backup into the same folder
// leaves it, and SQLite's journal beside it, alone.
Result<void> vacuumTo(std::string_view database, std::string_view output) {
  auto source = TRY(store::CopySource::Open(database));
  auto tmp = files::MakeMarkedTempFile(output);
  if (!tmp) {
    if (const files::PathFailure* f = tmp.error().Find<files::PathFailure>())
      return Fail(files::PathError("open", output, f->Error));
    return Fail(tmp.error());
  }
  auto copy = [&](const std::string& t) -> Result<void> {
    TRY(source.CopyTo(t));
    return source.Close();
  };
  return files::WriteThenRename(tmp->first, output, files::Rename::NoReplace, copy);
}

}  // namespace

// ---- verification ----

Verified VerifyFile(std::string_view path) {
  Verified out;
  out.Info.Path = std::string(path);
  // A file the user may not look at or read is there all the same: that is not "not found".
  auto st = files::Stat(path);
  if (!st) {
    const files::PathFailure* f = st.error().Find<files::PathFailure>();
    const bool missing = f != nullptr && f->Error == std::errc::no_such_file_or_directory;
    out.Status = Fail(wrapped(st.error(), missing ? kNotFound : kReadFailed));
    return out;
  }
  if (st->Dir || st->Size == 0) {
    out.Status = Fail(fmt::format(fmt::runtime(st->Dir ? kFolder : kEmpty), path));
    return out;
  }
  // SQLite says only "unable to open database file" of a file the system refuses to let be read.
  if (auto r = files::CanOpen(path, false); !r) {
    out.Status = Fail(wrapped(r.error(), kReadFailed));
    return out;
  }
  out.Status = verifyOpen(path, out.Info);
  return out;
}

// ---- backup to a path ----

Verified BackupTo(std::string_view database, std::string_view output) {
  auto fail = [](Err e) { return Verified{FileInfo{}, Fail(std::move(e)), {}}; };
  if (auto st = files::Stat(database); !st) return fail(wrapped(st.error(), kDatabaseNotFound));
  // The system's own words name a database the user may not read, where SQLite's would not.
  if (auto r = files::CanOpen(database, false); !r) return fail(r.error());
  if (files::Exists(output)) return fail(Err(fmt::format(fmt::runtime(kOutputExists), output)));
  if (auto r = files::MakeFolders(files::FolderOf(output), kBackupFolderMode); !r) return fail(r.error());
  std::vector<std::string> notes = removeStaleTemporaries(files::FolderOf(output));
  Verified v;
  if (auto r = vacuumTo(database, output); !r) {
    v = fail(r.error());
  } else {
    v = VerifyFile(output);
    // Its schema is the database's, which is not a backup yet.
    if (!v && v.Info.SchemaVersion > store::SchemaVersion)
      v.Status = Fail(fmt::format(fmt::runtime(kNewerDatabase), v.Info.SchemaVersion, store::SchemaVersion));
  }
  v.Notes = std::move(notes);
  return v;
}

Verified BackupDataDir(std::string_view dataDir, std::string_view output, bool hubStopped,
                       const std::function<void()>& undone) {
  std::vector<std::string> notes;
  if (hubStopped) {
    // A restore cut short left the last commits beside the set-aside name, where a copy of the live name
    // alone would miss them.
    auto r = UndoUnfinishedRestore(dataDir);
    if (!r) return Verified{FileInfo{}, Fail(r.error()), {}};
    for (const std::string& moved : r->SetAside)
      notes.push_back(fmt::format(fmt::runtime(kRestoreUndone), moved));
    if (undone) undone();
  }
  Verified v = BackupTo(files::Join(dataDir, store::kDatabaseFileName), output);
  v.Notes.insert(v.Notes.begin(), notes.begin(), notes.end());
  return v;
}

// ---- restore ----

namespace {

// Whether both paths exist and name one file.
Result<bool> sameFile(const std::string& a, const std::string& b) {
  if (!files::Exists(a) || !files::Exists(b)) return false;
  std::error_code ec;
  const bool same = std::filesystem::equivalent(platform::PathFromUTF8(a), platform::PathFromUTF8(b), ec);
  if (ec) return Fail(files::PathError("stat", a, ec));
  return same;
}

// "<size> <digest>" of the file's bytes, the digest the SHA-256 of the SHA-256 digests of its pieces of 1 MiB
// in hex: the file is read once, a piece at a time.
Result<std::string> fileDigest(const std::string& path) {
  std::FILE* f = platform::OpenCFile(path, "rb");
  if (f == nullptr) return Fail(files::PathError("open", path, errno));
  std::string piece(kDigestPiece, '\0'), digests;
  std::int64_t size = 0;
  for (;;) {
    const std::size_t n = std::fread(piece.data(), 1, piece.size(), f);
    if (n > 0) {
      const platform::Sha256Digest d = platform::Sha256(std::string_view(piece.data(), n));
      digests.append(reinterpret_cast<const char*>(d.data()), d.size());
      size += static_cast<std::int64_t>(n);
    }
    if (n < piece.size()) break;
  }
  const int readError = std::ferror(f) != 0 ? errno : 0;
  std::fclose(f);
  if (readError != 0) return Fail(files::PathError("read", path, readError));
  std::string out = fmt::format("{} ", size);
  for (unsigned char c : platform::Sha256(digests)) out += fmt::format("{:02x}", c);
  return out;
}

// The record a restore wrote beside a -wal it set aside: the failure to read it, or its text when it reads as
// one, with no line end.
Result<std::string> readRecord(const std::string& path) {
  std::FILE* f = platform::OpenCFile(path, "rb");
  if (f == nullptr) return Fail(files::PathError("open", path, errno));
  std::string text(kRecordLimit, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  const int readError = std::ferror(f) != 0 ? errno : 0;
  std::fclose(f);
  if (readError != 0) return Fail(files::PathError("read", path, readError));
  if (text.ends_with('\n')) text.pop_back();
  const std::size_t space = text.find(' ');
  const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const bool wellFormed =
      space != std::string::npos && space > 0 && text.size() - space - 1 == 64 &&
      std::all_of(text.begin(), text.begin() + space, [](char c) { return c >= '0' && c <= '9'; }) &&
      std::all_of(text.begin() + space + 1, text.end(), isHex);
  if (!wellFormed) return Fail(fmt::format(fmt::runtime(kRecordUnreadable), path));
  return text;
}

// The undo's refusal of a step the system did not make, with what to do.
Err stepRefused(const Err& e) {
  std::string_view hint = kStepRefusedHeld;
  if constexpr (!platform::kWindows) {
    const files::PathFailure* f = e.Find<files::PathFailure>();
    const std::error_code why = f != nullptr ? f->Error : std::error_code();
    if (why == std::errc::operation_not_permitted)
      hint = kStepRefusedAttributes;
    else if (why == std::errc::permission_denied)
      hint = kStepRefusedPermissions;
    else
      hint = kStepRefusedOther;
  }
  return Err(fmt::format(fmt::runtime(hint), e.text())).wrap(std::string(kUndoFailed));
}

// Whether the two files hold the same bytes.
Result<bool> sameBytes(const std::string& a, const std::string& b) {
  auto x = TRY(files::Stat(a)), y = TRY(files::Stat(b));
  if (x.Size != y.Size) return false;
  return TRY(fileDigest(a)) == TRY(fileDigest(b));
}

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// SQLite's checksum of a -wal's header and frames, carried on from (s1, s2) over bytes (a multiple of 8),
// read as 32-bit words in the order the -wal's header gives.
void walChecksum(bool bigEndianWords, const unsigned char* bytes, std::size_t n, uint32_t& s1, uint32_t& s2) {
  auto word = [&](const unsigned char* p) {
    return bigEndianWords
               ? bigEndian32(p)
               : (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[0]);
  };
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    s1 += word(bytes + i) + s2;
    s2 += word(bytes + i + 4) + s1;
  }
}

constexpr std::size_t kWalHeader = 32, kWalFrameHeader = 24;

// Whether SQLite would read a frame from the -wal at path, as it reads one when it opens the database: false
// for a file shorter than its header (an empty one, as a reader leaves it) and for a header whose first
// frame is not whole or not valid (the salts of the header and the checksum carried on from it), after which
// SQLite reads no frame. A header that is not a -wal header SQLite writes counts as holding frames: what such
// a file holds cannot be told.
Result<bool> holdsAFrame(const std::string& path) {
  std::FILE* f = platform::OpenCFile(path, "rb");
  if (f == nullptr) return Fail(files::PathError("open", path, errno));
  std::string bytes(kWalHeader + kWalFrameHeader + 65536, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  const int readError = std::ferror(f) != 0 ? errno : 0;
  std::fclose(f);
  if (readError != 0) return Fail(files::PathError("read", path, readError));
  if (bytes.size() < kWalHeader) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint32_t magic = bigEndian32(h), pageSize = bigEndian32(h + 8);
  const bool bigEndianWords = (magic & 1) != 0;
  uint32_t s1 = 0, s2 = 0;
  walChecksum(bigEndianWords, h, 24, s1, s2);
  const bool header = (magic & ~uint32_t(1)) == 0x377f0682 && bigEndian32(h + 4) == 3007000 &&
                      pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0 &&
                      s1 == bigEndian32(h + 24) && s2 == bigEndian32(h + 28);
  if (!header) return true;
  if (bytes.size() < kWalHeader + kWalFrameHeader + pageSize) return false;
  const unsigned char* frame = h + kWalHeader;
  if (bigEndian32(frame) == 0 || std::memcmp(frame + 8, h + 16, 8) != 0) return false;
  walChecksum(bigEndianWords, frame, 8, s1, s2);
  walChecksum(bigEndianWords, frame + kWalFrameHeader, pageSize, s1, s2);
  return s1 == bigEndian32(frame + 16) && s2 == bigEndian32(frame + 20);
}

// What the undo of the set-aside name moved does with the -wal kept beside it.
enum class WalFate {
  None,            // there is none
  DropSecondName,  // it is still the live database's -wal as well, or, in a copy of the folder made by a tool
                   // that keeps no links, a copy of it byte for byte
  GiveBack,        // it goes back to the live database, which is as it was when the -wal was taken; what the
                   // live name has of a -wal holds no frame (a reader's), and goes with its -shm
};

// The fate of the -wal kept beside moved, or the undo's refusal: the live database has had a -wal of its own
// since, its file has changed since, or that cannot be told.
Result<WalFate> walFate(const std::string& target, const std::string& moved) {
  const std::string kept = moved + "-wal", live = target + "-wal";
  if (!files::Exists(kept)) return WalFate::None;
  auto refuse = [&](const std::string& reason) {
    return Fail(
        Err(fmt::format(fmt::runtime(kWalRefused), kept, target, reason)).wrap(std::string(kUndoFailed)));
  };
  if (files::Exists(live)) {
    auto same = sameFile(kept, live);
    if (!same) return Fail(stepRefused(same.error()));
    if (*same) return WalFate::DropSecondName;
    auto equal = sameBytes(kept, live);
    if (!equal) return Fail(stepRefused(equal.error()));
    if (*equal) return WalFate::DropSecondName;
    // What one look into the file read-only leaves, by SQLite or a backup, before the next start.
    auto frames = holdsAFrame(live);
    if (!frames) return Fail(stepRefused(frames.error()));
    if (*frames) return refuse(fmt::format(fmt::runtime(kOwnWalSince), live));
  }
  auto record = readRecord(kept + std::string(kBaseSuffix));
  if (!record) return refuse(fmt::format(fmt::runtime(kUnknownSince), record.error().text()));
  auto now = fileDigest(target);
  if (!now) return Fail(stepRefused(now.error()));
  if (*now != *record) return refuse(std::string(kChangedSince));
  return WalFate::GiveBack;
}

// A "pre-restore-" name that a restore cut short left as the live database's: its second name, or, in a copy
// of the data folder made by a tool that keeps no links, a copy of it that the restore's record marks.
struct SetAside {
  std::string Moved;
  bool Copy = false;
  WalFate Fate = WalFate::None;
};

// Gives the live database back what an unfinished restore took from it under the set-aside name: the -wal
// comes back as its fate says (over a live one that holds no frame, whose -shm goes first: SQLite rebuilds
// it from the -wal), and the -shm's second name goes. What tells the next undo that there is more to do goes
// last, so that an undo cut short is done again in full: the set-aside name, after the record of the file;
// of a copy, which only the record marks, the record, after the copy (a record left alone is removed by the
// next undo).
Result<void> undoSetAside(const std::string& target, const SetAside& s) {
  const std::string kept = s.Moved + "-wal", record = kept + std::string(kBaseSuffix);
  if (s.Fate == WalFate::DropSecondName) TRY(files::RemoveFile(kept));
  if (s.Fate == WalFate::GiveBack) {
    TRY(files::RemoveFile(target + "-shm"));
    TRY(files::RenameFile(kept, target + "-wal"));
  }
  TRY(files::RemoveFile(s.Moved + "-shm"));
  if (s.Copy) {
    TRY(files::RemoveFile(s.Moved));
    return files::RemoveFile(record);
  }
  TRY(files::RemoveFile(record));
  return files::RemoveFile(s.Moved);
}

// Whether moved is what a restore cut short set aside of target, in a copy of the data folder made by a tool
// that keeps no links: a file of its own, but byte for byte the live database, and both as the restore's
// record beside the -wal it set aside says the file was. Without a record it cannot be told, and a restore
// that finished left the live name another file.
Result<bool> copiedSetAside(const std::string& target, const std::string& moved) {
  auto record = readRecord(moved + "-wal" + std::string(kBaseSuffix));
  if (!record) return false;
  auto size = [](const std::string& path) -> Result<int64_t> { return TRY(files::Stat(path)).Size; };
  const std::string recordedSize = record->substr(0, record->find(' '));
  if (std::to_string(TRY(size(moved))) != recordedSize || std::to_string(TRY(size(target))) != recordedSize)
    return false;
  return TRY(fileDigest(moved)) == *record && TRY(fileDigest(target)) == *record;
}

// What restores cut short left in the backups folder.
struct Left {
  std::vector<SetAside> Names;           // fates not yet decided
  std::vector<std::string> LoneRecords;  // records of the file whose set-aside name and -wal are both gone
};

// The backups folder's "pre-restore-" names that are second names of the live database target, or copies of
// it that a restore cut short set aside, and the records an undo cut short left alone.
Result<Left> leftBehind(const std::string& target, const std::string& folder) {
  Left out;
  if (!files::Exists(target)) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(platform::PathFromUTF8(folder), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
    return Fail(files::PathError("open", folder, ec));
  }
  const std::string recordSuffix = std::string(kBackupSuffix) + "-wal" + std::string(kBaseSuffix);
  std::vector<std::string> setAside, records;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(files::PathError("readdirent", folder, ec));
    const std::string name = platform::PathToUTF8(it->path().filename());
    if (!name.starts_with(kPreRestorePrefix)) continue;
    if (name.ends_with(kBackupSuffix)) setAside.push_back(files::Join(folder, name));
    if (name.ends_with(recordSuffix)) records.push_back(files::Join(folder, name));
  }
  if (ec) return Fail(files::PathError("readdirent", folder, ec));
  for (std::string& moved : setAside) {
    if (TRY(sameFile(moved, target)))
      out.Names.push_back({std::move(moved), false});
    else if (TRY(copiedSetAside(target, moved)))
      out.Names.push_back({std::move(moved), true});
  }
  for (std::string& record : records) {
    const std::string moved =
        record.substr(0, record.size() - recordSuffix.size()) + std::string(kBackupSuffix);
    if (!files::Exists(moved) && !files::Exists(moved + "-wal")) out.LoneRecords.push_back(std::move(record));
  }
  return out;
}

// What restores cut short left in dataDir with the fate of each set-aside name's -wal, every one decided
// before any is undone.
Result<Left> plan(std::string_view dataDir) {
  const std::string target = files::Join(dataDir, store::kDatabaseFileName);
  auto left = leftBehind(target, Dir(dataDir));
  if (!left) return Fail(stepRefused(left.error()));
  for (SetAside& s : left->Names) s.Fate = TRY(walFate(target, s.Moved));
  return left;
}

}  // namespace

Result<std::vector<std::string>> UnfinishedRestores(std::string_view dataDir) {
  std::vector<std::string> out;
  for (SetAside& s : TRY(plan(dataDir)).Names) out.push_back(std::move(s.Moved));
  return out;
}

Result<UndoneRestore> UndoUnfinishedRestore(std::string_view dataDir) {
  UndoneRestore out;
  const std::string target = files::Join(dataDir, store::kDatabaseFileName);
  const std::string folder = Dir(dataDir);
  const Left left = TRY(plan(dataDir));
  for (const SetAside& s : left.Names) {
    if (auto r = undoSetAside(target, s); !r) return Fail(stepRefused(r.error()));
    out.SetAside.push_back(s.Moved);
  }
  for (const std::string& record : left.LoneRecords)
    if (auto r = files::RemoveFile(record); !r) return Fail(stepRefused(r.error()));
  if (!out.SetAside.empty() || !left.LoneRecords.empty()) {
    if (auto r = files::SyncFolder(folder); !r) return Fail(stepRefused(r.error()));
    if (auto r = files::SyncFolder(dataDir); !r) return Fail(stepRefused(r.error()));
  }
  // Only a restore writes these names, and none runs beside the caller, who holds the data folder's lock.
  for (std::string_view suffix : kRestoreTemporaries) {
    const std::string path = target + std::string(suffix);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(platform::PathFromUTF8(path), ec)))
      continue;
    if (auto r = files::RemoveFile(path); !r) {
      out.NotRemoved.push_back(r.error());
      continue;
    }
    out.Removed.push_back(std::string(store::kDatabaseFileName) + std::string(suffix));
  }
  return out;
}

Result<void> copyDatabase(std::string_view source, std::string_view target) {
  TRY(files::CreateExclusive(target));
  auto from = TRY(store::CopySource::Open(source));
  TRY(from.CopyTo(target));
  TRY(from.Close());
  return files::SyncFile(target);
}

Restored Restore(std::string_view dataDir, std::string_view backup, const RunningCheck& running, const NowFunc& now) {
  Restored out;
  if (!running) {
    out.Status = Fail(std::string(kRunningCheckRequired));
    return out;
  }
  const NowFunc clockNow = now ? now : NowFunc([] { return clock::SystemClock()->Now(); });

  auto isRunning = running();
  if (!isRunning) {
    out.Status = Fail(wrapped(isRunning.error(), kRunningUnknown));
    return out;
  }
  if (*isRunning) {
    out.Status = Fail(Err(ErrHubRunning));
    return out;
  }

  Verified v = VerifyFile(backup);
  if (!v) {
    out.Status = std::move(v.Status);
    return out;
  }
  out.Info = std::move(v.Info);
  auto fail = [&](Err e) {
    out.Status = Fail(std::move(e));
    return out;
  };

  const std::string target = files::Join(dataDir, store::kDatabaseFileName);
  if (files::Abs(backup) == files::Abs(target)) return fail(Err(std::string(kSelfRestore)));
  if (auto r = files::MakeFolders(dataDir, kBackupFolderMode); !r)
    return fail(wrapped(r.error(), kFolderFailed));

  // A restore cut short before left the old database under a second name and its -wal beside that name only:
  // the database set aside below would be that file without its last commits.
  if (auto r = UndoUnfinishedRestore(dataDir); !r) return fail(wrapped(r.error(), kMoveFailed));

  const std::string tmp = target + std::string(kRestoreTmpSuffix);
  (void)files::RemoveFile(tmp);
  if (auto r = copyDatabase(backup, tmp); !r) {
    (void)files::RemoveFile(tmp);
    return fail(wrapped(r.error(), kRestoreCopyFailed));
  }

  // A database stays under the live name at every instant: the old one is kept by a second name in the
  // backups folder, and the copy then takes the live name in one rename. A process that dies on the way
  // leaves the old database or the restored one in place, never none; when it dies before the rename, the
  // old database's second name is taken back by UndoUnfinishedRestore at the next start or restore.
  std::string base;  // the record of the database file beside its -wal set aside, when there is one
  if (files::Exists(target)) {
    // The old database is set aside as one complete file: its latest commits, which a hub that was killed
    // left in its -wal, go into the file first. Where they cannot, the companions go with it below.
    (void)store::FoldLog(target);
    const std::string folder = Dir(dataDir);
    if (auto r = files::MakeFolders(folder, kBackupFolderMode); !r) {
      (void)files::RemoveFile(tmp);
      return fail(wrapped(r.error(), kMoveFailed));
    }
    std::string moved =
        files::Join(folder, fmt::format("{}{}{}", kPreRestorePrefix, utcStamp(clockNow()), kBackupSuffix));
    for (int n = 2; files::Exists(moved); ++n) {
      moved = files::Join(folder,
                          fmt::format("{}{}-{}{}", kPreRestorePrefix, utcStamp(clockNow()), n, kBackupSuffix));
    }
    // Until the copy is in place, a failure leaves the data folder as it was.
    std::vector<std::string> kept;
    auto undo = [&](const Err& e) {
      for (const std::string& k : kept) (void)files::RemoveFile(k);
      (void)files::RemoveFile(tmp);
      return fail(wrapped(e, kMoveFailed));
    };
    for (std::string_view suffix : kKept) {
      const std::string from = target + std::string(suffix);
      if (!suffix.empty() && !files::Exists(from)) continue;
      const std::string to = moved + std::string(suffix);
      if (auto r = files::Link(from, to); !r) return undo(r.error());
      kept.push_back(to);
      if (auto r = files::MakePrivate(to); !r) return undo(r.error());
    }
    // The -wal may go back to the live name only while the database file is as it is now, which is recorded
    // beside it; an undo of this restore cut short compares the file with it.
    if (files::Exists(target + "-wal")) {
      base = moved + "-wal" + std::string(kBaseSuffix);
      auto digest = fileDigest(target);
      if (!digest) return undo(digest.error());
      kept.push_back(base);
      if (auto r = files::WritePrivateFile(base, *digest + "\n"); !r) return undo(r.error());
      if (auto r = files::SyncFile(base); !r) return undo(r.error());
    }
    // The old database's names in the backups folder are durable before the live name stops naming it.
    if (auto r = files::SyncFolder(folder); !r) return undo(r.error());
    // Its -wal must go before the copy takes the name, or SQLite would replay it into the copy as its own;
    // the -shm first, which SQLite rebuilds from the -wal anyway.
    for (std::string_view suffix : {std::string_view("-shm"), std::string_view("-wal")}) {
      if (auto r = files::RemoveFile(target + std::string(suffix)); !r) return undo(r.error());
    }
    out.MovedTo = moved;
  } else {
    // Companions without their database belong to nothing, but SQLite would replay a stale -wal into the
    // restored file as if it were its own.
    for (std::string_view suffix : kCompanions) {
      const std::string stale = target + std::string(suffix);
      if (!files::Exists(stale)) continue;
      if (auto r = files::RemoveFile(stale); !r) {
        (void)files::RemoveFile(tmp);
        return fail(wrapped(r.error(), kMoveFailed));
      }
    }
  }
  // The removals are durable before the rename can be: a -wal that came back beside the copy would be
  // replayed into it.
  if (auto r = files::SyncFolder(dataDir); !r) {
    (void)files::RemoveFile(tmp);
    return fail(wrapped(r.error(), kPlaceFailed));
  }

  if (auto r = files::RenameFile(tmp, target); !r) return fail(wrapped(r.error(), kPlaceFailed));
  if (auto r = files::SyncFolder(dataDir); !r) return fail(wrapped(r.error(), kPlaceFailed));
  // The database set aside is no longer the live one: no undo looks at its record again.
  if (!base.empty()) (void)files::RemoveFile(base);
  return out;
}

}  // namespace hub::backup
