#pragma once
// Wake-up queues: each holds at most one token, so a signal sent while one is pending is dropped and a busy
// loop passes one extra turn, not one per signal. The queues of one board share its lock and condition
// variable, so a task can wait on several of them at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>

namespace hub::sync {

struct WakeBoard {
  std::mutex mu;
  std::condition_variable_any cv;
};

enum class Woke { Token, Time, Stop };
class WakeQueue;

// Waits until one of the queues (all of one board) yields a token, which is taken; until the deadline; or
// until stop is requested. A stop already requested wins over a token.
Woke AwaitWake(std::span<WakeQueue* const> queues, std::stop_token stop,
               std::chrono::steady_clock::time_point deadline);

class WakeQueue {
 public:
  explicit WakeQueue(std::shared_ptr<WakeBoard> board) : board_(std::move(board)) {}
  WakeQueue(const WakeQueue&) = delete;
  WakeQueue& operator=(const WakeQueue&) = delete;

  // Puts a token unless one is held; never blocks.
  void Signal();
  // Takes the token when one is held.
  bool Take();

 private:
  friend Woke AwaitWake(std::span<WakeQueue* const>, std::stop_token, std::chrono::steady_clock::time_point);
  std::shared_ptr<WakeBoard> board_;
  bool token_ = false;  // guarded by board_->mu
};

// The loops' wait: false only when stop was requested; true after the duration or a token of one of the first
// two queues (queues beyond the second are not watched).
using WaitFunc = std::function<bool(std::stop_token, std::chrono::nanoseconds, std::span<WakeQueue* const>)>;
bool DefaultWait(std::stop_token stop, std::chrono::nanoseconds d, std::span<WakeQueue* const> queues);

}  // namespace hub::sync
