#pragma once
// The sync service's ledger: how far the cloud has acknowledged the operation log. Implemented by the engine,
// which keeps the pushed-through mark; the sync service gets it from the host. Conventions:
// domain/context.hpp.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "domain/context.hpp"

namespace hub::domain {

// The position the cloud acknowledged last: its seq and the id of the operation at that seq, empty when it
// is not known. The pair outlives the operation's row, so that a cursor check can still name it once the
// operation is pruned.
struct CloudAck {
  int64_t Seq = 0;
  std::string OpID;

  bool operator==(const CloudAck&) const = default;
};

class SyncLedger {
 public:
  virtual ~SyncLedger() = default;

  // Records that the cloud holds the log through seq (clamped to the log as Engine::AckPushed clamps it) and
  // that opID is the id of the operation at seq (empty: not known, and no id is kept for it). The pushed-
  // through mark, the push time and the acknowledged pair are written in one transaction, so a crash or a
  // power cut at any point leaves the pair and the mark of one acknowledgement, never a seq with another
  // seq's id. A "sync" event follows when the mark moved.
  [[nodiscard]] virtual base::Result<void> Acknowledge(int64_t seq, std::string_view opID) = 0;
  // The acknowledged pair as stored: seq 0 and no id before the first acknowledgement.
  [[nodiscard]] virtual base::Result<CloudAck> LastAck() = 0;
};

}  // namespace hub::domain
