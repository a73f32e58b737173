#pragma once
// The sync service keeps the hub and the restaurant's cloud account in step. Five tasks run side by side
// from Run until its stop is requested:
//
//   watchOps       the engine's "op" events wake the push loop
//   heartbeatLoop  tells the cloud the hub is alive; learns the cloud's time, a takeover, a new master
//   version pushLoop       sends the operation log in batches, after checking the cloud's cursor for the
//   identity pullLoop       fetches changed master data onlineLoop     turns the time of the last cloud
//   contact into the engine's online flag
//
// The loops are thin: each turn's decisions are in PushOnce, VerifyCursor, HeartbeatOnce and PullOnce, which
// tests call directly. Every wait goes through the Wait option and every stamp through Now, so a test drives
// the intervals, the back-off, the ten-minute push block and the online window without sleeping.
//
// Lock: mu_ guards the service's own state. It is never held across a call into the engine, the cloud or the
// file system; Now, NetworkProfile and the logger are called under it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cloud/api.hpp"
#include "domain/auth_port.hpp"
#include "domain/cloud_port.hpp"
#include "domain/engine_port.hpp"
#include "domain/ledger_port.hpp"
#include "logx/logger.hpp"
#include "sync/backoff.hpp"
#include "sync/wake.hpp"

namespace hub::cloud {
class Client;
}

namespace hub::sync {

// The sync service's port to the cloud; failures carry the cloud Error unmapped.
class Cloud {
 public:
  virtual ~Cloud() = default;

  [[nodiscard]] virtual base::Result<cloud::CursorResult> Cursor(const domain::Context& ctx) = 0;
  [[nodiscard]] virtual base::Result<cloud::HeartbeatResult> Heartbeat(const domain::Context& ctx,
                                                                       cloud::HeartbeatInput input) = 0;
  [[nodiscard]] virtual base::Result<cloud::MasterResult> Master(const domain::Context& ctx,
                                                                 std::string_view known) = 0;
  [[nodiscard]] virtual base::Result<cloud::PushResult> Push(const domain::Context& ctx, int64_t hubEpoch,
                                                             const std::vector<json::RawJSON>& ops) = 0;
};

// The cloud client as the sync service's port; the client must outlive it.
class ClientCloud final : public Cloud {
 public:
  explicit ClientCloud(cloud::Client& client) : client_(client) {}
  base::Result<cloud::CursorResult> Cursor(const domain::Context& ctx) override;
  base::Result<cloud::HeartbeatResult> Heartbeat(const domain::Context& ctx,
                                                 cloud::HeartbeatInput input) override;
  base::Result<cloud::MasterResult> Master(const domain::Context& ctx, std::string_view known) override;
  base::Result<cloud::PushResult> Push(const domain::Context& ctx, int64_t hubEpoch,
                                       const std::vector<json::RawJSON>& ops) override;

 private:
  cloud::Client& client_;
};

// Zero values take the defaults.
struct Options {
  domain::Engine* Engine = nullptr;       // required; not owned
  domain::SyncLedger* Ledger = nullptr;   // required: what the cloud has acknowledged; not owned
  sync::Cloud* Cloud = nullptr;           // required; not owned
  domain::Authenticator* Auth = nullptr;  // none: no revocation after pulls
  domain::SyncOptions Sync;               // 30 s, 75 s, 5 s, 60 s for each one not positive
  std::string DataDir;                    // orphaned-operations files; none written when empty
  int64_t Port = 0;                       // the LAN port sent with each address
  std::string Version;                    // the cloud client fills its own when empty
  std::string Platform;                   // "windows-386"
  logx::Logger Log;
  std::function<std::string()> NetworkProfile;
  bool Hosted = false;                   // no LAN addresses and no host name are sent
  std::function<domain::Instant()> Now;  // the service's own stamps; the system clock
  RandFunc Rand;                         // the back-off's jitter; SharedRand
  WaitFunc Wait;                         // the heartbeat, push and pull waits; DefaultWait
  std::function<std::vector<domain::LanAddress>()> Addresses;  // LanAddresses(Port)
  std::function<std::optional<std::string>()> HostName;        // sync::HostName
  std::chrono::milliseconds BlockedRetry{0};                   // 10 min
  int64_t MaxOps = 0;                                          // 200
  int64_t MaxBytes = 0;                                        // 512 KiB
};

enum class PushOutcome { Idle, More, Backoff, Blocked, Reverify };
enum class VerifyOutcome { Passed, Failed, Unreachable, Blocked };
std::string_view String(PushOutcome o);
std::string_view String(VerifyOutcome o);

// The push block code of a reclaim: a report only; the push loop stops because the hub is unregistered.
inline constexpr std::string_view kReclaimRequired = "HUB_RECLAIM_REQUIRED";
// The push block code while a reclaim's orphaned-operations file cannot be written: the hub stays claimed
// and the push loop checks the cursor, and so exports, again after its back-off.
inline constexpr std::string_view kReclaimExportFailed = "HUB_RECLAIM_EXPORT_FAILED";

class Syncer final : public domain::SyncControl {
 public:
  explicit Syncer(Options options);
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Runs the five tasks until stop is requested; returns when all have ended.
  void Run(std::stop_token stop);

