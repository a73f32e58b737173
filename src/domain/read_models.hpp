#pragma once
// What the engine builds for readers: a terminal's start-up picture, kitchen tickets and the kitchen and
// occupancy views of a check, the sync bookkeeping and the clock's state; the sync service's own status and
// intervals; the queries of the check and stock-movement lists.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/check.hpp"
#include "domain/identity.hpp"
#include "domain/master.hpp"
#include "domain/ops.hpp"
#include "domain/permissions.hpp"
#include "domain/shift.hpp"
#include "domain/stock.hpp"
#include "json/strict.hpp"

namespace hub::domain {

// The hub as a terminal sees it at start-up.
struct BootstrapHub {
  std::string HubID;
  std::string RestaurantID;
  std::string RestaurantName;
  int64_t HubEpoch = 0;
  std::string Version;  // left out of the JSON when empty; the engine leaves it to the LAN server

  bool operator==(const BootstrapHub&) const = default;
};

// The sync state shown at start-up.
struct BootstrapSync {
  bool CloudOnline = false;
  int64_t PendingOps = 0;  // operations the cloud has not acknowledged yet
  std::optional<std::string> LastPushAt;
  bool DayEndOverdue = false;
  bool ClockSuspect = false;

  bool operator==(const BootstrapSync&) const = default;
};

// A kitchen display's view of one line.
struct KitchenViewLine {
  std::string ID;
  std::string Name;
  int64_t Quantity = 0;
  std::vector<std::string> Options;  // option names in order
  std::optional<std::string> Note;
  int64_t Course = 0;
  std::optional<std::string> StationID;
  std::string FireBatchID;
  std::string KitchenStatus;
  std::string FiredAt;
  std::optional<std::string> PreparingAt;
  std::optional<std::string> ReadyAt;
  std::optional<std::string> ServedAt;
  bool Voided = false;

  bool operator==(const KitchenViewLine&) const = default;
};

// A check as a kitchen display sees it.
struct KitchenCheckView {
  std::string ID;
  int64_t Number = 0;
  std::string BusinessDate;
  std::string OrderType;
  std::optional<std::string> TableName;
  std::optional<std::string> AreaName;
  std::optional<std::string> WaiterName;
  std::string Status;
  int64_t HubEpoch = 0;
  int64_t Version = 0;
  std::vector<KitchenViewLine> Lines;

  bool operator==(const KitchenCheckView&) const = default;
};

// What a user who may not see a check learns of it: that its table is taken.
struct CheckOccupancy {
  std::string ID;
  std::optional<std::string> TableID;
  int64_t Number = 0;
  std::string Status;
  int64_t GuestCount = 0;
  std::string OpenedAt;
  int64_t HubEpoch = 0;
  int64_t Version = 0;

  bool operator==(const CheckOccupancy&) const = default;
};

// A terminal's start-up picture.
struct Bootstrap {
  domain::Cursor Cursor;
  std::string ServerTime;
  BootstrapHub Hub;
  std::optional<std::string> OpenBusinessDate;
  HubMe Me;
  std::string MasterVersion;
  RestaurantConfig Config;
  std::vector<MenuProduct> Products;
  std::vector<StaffRef> Staff;
  std::vector<domain::SoldOut> SoldOut;
  std::vector<StockLevel> StockLevels;
  std::vector<Check> OpenChecks;
  std::vector<KitchenCheckView> KitchenChecks;
  std::vector<CheckOccupancy> Occupancy;
  std::optional<Shift> OpenShift;
  BootstrapSync Sync;
};

// One line of a kitchen ticket.
struct KitchenTicketLine {
  std::string LineID;
  std::string Name;
  int64_t Quantity = 0;
  std::vector<std::string> Options;  // option names in order
  std::optional<std::string> Note;
  std::string KitchenStatus;
  bool Voided = false;  // the line carries a void

  bool operator==(const KitchenTicketLine&) const = default;
};

// The fired lines of one check that went to one station in one fire batch.
struct KitchenTicket {
  std::string ID;  // KitchenTicketID(CheckID, fire batch, StationID)
  std::string CheckID;
  int64_t CheckNumber = 0;
  std::optional<std::string> TableName;
  std::optional<std::string> AreaName;
  std::string OrderType;
  std::optional<std::string> WaiterName;
  std::string StationID;
  std::string FiredAt;  // the earliest firing instant of its lines; empty when none has one
  int64_t Course = 0;   // the lowest course of its lines
  std::vector<KitchenTicketLine> Lines;

  bool operator==(const KitchenTicket&) const = default;
};

// A ticket is keyed by check, fire batch and station: "check:batch:station".
std::string KitchenTicketID(std::string_view checkID, std::string_view fireBatchID, std::string_view stationID);

// The state of the hub's clock.
struct ClockStatus {
  bool Suspect = false;  // the hub's clock is not trusted
  std::string Reason;    // Turkish; empty when not suspect
  int64_t OffsetMs = 0;  // offset to the system time, cut toward zero

