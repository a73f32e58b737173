// The service control dispatcher on Windows: feeds the handler's inbox with the control requests and turns
// its status reports into SetServiceStatus calls. Compiled only on Windows.
#ifdef _WIN32

#include <windows.h>
// clang-format off
#include <tlhelp32.h>
// clang-format on

#include <fmt/format.h>

#include "service/manager.hpp"
#include "service/run_service.hpp"

namespace hub::service {

namespace {

DWORD stateNumber(std::string_view state) {
  if (state == kStartPending) return SERVICE_START_PENDING;
  if (state == kRunning) return SERVICE_RUNNING;
  if (state == kStopPending) return SERVICE_STOP_PENDING;
  return SERVICE_STOPPED;
}

// The dispatcher's callbacks take no context of their own: the one service of the process lives here for
// the length of RunService.
struct dispatch {
  RunFunc fn;
  SERVICE_STATUS_HANDLE status = nullptr;
  std::shared_ptr<ServiceInbox> inbox = std::make_shared<ServiceInbox>();
  ServiceStatus current;
};
dispatch* gService = nullptr;

void report(const ServiceStatus& s, DWORD win32Exit = NO_ERROR, DWORD specific = 0) {
  gService->current = s;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = stateNumber(s.State);
  st.dwControlsAccepted = s.AcceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = win32Exit;
  st.dwServiceSpecificExitCode = specific;
  st.dwWaitHint = s.WaitHintMs;
  SetServiceStatus(gService->status, &st);
}

DWORD WINAPI control(DWORD cmd, DWORD, LPVOID, LPVOID) {
  gService->inbox->Control({cmd, gService->current});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  std::wstring name(kServiceName.begin(), kServiceName.end());
  gService->status = RegisterServiceCtrlHandlerExW(name.c_str(), control, nullptr);
  if (gService->status == nullptr) return;
  serviceHandler h(gService->fn, kServiceStopWait);
  ServiceExit exit = h.Execute(gService->inbox, [](const ServiceStatus& s) { report(s); });
  report({kStopped, false, 0}, exit.ServiceSpecific ? kErrServiceSpecific : NO_ERROR, exit.ExitCode);
}

}  // namespace

base::Result<void> RunService(RunFunc fn) {
  dispatch d{.fn = std::move(fn)};
  gService = &d;
  std::wstring name(kServiceName.begin(), kServiceName.end());
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  const DWORD code = GetLastError();
  gService = nullptr;
  if (!ok) return base::Fail(fmt::format("StartServiceCtrlDispatcher: Windows hata kodu {}", code));
  return {};
}

base::Result<bool> IsWindowsService() {
  // Started by the service manager: session 0, and the parent process is services.exe.
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
    return base::Fail(fmt::format("ProcessIdToSessionId: Windows hata kodu {}", GetLastError()));
  if (session != 0) return false;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE)
    return base::Fail(fmt::format("CreateToolhelp32Snapshot: Windows hata kodu {}", GetLastError()));
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD parent = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  bool fromServices = false;
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more && parent != 0; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) fromServices = _wcsicmp(e.szExeFile, L"services.exe") == 0;
  }
  CloseHandle(snap);
  return fromServices;
}

}  // namespace hub::service

#endif
