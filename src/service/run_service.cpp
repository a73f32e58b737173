/*
 * Runs the hub's function on its own thread and steers it from one event loop. Execute blocks in
 * ServiceInbox::Next until a control request or the run's result arrives, and passes a stop on
 * through the stop token. The run's thread shares ownership of the inbox, so a run that outlasts
 * Execute can still deliver its result.
 */
#include "service/run_service.hpp"

#include "service/manager.hpp"

namespace hub::service {

void ServiceInbox::Control(ChangeRequest r) {
  {
    std::lock_guard l(mu_);
    controls_.push_back(r);
  }
  cv_.notify_all();
}

void ServiceInbox::Finished(base::Result<void> r) {
  {
    std::lock_guard l(mu_);
    // The first result stays; a later one is dropped.
    if (!done_) done_ = std::move(r);
  }
  cv_.notify_all();
}

std::optional<ServiceInbox::Event> ServiceInbox::Next(
    std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock l(mu_);
  auto ready = [&] { return !controls_.empty() || done_.has_value(); };
  if (until) {
    if (!cv_.wait_until(l, *until, ready)) return std::nullopt;
  } else {
    cv_.wait(l, ready);
  }
  // Controls go first: a stop already queued when the run ends still makes a clean stop.
  if (!controls_.empty()) {
    auto r = controls_.front();
    controls_.pop_front();
    return Event(r);
  }
  return Event(std::move(*done_));
}

serviceHandler::~serviceHandler() {
  if (!run_.joinable()) return;
  if (ended_) {
    // Delivering the result was the thread's last step, so this join is short.
    run_.join();
  } else {
    run_.detach();  // not waited for any longer: the program ends and takes it down
  }
}

ServiceExit serviceHandler::Execute(const std::shared_ptr<ServiceInbox>& inbox,
                                    const std::function<void(const ServiceStatus&)>& report) {
  report({kStartPending, false, std::uint32_t(kStartWaitHint.count())});
  // The thread holds copies and no pointer to the handler, so a detached run may outlive it.
  run_ = std::thread([fn = fn_, inbox, token = stop_.get_token()] { inbox->Finished(fn(token)); });
  const ServiceStatus running{kRunning, true, 0};
  report(running);
  for (;;) {
    auto ev = inbox->Next(std::nullopt);
    if (auto* done = std::get_if<base::Result<void>>(&*ev)) {
      ended_ = true;
      stop_.request_stop();
      if (!*done) return {true, 1};
      return {};
    }
    const auto& req = std::get<ChangeRequest>(*ev);
    if (req.Cmd == kControlStop || req.Cmd == kControlShutdown) {
      report({kStopPending, false, std::uint32_t(stopWait_.count())});
      stop_.request_stop();
      // One deadline covers the whole wait, so further controls cannot stretch it.
      const auto until = std::chrono::steady_clock::now() + stopWait_;
      // Controls arriving meanwhile change nothing; only the run's end or the limit does.
      while (auto next = inbox->Next(until)) {
        if (std::holds_alternative<base::Result<void>>(*next)) {
          ended_ = true;
          break;
        }
      }
      return {};  // a stopped service is a clean stop, whatever the hub's shut-down returned
    }
    if (req.Cmd == kControlInterrogate) report(req.Current);
  }
}

}  // namespace hub::service