  bool operator==(const ClockStatus&) const = default;
};

// The engine's sync bookkeeping, for the sync service and the LAN server. In memory only.
struct SyncInfo {
  domain::Cursor Cursor;      // the current epoch and last sequence number
  int64_t PushedThrough = 0;  // highest sequence number the cloud acknowledged
  int64_t PendingOps = 0;     // Cursor.Seq - PushedThrough
  int64_t OpenCheckCount = 0;
  std::optional<std::string> OpenBusinessDate;
  std::optional<std::string> LastClosedBusinessDate;
  bool DayEndOverdue = false;
  bool CloudOnline = false;
  std::string State;  // the reported hub state
  std::string MasterVersion;
  std::optional<std::string> LastPushAt;
  ClockStatus Clock;

  bool operator==(const SyncInfo&) const = default;
};

// Why pushing to the cloud is stopped.
struct PushBlocked {
  std::string Code;  // the error code of the refusal
  std::string Since;

  bool operator==(const PushBlocked&) const = default;
};

// The sync service's report to the LAN server.
struct SyncStatus {
  bool CloudOnline = false;
  std::optional<std::string> LastCloudContactAt;
  int64_t PendingOps = 0;
  std::optional<std::string> LastPushAt;
  std::optional<domain::PushBlocked> PushBlocked;
  std::string MasterVersion;
  std::optional<std::string> LastPullAt;
  std::string HubStatus;
  int64_t ClockSkewSeconds = 0;
  bool ClockSuspect = false;
  std::string ClockSuspectReason;
  bool CursorVerified = false;
  std::string NetworkProfile;

  bool operator==(const SyncStatus&) const = default;
};

// The four intervals of the sync service. In memory only.
struct SyncOptions {
  std::chrono::milliseconds HeartbeatInterval{0};
  std::chrono::milliseconds CloudOnlineWindow{0};  // how far back a cloud contact still counts as online
  std::chrono::milliseconds PushInterval{0};
  std::chrono::milliseconds PullInterval{0};

