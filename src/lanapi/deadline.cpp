#include "lanapi/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <utility>

namespace hub::lanapi {

namespace {

class SteadyTimer final : public DeadlineTimer {
 public:
  explicit SteadyTimer(const boost::asio::any_io_executor& strand) : timer_(strand) {}
  Clock::time_point Now() const override { return Clock::now(); }
  void ExpiresAt(Clock::time_point t) override { timer_.expires_at(t); }
  void Wait(std::function<void(bool)> done) override {
    timer_.async_wait([done = std::move(done)](const boost::system::error_code& ec) { done(!ec); });
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<DeadlineTimer> SteadyDeadlineTimer(const boost::asio::any_io_executor& strand) {
  return std::make_unique<SteadyTimer>(strand);
}

std::unique_ptr<DeadlineTimer> MakeDeadlineTimer(TimerSource* source,
                                                 const boost::asio::any_io_executor& strand) {
  return source != nullptr ? source->Make(strand) : SteadyDeadlineTimer(strand);
}

struct Deadline::State {
  explicit State(std::unique_ptr<DeadlineTimer> t) : timer(std::move(t)) {}

  // Sets the timer to the expiry in force and waits; a wait set before is stale from here on.
  static void schedule(const std::shared_ptr<State>& s) {
    const std::uint64_t wait = ++s->wait;
    s->timerAt = s->expiry;
    s->timer->ExpiresAt(s->expiry);
    s->timer->Wait([weak = std::weak_ptr<State>(s), wait](bool) {
      if (auto self = weak.lock()) fired(self, wait);
    });
  }

  // Whether the wait expired or was cancelled does not matter: only the deadline in force does.
  static void fired(const std::shared_ptr<State>& s, std::uint64_t wait) {
    if (wait != s->wait) return;  // a wait set again since: the newer one decides
    s->waiting = false;
    if (!s->expired) return;  // disarmed: the operation ended before its completion ran
    if (s->timer->Now() < s->expiry) {
      s->waiting = true;  // renewed since the timer was set: wait for the deadline in force
      return schedule(s);
    }
    auto run = std::exchange(s->expired, nullptr);
    run();
  }

  std::unique_ptr<DeadlineTimer> timer;
  std::function<void()> expired;  // set while armed
  Clock::duration limit{};
  Clock::time_point expiry{};   // the deadline in force
  Clock::time_point timerAt{};  // what the timer was last set to
  std::uint64_t wait = 0;       // the number of the latest wait
  bool waiting = false;         // a wait is under way
};

Deadline::Deadline(std::unique_ptr<DeadlineTimer> timer) : s_(std::make_shared<State>(std::move(timer))) {}

Deadline::~Deadline() = default;

void Deadline::Arm(Clock::duration limit, std::function<void()> expired) {
  s_->limit = limit;
  s_->expired = std::move(expired);
  s_->expiry = s_->timer->Now() + limit;
  // A wait under way that ends no later than the new deadline is kept: it sets itself again when it fires.
  if (s_->waiting && s_->timerAt <= s_->expiry) return;
  s_->waiting = true;
  State::schedule(s_);
}

void Deadline::Renew() {
  if (s_->expired) s_->expiry = s_->timer->Now() + s_->limit;
}

void Deadline::Disarm() {
  s_->expired = nullptr;
}

bool Deadline::Armed() const {
  return static_cast<bool>(s_->expired);
}

}  // namespace hub::lanapi
