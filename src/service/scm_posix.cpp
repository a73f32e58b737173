// The platform's manager where there is no Windows service manager: the connection answers ErrWindowsOnly,
// so every operation of the Manager ends there, before it changes anything. The firewall and folder-access
// ports answer the same; they are reached only after a connection.

#include "service/manager.hpp"

namespace hub::service {

namespace {

class noFirewall final : public Firewall {
 public:
  base::Result<void> AddRule(const FirewallRule&) override { return base::Fail(ErrWindowsOnly); }
  base::Result<void> DeleteRule(std::string_view) override { return base::Fail(ErrWindowsOnly); }
};

class noACL final : public DirACL {
 public:
  base::Result<void> Restrict(std::string_view) override { return base::Fail(ErrWindowsOnly); }
};

}  // namespace

std::unique_ptr<Manager> NewManager() {
  auto m = std::make_unique<Manager>();
  m->Connect = [](Access) -> base::Result<std::unique_ptr<SCM>> { return base::Fail(ErrWindowsOnly); };
  m->Firewall = std::make_shared<noFirewall>();
  m->ACL = std::make_shared<noACL>();
  return m;
}

}  // namespace hub::service
