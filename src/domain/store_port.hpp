#pragma once
// The storage as the backup service uses it: a consistent copy of the database, and nothing that writes the
// hub's tables. Implemented by the store; the host hands it to the backups. Every other service writes
// through a narrow port of the engine (ledger_port.hpp, auth_store_port.hpp, print_port.hpp, cloud_port.hpp),
// under the engine's lock and in its transactions. Conventions: domain/context.hpp.

#include <string_view>

#include "base/result.hpp"
#include "domain/context.hpp"

namespace hub::domain {

class Store {
 public:
  virtual ~Store() = default;

  // A compacted, consistent copy of the database written to path, which must not exist yet.
  [[nodiscard]] virtual base::Result<void> VacuumInto(std::string_view path) = 0;
};

}  // namespace hub::domain
