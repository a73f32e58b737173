#pragma once
// Who the hub is: its identity and state, the public hub information, the registration with the cloud, the
// users the cloud vouches for, and the open state the cloud hands over when the hub is claimed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/check.hpp"
#include "domain/shift.hpp"
#include "domain/stock.hpp"
#include "json/strict.hpp"

namespace hub::domain {

// Hub states. SUPERSEDED is only ever reported (while the cloud says another hub took over), never stored.
inline constexpr std::string_view kHubUnregistered = "UNREGISTERED";
inline constexpr std::string_view kHubNoMasterData = "NO_MASTER_DATA";
inline constexpr std::string_view kHubReady = "READY";
inline constexpr std::string_view kHubSuperseded = "SUPERSEDED";

// The hub's identity and state.
struct HubIdentity {
  std::string HubID;  // empty while unclaimed
  std::string RestaurantID;
  int64_t Epoch = 0;  // 0 while unclaimed
  std::string State;
  std::string InstallID;
  std::string PreviousHubID;    // left out of the JSON when empty
  std::string ClaimedByUserID;  // left out of the JSON when empty

  bool operator==(const HubIdentity&) const = default;
};

// The hub information the LAN API serves without authentication.
struct HubInfo {
  std::optional<std::string> HubKey;  // a fingerprint of the hub id, never the id itself
  std::optional<int64_t> HubEpoch;
  std::string State;
  std::string Version;
  std::string ServerTime;
  bool CloudOnline = false;
  int64_t Port = 0;
  std::optional<int64_t> PendingOps;  // left out of the JSON when absent

  bool operator==(const HubInfo&) const = default;
};

// One LAN address of the hub.
struct LanAddress {
  std::string IP;
  int64_t Port = 0;

  bool operator==(const LanAddress&) const = default;
};

// The cloud's view of a hub, as it answers a registration.
struct HubView {
  std::string ID;
  std::string Name;
  int64_t Epoch = 0;
  std::string Status;
  std::string Platform;
  std::optional<std::string> Version;
  std::vector<LanAddress> LanAddresses;
  std::optional<std::string> HostName;
  bool ClockSuspect = false;
  std::optional<std::string> LastSeenAt;
  bool Online = false;
  std::optional<int64_t> LastSeq;
  int64_t CloudAckedSeq = 0;
  std::optional<int64_t> PendingOps;
  std::string CreatedAt;

  bool operator==(const HubView&) const = default;
};

// The hub's registration request to the cloud.
struct RegisterHubInput {
  std::string InstallID;
  std::string Name;
  std::string Platform;
  std::string Version;
  std::string SecretHash;  // lower-case hex SHA-256 of the hub's secret; the secret itself never leaves the hub

  bool operator==(const RegisterHubInput&) const = default;
};

// A user as the cloud vouches for it.
struct VerifiedUser {
  std::string UserID;
  std::string FullName;
  std::string RestaurantStaffRole;
  std::vector<std::string> KitchenStationIDs;
  std::string Status;

  bool operator==(const VerifiedUser&) const = default;
};

// The restaurant named in the cloud's answer to a registration.
struct RegisteredRestaurant {
  std::string ID;
  std::string Name;

  bool operator==(const RegisteredRestaurant&) const = default;
};

// The cloud's answer to a registration.
struct RegisterHubResult {
  HubView Hub;
  RegisteredRestaurant Restaurant;
  VerifiedUser User;  // whose ticket claimed the hub

  bool operator==(const RegisterHubResult&) const = default;
};

// A staff member as a terminal sees it at start-up.
struct StaffRef {
  std::string UserID;
  std::string FullName;
  std::string RestaurantStaffRole;

  bool operator==(const StaffRef&) const = default;
};

// The last check number used on one business date.
struct LastCheckNumber {
  std::string BusinessDate;
  int64_t LastNumber = 0;

  bool operator==(const LastCheckNumber&) const = default;
};

// The open state the cloud returns for a claim.
struct StateSnapshot {
  std::vector<Check> OpenChecks;
  std::optional<Shift> OpenShift;
  std::vector<domain::SoldOut> SoldOut;
  std::vector<StockLevel> StockLevels;  // left out of the JSON when empty
  std::vector<LastCheckNumber> LastCheckNumbers;
  std::optional<std::string> OpenBusinessDate;
  std::optional<std::string> LastClosedBusinessDate;

