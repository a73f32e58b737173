#pragma once
// The console's requests to stop the program: SIGINT and SIGTERM on POSIX; Ctrl+C, Ctrl+Break and the
// console's closing, the user's logoff and the system's shutdown on Windows. The first request fires the
// token; a second one writes a message to standard error and ends the process at once.

#include <stop_token>
#include <string>
#include <thread>

namespace hub::platform {

class StopRequests {
 public:
  // Watches from now on; on POSIX the signals are blocked for every thread started afterwards, so make it
  // before any other thread starts. A second request writes secondMessage and a line end to standard error
  // and ends the process with exitCode, without running static destructors.
  StopRequests(std::string secondMessage, int exitCode);
  ~StopRequests();  // stops watching and restores the signals' delivery
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  std::stop_token Token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  std::string secondMessage_;
  int exitCode_;
  std::jthread task_;  // POSIX: the thread that takes the blocked signals
};

}  // namespace hub::platform
