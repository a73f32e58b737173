// The Manager's ports on Windows: the service control manager, netsh.exe for the firewall rule, and the
// security functions with icacls.exe for the data folder. Compiled only on Windows; every text passed to
// the system comes from scm.hpp, where it is tested on any platform.
#ifdef _WIN32

#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <fmt/format.h>

#include <filesystem>

#include "service/scm.hpp"

namespace hub::service {

namespace {

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s) {
  if (s == nullptr || *s == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The last Windows error of a call, translated.
base::Err lastErr(std::string_view op) {
  const DWORD code = GetLastError();
  return mapErr(code, base::Err(fmt::format("{}: Windows hata kodu {}", op, code)));
}

// Closes a service or manager handle once; the result is returned untranslated.
base::Result<void> closeHandle(SC_HANDLE& h) {
  if (h == nullptr) return {};
  const BOOL ok = CloseServiceHandle(h);
  h = nullptr;
  if (!ok)
    return base::Fail(base::Err(fmt::format("CloseServiceHandle: Windows hata kodu {}", GetLastError())));
  return {};
}

bool isElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size) && e.TokenIsElevated != 0;
  CloseHandle(token);
  return ok;
}

class winService final : public Service {
 public:
  explicit winService(SC_HANDLE s) : s_(s) {}
  ~winService() override { (void)Close(); }

  base::Result<void> Close() override { return closeHandle(s_); }

  base::Result<service::Config> Config() override {
    DWORD need = 0;
    QueryServiceConfigW(s_, nullptr, 0, &need);
    std::vector<std::byte> buf(need);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(s_, qc, need, &need)) return base::Fail(lastErr("QueryServiceConfig"));
    service::Config c{.DisplayName = narrow(qc->lpDisplayName),
                      .BinaryPathName = narrow(qc->lpBinaryPathName),
                      .ServiceStartName = narrow(qc->lpServiceStartName),
                      .AutoStart = qc->dwStartType == kAutoStart};
    need = 0;
    QueryServiceConfig2W(s_, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
    std::vector<std::byte> d(need ? need : sizeof(SERVICE_DESCRIPTIONW));
    if (QueryServiceConfig2W(s_, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<LPBYTE>(d.data()),
                             DWORD(d.size()), &need)) {
      c.Description = narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data())->lpDescription);
    }
    return c;
  }

  base::Result<void> UpdateConfig(const service::Config& c) override {
    // Read first so that the load order group, tag, dependencies and SID type keep their values.
    DWORD need = 0;
    QueryServiceConfigW(s_, nullptr, 0, &need);
    std::vector<std::byte> buf(need);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(s_, qc, need, &need)) return base::Fail(lastErr("QueryServiceConfig"));
    const std::wstring bin = wide(c.BinaryPathName), name = wide(c.DisplayName),
                       account = wide(c.ServiceStartName);
    if (!ChangeServiceConfigW(s_, kServiceOwnProcess, StartType(c.AutoStart), kErrorNormal, bin.c_str(),
                              qc->lpLoadOrderGroup, nullptr, qc->lpDependencies, account.c_str(), nullptr,
                              name.c_str())) {
      return base::Fail(lastErr("ChangeServiceConfig"));
    }
    TRY(setDescription(c.Description));
    SERVICE_DELAYED_AUTO_START_INFO delayed{FALSE};
    if (!ChangeServiceConfig2W(s_, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed))
      return base::Fail(lastErr("ChangeServiceConfig2"));
    return {};
  }

  base::Result<void> setDescription(std::string_view text) {
    std::wstring d = wide(text);
    SERVICE_DESCRIPTIONW desc{d.data()};
    if (!ChangeServiceConfig2W(s_, SERVICE_CONFIG_DESCRIPTION, &desc))
      return base::Fail(lastErr("ChangeServiceConfig2"));
    return {};
  }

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
    if (!StartServiceW(s_, 0, nullptr) && GetLastError() != kErrServiceAlreadyRunning)
      return base::Fail(lastErr("StartService"));
    return {};
  }

  base::Result<void> Stop() override {
    SERVICE_STATUS st{};
    if (!ControlService(s_, SERVICE_CONTROL_STOP, &st) && GetLastError() != kErrServiceNotActive)
      return base::Fail(lastErr("ControlService"));
    return {};
  }

  base::Result<void> Delete() override {
    if (!DeleteService(s_) && GetLastError() != kErrServiceMarkedForDelete)
      return base::Fail(lastErr("DeleteService"));
    return {};
  }

 private:
  SC_HANDLE s_;
};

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
    SC_HANDLE s = CreateServiceW(m_, wide(name).c_str(), display.c_str(), kServiceAllAccess,
                                 kServiceOwnProcess, StartType(c.AutoStart), kErrorNormal, bin.c_str(),
                                 nullptr, nullptr, nullptr, account.c_str(), nullptr);
    if (s == nullptr) return base::Fail(lastErr("CreateService"));
    auto svc = std::make_unique<winService>(s);
    if (auto r = svc->setDescription(c.Description); !r) {
      (void)svc->Delete();
      return base::Fail(r.error());
    }
    return svc;
  }

 private:
  SC_HANDLE m_;
  DWORD access_;
};

