#pragma once
// The hub under the Windows service control protocol: the handler reports START_PENDING, RUNNING and
// STOP_PENDING, turns a stop or a system shut-down into the cancellation of the hub's run, and reports a
// hub that ended by itself with an error as a service-specific failure (exit code 1), so that the recovery
// actions restart it. The handler is written against a small inbox that the dispatcher fills with control
// requests and the hub's task with its result; on Windows the platform's dispatcher feeds it
// (run_windows.cpp), and tests do on every system.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <variant>

#include "base/result.hpp"

namespace hub::service {

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kErrServiceSpecific = 1066;  // the Win32 exit code beside a service's own
inline constexpr std::chrono::milliseconds kStartWaitHint{10'000};
inline constexpr std::chrono::seconds kServiceStopWait{25};

// One status report (the check point is always 0; the dispatcher fills the process id and exit codes).
struct ServiceStatus {
  std::string_view State;    // "START_PENDING", "RUNNING", "STOP_PENDING"
  bool AcceptsStop = false;  // stop and shut-down
  std::uint32_t WaitHintMs = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// A control request with the status that was current when it came.
struct ChangeRequest {
  std::uint32_t Cmd = 0;
  ServiceStatus Current;
};

// What Execute hands back to the dispatcher for the STOPPED report.
struct ServiceExit {
  bool ServiceSpecific = false;  // true: Win32 exit code 1066 with the service's own exit code
  std::uint32_t ExitCode = 0;
  bool operator==(const ServiceExit&) const = default;
};

// Control requests from the dispatcher and the run's result, in one queue; the result has a slot of its
// own so the hub's task can deliver it also after Execute has returned.
class ServiceInbox {
 public:
  void Control(ChangeRequest r);
  void Finished(base::Result<void> r);
  using Event = std::variant<ChangeRequest, base::Result<void>>;
  // The next event; none when `until` passes first.
  std::optional<Event> Next(std::optional<std::chrono::steady_clock::time_point> until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> controls_;
  std::optional<base::Result<void>> done_;
};

using RunFunc = std::function<base::Result<void>(std::stop_token)>;

class serviceHandler {
 public:
  serviceHandler(RunFunc fn, std::chrono::milliseconds stopWait) : fn_(std::move(fn)), stopWait_(stopWait) {}
  // A run still going after the stop wait is left to end with the process.
  ~serviceHandler();
  serviceHandler(const serviceHandler&) = delete;
  serviceHandler& operator=(const serviceHandler&) = delete;

  // Called once by the dispatcher on its own task; the start arguments are ignored.
  ServiceExit Execute(const std::shared_ptr<ServiceInbox>& inbox,
                      const std::function<void(const ServiceStatus&)>& report);

 private:
  RunFunc fn_;
  std::chrono::milliseconds stopWait_;
  std::stop_source stop_;
  std::thread run_;
  bool ended_ = false;
};

// Hands the service name and a handler with a stop wait of 25 s to the platform's dispatcher; returns when
// the service has stopped, or with the dispatcher's own error. ErrWindowsOnly where there is no
// service control manager (run_posix.cpp).
[[nodiscard]] base::Result<void> RunService(RunFunc fn);

}  // namespace hub::service
