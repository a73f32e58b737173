#include "platform/stop_requests.hpp"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace hub::platform {

namespace {

// The watcher the console's handler reports to; the handler runs on a thread of its own that the system
// starts for each request.
std::mutex watchedMu;
StopRequests* watched = nullptr;
std::stop_source watchedStop;
std::string watchedMessage;
int watchedExit = 1;
std::atomic<int> requests{0};

BOOL WINAPI onConsoleRequest(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  std::lock_guard lock(watchedMu);
  if (watched == nullptr) return FALSE;
  if (requests.fetch_add(1) == 0) {
    watchedStop.request_stop();
    return TRUE;
  }
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), watchedMessage.data(), static_cast<DWORD>(watchedMessage.size()),
            &written, nullptr);
  std::_Exit(watchedExit);  // at once: no static destructors under the threads still stopping
}

}  // namespace

StopRequests::StopRequests(std::string secondMessage, int exitCode)
    : secondMessage_(std::move(secondMessage) + "\n"), exitCode_(exitCode) {
  {
    std::lock_guard lock(watchedMu);
    watched = this;
    watchedStop = stop_;
    watchedMessage = secondMessage_;
    watchedExit = exitCode_;
    requests = 0;
  }
  SetConsoleCtrlHandler(&onConsoleRequest, TRUE);
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(&onConsoleRequest, FALSE);
  std::lock_guard lock(watchedMu);
  if (watched == this) watched = nullptr;
  stop_.request_stop();
}

}  // namespace hub::platform
