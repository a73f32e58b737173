#pragma once
// The Windows service manager's operations as the command line uses them. This platform has no service
// manager: every operation answers ErrWindowsOnly, which callers recognise by identity.

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace hub::service {

inline const base::Sentinel ErrWindowsOnly{"Bu komut yalnız Windows'ta çalışır (yalnız Windows)."};

class Manager {
 public:
  virtual ~Manager() = default;
  [[nodiscard]] virtual base::Result<void> Uninstall() = 0;
  [[nodiscard]] virtual base::Result<void> Start() = 0;
  [[nodiscard]] virtual base::Result<void> Stop() = 0;

  // Progress messages of the operations, one line each.
  std::function<void(const std::string&)> Logf;
};

// The platform's manager.
std::unique_ptr<Manager> NewManager();

// Whether the process was started by the service control manager; never on this platform.
[[nodiscard]] base::Result<bool> IsWindowsService();

}  // namespace hub::service
