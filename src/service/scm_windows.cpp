// The Manager's ports on Windows: the service control manager, netsh.exe for the firewall rule, and the
// security functions with icacls.exe for the data folder. Every text passed to the system comes from
// scm.hpp, where it is tested on any platform; texts cross into the system as UTF-16.

#include "service/scm.hpp"

#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <fmt/format.h>

#include <filesystem>
#include <initializer_list>
#include <vector>

#include "platform/windows_text.hpp"
#include "service/process_windows.hpp"

namespace hub::service {

namespace win = platform::win;

namespace {

using win::narrow;
using win::wide;

// The last Windows error of a call, translated.
base::Err lastErr(std::string_view op) {
  // Read before anything else runs, since a later call may replace the thread's last error.
  const DWORD code = GetLastError();
  return mapErr(code, win::codeError(op, code));
}

// Closes a service or manager handle once; the result is returned untranslated.
base::Result<void> closeHandle(SC_HANDLE& h) {
  // Null means closed already, so an explicit Close followed by the destructor closes the handle
  // once.
  if (h == nullptr) return {};
  const BOOL ok = CloseServiceHandle(h);
  // Cleared even when closing failed, so that the destructor does not try the same handle again.
  h = nullptr;
  if (!ok) return base::Fail(win::codeError("CloseServiceHandle", GetLastError()));
  return {};
}

// Whether the process runs with raised administrator rights. If its token cannot be opened or
// queried, the answer is no, and connectSCM then refuses to manage services.
bool isElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size) && e.TokenIsElevated != 0;
  CloseHandle(token);
  return ok;
}

// Owns one service handle. What it may do depends on the access the handle was opened with: one
// from a query connection can read the configuration and state, while changes, start, stop and
// deletion need the full access of a manage connection or of Create.
class winService final : public Service {
 public:
  explicit winService(SC_HANDLE s) : s_(s) {}
  ~winService() override { (void)Close(); }

  base::Result<void> Close() override { return closeHandle(s_); }

