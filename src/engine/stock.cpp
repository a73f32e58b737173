// The stock pass of every command: settled lines, recipe consumption and automatic sold-out marks, each
// consumption and mark to become a follow-up operation of the command (Engine::followUpOps).

#include "engine/handlers.hpp"

namespace hub::engine {

base::Result<void> stockPass(Work&) {
  // No command that is handled consumes recipes or touches a level yet: nothing to settle or mark.
  return {};
}

}  // namespace hub::engine
