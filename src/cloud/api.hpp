#pragma once
// The bodies of the cloud's hub API, in the order their keys are written. A key of text or null is always
// written (null when absent); answers are read leniently (keys the record lacks are ignored, missing keys
// leave empty values).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/identity.hpp"
#include "domain/master.hpp"
#include "json/json.hpp"

namespace hub::cloud {

struct HeartbeatInput {
  int64_t HubEpoch = 0;
  std::string Version;   // the client's version when empty
  std::string Platform;  // the client's platform when empty
  std::vector<domain::LanAddress> LanAddresses;
  std::optional<std::string> HostName;
  int64_t LastSeq = 0;
  int64_t PendingOps = 0;
  int64_t OpenCheckCount = 0;
  std::optional<std::string> OpenBusinessDate;
  std::optional<std::string> LastClosedBusinessDate;
  std::string Clock;  // the hub's time, FormatInstant
  bool ClockSuspect = false;

  bool operator==(const HeartbeatInput&) const = default;
};

struct HeartbeatResult {
  std::string ServerTime;
  std::string HubStatus;
  std::string MasterVersion;
  std::optional<std::string> ActiveHubID;  // not used by the hub

  bool operator==(const HeartbeatResult&) const = default;
};

struct PushOpResult {
  std::string OpID;
  std::string Status;

  bool operator==(const PushOpResult&) const = default;
};

struct PushResult {
  int64_t AcceptedThroughSeq = 0;
  std::vector<PushOpResult> Results;
  std::string HubStatus;
  int64_t Anomalies = 0;  // not used by the hub

  bool operator==(const PushResult&) const = default;
};

struct CursorResult {
  int64_t LastSeq = 0;
  std::optional<std::string> LastOpID;

  bool operator==(const CursorResult&) const = default;
};

// The master read's answer on the wire.
struct MasterAnswer {
  bool Changed = false;
  std::string MasterVersion;
  std::optional<domain::RestaurantInfo> Restaurant;
  std::optional<domain::RestaurantConfig> Config;
  std::vector<domain::MenuProduct> Products;
  std::vector<domain::StaffMember> Staff;
};

// What Master returns.
struct MasterResult {
  bool Changed = false;
  std::string MasterVersion;               // as the answer gave it
  std::optional<domain::MasterData> Data;  // only when changed

  bool operator==(const MasterResult&) const = default;
};

struct RegisterRequest {
  std::string RegistrationTicket;
  domain::RegisterHubInput Input;  // written flat after the ticket
};

struct RedeemRequest {
  std::string Ticket;
  std::string DeviceID;
};

constexpr auto FieldTable(json::Of<HeartbeatInput>) {
  return json::table(
      json::field("hubEpoch", &HeartbeatInput::HubEpoch), json::field("version", &HeartbeatInput::Version),
      json::field("platform", &HeartbeatInput::Platform),
      json::field("lanAddresses", &HeartbeatInput::LanAddresses),
      json::field("hostName", &HeartbeatInput::HostName), json::field("lastSeq", &HeartbeatInput::LastSeq),
      json::field("pendingOps", &HeartbeatInput::PendingOps),
      json::field("openCheckCount", &HeartbeatInput::OpenCheckCount),
      json::field("openBusinessDate", &HeartbeatInput::OpenBusinessDate),
      json::field("lastClosedBusinessDate", &HeartbeatInput::LastClosedBusinessDate),
      json::field("clock", &HeartbeatInput::Clock),
      json::field("clockSuspect", &HeartbeatInput::ClockSuspect));
}

constexpr auto FieldTable(json::Of<HeartbeatResult>) {
  return json::table(json::field("serverTime", &HeartbeatResult::ServerTime),
                     json::field("hubStatus", &HeartbeatResult::HubStatus),
                     json::field("masterVersion", &HeartbeatResult::MasterVersion),
                     json::field("activeHubId", &HeartbeatResult::ActiveHubID));
}

constexpr auto FieldTable(json::Of<PushOpResult>) {
  return json::table(json::field("opId", &PushOpResult::OpID), json::field("status", &PushOpResult::Status));
}

constexpr auto FieldTable(json::Of<PushResult>) {
  return json::table(json::field("acceptedThroughSeq", &PushResult::AcceptedThroughSeq),
                     json::field("results", &PushResult::Results),
                     json::field("hubStatus", &PushResult::HubStatus),
                     json::field("anomalies", &PushResult::Anomalies));
}

constexpr auto FieldTable(json::Of<CursorResult>) {
  return json::table(json::field("lastSeq", &CursorResult::LastSeq),
                     json::field("lastOpId", &CursorResult::LastOpID));
}

constexpr auto FieldTable(json::Of<MasterAnswer>) {
  return json::table(
      json::field("changed", &MasterAnswer::Changed),
      json::field("masterVersion", &MasterAnswer::MasterVersion),
      json::field("restaurant", &MasterAnswer::Restaurant), json::field("config", &MasterAnswer::Config),
      json::field("products", &MasterAnswer::Products), json::field("staff", &MasterAnswer::Staff));
}

constexpr auto FieldTable(json::Of<RedeemRequest>) {
  return json::table(json::field("ticket", &RedeemRequest::Ticket),
                     json::field("deviceId", &RedeemRequest::DeviceID));
}

// The push body: the operations' stored texts are spliced in unchanged, byte for byte.
std::string PushBody(int64_t hubEpoch, const std::vector<json::RawJSON>& ops);

}  // namespace hub::cloud

namespace hub::json {
// {"registrationTicket":…,"installId":…,"name":…,"platform":…,"version":…,"secretHash":…}; only ever written.
template <>
struct Codec<cloud::RegisterRequest> {
  static void Write(std::string& out, const cloud::RegisterRequest& v);
};
}  // namespace hub::json
