// Which way each attempt takes — the print agent or the printer's own connection — and, in hosted mode, the
// jobs held while no agent is connected: released when one attaches, failed 30 minutes after their creation.

#include <algorithm>

#include "domain/instant.hpp"
#include "printing/service.hpp"

namespace hub::printing {

namespace {
bool noBridgeWarned(const domain::PrintJob& j) {
  return j.LastError == errBridgeNotConnected.text();
}
}  // namespace

AgentTransport* Service::currentAgent() {
  std::lock_guard lock(mu_);
  return agent_;
}

bool Service::bridgeConnected() {
  AgentTransport* a = currentAgent();
  return a != nullptr && a->Connected();
}

SendResult Service::send(const domain::PrintJob& j, const domain::Printer& p, std::string_view bytes) {
  const AgentJob aj{.ID = j.ID, .Attempt = j.Attempts, .Kind = j.Kind};
  AgentTransport* a = currentAgent();
  if (hosted_) {
    if (a != nullptr && a->Connected()) return a->Send(ctx(), aj, p, bytes);
    return SendResult::Failed(false, errBridgeNotConnected);
  }
  if (a != nullptr && a->Connected()) {
    SendResult r = a->Send(ctx(), aj, p, bytes);
    // Only an agent that vanished before the job frame went out leads to the printer's own connection.
    if (r.ok() || r.Started || !r.Error->is(errBridgeNotConnected)) return r;
  }
  return transport_->Send(ctx(), p, bytes);
}

void Service::hold(domain::PrintJob& j) {
  if (j.Kind == domain::kPrintDrawer) {
    finishFailed(j, kMsgDrawerNoBridge);
    return;
  }
  if (holdExpired(j)) {
    expireHeld(j);
    return;
  }
  const bool marked = noBridgeWarned(j);
  j.Status = std::string(domain::kJobPending);
  j.LastError = std::string(errBridgeNotConnected.text());
  save(j);
  {
    std::lock_guard lock(mu_);
    if (!closed_) held_[j.ID] = j.PrinterID;
  }
  if (marked) return;  // reported once, however often it is held
  log_.Warnf("print {} ({}) bekletiliyor: {}", j.ID, j.Kind, errBridgeNotConnected.text());
  domain::Event e;
  e.Type = std::string(domain::kEventPrintFailed);
  e.Job = view(j);
  eng_.PublishEvent(e);
}

bool Service::holdExpired(const domain::PrintJob& j) {
  auto created = domain::ParseInstant(j.CreatedAt);
  return !created || now_() - *created > kStaleAfter;
}

void Service::expireHeld(domain::PrintJob& j) {
  {
    std::lock_guard lock(mu_);
    held_.erase(j.ID);
  }
  if (noBridgeWarned(j)) {
    // The terminals were told when the job was first held.
    j.Status = std::string(domain::kJobFailed);
    j.LastError = std::string(kMsgHeldExpired);
    save(j);
    log_.Warnf("print {} ({}) failed: {}", j.ID, j.Kind, kMsgHeldExpired);
    return;
  }
  finishFailed(j, kMsgHeldExpired);
}

int Service::ReleaseHeld() {
  if (!hosted_) return 0;
  std::map<std::string, std::string> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(held_);
  }
  // A std::map keeps its ids in ascending order already.
  for (const auto& [id, printerID] : taken) schedule(printerID, id);
  return static_cast<int>(taken.size());
}

std::vector<std::string> Service::HeldJobs() {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(held_.size());
  for (const auto& [id, printerID] : held_) ids.push_back(id);
  return ids;
}

void Service::sweepHeld() {
  for (const std::string& id : HeldJobs()) {
    auto got = jobs_.Get(id);
    if (!got) {
      log_.Warnf("print hold {}: {}", id, got.error().text());
      continue;
    }
    bool stillHeld = false;
    {
      std::lock_guard lock(mu_);
      if (!*got || (*got)->Status != domain::kJobPending) {
        held_.erase(id);
        continue;
      }
      stillHeld = held_.contains(id);
    }
    if (stillHeld && holdExpired(**got)) expireHeld(**got);
  }
}

void Service::runHoldSweeper(std::stop_token stop) {
  while (after_(holdSweep_, stop)) sweepHeld();
}

}  // namespace hub::printing
