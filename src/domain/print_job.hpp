#pragma once
// Stored print jobs, what they print, what terminals see of them, and printers installed on a computer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/check.hpp"
#include "domain/shift.hpp"
#include "json/strict.hpp"

namespace hub::domain {

// Print job kinds.
inline constexpr std::string_view kPrintKitchen = "KITCHEN";
inline constexpr std::string_view kPrintVoid = "VOID";
inline constexpr std::string_view kPrintBill = "BILL";
inline constexpr std::string_view kPrintReceipt = "RECEIPT";
inline constexpr std::string_view kPrintShift = "SHIFT";
inline constexpr std::string_view kPrintDay = "DAY";
inline constexpr std::string_view kPrintDrawer = "DRAWER";
inline constexpr std::string_view kPrintTest = "TEST";

// Print job statuses. The engine creates jobs as PENDING; only the printing service moves them on.
inline constexpr std::string_view kJobPending = "PENDING";
inline constexpr std::string_view kJobPrinting = "PRINTING";
inline constexpr std::string_view kJobDone = "DONE";
inline constexpr std::string_view kJobFailed = "FAILED";

// One row of the print_jobs table.
struct PrintJob {
  std::string ID;
  std::string PrinterID;
  std::string Kind;
  std::optional<std::string> CheckID;
  std::string Payload;  // the JSON bytes of the job's PrintPayload, kept in their own column; never in the job's JSON
  std::string Status;
  int64_t Attempts = 0;
  bool Reprint = false;  // a repeated print, marked as such on paper
  std::optional<std::string> LastError;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const PrintJob&) const = default;
};

// What a job prints. Each kind fills only what its layout needs; everything else stays out of the JSON, so a
// drawer kick is just its kind and creation instant.
struct PrintPayload {
  std::string Kind;
  std::string RestaurantName;
  std::optional<std::string> StationID;
  std::string StationName;
  std::optional<domain::Check> Check;  // the check as it stood when the job was made
  std::vector<std::string> LineIDs;
  std::string FireBatchID;
  std::string Reason;                  // the void reason
  std::vector<int64_t> VoidQuantities;  // position by position with LineIDs
  std::optional<domain::Shift> Shift;
  std::optional<domain::DayClosure> DayClosure;
  std::optional<DaySummary> Summary;
  std::string CreatedAt;

  bool operator==(const PrintPayload&) const = default;
};

// What terminals see of a job.
struct PrintJobView {
  std::string ID;
  std::string PrinterID;
  std::string PrinterName;
  std::string Kind;
  std::optional<std::string> CheckID;
  std::optional<int64_t> CheckNumber;
  std::string Status;
  int64_t Attempts = 0;
  std::optional<std::string> LastError;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string StationID;  // decides who may see a kitchen job; never written to JSON

  bool operator==(const PrintJobView&) const = default;
};

// A printer installed on a computer.
struct LocalPrinter {
  std::string Name;
  bool IsDefault = false;

  bool operator==(const LocalPrinter&) const = default;
};

// ---- JSON form ----

// Payload has no key: it lives in its own column and is read back as a PrintPayload.
constexpr auto FieldTable(json::Of<PrintJob>) {
  return json::table(
      json::field("id", &PrintJob::ID),
      json::field("printerId", &PrintJob::PrinterID),
      json::field("kind", &PrintJob::Kind),
      json::field("checkId", &PrintJob::CheckID),
      json::field("status", &PrintJob::Status),
      json::field("attempts", &PrintJob::Attempts),
      json::field("reprint", &PrintJob::Reprint),
      json::field("lastError", &PrintJob::LastError),
      json::field("createdAt", &PrintJob::CreatedAt),
      json::field("updatedAt", &PrintJob::UpdatedAt));
}

// Only what a kind fills is written; kind and createdAt always are.
constexpr auto FieldTable(json::Of<PrintPayload>) {
  return json::table(
      json::field("kind", &PrintPayload::Kind),
      json::field("restaurantName", &PrintPayload::RestaurantName, json::OmitEmpty),
      json::field("stationId", &PrintPayload::StationID, json::OmitEmpty),
      json::field("stationName", &PrintPayload::StationName, json::OmitEmpty),
      json::field("check", &PrintPayload::Check, json::OmitEmpty),
      json::field("lineIds", &PrintPayload::LineIDs, json::OmitEmpty),
      json::field("fireBatchId", &PrintPayload::FireBatchID, json::OmitEmpty),
      json::field("reason", &PrintPayload::Reason, json::OmitEmpty),
      json::field("voidQuantities", &PrintPayload::VoidQuantities, json::OmitEmpty),
      json::field("shift", &PrintPayload::Shift, json::OmitEmpty),
      json::field("dayClosure", &PrintPayload::DayClosure, json::OmitEmpty),
      json::field("summary", &PrintPayload::Summary, json::OmitEmpty),
      json::field("createdAt", &PrintPayload::CreatedAt));
}

// StationID has no key: it only decides who may see the job.
constexpr auto FieldTable(json::Of<PrintJobView>) {
  return json::table(
      json::field("id", &PrintJobView::ID),
      json::field("printerId", &PrintJobView::PrinterID),
      json::field("printerName", &PrintJobView::PrinterName),
      json::field("kind", &PrintJobView::Kind),
      json::field("checkId", &PrintJobView::CheckID),
      json::field("checkNumber", &PrintJobView::CheckNumber),
      json::field("status", &PrintJobView::Status),
      json::field("attempts", &PrintJobView::Attempts),
      json::field("lastError", &PrintJobView::LastError),
      json::field("createdAt", &PrintJobView::CreatedAt),
      json::field("updatedAt", &PrintJobView::UpdatedAt));
}

constexpr auto FieldTable(json::Of<LocalPrinter>) {
  return json::table(
      json::field("name", &LocalPrinter::Name),
      json::field("isDefault", &LocalPrinter::IsDefault));
}

}  // namespace hub::domain

HUB_JSON_EXTERN(hub::domain::PrintJob);
HUB_JSON_EXTERN(hub::domain::PrintPayload);
HUB_JSON_EXTERN(hub::domain::PrintJobView);
HUB_JSON_EXTERN(hub::domain::LocalPrinter);
