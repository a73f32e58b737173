/*
 * Builds kitchen ticket keys, supplies the default sync timings and instantiates the read models'
 * JSON code.
 */
#include "domain/read_models.hpp"

namespace hub::domain {

std::string KitchenTicketID(std::string_view checkID, std::string_view fireBatchID, std::string_view stationID) {
  std::string id;
  // The 2 is for the colons: "c1", "b2" and "s3" need 8 characters, "c1:b2:s3".
  id.reserve(checkID.size() + fireBatchID.size() + stationID.size() + 2);
  id.append(checkID).append(":").append(fireBatchID).append(":").append(stationID);
  return id;
}

SyncOptions DefaultSyncOptions() {
  using namespace std::chrono_literals;
  // The 75 s window spans two 30 s heartbeats plus 15 s, so one missed contact does not read as
  // offline.
  return SyncOptions{
      .HeartbeatInterval = 30s,
      .CloudOnlineWindow = 75s,
      .PushInterval = 5s,
      .PullInterval = 60s,
  };
}

}  // namespace hub::domain

// SyncInfo and SyncOptions have no field table, so neither belongs in this list.
HUB_JSON_INSTANTIATE(hub::domain::BootstrapHub);
HUB_JSON_INSTANTIATE(hub::domain::BootstrapSync);
HUB_JSON_INSTANTIATE(hub::domain::KitchenViewLine);
HUB_JSON_INSTANTIATE(hub::domain::KitchenCheckView);
HUB_JSON_INSTANTIATE(hub::domain::CheckOccupancy);
HUB_JSON_INSTANTIATE(hub::domain::Bootstrap);
HUB_JSON_INSTANTIATE(hub::domain::KitchenTicketLine);
HUB_JSON_INSTANTIATE(hub::domain::KitchenTicket);
HUB_JSON_INSTANTIATE(hub::domain::ClockStatus);
HUB_JSON_INSTANTIATE(hub::domain::PushBlocked);
HUB_JSON_INSTANTIATE(hub::domain::SyncStatus);