  bool operator==(const StateSnapshot&) const = default;
};

// ---- JSON form ----

constexpr auto FieldTable(json::Of<HubIdentity>) {
  return json::table(
      json::field("hubId", &HubIdentity::HubID),
      json::field("restaurantId", &HubIdentity::RestaurantID),
      json::field("hubEpoch", &HubIdentity::Epoch),
      json::field("state", &HubIdentity::State),
      json::field("installId", &HubIdentity::InstallID),
      json::field("previousHubId", &HubIdentity::PreviousHubID, json::OmitEmpty),
      json::field("claimedByUserId", &HubIdentity::ClaimedByUserID, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<HubInfo>) {
  return json::table(
      json::field("hubKey", &HubInfo::HubKey),
      json::field("hubEpoch", &HubInfo::HubEpoch),
      json::field("state", &HubInfo::State),
      json::field("version", &HubInfo::Version),
      json::field("serverTime", &HubInfo::ServerTime),
      json::field("cloudOnline", &HubInfo::CloudOnline),
      json::field("port", &HubInfo::Port),
      json::field("pendingOps", &HubInfo::PendingOps, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<LanAddress>) {
  return json::table(
      json::field("ip", &LanAddress::IP),
      json::field("port", &LanAddress::Port));
}

constexpr auto FieldTable(json::Of<HubView>) {
  return json::table(
      json::field("id", &HubView::ID),
      json::field("name", &HubView::Name),
      json::field("epoch", &HubView::Epoch),
      json::field("status", &HubView::Status),
      json::field("platform", &HubView::Platform),
      json::field("version", &HubView::Version),
      json::field("lanAddresses", &HubView::LanAddresses),
      json::field("hostName", &HubView::HostName),
      json::field("clockSuspect", &HubView::ClockSuspect),
      json::field("lastSeenAt", &HubView::LastSeenAt),
      json::field("online", &HubView::Online),
      json::field("lastSeq", &HubView::LastSeq),
      json::field("cloudAckedSeq", &HubView::CloudAckedSeq),
      json::field("pendingOps", &HubView::PendingOps),
      json::field("createdAt", &HubView::CreatedAt));
}

constexpr auto FieldTable(json::Of<RegisterHubInput>) {
  return json::table(
      json::field("installId", &RegisterHubInput::InstallID),
      json::field("name", &RegisterHubInput::Name),
      json::field("platform", &RegisterHubInput::Platform),
      json::field("version", &RegisterHubInput::Version),
      json::field("secretHash", &RegisterHubInput::SecretHash));
}

constexpr auto FieldTable(json::Of<VerifiedUser>) {
  return json::table(
      json::field("userId", &VerifiedUser::UserID),
      json::field("fullName", &VerifiedUser::FullName),
      json::field("restaurantStaffRole", &VerifiedUser::RestaurantStaffRole),
      json::field("kitchenStationIds", &VerifiedUser::KitchenStationIDs),
      json::field("status", &VerifiedUser::Status));
}

constexpr auto FieldTable(json::Of<RegisteredRestaurant>) {
  return json::table(
      json::field("id", &RegisteredRestaurant::ID),
      json::field("name", &RegisteredRestaurant::Name));
}

constexpr auto FieldTable(json::Of<RegisterHubResult>) {
  return json::table(
      json::field("hub", &RegisterHubResult::Hub),
      json::field("restaurant", &RegisterHubResult::Restaurant),
      json::field("user", &RegisterHubResult::User));
}

constexpr auto FieldTable(json::Of<StaffRef>) {
  return json::table(
      json::field("userId", &StaffRef::UserID),
      json::field("fullName", &StaffRef::FullName),
      json::field("restaurantStaffRole", &StaffRef::RestaurantStaffRole));
}

constexpr auto FieldTable(json::Of<LastCheckNumber>) {
  return json::table(
      json::field("businessDate", &LastCheckNumber::BusinessDate),
      json::field("lastNumber", &LastCheckNumber::LastNumber));
}

constexpr auto FieldTable(json::Of<StateSnapshot>) {
  return json::table(
      json::field("openChecks", &StateSnapshot::OpenChecks),
      json::field("openShift", &StateSnapshot::OpenShift),
      json::field("soldOut", &StateSnapshot::SoldOut),
      json::field("stockLevels", &StateSnapshot::StockLevels, json::OmitEmpty),
      json::field("lastCheckNumbers", &StateSnapshot::LastCheckNumbers),
      json::field("openBusinessDate", &StateSnapshot::OpenBusinessDate),
      json::field("lastClosedBusinessDate", &StateSnapshot::LastClosedBusinessDate));
}

}  // namespace hub::domain

HUB_JSON_EXTERN(hub::domain::HubIdentity);
HUB_JSON_EXTERN(hub::domain::HubInfo);
HUB_JSON_EXTERN(hub::domain::LanAddress);
HUB_JSON_EXTERN(hub::domain::HubView);
HUB_JSON_EXTERN(hub::domain::RegisterHubInput);
HUB_JSON_EXTERN(hub::domain::VerifiedUser);
HUB_JSON_EXTERN(hub::domain::RegisteredRestaurant);
HUB_JSON_EXTERN(hub::domain::RegisterHubResult);
HUB_JSON_EXTERN(hub::domain::StaffRef);
HUB_JSON_EXTERN(hub::domain::LastCheckNumber);
HUB_JSON_EXTERN(hub::domain::StateSnapshot);