  base::Result<service::Config> Config() override {
    auto buf = TRY(queryConfig());
    // The record's text pointers lead into buf, so buf has to live until the texts are converted.
    const auto* qc = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
    // Only the automatic start type reads as AutoStart; demand start and disabled both give false.
    service::Config c{.DisplayName = narrow(qc->lpDisplayName),
                      .Description = {},
                      .BinaryPathName = narrow(qc->lpBinaryPathName),
                      .ServiceStartName = narrow(qc->lpServiceStartName),
                      .AutoStart = qc->dwStartType == kAutoStart};
    // The first call has no buffer and is expected to fail; it is made for the size it leaves in
    // need.
    DWORD need = 0;
    QueryServiceConfig2W(s_, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
    // Never smaller than the structure itself, so the cast below has a whole record to read even
    // if the size query left need at 0.
    std::vector<std::byte> d(std::max<DWORD>(need, sizeof(SERVICE_DESCRIPTIONW)));
    if (!QueryServiceConfig2W(s_, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<LPBYTE>(d.data()),
                              DWORD(d.size()), &need)) {
      return base::Fail(lastErr("QueryServiceConfig2"));
    }
    c.Description = narrow(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(d.data())->lpDescription);
    return c;
  }

  // Three writes follow one another: the main record, the description, the delayed start. The
  // first failure returns at once, and what was written before it stays in force.
  base::Result<void> UpdateConfig(const service::Config& c) override {
    // Read first so that the load order group, tag, dependencies and SID type keep their values.
    auto buf = TRY(queryConfig());
    const auto* qc = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
    const std::wstring bin = wide(c.BinaryPathName), name = wide(c.DisplayName),
                       account = wide(c.ServiceStartName);
    // No tag pointer and no password: both keep what they are.
    if (!ChangeServiceConfigW(s_, kServiceOwnProcess, StartType(c.AutoStart), kErrorNormal, bin.c_str(),
                              qc->lpLoadOrderGroup, nullptr, qc->lpDependencies, account.c_str(), nullptr,
                              name.c_str())) {
      return base::Fail(lastErr("ChangeServiceConfig"));
    }
    TRY(setDescription(c.Description));
    // Automatic start is to come without the delay, so a delayed setting the service already had
    // is switched off.
    SERVICE_DELAYED_AUTO_START_INFO delayed{FALSE};
    if (!ChangeServiceConfig2W(s_, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed))
      return base::Fail(lastErr("ChangeServiceConfig2"));
    return {};
  }

  // Not part of the Service port: Create calls it on the new service, and UpdateConfig on an
  // existing one.
  base::Result<void> setDescription(std::string_view text) {
    std::wstring d = wide(text);
    SERVICE_DESCRIPTIONW desc{d.data()};
    if (!ChangeServiceConfig2W(s_, SERVICE_CONFIG_DESCRIPTION, &desc))
      return base::Fail(lastErr("ChangeServiceConfig2"));
    return {};
  }

  // Replaces the whole list of actions. The position in the list is the number of the failure: the
  // first entry answers the first failure, and the last one also answers those beyond the list.
  // Windows reads the delays as milliseconds and the reset period as seconds; both are passed on
  // unconverted.
  base::Result<void> SetRecoveryActions(const std::vector<RecoveryRestart>& actions,
                                        int resetSeconds) override {
    std::vector<SC_ACTION> a;
    for (const auto& r : actions) a.push_back({SC_ACTION_RESTART, DWORD(r.Delay.count())});
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = DWORD(resetSeconds);
    fa.cActions = DWORD(a.size());
    fa.lpsaActions = a.data();
    if (!ChangeServiceConfig2W(s_, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
      return base::Fail(lastErr("ChangeServiceConfig2"));
    return {};
  }

  // When on, the recovery actions also run if the service reports STOPPED with an error exit code,
  // not only if its process dies. The restart of a hub that ended with an error depends on it,
  // since serviceMain reports that case as a regular stop with code 1066.
  base::Result<void> SetRecoveryActionsOnNonCrashFailures(bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG flag{on ? TRUE : FALSE};
    if (!ChangeServiceConfig2W(s_, kConfigFailureActionsFlag, &flag))
      return base::Fail(lastErr("ChangeServiceConfig2"));
    return {};
  }

  base::Result<service::State> State() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(s_, &st)) return base::Fail(lastErr("QueryServiceStatus"));
    return StateOfNumber(st.dwCurrentState);
  }

  base::Result<void> Start() override {
    // A service that runs already counts as started. Success does not yet mean RUNNING: the
    // service may still be in START_PENDING, and State shows how far it is.
    if (!StartServiceW(s_, 0, nullptr) && GetLastError() != kErrServiceAlreadyRunning)
      return base::Fail(lastErr("StartService"));
    return {};
  }

  // Only sends the request; a service that is not running counts as stopped. The hub's own handler
  // may then stay in STOP_PENDING for up to kServiceStopWait, so a caller that needs it gone has
  // to watch State.
  base::Result<void> Stop() override {
    SERVICE_STATUS st{};
    if (!ControlService(s_, SERVICE_CONTROL_STOP, &st) && GetLastError() != kErrServiceNotActive)
      return base::Fail(lastErr("ControlService"));
    return {};
  }

  base::Result<void> Delete() override {
    // Windows removes a service only when it has stopped and its last handle is closed. One
    // already marked for deletion is therefore a success here, while in the other calls mapErr
    // turns the same code into a message for the user.
    if (!DeleteService(s_) && GetLastError() != kErrServiceMarkedForDelete)
      return base::Fail(lastErr("DeleteService"));
    return {};
  }

 private:
  // The service's whole configuration record (QUERY_SERVICE_CONFIGW and the texts it points into).
  base::Result<std::vector<std::byte>> queryConfig() {
    DWORD need = 0;
    QueryServiceConfigW(s_, nullptr, 0, &need);
    // The texts lie in the same block behind the record, which is why need exceeds the structure's
    // size. The block may be moved but not copied before its pointers are read, as they would
    // still lead into the old one.
    std::vector<std::byte> buf(std::max<DWORD>(need, sizeof(QUERY_SERVICE_CONFIGW)));
    if (!QueryServiceConfigW(s_, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), DWORD(buf.size()),
                             &need))
      return base::Fail(lastErr("QueryServiceConfig"));
    return buf;
  }

