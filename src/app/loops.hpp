#pragma once
// The hub's background loops (maintenance, backups, later sync): each runs on a thread of its own with the
// loop token. At shut-down the runner waits for them with a limit; a loop that ended is joined, one that did
// not is left running, holding the services it uses (its function owns shared references to them), and is
// never joined without a limit nor freed under. The program then ends without running static destructors.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace hub::app {

// Loops of this process that did not end within their shut-down wait and were left running.
int LoopsLeftBehind();

class loopRunner {
 public:
  using Loop = std::function<void(std::stop_token)>;

  loopRunner() = default;
  ~loopRunner();  // leaves behind what still runs
  loopRunner(const loopRunner&) = delete;
  loopRunner& operator=(const loopRunner&) = delete;

  // Sets the loop token and the sync loop (none without a cloud address), before the first loop starts.
  void set(std::stop_token token, Loop syncLoop);
  // Runs the loop on a thread of its own with the loop token.
  void start(Loop loop);
  // Starts the sync loop once, when there is one and the loop token has not fired; safe from any thread.
  void startSync();
  // True when every loop ended within the limit; they are joined then, otherwise left behind.
  bool wait(std::chrono::milliseconds limit);

 private:
  // A count of running loops that can be waited for with a limit.
  struct counter {
    std::mutex mu;
    std::condition_variable zero;
    int n = 0;
  };

  std::mutex mu_;  // guards token_, tokenSet_, sync_, syncStarted_
  std::stop_token token_;
  bool tokenSet_ = false;
  Loop sync_;
  bool syncStarted_ = false;
  std::shared_ptr<counter> wg_ = std::make_shared<counter>();
  std::mutex threadsMu_;  // guards threads_; taken after mu_ when both are held
  std::vector<std::thread> threads_;
};

}  // namespace hub::app
