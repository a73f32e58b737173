#pragma once
// Everything the engine lock guards, in one record reachable only inside Engine::withLock. Internal to the
// engine.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "domain/check.hpp"
#include "domain/identity.hpp"
#include "domain/master.hpp"
#include "domain/shift.hpp"
#include "domain/stock.hpp"
#include "engine/live_checks.hpp"
#include "engine/master_index.hpp"
#include "engine/settled_lines.hpp"

namespace hub::engine {

// The failure of every operation after Close: "engine: closed", carrying "HUB_NOT_READY" for terminals.
base::Err ClosedError();

struct State {
  bool Closed = false;  // set by Close; every operation refuses from then on

  domain::HubIdentity Ident;  // State is the stored state; the reported one is ReportedState()
  bool Superseded = false;
  int64_t LastSeq = 0;
  int64_t PushedThrough = 0;
  std::optional<std::string> OpenBusinessDate;
  std::optional<std::string> LastClosedBusinessDate;
  std::string LastCreatedAt;  // the newest createdAt of the log, empty for none
  std::string LastServerTime;
  std::optional<std::string> LastPushAt;
  bool ServerTimeApplied = false;

  // The master data and its index, replaced together; null while none has arrived.
  std::shared_ptr<const domain::MasterData> Master;
  MasterIndex Ix;

  // The live checks: every open check, and the closed and voided checks of the open business date
  // (engine/live_checks.hpp). A command works on its own copy and replaces the entry after its commit.
  LiveChecks Checks;
  std::optional<domain::Shift> Shift;     // the open cash shift
  IdMap<int64_t> Counters;                // business date → last check number
  IdMap<domain::SoldOut> SoldOut;         // by product id
  IdMap<domain::StockLevel> StockLevels;  // by stock item id
  SettledLines Settled;                   // consumed line id → the check that holds it
  bool SettledFromFile = false;           // to be read again from the file before the next command runs

  bool CloudOnline = false;
  bool ClockSuspect = false;
  std::string ClockReason;  // Turkish; empty when not suspect

  // "SUPERSEDED" while superseded and not unregistered, else the stored state.
  std::string ReportedState() const {
    if (Superseded && Ident.State != domain::kHubUnregistered) return std::string(domain::kHubSuperseded);
    return Ident.State;
  }
  const domain::Settings& Settings() const { return SettingsOf(Master.get()); }
  // Operations not yet acknowledged by the cloud.
  int64_t PendingOps() const { return LastSeq - PushedThrough; }
};

}  // namespace hub::engine
