#include "service/manager.hpp"

namespace hub::service {

namespace {

class noManager final : public Manager {
 public:
  base::Result<void> Uninstall() override { return base::Fail(ErrWindowsOnly); }
  base::Result<void> Start() override { return base::Fail(ErrWindowsOnly); }
  base::Result<void> Stop() override { return base::Fail(ErrWindowsOnly); }
};

}  // namespace

std::unique_ptr<Manager> NewManager() {
  return std::make_unique<noManager>();
}

base::Result<bool> IsWindowsService() {
  return false;
}

}  // namespace hub::service
