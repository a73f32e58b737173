/*
 * Detects and removes an installation under the legacy names. Detection probes the old lock file;
 * removal opens the old service, stops it, deletes it and then drops its firewall rule.
 */
#include "service/legacy.hpp"

#include <fmt/format.h>

#include "files/files.hpp"
#include "service/lock.hpp"
#include "service/manager.hpp"

namespace hub::service {

base::Result<bool> LegacyRunning(std::string_view folder) {
  const std::string path = files::Join(folder, kLegacyLockFileName);
  if (!files::Exists(path)) return false;
  auto lock = acquireLockFile(path, false);
  // Taking the lock is the test: if another holder has it, the program is running. Other errors
  // are passed on, since they prove neither answer.
  if (!lock) {
    if (lock.error().is(ErrAlreadyRunning)) return true;
    return base::Fail(lock.error());
  }
  // The probe must not keep the lock, or it would itself look like a running program.
  TRY(lock->Release());
  return false;
}

// The flag tells whether the old service was found and opened, not whether removal worked: a
// failed stop gives true with an error.
std::pair<bool, base::Result<void>> Manager::RetireLegacy() {
  fillDefaults();
  auto connected = connect(Access::Manage);
  if (!connected) return {false, base::Fail(connected.error())};
  std::unique_ptr<SCM> scm = std::move(*connected);
  std::unique_ptr<Service> svc;
  struct closeAll {  // declared after both: closes the service, then the connection, on every path
    std::unique_ptr<SCM>& scm;
    std::unique_ptr<Service>& svc;
    ~closeAll() {
      if (svc) (void)svc->Close();
      (void)scm->Close();
    }
  } closing{scm, svc};
  auto opened = scm->Open(kLegacyServiceName);
  if (!opened) {
    if (opened.error().is(ErrNotInstalled)) return {false, {}};
    return {
        false,
        base::Fail(opened.error().wrap(fmt::format("Eski adlı servis ({}) açılamadı", kLegacyServiceName)))};
  }
  svc = std::move(*opened);
  logf(fmt::format("Eski adlı servis kaldırılıyor: {}", kLegacyServiceName));
  if (auto r = stopAndWait(*svc); !r)
    return {
        true,
        base::Fail(r.error().wrap(fmt::format("Eski adlı servis ({}) durdurulamadı", kLegacyServiceName)))};
  if (auto r = svc->Delete(); !r)
    return {true,
            base::Fail(r.error().wrap(fmt::format("Eski adlı servis ({}) silinemedi", kLegacyServiceName)))};
  // The service is already gone here, so a leftover rule is only logged and the result stays a
  // success.
  if (auto r = Firewall->DeleteRule(kLegacyFirewallRule); !r) {
    logf(fmt::format(
        "UYARI: eski güvenlik duvarı kuralı silinemedi ({}); \"{}\" kuralını elle silebilirsiniz.",
        r.error().text(), kLegacyFirewallRule));
  }
  return {true, {}};
}

}  // namespace hub::service
