#pragma once
// Work cut short by a kill: a child process that runs it is killed with SIGKILL after the file-system step
// of the given number, as a power cut or a killed program would leave what it did.

#include <functional>
#include <optional>

namespace hub::backup::testing {

struct CutShort {
  bool finished = false;   // the work made fewer steps than the cut and ran to its end
  bool succeeded = false;  // and then reported success
};

// Runs work in a child process killed after its cut-th step. Nothing where the system has no child process
// that shares the test's state (Windows): the caller skips.
std::optional<CutShort> RunKilledAfterStep(int cut, const std::function<bool()>& work);

}  // namespace hub::backup::testing