  SC_HANDLE s_;
};

// Owns the manager handle and remembers the access that Open requests for each service, as
// connectSCM chose it.
class winSCM final : public SCM {
 public:
  winSCM(SC_HANDLE m, DWORD access) : m_(m), access_(access) {}
  ~winSCM() override { (void)Close(); }

  base::Result<void> Close() override { return closeHandle(m_); }

  base::Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    SC_HANDLE s = OpenServiceW(m_, wide(name).c_str(), access_);
    if (s == nullptr) return base::Fail(lastErr("OpenService"));
    return std::make_unique<winService>(s);
  }

  base::Result<std::unique_ptr<Service>> Create(std::string_view name, std::string_view program,
                                                const std::vector<std::string>& args,
                                                const Config& c) override {
    const std::wstring bin = wide(CommandLine(program, args)), display = wide(c.DisplayName),
                       account = wide(c.ServiceStartName);
    // The new handle gets full access whatever access_ says, because the description and later
    // settings are written through it. No password is passed, so the account has to be one that
    // needs none.
    SC_HANDLE s = CreateServiceW(m_, wide(name).c_str(), display.c_str(), kServiceAllAccess,
                                 kServiceOwnProcess, StartType(c.AutoStart), kErrorNormal, bin.c_str(),
                                 nullptr, nullptr, nullptr, account.c_str(), nullptr);
    if (s == nullptr) return base::Fail(lastErr("CreateService"));
    // The handle gets its owner before the next step that can fail, so an early return closes it.
    auto svc = std::make_unique<winService>(s);
    // A failure leaves the created service in place, as every failed step of an installation does; the
    // next installation updates it.
    TRY(svc->setDescription(c.Description));
    return svc;
  }

 private:
  SC_HANDLE m_;
  DWORD access_;
};

// The tool's output (standard output and error together) without surrounding white space, and the run's
// error: it did not start, or it ended with a non-zero exit code.
ProgramRun runTool(std::string_view tool, std::string_view args) {
  std::wstring root(MAX_PATH, L'\0');
  // On success n is the length without the terminating null, so it is below the buffer size:
  // "C:\Windows" gives 10.
  DWORD n = GetEnvironmentVariableW(L"SystemRoot", root.data(), DWORD(root.size()));
  if (n >= root.size()) {  // longer than the buffer: n is the size it needs
    root.resize(n);
    n = GetEnvironmentVariableW(L"SystemRoot", root.data(), DWORD(root.size()));
  }
  // A missing variable gives 0, and one that grew between the two calls gives n at or above the
  // size. Both leave root empty, and system32 then falls back to its default folder.
  root.resize(n < root.size() ? n : 0);
  const std::string path = system32(tool, win::narrow(std::wstring_view(root)));
  // The path goes in twice: as the file to start and as the first part of the command line.
  return runProgram(path, ToolCommandLine(path, args));
}

class netshFirewall final : public Firewall {
 public:
  // netsh puts a new rule beside an existing one of the same name, so a caller that wants a single
  // rule deletes the name first.
  base::Result<void> AddRule(const FirewallRule& rule) override {
    auto run = runTool("netsh.exe", AddArgs(rule));
    if (!run.Status) return base::Fail(ToolError("netsh", run.Status.error(), run.Output));
    return {};
  }
  base::Result<void> DeleteRule(std::string_view name) override {
    (void)runTool("netsh.exe", DeleteRuleArgs(name));  // also when there is no such rule
    return {};
  }
};

// Switches on privileges that the process token already holds; it cannot add new ones. Failures
// are passed over, and the access calls that follow report an error if a privilege was needed. The
// change applies to the whole process and is not undone.
void enablePrivileges(std::initializer_list<const wchar_t*> names) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  for (const wchar_t* name : names) {
    // One privilege per call, so that an unknown name does not keep the others from being enabled.
    TOKEN_PRIVILEGES tp{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid))
      AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  }
  CloseHandle(token);
}

