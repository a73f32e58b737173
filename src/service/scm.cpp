/*
 * Builds the texts and numbers handed to Windows and its tools, and turns Windows' numbers back
 * into state words and errors. The functions keep no state and make no system calls. For a tool
 * run, system32 gives the path, an argument builder the text, ToolCommandLine joins the two, and
 * ToolError words a failure.
 */
#include "service/scm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace hub::service {

State StateOfNumber(std::uint32_t number) {
  static constexpr std::string_view kWords[] = {kStopped,         kStartPending, kStopPending, kRunning,
                                                kContinuePending, kPausePending, kPaused};
  // The words stand in the order of Windows' numbers, from 1: number 4 takes index 3, RUNNING.
  if (number >= 1 && number <= 7) return State(kWords[number - 1]);
  return State(kUnknown);
}

base::Err mapErr(std::uint32_t code, base::Err original) {
  switch (code) {
    case kErrAccessDenied:
      return ErrNotAdmin;
    case kErrServiceDoesNotExist:
      return ErrNotInstalled;
    case kErrServiceMarkedForDelete:
      return base::Err(std::string(kMsgMarkedForDeletion));
    default:
      return original;
  }
}

std::uint32_t StartType(bool autoStart) {
  return autoStart ? kAutoStart : kDemandStart;
}

std::string AddArgs(const FirewallRule& rule) {
  return fmt::format(
      "advfirewall firewall add rule name=\"{}\" dir=in action=allow protocol=TCP localport={} profile=any "
      "remoteip=localsubnet",
      rule.Name, rule.Port);
}

std::string DeleteRuleArgs(std::string_view name) {
  return fmt::format("advfirewall firewall delete rule name=\"{}\"", name);
}

std::string_view TrimSeparators(std::string_view folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.remove_suffix(1);
  return folder;
}

std::string ChildOwnerArgs(std::string_view folder) {
  // The star before the SID tells icacls that a SID follows, not a name; group names differ
  // between Windows languages. Trimming keeps "C:\Data\" from giving a doubled backslash before
  // the wildcard.
  return fmt::format("\"{}\\*\" /setowner *{} /T /C /Q", TrimSeparators(folder), kAdminsSID);
}

std::string ChildResetArgs(std::string_view folder) {
  return fmt::format("\"{}\\*\" /reset /T /C /Q", TrimSeparators(folder));
}

std::string ParentResetArgs(std::string_view parent) {
  // Without /T only the folder itself is reset, not what lies below it.
  return fmt::format("\"{}\" /reset /C /Q", parent);
}

std::string system32(std::string_view tool, std::string_view systemRoot) {
  return fmt::format("{}\\System32\\{}", systemRoot.empty() ? "C:\\Windows" : systemRoot, tool);
}

std::string ToolCommandLine(std::string_view toolPath, std::string_view args) {
  // Only the path is escaped; escaping the arguments too would turn them into a single one.
  return EscapeArg(toolPath) + " " + std::string(args);
}

base::Err ToolError(std::string_view tool, const base::Err& run, std::string_view output) {
  return base::Err(fmt::format("{}: {}: {}", tool, run.text(), output));
}

namespace {

// Parent and name at the last separator; none without one, or with only one at the very start.
std::optional<std::pair<std::string_view, std::string_view>> splitLast(std::string_view path) {
  path = TrimSeparators(path);
  auto at = path.find_last_of("\\/");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return std::pair{path.substr(0, at), path.substr(at + 1)};
}

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // tolower is undefined for negative values, which a plain char above 127 can have.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<std::string> VelistoParent(std::string_view folder) {
  auto split = splitLast(folder);
  if (!split) return std::nullopt;
  auto parent = splitLast(split->first);
  // "C:\A\B\Hub" splits into "C:\A\B" and "Hub", then into "C:\A" and "B"; B is the name compared.
  // "B\Hub" fails at the second split.
  if (!parent || !equalFold(parent->second, "Velisto")) return std::nullopt;
  return std::string(split->first);
}

}  // namespace hub::service