  bool operator==(const SyncOptions&) const = default;
};

// Heartbeat 30 s, online window 75 s, push 5 s, pull 60 s.
SyncOptions DefaultSyncOptions();

// ---- JSON form ----

constexpr auto FieldTable(json::Of<BootstrapHub>) {
  return json::table(
      json::field("hubId", &BootstrapHub::HubID),
      json::field("restaurantId", &BootstrapHub::RestaurantID),
      json::field("restaurantName", &BootstrapHub::RestaurantName),
      json::field("hubEpoch", &BootstrapHub::HubEpoch),
      json::field("version", &BootstrapHub::Version, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<BootstrapSync>) {
  return json::table(
      json::field("cloudOnline", &BootstrapSync::CloudOnline),
      json::field("pendingOps", &BootstrapSync::PendingOps),
      json::field("lastPushAt", &BootstrapSync::LastPushAt),
      json::field("dayEndOverdue", &BootstrapSync::DayEndOverdue),
      json::field("clockSuspect", &BootstrapSync::ClockSuspect));
}

constexpr auto FieldTable(json::Of<KitchenViewLine>) {
  return json::table(
      json::field("id", &KitchenViewLine::ID),
      json::field("name", &KitchenViewLine::Name),
      json::field("quantity", &KitchenViewLine::Quantity),
      json::field("options", &KitchenViewLine::Options),
      json::field("note", &KitchenViewLine::Note),
      json::field("course", &KitchenViewLine::Course),
      json::field("stationId", &KitchenViewLine::StationID),
      json::field("fireBatchId", &KitchenViewLine::FireBatchID),
      json::field("kitchenStatus", &KitchenViewLine::KitchenStatus),
      json::field("firedAt", &KitchenViewLine::FiredAt),
      json::field("preparingAt", &KitchenViewLine::PreparingAt),
      json::field("readyAt", &KitchenViewLine::ReadyAt),
      json::field("servedAt", &KitchenViewLine::ServedAt),
      json::field("voided", &KitchenViewLine::Voided));
}

constexpr auto FieldTable(json::Of<KitchenCheckView>) {
  return json::table(
      json::field("id", &KitchenCheckView::ID),
      json::field("number", &KitchenCheckView::Number),
      json::field("businessDate", &KitchenCheckView::BusinessDate),
      json::field("orderType", &KitchenCheckView::OrderType),
      json::field("tableName", &KitchenCheckView::TableName),
      json::field("areaName", &KitchenCheckView::AreaName),
      json::field("waiterName", &KitchenCheckView::WaiterName),
      json::field("status", &KitchenCheckView::Status),
      json::field("hubEpoch", &KitchenCheckView::HubEpoch),
      json::field("version", &KitchenCheckView::Version),
      json::field("lines", &KitchenCheckView::Lines));
}

constexpr auto FieldTable(json::Of<CheckOccupancy>) {
  return json::table(
      json::field("id", &CheckOccupancy::ID),
      json::field("tableId", &CheckOccupancy::TableID),
      json::field("number", &CheckOccupancy::Number),
      json::field("status", &CheckOccupancy::Status),
      json::field("guestCount", &CheckOccupancy::GuestCount),
      json::field("openedAt", &CheckOccupancy::OpenedAt),
      json::field("hubEpoch", &CheckOccupancy::HubEpoch),
      json::field("version", &CheckOccupancy::Version));
}

constexpr auto FieldTable(json::Of<Bootstrap>) {
  return json::table(
      json::field("cursor", &Bootstrap::Cursor),
      json::field("serverTime", &Bootstrap::ServerTime),
      json::field("hub", &Bootstrap::Hub),
      json::field("openBusinessDate", &Bootstrap::OpenBusinessDate),
      json::field("me", &Bootstrap::Me),
      json::field("masterVersion", &Bootstrap::MasterVersion),
      json::field("config", &Bootstrap::Config),
      json::field("products", &Bootstrap::Products),
      json::field("staff", &Bootstrap::Staff),
      json::field("soldOut", &Bootstrap::SoldOut),
      json::field("stockLevels", &Bootstrap::StockLevels),
      json::field("openChecks", &Bootstrap::OpenChecks),
      json::field("kitchenChecks", &Bootstrap::KitchenChecks),
      json::field("occupancy", &Bootstrap::Occupancy),
      json::field("openShift", &Bootstrap::OpenShift),
      json::field("sync", &Bootstrap::Sync));
}

constexpr auto FieldTable(json::Of<KitchenTicketLine>) {
  return json::table(
      json::field("lineId", &KitchenTicketLine::LineID),
      json::field("name", &KitchenTicketLine::Name),
      json::field("quantity", &KitchenTicketLine::Quantity),
      json::field("options", &KitchenTicketLine::Options),
      json::field("note", &KitchenTicketLine::Note),
      json::field("kitchenStatus", &KitchenTicketLine::KitchenStatus),
      json::field("voided", &KitchenTicketLine::Voided));
}

constexpr auto FieldTable(json::Of<KitchenTicket>) {
  return json::table(
      json::field("id", &KitchenTicket::ID),
      json::field("checkId", &KitchenTicket::CheckID),
      json::field("checkNumber", &KitchenTicket::CheckNumber),
      json::field("tableName", &KitchenTicket::TableName),
      json::field("areaName", &KitchenTicket::AreaName),
      json::field("orderType", &KitchenTicket::OrderType),
      json::field("waiterName", &KitchenTicket::WaiterName),
      json::field("stationId", &KitchenTicket::StationID),
      json::field("firedAt", &KitchenTicket::FiredAt),
      json::field("course", &KitchenTicket::Course),
      json::field("lines", &KitchenTicket::Lines));
}

constexpr auto FieldTable(json::Of<ClockStatus>) {
  return json::table(
      json::field("suspect", &ClockStatus::Suspect),
      json::field("reason", &ClockStatus::Reason),
      json::field("offsetMs", &ClockStatus::OffsetMs));
}

constexpr auto FieldTable(json::Of<PushBlocked>) {
  return json::table(
      json::field("code", &PushBlocked::Code),
      json::field("since", &PushBlocked::Since));
}

constexpr auto FieldTable(json::Of<SyncStatus>) {
  return json::table(
      json::field("cloudOnline", &SyncStatus::CloudOnline),
      json::field("lastCloudContactAt", &SyncStatus::LastCloudContactAt),
      json::field("pendingOps", &SyncStatus::PendingOps),
      json::field("lastPushAt", &SyncStatus::LastPushAt),
      json::field("pushBlocked", &SyncStatus::PushBlocked),
      json::field("masterVersion", &SyncStatus::MasterVersion),
      json::field("lastPullAt", &SyncStatus::LastPullAt),
      json::field("hubStatus", &SyncStatus::HubStatus),
      json::field("clockSkewSeconds", &SyncStatus::ClockSkewSeconds),
      json::field("clockSuspect", &SyncStatus::ClockSuspect),
      json::field("clockSuspectReason", &SyncStatus::ClockSuspectReason),
      json::field("cursorVerified", &SyncStatus::CursorVerified),
      json::field("networkProfile", &SyncStatus::NetworkProfile));
}

}  // namespace hub::domain

HUB_JSON_EXTERN(hub::domain::BootstrapHub);
HUB_JSON_EXTERN(hub::domain::BootstrapSync);
HUB_JSON_EXTERN(hub::domain::KitchenViewLine);
HUB_JSON_EXTERN(hub::domain::KitchenCheckView);
HUB_JSON_EXTERN(hub::domain::CheckOccupancy);
HUB_JSON_EXTERN(hub::domain::Bootstrap);
HUB_JSON_EXTERN(hub::domain::KitchenTicketLine);
HUB_JSON_EXTERN(hub::domain::KitchenTicket);
HUB_JSON_EXTERN(hub::domain::ClockStatus);
HUB_JSON_EXTERN(hub::domain::PushBlocked);
HUB_JSON_EXTERN(hub::domain::SyncStatus);