// The folder's owner and protected access list from kFolderSDDL.
base::Result<void> protectDir(std::string_view folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring sddl = wide(kFolderSDDL);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return base::Fail(
        win::codeError("ConvertStringSecurityDescriptor", GetLastError()).wrap("güvenlik tanımı"));
  // owner and dacl will point into sd, so sd is freed only after their last use. All branches
  // below store their outcome in result instead of returning, so that they reach LocalFree.
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr;
  base::Result<void> result;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr) {
    result = base::Fail(base::Err("sahip yok").wrap("güvenlik tanımı"));
  } else if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    result = base::Fail(base::Err("erişim listesi yok").wrap("güvenlik tanımı"));
  } else {
    std::wstring path = wide(folder);
    // The owner goes first, in a call of its own: an owner may rewrite the access list even where
    // the old list denies it, so the second call can then succeed. The protected flag in that call
    // keeps the parent folder's entries from being inherited into the new list.
    if (DWORD e = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner,
                                        nullptr, nullptr, nullptr);
        e != ERROR_SUCCESS) {
      result = base::Fail(base::Err(win::systemText(e)).wrap("klasörün sahibi değiştirilemedi"));
    } else if (DWORD e2 =
                   SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, dacl, nullptr);
               e2 != ERROR_SUCCESS) {
      result = base::Fail(base::Err(win::systemText(e2)).wrap("klasör izinleri yazılamadı"));
    }
  }
  LocalFree(sd);
  return result;
}

class icaclsACL final : public DirACL {
 public:
  // The order matters. The privileges allow the change of owner, the folder gets its own list
  // next, and only then are the contents reset, because a reset makes them inherit from the list
  // above them. The parent comes last.
  base::Result<void> Restrict(std::string_view folder) override {
    enablePrivileges({L"SeTakeOwnershipPrivilege", L"SeRestorePrivilege"});
    TRY(protectDir(folder));
    std::error_code ec;
    // The contents are handled only if the listing yields an entry; in an empty folder the
    // wildcard would match nothing for icacls to work on.
    if (std::filesystem::directory_iterator it(std::filesystem::path(wide(folder)), ec);
        !ec && it != std::filesystem::directory_iterator()) {
      // Ownership before the reset, as it brings the right to replace the lists of files that shut
      // Administrators out.
      for (const std::string& args : {ChildOwnerArgs(folder), ChildResetArgs(folder)}) {
        auto run = runTool("icacls.exe", args);
        if (!run.Status) return base::Fail(ToolError("icacls", run.Status.error(), run.Output));
      }
    }
    // The parent is given to Administrators and its own list reset to what it inherits. No outcome
    // of this step is looked at: Restrict succeeds once the folder and its contents are done.
    if (auto parent = VelistoParent(folder)) {
      PSID admins = nullptr;
      // Windows allocates the SID, and the caller frees it with LocalFree.
      if (ConvertStringSidToSidW(wide(kAdminsSID).c_str(), &admins)) {
        std::wstring p = wide(*parent);
        SetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr,
                              nullptr);
        LocalFree(admins);
      }
      (void)runTool("icacls.exe", ParentResetArgs(*parent));
    }
    return {};
  }
};

base::Result<std::unique_ptr<SCM>> connectSCM(Access a) {
  // Asked before the manager is contacted, so a process without raised rights gets ErrNotAdmin
  // straight away. Queries skip the check and request only the rights to connect and read.
  if (a == Access::Manage && !isElevated()) return base::Fail(ErrNotAdmin);
  const DWORD managerAccess = a == Access::Manage ? SC_MANAGER_ALL_ACCESS : kManagerConnect;
  const DWORD serviceAccess = a == Access::Manage ? kServiceAllAccess : kServiceQueryAccess;
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, managerAccess);
  if (m == nullptr) return base::Fail(lastErr("OpenSCManager"));
  return std::make_unique<winSCM>(m, serviceAccess);
}

}  // namespace

std::unique_ptr<Manager> NewManager() {
  auto m = std::make_unique<Manager>();
  // Only stored here; the manager is contacted when Connect is called.
  m->Connect = connectSCM;
  m->Firewall = std::make_shared<netshFirewall>();
  m->ACL = std::make_shared<icaclsACL>();
  return m;
}

}  // namespace hub::service
