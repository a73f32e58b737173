// Operations of the port whose behaviour the engine does not have yet. Each says so instead of pretending:
// the ones that can fail answer an error naming the operation, the others change nothing.

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/state.hpp"

namespace hub::engine {

namespace {

base::Err notBuilt(std::string_view operation) {
  return base::Err(fmt::format("engine: {} is not supported yet", operation));
}

}  // namespace

base::Result<void> Engine::AckPushed(int64_t) {
  return base::Fail(notBuilt("AckPushed"));
}
base::Result<void> Engine::ApplyMaster(const domain::MasterData&) {
  return base::Fail(notBuilt("ApplyMaster"));
}
void Engine::ApplyServerTime(domain::Instant) {
  log_.Warnf("{}", notBuilt("ApplyServerTime").text());
}
base::Result<domain::Bootstrap> Engine::Bootstrap(const domain::Actor&) {
  return base::Fail(notBuilt("Bootstrap"));
}
base::Result<std::vector<domain::Check>> Engine::ChecksByDate(std::string_view) {
  return base::Fail(notBuilt("ChecksByDate"));
}
base::Result<void> Engine::ClaimIdentity(const domain::HubIdentity&,
                                         const std::optional<domain::StateSnapshot>&) {
  return base::Fail(notBuilt("ClaimIdentity"));
}
base::Result<void> Engine::ConfirmClock(const domain::Actor&) {
  return base::Fail(notBuilt("ConfirmClock"));
}
base::Result<std::optional<domain::Shift>> Engine::CurrentShift() {
  return base::Fail(notBuilt("CurrentShift"));
}
base::Result<std::vector<domain::DayClosure>> Engine::DayClosures(std::string_view, std::string_view) {
  return base::Fail(notBuilt("DayClosures"));
}
base::Result<domain::DaySummary> Engine::DaySummary(std::string_view) {
  return base::Fail(notBuilt("DaySummary"));
}
base::Result<std::vector<domain::KitchenTicket>> Engine::Kitchen(const domain::Actor&, std::string_view) {
  return base::Fail(notBuilt("Kitchen"));
}
base::Result<std::vector<domain::Check>> Engine::ListChecks(const domain::CheckQuery&) {
  return base::Fail(notBuilt("ListChecks"));
}
base::Result<std::vector<domain::Shift>> Engine::ListShifts(std::string_view) {
  return base::Fail(notBuilt("ListShifts"));
}
base::Result<domain::PendingOpsBatch> Engine::PendingOps(int64_t, int64_t, int64_t) {
  return base::Fail(notBuilt("PendingOps"));
}
base::Result<void> Engine::RecordDevice(const domain::DeviceEvent&) {
  return base::Fail(notBuilt("RecordDevice"));
}
base::Result<void> Engine::ResetPushedForTest(int64_t) {
  return base::Fail(notBuilt("ResetPushedForTest"));
}
void Engine::SetCloudState(bool) {
  log_.Warnf("{}", notBuilt("SetCloudState").text());
}
base::Result<void> Engine::SetNeedsReclaim() {
  return base::Fail(notBuilt("SetNeedsReclaim"));
}
void Engine::SetSuperseded(bool) {
  log_.Warnf("{}", notBuilt("SetSuperseded").text());
}
domain::SyncInfo Engine::SyncInfo() {
  log_.Warnf("{}", notBuilt("SyncInfo").text());
  return {};
}

}  // namespace hub::engine