  // ---- SyncControl ----
  domain::SyncStatus Status() override;
  void TriggerNow() override;
  void TriggerPull() override;

  // ---- one turn of each loop ----
  PushOutcome PushOnce(std::stop_token stop);
  VerifyOutcome VerifyCursor(std::stop_token stop);
  cloud::HeartbeatInput HeartbeatInput();
  [[nodiscard]] base::Result<void> HeartbeatOnce(std::stop_token stop);
  [[nodiscard]] base::Result<void> PullOnce(std::stop_token stop);

  const Options& options() const { return o_; }

 private:
  void watchOps(std::stop_token stop);
  void heartbeatLoop(std::stop_token stop);
  void pushLoop(std::stop_token stop);
  void pullLoop(std::stop_token stop);
  void onlineLoop(std::stop_token stop);

  std::optional<domain::HubIdentity> registered();
  void noteResult(const base::Err* failure);
  void updateOnline();
  void setBlocked(std::string_view code);
  void clearBlocked();
  std::optional<std::chrono::nanoseconds> blockedFor();
  void setHubStatus(const std::string& status);
  // "step: CODE" at warning for a refusal that stands (it counts as contact), "step: failure" at debug else.
  void logCallFailure(std::string_view step, const base::Err& failure);

  PushOutcome pushError(const base::Err& failure, int64_t from);
  void notePushFailure(const base::Err& failure);
  void notePushRecovered();

  bool isVerified(const domain::HubIdentity& id);
  void invalidateCursor();
  // Records the cloud's acknowledgement through seq with the id of the operation at seq, looked up when the
  // caller has none; false when it could not be stored.
  [[nodiscard]] bool acknowledge(std::string_view step, int64_t seq, std::string opID);
  [[nodiscard]] base::Result<std::string> localOpID(int64_t seq);
  [[nodiscard]] base::Result<std::optional<std::string>> storedOpID(int64_t seq);
  // The operations the cloud may lack, to an orphaned-operations file in the data folder; a failure once it is
  // logged. Without a data folder nothing is written and that is no failure.
  [[nodiscard]] base::Result<void> exportOrphans(const domain::HubIdentity& id, const domain::SyncInfo& info,
                                                 std::string_view reason, int64_t cloudSeq,
                                                 const std::string& cloudOpID, const std::string& localOpID);
  void reclaim(const domain::HubIdentity& id, const domain::SyncInfo& info, int64_t cloudSeq,
               const std::string& cloudOpID, const std::string& localOpID);

  bool wait(std::stop_token stop, std::chrono::nanoseconds d, std::initializer_list<WakeQueue*> queues);
  Backoff newBackoff();

  Options o_;
  std::shared_ptr<WakeBoard> board_ = std::make_shared<WakeBoard>();
  WakeQueue pushWake_{board_}, triggerWake_{board_}, pullWake_{board_}, hbWake_{board_};

  std::mutex mu_;  // guards every field below
  bool cursorVerified_ = false;
  std::string verifiedFor_;
  std::optional<domain::PushBlocked> pushBlocked_;
  domain::Instant blockedAt_{};
  domain::Instant lastContact_{};  // zero until the first contact
  std::optional<std::string> lastPullAt_;
  std::string hubStatus_;
  bool online_ = false, onlineKnown_ = false;
  int64_t pushFailures_ = 0;
  std::optional<domain::Instant> pushFailLogged_;
};

// "10m0s", "1h0m0s", "1.5s", "250ms": a duration as the block's log line writes it.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace hub::sync

namespace hub::sync {

// The name of an orphaned-operations file for the hub time of its export (UTC, milliseconds in three digits).
std::string OrphanedFileName(domain::Instant at);
// Compact JSON laid out with two-space indentation.
std::string IndentJSON(std::string_view compact);
// Writes the JSON, indented, to path + ".tmp" (owner-only), flushes it and renames it to path; the folders
// on the way are made.
[[nodiscard]] base::Result<void> WriteJSONFile(const std::string& path, std::string_view compactJSON);

}  // namespace hub::sync
