// Systems without Windows' network list: no profiles, so the network profile is "UNKNOWN".

#include "service/profile.hpp"

namespace hub::service {

std::vector<profileEntry> readProfiles() {
  return {};
}

}  // namespace hub::service
