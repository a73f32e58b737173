#include "cut_short.hpp"

namespace hub::backup::testing {

std::optional<CutShort> RunKilledAfterStep(int, const std::function<bool()>&) { return std::nullopt; }

}  // namespace hub::backup::testing
