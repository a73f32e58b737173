#pragma once
// Turning rows into records, shared by the transaction, the state reads and the repositories. Internal to store.

#include <optional>
#include <string_view>
#include <vector>

#include "domain/device.hpp"
#include "domain/print_job.hpp"
#include "json/json.hpp"
#include "store/sqlite.hpp"

namespace hub::store::rows {

// The device reads; every one lists the ten columns in the order scanDevice reads them.
#define HUB_STORE_DEVICE_SELECT                                                                                   \
  "SELECT id,device_id,user_id,token_hash,device_name,platform,created_at,last_seen_at,revoked_at,revoke_reason " \
  "FROM devices "
inline constexpr std::string_view kDeviceByIDSQL = HUB_STORE_DEVICE_SELECT "WHERE id=?";
inline constexpr std::string_view kDeviceByTokenHashSQL = HUB_STORE_DEVICE_SELECT "WHERE token_hash=?";
inline constexpr std::string_view kDeviceListSQL = HUB_STORE_DEVICE_SELECT "ORDER BY created_at DESC, id DESC";
inline constexpr std::string_view kLiveDevicesSQL =
    HUB_STORE_DEVICE_SELECT "WHERE device_id=? AND user_id=? AND revoked_at IS NULL ORDER BY created_at";
inline constexpr std::string_view kLiveDevicesForUserSQL =
    HUB_STORE_DEVICE_SELECT "WHERE user_id=? AND revoked_at IS NULL ORDER BY created_at";
#undef HUB_STORE_DEVICE_SELECT

// The print job reads; every one lists the eleven columns in the order scanPrintJob reads them.
#define HUB_STORE_JOB_SELECT                                                                                     \
  "SELECT id,printer_id,kind,check_id,payload,status,attempts,reprint,last_error,created_at,updated_at "        \
  "FROM print_jobs "
inline constexpr std::string_view kPrintJobByIDSQL = HUB_STORE_JOB_SELECT "WHERE id=?";
inline constexpr std::string_view kPrintJobListSQL =
    HUB_STORE_JOB_SELECT "ORDER BY created_at DESC, id DESC LIMIT ?";
inline constexpr std::string_view kPrintJobListByStatusSQL =
    HUB_STORE_JOB_SELECT "WHERE status=? ORDER BY created_at DESC, id DESC LIMIT ?";
inline constexpr std::string_view kPrintJobPendingSQL =
    HUB_STORE_JOB_SELECT "WHERE status IN ('PENDING','PRINTING') ORDER BY created_at, id";
#undef HUB_STORE_JOB_SELECT

// A job whose id is stored already stays as it is. Shared by Tx::InsertPrintJob and the repository's Insert.
inline constexpr std::string_view kInsertPrintJobSQL =
    "INSERT OR IGNORE INTO print_jobs "
    "(id,printer_id,kind,check_id,payload,status,attempts,reprint,last_error,created_at,updated_at) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?)";

// Shared by Tx::SetMeta and the one committed at once by DB::SetMeta.
inline constexpr std::string_view kSetMetaSQL =
    "INSERT INTO meta (key,value) VALUES (?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// Every column into the field of the same name; NULL revocation columns become absent values.
inline domain::Device scanDevice(const Stmt& st) {
  return domain::Device{.ID = st.Text(0),
                        .DeviceID = st.Text(1),
                        .UserID = st.Text(2),
                        .TokenHash = st.Text(3),
                        .DeviceName = st.Text(4),
                        .Platform = st.Text(5),
                        .CreatedAt = st.Text(6),
                        .LastSeenAt = st.Text(7),
                        .RevokedAt = st.OptText(8),
                        .RevokeReason = st.OptText(9)};
}

// Every column into the field of the same name; the payload is the stored bytes, reprint true when not 0.
inline domain::PrintJob scanPrintJob(const Stmt& st) {
  return domain::PrintJob{.ID = st.Text(0),
                          .PrinterID = st.Text(1),
                          .Kind = st.Text(2),
                          .CheckID = st.OptText(3),
                          .Payload = st.Text(4),
                          .Status = st.Text(5),
                          .Attempts = st.Int64(6),
                          .Reprint = st.Int64(7) != 0,
                          .LastError = st.OptText(8),
                          .CreatedAt = st.Text(9),
                          .UpdatedAt = st.Text(10)};
}

// Binds a job's eleven columns, in the order of the reads, to parameters 1 to 11.
inline base::Result<void> bindPrintJob(Stmt& st, const domain::PrintJob& j) {
  return st.BindAll(j.ID, j.PrinterID, j.Kind, j.CheckID, Blob(std::string_view(j.Payload)), j.Status, j.Attempts,
                    j.Reprint, j.LastError, j.CreatedAt, j.UpdatedAt);
}

// Steps a prepared statement to its end, one record per row made by scan.
template <class T, class Scan>
base::Result<std::vector<T>> collect(Stmt& st, Scan scan) {
  std::vector<T> out;
  while (TRY(st.Step())) out.push_back(scan(st));
  return out;
}

// The first row's record, or none.
template <class T, class Scan>
base::Result<std::optional<T>> first(Stmt& st, Scan scan) {
  if (!TRY(st.Step())) return std::optional<T>{};
  return std::optional<T>(scan(st));
}

// Decodes a json column into a fresh record and normalises it as its type requires.
template <class T>
base::Result<T> decode(const Stmt& st, int col) {
  T v{};
  TRY(json::DecodeLenient(st.Text(col), v));
  if constexpr (requires { v.Normalize(); }) v.Normalize();
  if constexpr (requires { v.Summary.Normalize(); }) v.Summary.Normalize();
  return v;
}

// Every row's json column decoded; a row that fails to decode fails the whole read.
template <class T>
base::Result<std::vector<T>> decodeAll(Stmt& st) {
  std::vector<T> out;
  while (TRY(st.Step())) out.push_back(TRY(decode<T>(st, 0)));
  return out;
}

// Removes one meta key: the transaction and the repositories both do.
inline constexpr std::string_view kDeleteMetaSQL = "DELETE FROM meta WHERE key=?";
inline constexpr std::string_view kTouchDeviceSQL = "UPDATE devices SET last_seen_at=? WHERE id=?";
inline constexpr std::string_view kUpdatePrintJobSQL =
    "UPDATE print_jobs SET status=?, attempts=?, reprint=?, last_error=?, updated_at=? WHERE id=?";
inline constexpr std::string_view kPrintJobNotFound = "print job not found";

}  // namespace hub::store::rows
