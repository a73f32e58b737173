#pragma once
// The hub's Windows service "VelistoAnaBilgisayar": installing, updating, starting, stopping, querying and
// removing it, with its recovery actions, its inbound firewall rule and its data folder's access list. The
// Manager holds the decisions (names, command line, order of steps, polling, messages); the system work
// goes through four ports, SCM, Service, Firewall and DirACL. On Windows they are the service control
// manager, netsh.exe and the security functions with icacls.exe (scm_windows.cpp); on every other platform
// NewManager's connection answers ErrWindowsOnly, so every operation ends there.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "clock/clock.hpp"

namespace hub::service {

inline constexpr std::string_view kServiceName = "VelistoAnaBilgisayar";
inline constexpr std::string_view kDisplayName = "Velisto Rir Odazazedov";
inline constexpr std::string_view kDescription = "Velisto Restoran ana bilgisayar servisi";
inline constexpr std::string_view kServiceAccount = "LocalSystem";
inline constexpr std::string_view kFirewallRuleName = "Velisto Rir Odazazedov";
inline constexpr int kDefaultServicePort = 7480;
inline constexpr int kRecoveryResetSeconds = 86'400;
inline constexpr std::chrono::milliseconds kPollInterval{500};

inline const base::Sentinel ErrNotInstalled{"Velisto Rir Odazazedov servisi kurulu değil."};
inline const base::Sentinel ErrNotAdmin{
    "Bu komut yönetici olarak çalıştırılmalı. Komut istemini \"Yönetici olarak çalıştır\" ile açın."};
inline const base::Sentinel ErrStopTimeout{"Velisto Rir Odazazedov servisi 30 saniyede durmadı."};
// Only where there is no Windows service manager; never returned on Windows.
inline const base::Sentinel ErrWindowsOnly{"Bu komut yalnız Windows'ta çalışır (yalnız Windows)."};

// The access of a service manager connection: reading states needs no elevation, changing does.
enum class Access { Query = 0, Manage = 1 };

// A service's state word; kNotInstalled when the service does not exist.
inline constexpr std::string_view kStopped = "STOPPED";
inline constexpr std::string_view kStartPending = "START_PENDING";
inline constexpr std::string_view kStopPending = "STOP_PENDING";
inline constexpr std::string_view kRunning = "RUNNING";
inline constexpr std::string_view kContinuePending = "CONTINUE_PENDING";
inline constexpr std::string_view kPausePending = "PAUSE_PENDING";
inline constexpr std::string_view kPaused = "PAUSED";
inline constexpr std::string_view kUnknown = "UNKNOWN";
inline constexpr std::string_view kNotInstalled = "NOT_INSTALLED";
using State = std::string;
// The word shown to people ("çalışıyor", "durdu", …; "bilinmiyor" for anything unknown).
std::string_view Turkish(std::string_view state);

struct Config {
  std::string DisplayName;
  std::string Description;
  std::string BinaryPathName;  // the whole command line that starts the service
  std::string ServiceStartName;
  bool AutoStart = false;
  bool operator==(const Config&) const = default;
};

struct RecoveryRestart {
  std::chrono::milliseconds Delay{0};
  bool operator==(const RecoveryRestart&) const = default;
};

struct FirewallRule {
  std::string Name;
  int Port = 0;
};

struct InstallResult {
  bool Created = false;
  service::State State;
  std::string Warning;  // the firewall warning; empty when the rule was set
};

// One opened service. Start of a running service, Stop of a stopped one and Delete of one already marked
// for deletion succeed.
class Service {
 public:
  virtual ~Service() = default;
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual base::Result<service::Config> Config() = 0;
  [[nodiscard]] virtual base::Result<void> Delete() = 0;
  [[nodiscard]] virtual base::Result<void> SetRecoveryActions(const std::vector<RecoveryRestart>& actions,
                                                              int resetSeconds) = 0;
  [[nodiscard]] virtual base::Result<void> SetRecoveryActionsOnNonCrashFailures(bool on) = 0;
  [[nodiscard]] virtual base::Result<void> Start() = 0;
  [[nodiscard]] virtual base::Result<service::State> State() = 0;
  [[nodiscard]] virtual base::Result<void> Stop() = 0;
  [[nodiscard]] virtual base::Result<void> UpdateConfig(const service::Config& config) = 0;
};

// A connection to the service manager. Open fails with ErrNotInstalled when there is no such service.
class SCM {
 public:
  virtual ~SCM() = default;
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<Service>> Create(std::string_view name,
                                                                      std::string_view program,
                                                                      const std::vector<std::string>& args,
                                                                      const Config& config) = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  [[nodiscard]] virtual base::Result<void> AddRule(const FirewallRule& rule) = 0;
  [[nodiscard]] virtual base::Result<void> DeleteRule(std::string_view name) = 0;
};

class DirACL {
 public:
  virtual ~DirACL() = default;
  [[nodiscard]] virtual base::Result<void> Restrict(std::string_view folder) = 0;
};

// Keeps no state between operations: each opens its own connection and service and closes both.
class Manager {
 public:
  std::function<base::Result<std::unique_ptr<SCM>>(Access)> Connect;
  std::shared_ptr<service::Firewall> Firewall;
  std::shared_ptr<DirACL> ACL;
  std::function<void(std::chrono::milliseconds)> Sleep;
  std::function<clock::Time()> Now;
  std::chrono::milliseconds StopTimeout{30'000};
  std::chrono::milliseconds StartTimeout{20'000};
  // Progress lines; dropped when empty.
  std::function<void(const std::string&)> Logf;

  // Creates or updates the service and starts it; settingsWriter (optional) runs while it is stopped.
  [[nodiscard]] base::Result<InstallResult> Install(
      std::string_view program, std::string_view dataDir, int port,
      const std::function<base::Result<void>()>& settingsWriter);
  [[nodiscard]] base::Result<void> Uninstall();
  [[nodiscard]] base::Result<void> Start();
  [[nodiscard]] base::Result<void> Stop();
  // The state, "NOT_INSTALLED" for a missing service, "UNKNOWN" with the error when it cannot be read.
  [[nodiscard]] std::pair<State, base::Result<void>> Status();
  // Stops and deletes the earlier product's service "VelistoPirsol" and its firewall rule; whether one
  // existed (legacy.cpp).
  [[nodiscard]] std::pair<bool, base::Result<void>> RetireLegacy();

  [[nodiscard]] base::Result<void> stopAndWait(Service& s);
  [[nodiscard]] base::Result<State> waitFor(Service& s, std::string_view wanted,
                                            std::chrono::milliseconds timeout);
  void logf(const std::string& line) const;

 private:
  void fillDefaults();
  // Connect, with a Turkish sentence in front of a failure that is not one of the manager's own refusals.
  [[nodiscard]] base::Result<std::unique_ptr<SCM>> connect(Access access) const;
};

// The platform's manager with its defaults.
std::unique_ptr<Manager> NewManager();

// Windows command-line quoting, reversed by the system's splitter.
std::string EscapeArg(std::string_view arg);
std::string CommandLine(std::string_view program, const std::vector<std::string>& args);
std::vector<std::string> ServiceArgs(std::string_view dataDir);
Config ServiceConfig(std::string_view program, std::string_view dataDir);
// The hub's recovery: restarts after 5, 10 and 30 seconds.
std::vector<RecoveryRestart> RecoveryActions();
// The hub's log file as the service's messages name it: data folder, "logs", file, joined with backslashes.
std::string ServiceLogPath(std::string_view dataDir);

// Whether the process was started by the service control manager (run_windows.cpp; false elsewhere).
[[nodiscard]] base::Result<bool> IsWindowsService();

}  // namespace hub::service