// The tool's output (standard output and error together) without surrounding white space, and the run's
// error: it did not start, or it ended with a non-zero exit code.
std::pair<std::string, base::Result<void>> runTool(std::string_view tool, std::string_view args) {
  char root[MAX_PATH] = {};
  GetEnvironmentVariableA("SystemRoot", root, MAX_PATH);
  std::wstring cmd = wide(ToolCommandLine(system32(tool, root), args));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return {"", base::Fail(lastErr("CreatePipe"))};
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &si, &pi);
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return {"", base::Fail(lastErr(fmt::format("{} başlatılamadı", tool)))};
  }
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(readEnd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  std::size_t lead = 0;
  while (lead < out.size() && std::isspace(static_cast<unsigned char>(out[lead]))) ++lead;
  out.erase(0, lead);
  if (code != 0) return {out, base::Fail(base::Err(fmt::format("exit status {}", code)))};
  return {out, {}};
}

class netshFirewall final : public Firewall {
 public:
  base::Result<void> AddRule(const FirewallRule& rule) override {
    auto [out, r] = runTool("netsh.exe", AddArgs(rule));
    if (!r) return base::Fail(ToolError("netsh", r.error(), out));
    return {};
  }
  base::Result<void> DeleteRule(std::string_view name) override {
    (void)runTool("netsh.exe", DeleteRuleArgs(name));  // also when there is no such rule
    return {};
  }
};

void enablePrivileges(std::initializer_list<const wchar_t*> names) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  for (const wchar_t* name : names) {
    TOKEN_PRIVILEGES tp{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid))
      AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  }
  CloseHandle(token);
}

base::Result<void> protectDir(std::string_view folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring sddl = wide(kFolderSDDL);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return base::Fail(lastErr("ConvertStringSecurityDescriptor").wrap("güvenlik tanımı"));
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  base::Result<void> result;
  std::wstring path = wide(folder);
  if (!present || dacl == nullptr) {
    result = base::Fail(base::Err("erişim listesi yok").wrap("güvenlik tanımı"));
  } else if (DWORD e = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner,
                                             nullptr, nullptr, nullptr);
             e != ERROR_SUCCESS) {
    result =
        base::Fail(base::Err(fmt::format("Windows hata kodu {}", e)).wrap("klasörün sahibi değiştirilemedi"));
  } else if (DWORD e2 = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, dacl, nullptr);
             e2 != ERROR_SUCCESS) {
    result =
        base::Fail(base::Err(fmt::format("Windows hata kodu {}", e2)).wrap("klasör izinleri yazılamadı"));
  }
  LocalFree(sd);
  return result;
}

class icaclsACL final : public DirACL {
 public:
  base::Result<void> Restrict(std::string_view folder) override {
    enablePrivileges({L"SeTakeOwnershipPrivilege", L"SeRestorePrivilege"});
    TRY(protectDir(folder));
    std::error_code ec;
    if (std::filesystem::directory_iterator it(std::filesystem::path(wide(folder)), ec);
        !ec && it != std::filesystem::directory_iterator()) {
      for (const std::string& args : {ChildOwnerArgs(folder), ChildResetArgs(folder)}) {
        auto [out, r] = runTool("icacls.exe", args);
        if (!r) return base::Fail(ToolError("icacls", r.error(), out));
      }
    }
    if (auto parent = VelistoParent(folder)) {
      PSID admins = nullptr;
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
  m->Connect = connectSCM;
  m->Firewall = std::make_shared<netshFirewall>();
  m->ACL = std::make_shared<icaclsACL>();
  return m;
}

}  // namespace hub::service

#endif
