#include "cut_short.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/files.hpp"

namespace hub::backup::testing {

std::optional<CutShort> RunKilledAfterStep(int cut, const std::function<bool()>& work) {
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    int n = 0;
    (void)files::ObserveSteps([&](const files::StepDone&) {
      if (++n == cut) raise(SIGKILL);
    });
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return std::nullopt;
  CutShort r;
  r.finished = WIFEXITED(status);
  r.succeeded = r.finished && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace hub::backup::testing
