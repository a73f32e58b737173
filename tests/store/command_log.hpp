#pragma once
// The commands of the crash and power-loss tests: each writes, in one transaction and in the engine's order,
// its check, the day's check counter and a print job, then the operation, the remembered command and the
// log's position. A commit split anywhere inside a command leaves rows of it without the others, which
// Survivors reports.

#include <fmt/format.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "domain/check.hpp"
#include "domain/print_job.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::store::testing {

inline constexpr std::string_view kCommandDate = "2026-12-15";
inline constexpr std::string_view kCommandAt = "2026-12-15T09:00:00.000Z";

// Command n's writes inside tx; padding varies the sizes so that pages fill unevenly.
inline base::Result<void> WriteCommand(Tx& tx, std::int64_t n, std::size_t padding) {
  const std::string seq = std::to_string(n);
  domain::Check check;
  check.ID = "c-" + seq;
  check.BusinessDate = std::string(kCommandDate);
  check.Number = n;
  check.Status = "OPEN";
  check.Note = std::string(padding, 'x');
  check.Version = 1;
  check.UpdatedAt = std::string(kCommandAt);
  TRY(tx.UpsertCheck(check));
  TRY(tx.SetCounter(kCommandDate, n));
  domain::PrintJob job;
  job.ID = "pj-" + seq;
  job.PrinterID = "p1";
  job.Kind = "KITCHEN";
  job.CheckID = check.ID;
  job.Payload = R"({"kind":"KITCHEN"})";
  job.Status = "PENDING";
  job.CreatedAt = job.UpdatedAt = std::string(kCommandAt);
  TRY(tx.InsertPrintJob(job));
  const std::string op = fmt::format(
      R"({{"opId":"op-{0}","type":"CHECK_OPENED","schemaVersion":1,"restaurantId":"r1","hubId":"h1",)"
      R"("hubEpoch":1,"seq":{0},"commandId":"cmd-{0}","createdAt":"{1}","actorUserId":"u1","deviceId":"d1",)"
      R"("businessDate":"{2}","payload":{{}},"after":{{}}}})",
      n, kCommandAt, kCommandDate);
  TRY(tx.InsertOp(n, "op-" + seq, "CHECK_OPENED", kCommandAt, op));
  TRY(tx.InsertCommand("cmd-" + seq, "d1", "u1", "CHECK_OPENED", "fp", R"({"seq":)" + seq + "}", kCommandAt));
  return tx.SetMeta("lastSeq", seq);
}

// What is wrong with the commands a reopened database holds, given those whose commit was reported: empty
// when it is sound, every reported command is there and each is there whole or not at all. highest is set
// to the last command stored.
inline std::vector<std::string> Survivors(DB& db, const std::set<std::int64_t>& reported,
                                          std::int64_t& highest) {
  std::vector<std::string> problems;
  auto w = db.Writer();
  if (!w) return {"no writer: " + w.error().text()};
  auto integrity = (*w)->QueryText("PRAGMA integrity_check");
  if (!integrity || integrity->value_or("") != "ok") {
    problems.push_back("integrity_check: " +
                       (integrity ? integrity->value_or("NULL") : integrity.error().text()));
    return problems;
  }
  auto count = [&](std::string_view sql) {
    auto n = (*w)->QueryInt64(sql);
    return n ? *n : -1;
  };
  const std::int64_t ops = count("SELECT COUNT(*) FROM ops");
  highest = count("SELECT COALESCE(MAX(seq), 0) FROM ops");
  if (ops != highest)
    problems.push_back(fmt::format("the log has a gap: {} operations up to {}", ops, highest));
  const struct {
    const char* what;
    std::int64_t got;
  } parts[] = {
      {"checks", count("SELECT COUNT(*) FROM checks")},
      {"print jobs", count("SELECT COUNT(*) FROM print_jobs")},
      {"commands", count("SELECT COUNT(*) FROM commands")},
      {"the check counter", count("SELECT COALESCE(MAX(last_check_number), 0) FROM counters")},
      {"meta lastSeq",
       count("SELECT COALESCE(CAST(MAX(value) AS INTEGER), 0) FROM meta WHERE key = 'lastSeq'")},
  };
  for (const auto& p : parts) {
    if (p.got != highest) {
      problems.push_back(
          fmt::format("a command was half applied: {} at {}, the log at {}", p.what, p.got, highest));
    }
  }
  for (std::int64_t n : reported) {
    if (n > highest) {
      problems.push_back(fmt::format("committed command {} is missing (the log ends at {})", n, highest));
      break;
    }
  }
  return problems;
}

}  // namespace hub::store::testing
