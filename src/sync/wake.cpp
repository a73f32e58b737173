/*
 * Hands one-slot tokens from signalling threads to waiting loops. Signal sets a queue's token
 * under the board's lock and notifies the board; AwaitWake sleeps on that board until a token, the
 * deadline or a stop, and DefaultWait turns a duration into such a deadline.
 */
#include "sync/wake.hpp"

#include <algorithm>
#include <utility>

namespace hub::sync {

void WakeQueue::Signal() {
  {
    std::lock_guard lock(board_->mu);
    if (token_) return;
    token_ = true;
  }
  // Waiters on a board may watch different queues, so notifying just one could wake a task that
  // ignores this token.
  board_->cv.notify_all();
}

bool WakeQueue::Take() {
  std::lock_guard lock(board_->mu);
  return std::exchange(token_, false);
}

Woke AwaitWake(std::span<WakeQueue* const> queues, std::stop_token stop,
               std::chrono::steady_clock::time_point deadline) {
  if (stop.stop_requested()) return Woke::Stop;
  if (queues.empty()) {
    // Nothing to watch: a board of our own carries the stop and the deadline.
    WakeBoard own;
    std::unique_lock lock(own.mu);
    own.cv.wait_until(lock, stop, deadline, [] { return false; });
    return stop.stop_requested() ? Woke::Stop : Woke::Time;
  }
  WakeBoard& board = *queues.front()->board_;
  std::unique_lock lock(board.mu);
  auto take = [&] {
    for (WakeQueue* q : queues) {
      if (q->token_) {
        q->token_ = false;
        return true;
      }
    }
    return false;
  };
  const bool got = board.cv.wait_until(lock, stop, deadline, take);
  if (stop.stop_requested()) return Woke::Stop;
  return got ? Woke::Token : Woke::Time;
}

bool DefaultWait(std::stop_token stop, std::chrono::nanoseconds d, std::span<WakeQueue* const> queues) {
  // A negative duration becomes a deadline of now; a pending token is still taken.
  const auto deadline = std::chrono::steady_clock::now() + std::max(d, std::chrono::nanoseconds::zero());
  return AwaitWake(queues.first(std::min<std::size_t>(queues.size(), 2)), stop, deadline) != Woke::Stop;
}

}  // namespace hub::sync
