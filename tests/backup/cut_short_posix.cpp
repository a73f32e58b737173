/*
 * A forked child runs the work and raises SIGKILL on itself at the chosen step, while the parent
 * waits and reads the outcome from its exit status. The pipe carries no data: closing its write
 * end releases the child.
 */
#include "cut_short.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hub::backup::testing {

std::optional<CutShort> RunKilledAfter(const std::function<bool(const files::StepDone&)>& cutAfter,
                                       const std::function<bool()>& work,
                                       const std::function<void()>& ready) {
  int gate[2];
  if (::pipe(gate) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    ::close(gate[0]);
    ::close(gate[1]);
    return std::nullopt;
  }
  // Without closing its own write end the child would wait on the pipe forever.
  if (pid == 0) {
    ::close(gate[1]);
    char go = 0;
    while (::read(gate[0], &go, 1) < 0 && errno == EINTR) {
    }
    (void)files::ObserveSteps([&](const files::StepDone& s) {
      if (cutAfter(s)) raise(SIGKILL);
    });
    _exit(work() ? 0 : 1);
  }
  ::close(gate[0]);
  if (ready) ready();
  ::close(gate[1]);  // the child's read returns: the work begins
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return std::nullopt;
  CutShort r;
  r.finished = WIFEXITED(status);
  r.succeeded = r.finished && WEXITSTATUS(status) == 0;
  return r;
}

std::optional<CutShort> RunKilledAfterStep(int cut, const std::function<bool()>& work) {
  int n = 0;
  // With cut 2, step 1 makes n 1 and passes; step 2 kills.
  return RunKilledAfter([&](const files::StepDone&) { return ++n == cut; }, work, {});
}

}  // namespace hub::backup::testing
