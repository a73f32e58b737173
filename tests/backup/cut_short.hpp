#pragma once
// Work cut short by a kill: a child process that runs it is killed with SIGKILL after the file-system step
// of the given number, or after the first step a test picks, as a power cut or a killed program would leave
// what it did.

#include <functional>
#include <optional>

#include "files/files.hpp"

namespace hub::backup::testing {

struct CutShort {
  bool finished = false;   // the work made fewer steps than the cut and ran to its end
  bool succeeded = false;  // and then reported success
};

// Runs work in a child process killed after its cut-th step. Nothing where the system has no child process
// that shares the test's state (Windows): the caller skips.
std::optional<CutShort> RunKilledAfterStep(int cut, const std::function<bool()>& work);

// The same, killed after the first step that cutAfter accepts. The child begins the work only once ready has
// returned here, in this process: what ready opens (another program's reads and writes of the same files)
// is this process's alone, never a state the child inherits.
std::optional<CutShort> RunKilledAfter(const std::function<bool(const files::StepDone&)>& cutAfter,
                                       const std::function<bool()>& work, const std::function<void()>& ready);

}  // namespace hub::backup::testing
