// Cursor verification: before the first push of an identity the hub's log and the cloud's copy must agree.
// When they do not, the operations the cloud may lack go to an orphaned-operations file and, once that file
// is on disk, the hub is marked as needing a new claim.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cloud/error.hpp"
#include "domain/instant.hpp"
#include "files/files.hpp"
#include "json/json.hpp"
#include "sync/op_ref.hpp"
#include "sync/sync.hpp"

namespace hub::sync {

namespace {

constexpr unsigned kFolderMode = 0755;
constexpr std::string_view kMsgExportPending =
    "reclaim: işlemlerin kopyası yazılamadı; ana bilgisayar yeniden kurulum için işaretlenmedi, gönderim durdu "
    "ve dışa aktarma yeniden denenecek";

struct OrphanedCursor {
  int64_t LastSeq = 0;
  std::string LastOpID;
};
struct OrphanedLocal {
  int64_t LastSeq = 0;
  int64_t PushedThrough = 0;
  std::string OpIDAtCloudSeq;
};
struct OrphanedOps {
  std::string ExportedAt;
  std::string Reason;
  std::string HubID;
  std::string RestaurantID;
  int64_t HubEpoch = 0;
  OrphanedCursor Cloud;
  OrphanedLocal Local;
  std::vector<json::RawJSON> Ops;
};
constexpr auto FieldTable(json::Of<OrphanedCursor>) {
  return json::table(json::field("lastSeq", &OrphanedCursor::LastSeq),
                     json::field("lastOpId", &OrphanedCursor::LastOpID));
}
constexpr auto FieldTable(json::Of<OrphanedLocal>) {
  return json::table(json::field("lastSeq", &OrphanedLocal::LastSeq),
                     json::field("pushedThrough", &OrphanedLocal::PushedThrough),
                     json::field("opIdAtCloudSeq", &OrphanedLocal::OpIDAtCloudSeq));
}
constexpr auto FieldTable(json::Of<OrphanedOps>) {
  return json::table(
      json::field("exportedAt", &OrphanedOps::ExportedAt), json::field("reason", &OrphanedOps::Reason),
      json::field("hubId", &OrphanedOps::HubID), json::field("restaurantId", &OrphanedOps::RestaurantID),
      json::field("hubEpoch", &OrphanedOps::HubEpoch), json::field("cloud", &OrphanedOps::Cloud),
      json::field("local", &OrphanedOps::Local), json::field("ops", &OrphanedOps::Ops));
}

std::string identityKey(const domain::HubIdentity& id) {
  return fmt::format("{}#{}", id.HubID, id.Epoch);
}

}  // namespace

// Compact JSON laid out with two-space indentation, one member or element per line, ": " after a key and
// empty objects and arrays kept as {} and [].
std::string IndentJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The durable, owner-only way to write an orphaned-operations file: a temporary name beside it (0600),
// flushed, then renamed over the final name.
base::Result<void> WriteJSONFile(const std::string& path, std::string_view compactJSON) {
  TRY(files::MakeFolders(files::FolderOf(path), kFolderMode));
  const std::string bytes = IndentJSON(compactJSON);
  return files::WriteThenRename(path + ".tmp", path, files::Rename::Replace,
                                [&](const std::string& tmp) { return files::WritePrivateFile(tmp, bytes); });
}

// "orphaned-ops-20260310-090507-045.json" for the UTC instant 2026-03-10T09:05:07.045Z.
std::string OrphanedFileName(domain::Instant at) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  return fmt::format("orphaned-ops-{:%Y%m%d-%H%M%S}-{:03d}.json", secs, (ms - secs).count());
}

bool Syncer::isVerified(const domain::HubIdentity& id) {
  std::lock_guard lock(mu_);
  return cursorVerified_ && verifiedFor_ == identityKey(id);
}

void Syncer::invalidateCursor() {
  std::lock_guard lock(mu_);
  cursorVerified_ = false;
}

bool Syncer::acknowledge(std::string_view step, int64_t seq, std::string opID) {
  // The pair must never name another seq's operation, or a later cursor check, once the operation is pruned,
  // compares the cloud's id with the wrong one and reclaims a sound hub. An acknowledged seq outside the
  // batch gets its id from the log (or the pair already stored for it); failing that no id is kept. The
  // ledger writes the mark and the pair in one transaction.
  if (opID.empty()) opID = localOpID(seq).value_or("");
  if (auto r = o_.Ledger->Acknowledge(seq, opID); !r) {
    o_.Log.Errorf("{}: pushedThrough yazılamadı: {}", step, r.error().text());
    return false;
  }
  return true;
}

base::Result<std::optional<std::string>> Syncer::storedOpID(int64_t seq) {
  auto batch = TRY(o_.Engine->PendingOps(seq - 1, 1, 0));
  if (batch.Ops.empty()) return std::nullopt;
  OpRef ref;
  if (!json::DecodeLenient(batch.Ops.front().Bytes, ref) || ref.Seq != seq) return std::nullopt;
  return ref.OpID;
}

base::Result<std::string> Syncer::localOpID(int64_t seq) {
  if (auto inLog = TRY(storedOpID(seq))) return *inLog;
  // A pair that cannot be read counts as missing.
  auto ack = o_.Ledger->LastAck();
  if (!ack || ack->Seq != seq) return std::string();
  return ack->OpID;
}

