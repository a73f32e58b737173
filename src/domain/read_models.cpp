#include "domain/read_models.hpp"

namespace hub::domain {

std::string KitchenTicketID(std::string_view checkID, std::string_view fireBatchID, std::string_view stationID) {
  std::string id;
  id.reserve(checkID.size() + fireBatchID.size() + stationID.size() + 2);
  id.append(checkID).append(":").append(fireBatchID).append(":").append(stationID);
  return id;
}

SyncOptions DefaultSyncOptions() {
  using namespace std::chrono_literals;
  return SyncOptions{
      .HeartbeatInterval = 30s,
      .CloudOnlineWindow = 75s,
      .PushInterval = 5s,
      .PullInterval = 60s,
  };
}

}  // namespace hub::domain
