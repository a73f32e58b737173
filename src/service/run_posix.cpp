// Systems without a Windows service control manager: no process is started as a service, and there is no
// dispatcher to hand the hub to.

#include "service/manager.hpp"
#include "service/run_service.hpp"

namespace hub::service {

base::Result<void> RunService(RunFunc) {
  return base::Fail(ErrWindowsOnly);
}

base::Result<bool> IsWindowsService() {
  return false;
}

}  // namespace hub::service
