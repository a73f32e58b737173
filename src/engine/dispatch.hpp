#pragma once
// The dispatch table: one row per command type of the catalogue, each naming the handler of its payload
// record. Internal to the engine.

#include <span>
#include <string_view>

#include "base/result.hpp"
#include "domain/payloads.hpp"
#include "engine/work.hpp"

namespace hub::engine {

using Handler = base::Result<void> (*)(Work&, const domain::PayloadRecord&);

struct CommandRow {
  std::string_view Type;
  Handler Handle;
};

// Every command type, in catalogue order.
std::span<const CommandRow> CommandTable();
// The row of a command type, or nullptr for a type that is not a command.
const CommandRow* FindCommand(std::string_view type);

}  // namespace hub::engine
