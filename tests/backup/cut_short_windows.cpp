/*
 * Both functions return nullopt without calling the work, cutAfter or ready, so nothing passed in
 * has run when the caller skips.
 */
#include "cut_short.hpp"

namespace hub::backup::testing {

std::optional<CutShort> RunKilledAfterStep(int, const std::function<bool()>&) { return std::nullopt; }

std::optional<CutShort> RunKilledAfter(const std::function<bool(const files::StepDone&)>&,
                                       const std::function<bool()>&, const std::function<void()>&) {
  return std::nullopt;
}

}  // namespace hub::backup::testing
