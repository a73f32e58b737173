#pragma once
// What the Windows adapters of the Manager's ports pass to the system and read back, as plain functions so
// that every text is tested on any platform: the state numbers, the translation of Windows error codes, the
// argument texts of netsh.exe and icacls.exe, the tools' paths, and the data folder's security descriptor.
// The adapters themselves (scm_windows.cpp) are compiled only on Windows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "service/manager.hpp"

namespace hub::service {

// Owner Administrators; a protected list: full access for LocalSystem and Administrators, inherited below.
inline constexpr std::string_view kFolderSDDL = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view kAdminsSID = "S-1-5-32-544";
inline constexpr std::string_view kMsgMarkedForDeletion =
    "Servis silinmek üzere işaretli. Hizmetler penceresini kapatıp tekrar deneyin veya bilgisayarı yeniden "
    "başlatın.";

// Windows error codes the adapters look at.
inline constexpr std::uint32_t kErrAccessDenied = 5;
inline constexpr std::uint32_t kErrServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrServiceNotActive = 1062;
inline constexpr std::uint32_t kErrServiceMarkedForDelete = 1072;

// The access masks of the two connection kinds and the service values the adapters set.
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr std::uint32_t kServiceQueryAccess = 5;  // query config and query status
inline constexpr std::uint32_t kManagerConnect = 1;
inline constexpr std::uint32_t kServiceOwnProcess = 16;
inline constexpr std::uint32_t kAutoStart = 2;
inline constexpr std::uint32_t kDemandStart = 3;
inline constexpr std::uint32_t kErrorNormal = 1;
inline constexpr std::uint32_t kActionRestart = 1;
inline constexpr std::uint32_t kConfigFailureActionsFlag = 4;

// The state word of a service status number (1 STOPPED … 7 PAUSED; anything else UNKNOWN).
State StateOfNumber(std::uint32_t number);
// A failed service manager call with its Windows code: 5 ErrNotAdmin, 1060 ErrNotInstalled, 1072 the
// marked-for-deletion message, anything else the call's own error.
base::Err mapErr(std::uint32_t code, base::Err original);
// The start type of a service's AutoStart.
std::uint32_t StartType(bool autoStart);

// netsh.exe's and icacls.exe's argument texts; they carry their own quotes.
std::string AddArgs(const FirewallRule& rule);
std::string DeleteRuleArgs(std::string_view name);
std::string ChildOwnerArgs(std::string_view folder);
std::string ChildResetArgs(std::string_view folder);
std::string ParentResetArgs(std::string_view parent);
// A system tool under the System32 folder of SystemRoot ("C:\Windows" when empty); never the search path.
std::string system32(std::string_view tool, std::string_view systemRoot);
// The tool's whole command line: its quoted path, a space, the argument text unchanged.
std::string ToolCommandLine(std::string_view toolPath, std::string_view args);
// A failed tool run: "netsh: <run error>: <output>".
base::Err ToolError(std::string_view tool, const base::Err& run, std::string_view output);

// The folder's parent when that parent is named "Velisto" in any letter case and has a parent itself.
std::optional<std::string> VelistoParent(std::string_view folder);
// The folder without its trailing backslashes and slashes.
std::string_view TrimSeparators(std::string_view folder);

}  // namespace hub::service
