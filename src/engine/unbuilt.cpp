// Operations of the port whose behaviour the engine does not have yet. Each says so instead of pretending:
// the ones that can fail answer an error naming the operation, the others change nothing.

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/state.hpp"

namespace hub::engine {

namespace {

base::Err notBuilt(std::string_view operation) {
  return base::Err(fmt::format("engine: {} is not supported yet", operation));
}

}  // namespace

base::Result<std::vector<domain::StockMovement>> Engine::StockMovements(const domain::StockMovementQuery&) {
  return base::Fail(notBuilt("StockMovements"));
}

}  // namespace hub::engine
