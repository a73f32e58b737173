/*
 * Runs each loop on its own thread and counts the live ones in a counter shared with those
 * threads. A thread lowers the count as its last step, and wait sleeps until it reaches zero or
 * the limit passes.
 */
#include "app/loops.hpp"

#include <atomic>
#include <utility>

namespace hub::app {

namespace {

std::atomic<int> leftBehind{0};

}  // namespace

int LoopsLeftBehind() {
  return leftBehind.load();
}

loopRunner::~loopRunner() {
  (void)wait(std::chrono::milliseconds(0));
}

void loopRunner::set(std::stop_token token, Loop syncLoop) {
  std::lock_guard l(mu_);
  token_ = std::move(token);
  tokenSet_ = true;
  sync_ = std::move(syncLoop);
}

void loopRunner::start(Loop loop) {
  std::stop_token token;
  {
    std::lock_guard l(mu_);
    token = token_;
  }
  {
    // Counted before the thread exists, so wait cannot miss a loop that is just starting.
    std::lock_guard l(wg_->mu);
    ++wg_->n;
  }
  std::lock_guard l(threadsMu_);
  threads_.emplace_back([wg = wg_, loop = std::move(loop), token]() mutable {
    loop(token);
    loop = nullptr;  // the services the loop holds are let go before it counts as ended
    std::lock_guard l(wg->mu);
    if (--wg->n == 0) wg->zero.notify_all();
  });
}

void loopRunner::startSync() {
  Loop loop;
  {
    std::lock_guard l(mu_);
    if (syncStarted_ || !sync_ || !tokenSet_ || token_.stop_requested()) return;
    syncStarted_ = true;
    // Copied out because start takes mu_ itself, which would deadlock if still held here.
    loop = sync_;
  }
  start(std::move(loop));
}

bool loopRunner::wait(std::chrono::milliseconds limit) {
  bool ended;
  {
    std::unique_lock l(wg_->mu);
    ended = wg_->zero.wait_for(l, limit, [&] { return wg_->n == 0; });
  }
  std::lock_guard l(threadsMu_);
  for (auto& t : threads_) {
    if (ended) {
      // The count is already zero, so the join is brief.
      t.join();
    } else {
      t.detach();
      leftBehind.fetch_add(1);
    }
  }
  threads_.clear();
  return ended;
}

}  // namespace hub::app
