/*
 * Turns SIGINT and SIGTERM into a stop token without a signal handler: the constructor blocks both
 * signals, and its thread takes them one by one with sigtimedwait.
 */
#include "platform/stop_requests.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

namespace hub::platform {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopRequests::StopRequests(std::string secondMessage, int exitCode)
    : secondMessage_(std::move(secondMessage) + "\n"), exitCode_(exitCode) {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  task_ = std::jthread([this, set](std::stop_token end) {
    bool first = true;
    const timespec slice{0, 50'000'000};
    while (!end.stop_requested()) {
      // Each wait lasts at most 50 ms, so the thread soon notices the destructor's request to end.
      if (sigtimedwait(&set, nullptr, &slice) < 0) continue;
      if (first) {
        first = false;
        stop_.request_stop();
        continue;
      }
      (void)!::write(STDERR_FILENO, secondMessage_.data(), secondMessage_.size());
      ::_exit(exitCode_);  // at once: no static destructors under the threads still stopping
    }
  });
}

StopRequests::~StopRequests() {
  // The thread uses this object's members and must be joined before they go.
  task_.request_stop();
  if (task_.joinable()) task_.join();
  // The token also fires when no signal ever came.
  stop_.request_stop();
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace hub::platform