VerifyOutcome Syncer::VerifyCursor(std::stop_token stop) {
  const auto id = registered();
  if (!id) return VerifyOutcome::Blocked;
  auto cursor = o_.Cloud->Cursor(domain::Context{stop, {}});
  noteResult(cursor ? nullptr : &cursor.error());
  if (!cursor) {
    if (const cloud::Error* e = cloud::AsError(cursor.error()); e && e->Reached()) {
      setBlocked(e->Code);
      return VerifyOutcome::Blocked;
    }
    o_.Log.Debugf("cursor: {}", cursor.error().text());
    return VerifyOutcome::Unreachable;
  }
  const domain::SyncInfo info = o_.Engine->SyncInfo();
  const int64_t localSeq = info.Cursor.Seq, pushed = info.PushedThrough, cloudSeq = cursor->LastSeq;
  const std::string cloudOpID = cursor->LastOpID.value_or("");

  bool match = false;
  std::string local;
  if (cloudSeq == 0) {
    match = true;
  } else if (cloudSeq > 0 && cloudSeq <= localSeq) {
    auto found = localOpID(cloudSeq);
    if (!found) {
      o_.Log.Errorf("cursor: yerel işlem okunamadı: {}", found.error().text());
      return VerifyOutcome::Unreachable;
    }
    local = std::move(*found);
    match = !local.empty() && local == cloudOpID;
  }
  if (!match) {
    reclaim(*id, info, cloudSeq, cloudOpID, local);
    return VerifyOutcome::Failed;
  }

  if (pushed < cloudSeq) {
    // The cloud holds more than the mark says: an acknowledgement, with the id just compared.
    if (!acknowledge("cursor", cloudSeq, local)) return VerifyOutcome::Unreachable;
    o_.Log.Infof("bulut {} işlemi zaten almış; gönderim {}'den sürüyor", cloudSeq, cloudSeq + 1);
  } else if (pushed > cloudSeq) {
    // The mark moves back alone: the acknowledged pair still names what the cloud confirmed last.
    if (auto r = o_.Engine->AckPushed(cloudSeq); !r) {
      o_.Log.Errorf("cursor: pushedThrough yazılamadı: {}", r.error().text());
      return VerifyOutcome::Unreachable;
    }
  }
  {
    std::lock_guard lock(mu_);
    cursorVerified_ = true;
    verifiedFor_ = identityKey(*id);
  }
  o_.Log.Infof("bulut imleci doğrulandı (seq {})", cloudSeq);
  return VerifyOutcome::Passed;
}

base::Result<void> Syncer::exportOrphans(const domain::HubIdentity& id, const domain::SyncInfo& info,
                                         std::string_view reason, int64_t cloudSeq,
                                         const std::string& cloudOpID, const std::string& localOpID) {
  if (o_.DataDir.empty()) return {};  // the export is switched off
  auto all = o_.Engine->PendingOps(std::min(info.PushedThrough, cloudSeq), 0, 0);
  if (!all) {
    o_.Log.Errorf("reclaim: yerel işlemler okunamadı: {}", all.error().text());
    return base::Fail(std::move(all).error());
  }
  const domain::Instant at = o_.Engine->Now();
  OrphanedOps record{.ExportedAt = domain::FormatInstant(at),
                     .Reason = std::string(reason),
                     .HubID = id.HubID,
                     .RestaurantID = id.RestaurantID,
                     .HubEpoch = id.Epoch,
                     .Cloud = {cloudSeq, cloudOpID},
                     .Local = {info.Cursor.Seq, info.PushedThrough, localOpID},
                     .Ops = std::move(all->Ops)};
  const std::string name = OrphanedFileName(at);
  if (auto r = WriteJSONFile(files::Join(o_.DataDir, name), json::Write(record)); !r) {
    o_.Log.Errorf("reclaim: {} yazılamadı: {}", name, r.error().text());
    return r;
  }
  o_.Log.Warnf("reclaim: {} yerel işlem {} dosyasına aktarıldı", record.Ops.size(), name);
  return {};
}

void Syncer::reclaim(const domain::HubIdentity& id, const domain::SyncInfo& info, int64_t cloudSeq,
                     const std::string& cloudOpID, const std::string& localOpID) {
  const int64_t localSeq = info.Cursor.Seq;
  const std::string reason = cloudSeq > localSeq ? "CLOUD_AHEAD" : "OP_MISMATCH";
  o_.Log.Errorf(
      "bulut imleci uyuşmuyor ({}: bulut seq {}, yerel seq {}); ana bilgisayar yedekten açıldı, yeniden "
      "kurulması gerekiyor",
      reason, cloudSeq, localSeq);
  // The new claim's wipe deletes the operations the cloud lacks, and the file is their only copy: the hub
  // is marked only once the file is on disk. Until then it stays claimed with its push blocked, and the push
  // loop checks the cursor, and so exports, again after its back-off.
  if (!exportOrphans(id, info, reason, cloudSeq, cloudOpID, localOpID)) {
    o_.Log.Errorf("{}", kMsgExportPending);
    std::lock_guard lock(mu_);
    cursorVerified_ = false;
    verifiedFor_.clear();
    if (!pushBlocked_ || pushBlocked_->Code != kReclaimExportFailed) {
      const domain::Instant now = o_.Now();
      pushBlocked_ = domain::PushBlocked{std::string(kReclaimExportFailed), domain::FormatInstant(now)};
      blockedAt_ = now;
    }
    return;
  }
  if (auto r = o_.Engine->SetNeedsReclaim(); !r)
    o_.Log.Errorf("reclaim: durum yazılamadı: {}", r.error().text());
  std::lock_guard lock(mu_);
  cursorVerified_ = false;
  verifiedFor_.clear();
  const domain::Instant now = o_.Now();
  pushBlocked_ = domain::PushBlocked{std::string(kReclaimRequired), domain::FormatInstant(now)};
  blockedAt_ = now;
}

}  // namespace hub::sync
