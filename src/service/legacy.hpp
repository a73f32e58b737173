#pragma once
// The earlier product, "Velisto Pirsol": whether it still runs on a folder (it holds "pirsol.lock" with the
// same kind of lock as the hub's), and, in Manager::RetireLegacy, the removal of its service and firewall
// rule.

#include <string_view>

#include "base/result.hpp"

namespace hub::service {

inline constexpr std::string_view kLegacyServiceName = "VelistoPirsol";
inline constexpr std::string_view kLegacyFirewallRule = "Velisto Pirsol";
inline constexpr std::string_view kLegacyLockFileName = "pirsol.lock";

inline const base::Sentinel ErrLegacyRunning{
    "Eski adlı sürüm (Velisto Pirsol) hâlâ çalışıyor. Önce onu durdurun, sonra tekrar deneyin."};

// Whether the earlier program holds the lock file of the folder; a missing file means it does not. The file
// is never created.
[[nodiscard]] base::Result<bool> LegacyRunning(std::string_view folder);

}  // namespace hub::service
