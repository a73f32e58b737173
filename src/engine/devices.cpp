// Device records: every pairing and revocation of a device row is written with its operation of the log in
// one transaction, numbered after the last seq and published before the engine lock is released.

#include <string>
#include <utility>
#include <vector>

#include "domain/device.hpp"
#include "domain/errors.hpp"
#include "domain/instant.hpp"
#include "domain/ops.hpp"
#include "domain/payloads.hpp"
#include "domain/text.hpp"
#include "engine/engine.hpp"
#include "engine/state.hpp"
#include "engine/work.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::engine {

namespace {

constexpr std::string_view kMsgTokenHashRequired = "Belirteç özeti gerekli.";
constexpr std::string_view kMsgDeviceNotFound = "Cihaz bulunamadı.";
constexpr std::string_view kMsgUnknownDeviceEvent = "Bilinmeyen cihaz olayı.";

}  // namespace

// Runs wholly under the engine lock. Row changes go into the transaction as they are decided,
// while their operations gather in ops. The closing write stores those operations and the new
// lastSeq, then commits, and only then do the in-memory counters move and subscribers hear of it.
// A refusal on the way therefore leaves both the file and State as they were.
base::Result<void> Engine::RecordDevice(const domain::DeviceEvent& event) {
  return withLock([&](State& s) -> base::Result<void> {
    if (s.Closed) return base::Fail(ClosedError());
    if (s.Ident.HubID.empty() || s.Ident.Epoch < 1) return base::Fail(domain::NewError("HUB_NOT_REGISTERED"));
    const std::string at = domain::FormatInstant(nowMillis());
    // An open business day wins over the clock, so a device paired after midnight is still filed
    // under the day that has not been closed.
    const std::string date = s.OpenBusinessDate.value_or(operationalDate(s, nowMillis()));
    const std::string deviceID =
        event.ActorDeviceID.empty() ? std::string(domain::kHubDeviceID) : event.ActorDeviceID;

    auto tx = db_->Begin();
    if (!tx) return base::Fail(StorageError());
    // The transaction ends on every way out: a refusal below drops it, and a dropped Tx rolls itself back.
    std::vector<PreparedOp> ops;
    // Counted in a copy, so that a refusal uses up no numbers. With LastSeq 41, pairing over one
    // live row gives the revocation 42 and the pairing 43, and 43 is what gets stored.
    int64_t seq = s.LastSeq;
    // Only prepares the operation; its JSON stays empty until write fills it in.
    auto op = [&](std::string_view type, std::optional<std::string> actor,
                  const domain::PayloadRecord& payload) -> base::Result<void> {
      auto made = TRY(internalOp(s, ++seq, type, std::move(actor), deviceID, date, at, payload, {}));
      ops.push_back(PreparedOp{std::move(made), {}});
      return {};
    };
    // Revokes the live rows among them, each with its operation first.
    auto revoke = [&](const std::vector<domain::Device>& rows, std::string_view reason,
                      const std::string& actorUser) -> base::Result<void> {
      for (const domain::Device& row : rows) {
        // A row already revoked keeps its first time and reason and yields no operation, which
        // makes a repeated revocation harmless.
        if (row.RevokedAt) continue;
        const std::string& actor = actorUser.empty() ? row.UserID : actorUser;
        const domain::DeviceRevokedPayload p{
            .DeviceID = row.DeviceID, .UserID = row.UserID, .Reason = std::string(reason)};
        TRY(op(domain::kOpDeviceRevoked, actor, domain::PayloadRecord(p)));
        if (!tx->RevokeDevice(row.ID, reason, at)) return base::Fail(StorageError());
      }
      return {};
    };

    if (event.Type == domain::kOpDevicePaired) {
      domain::Device d = event.Device;
      if (d.ID.empty()) d.ID = ids::NewV7();
      d.DeviceName = std::string(domain::JSTrim(d.DeviceName));
      if (d.CreatedAt.empty()) d.CreatedAt = at;
      if (d.LastSeenAt.empty()) d.LastSeenAt = at;
      // A pairing starts live, whatever revocation the caller's record carried.
      d.RevokedAt.reset();
      d.RevokeReason.reset();
      if (d.TokenHash.empty()) {
        return base::Fail(domain::InvalidCommand("device.tokenHash", std::string(kMsgTokenHashRequired)));
      }
      // The live rows of this device and user are revoked before the new one goes in; inserted
      // first, it would be among the rows found. The revocations name the user as actor even when
      // someone else did the pairing.
      auto live = tx->LiveDevices(d.DeviceID, d.UserID);
      if (!live) return base::Fail(StorageError());
      TRY(revoke(*live, domain::kRevokeLogout, d.UserID));
      const domain::DevicePairedPayload p{
          .DeviceID = d.DeviceID, .UserID = d.UserID, .DeviceName = d.DeviceName, .Platform = d.Platform};
      TRY(op(domain::kOpDevicePaired, event.ActorUserID.empty() ? d.UserID : event.ActorUserID,
             domain::PayloadRecord(p)));
      if (!tx->InsertDevice(d)) return base::Fail(StorageError());
    } else if (event.Type == domain::kOpDeviceRevoked) {
      std::vector<domain::Device> candidates;
      // A row id takes precedence over the device and user ids, which are not looked at when it is
      // given.
      if (!event.RowID.empty()) {
        auto row = tx->GetDevice(event.RowID);
        if (!row) return base::Fail(StorageError());
        // Two levels: an empty result is a storage failure, an empty optional inside it a row that
        // does not exist.
        if (!*row) {
          domain::Error e = domain::NewError("COMMAND_INVALID");
          e.Message = std::string(kMsgDeviceNotFound);
          return base::Fail(std::move(e));
        }
        candidates.push_back(std::move(**row));
      } else {
        auto live = tx->LiveDevices(event.DeviceID, event.UserID);
        if (!live) return base::Fail(StorageError());
        candidates = std::move(*live);
      }
      TRY(revoke(candidates, event.Reason, event.ActorUserID));
    } else {
      return base::Fail(domain::InvalidCommand("type", std::string(kMsgUnknownDeviceEvent)));
    }
    if (ops.empty()) {  // nothing live to revoke: nothing written
      (void)tx->Rollback();
      return {};
    }

    // The stored mark only rises. After the clock is set back, operations carry the earlier time
    // but lastCreatedAt stays, and evaluateClock measures the clock against it.
    const bool later = at > s.LastCreatedAt;
    auto write = [&]() -> base::Result<void> {
      for (PreparedOp& p : ops) {
        p.JSON = json::Write(p.Op);
        TRY(tx->InsertOp(p.Op.Seq, p.Op.OpID, p.Op.Type, p.Op.CreatedAt, p.JSON));
      }
      TRY(tx->SetMeta("lastSeq", std::to_string(seq)));
      if (later) TRY(tx->SetMeta("lastCreatedAt", at));
      return tx->Commit();
    };
    if (!write()) {
      (void)tx->Rollback();
      return base::Fail(StorageError());
    }
    // Memory follows the commit: moved earlier, a failed commit would leave a gap in the numbers
    // and subscribers with an operation that was never stored.
    s.LastSeq = seq;
    if (later) s.LastCreatedAt = at;
    publishOps(s, ops);
    return {};
  });
}

}  // namespace hub::engine
