#pragma once
// The authentication service's port, as the LAN server and the sync service call it. Conventions:
// domain/context.hpp.

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/master.hpp"
#include "domain/permissions.hpp"

namespace hub::domain {

class Authenticator {
 public:
  virtual ~Authenticator() = default;

  // The user and device behind a request.
  [[nodiscard]] virtual base::Result<Actor> Authenticate(std::string_view deviceToken,
                                                         std::string_view deviceID) = 0;
  // Revokes the devices of staff no longer active in this list.
  [[nodiscard]] virtual base::Result<void> RevokeInactive(const std::vector<StaffMember>& staff) = 0;
};

}  // namespace hub::domain
