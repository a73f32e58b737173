#pragma once
// Rows read back from the database that have no domain record of their own, and the counts of a pruning run.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::store {

// One row of the operation log as read back.
struct OpRow {
  std::int64_t Seq = 0;
  std::string Type;
  std::string JSON;  // the operation's stored JSON, byte for byte

  bool operator==(const OpRow&) const = default;
};

// One remembered command.
struct CommandRow {
  std::string CommandID;
  std::string DeviceID;
  std::string UserID;
  std::string Type;
  std::string Fingerprint;
  std::string Response;  // the stored result JSON, byte for byte

  bool operator==(const CommandRow&) const = default;
};

// How many rows a pruning run deleted, per kind. PrintJobs counts done and failed jobs together.
struct PruneResult {
  std::int64_t Commands = 0;
  std::int64_t Ops = 0;
  std::int64_t PrintJobs = 0;
  std::int64_t Devices = 0;
  std::int64_t Checks = 0;
  std::int64_t StockMovements = 0;
  std::int64_t SettledLines = 0;

  bool operator==(const PruneResult&) const = default;
};

// The rows of a pruning run that the engine also holds in memory, so that its memory can drop them too.
struct PrunedRows {
  std::vector<std::string> Checks;                                // check ids
  std::vector<std::pair<std::string, std::string>> SettledLines;  // line id, check id
};

// The tables that pseudonymisation walks, in the order it walks them. Any other name is refused.
inline constexpr std::array<std::string_view, 5> ScrubTables = {"checks", "ops", "commands", "devices",
                                                                "print_jobs"};

// The meta keys that survive WipeHubData: they belong to the installation, not to a hub identity.
inline constexpr std::array<std::string_view, 5> kWipeKeptMetaKeys = {
    "installId", "cloudUrl", "masterVersion", "hubSecret", "registrationAttempt"};

}  // namespace hub::store
