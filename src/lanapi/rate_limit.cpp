/*
 * Counts attempts and running work under one mutex. acquire raises running_ and hands out a
 * Release, whose copies share one slot; its fire lowers the count through release(). The slot
 * holds a plain pointer, so the limiter must outlive every Release.
 */
#include "lanapi/rate_limit.hpp"

#include <algorithm>

namespace hub::lanapi {

struct RateLimiter::Release::Slot {
  RateLimiter* limiter;
  std::once_flag once;
  void fire() {
    std::call_once(once, [this] { lower(limiter); });
  }
  ~Slot() { fire(); }
};

void RateLimiter::Release::operator()() {
  if (slot_) slot_->fire();
}

std::variant<RateLimiter::Release, RateLimiter::Refused> RateLimiter::acquire(std::string_view key,
                                                                              domain::Instant now) {
  std::lock_guard lock(mu_);
  // A clock that has gone back behind the window's start also opens a new window, so the wait
  // below never exceeds one Window.
  if (now < start_ || now >= start_ + limits_.Window) {
    start_ = now;
    counts_.clear();
    sum_ = 0;
  }
  const auto wait = start_ + limits_.Window - now;
  auto it = counts_.find(key);
  const int count = it == counts_.end() ? 0 : it->second;
  if (count >= limits_.PerKey || sum_ >= limits_.Total) return Refused{wait};
  if (it == counts_.end())
    counts_.emplace(std::string(key), 1);
  else
    ++it->second;
  ++sum_;
  if (running_ >= limits_.MaxRunning) return Refused{std::chrono::seconds(1)};
  ++running_;
  return Release(std::make_shared<Release::Slot>(this));
}

void RateLimiter::release() {
  std::lock_guard lock(mu_);
  --running_;
}

int RateLimiter::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

int64_t RetryAfterSeconds(std::chrono::nanoseconds wait) {
  // 1.2 s gives 2, and a wait of zero gives 1.
  const auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return std::max<int64_t>(secs, 1);
}

}  // namespace hub::lanapi
