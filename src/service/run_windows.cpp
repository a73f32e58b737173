// The service control dispatcher on Windows: feeds the handler's inbox with the control requests and turns
// its status reports into SetServiceStatus calls.

#include "service/run_service.hpp"

#include <windows.h>
// clang-format off
#include <tlhelp32.h>
// clang-format on

#include <mutex>
#include <string>

#include "platform/windows_text.hpp"
#include "service/manager.hpp"
#include "service/scm.hpp"

namespace hub::service {

namespace win = platform::win;

namespace {

DWORD stateNumber(std::string_view state) {
  if (state == kStartPending) return SERVICE_START_PENDING;
  if (state == kRunning) return SERVICE_RUNNING;
  if (state == kStopPending) return SERVICE_STOP_PENDING;
  return SERVICE_STOPPED;
}

// The dispatcher's callbacks take no context of their own: the one service of the process lives here for
// the length of RunService. The status is written by the handler's task and read by the dispatcher's
// control callback, hence the lock.
struct dispatch {
  RunFunc fn;
  SERVICE_STATUS_HANDLE status = nullptr;
  std::shared_ptr<ServiceInbox> inbox = std::make_shared<ServiceInbox>();
  std::mutex mu;  // guards current
  ServiceStatus current{};
};
dispatch* gService = nullptr;

void report(const ServiceStatus& s, DWORD win32Exit = NO_ERROR, DWORD specific = 0) {
  {
    std::lock_guard l(gService->mu);
    gService->current = s;
  }
  SERVICE_STATUS st{};
  st.dwServiceType = kServiceOwnProcess;
  st.dwCurrentState = stateNumber(s.State);
  st.dwControlsAccepted = s.AcceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = win32Exit;
  st.dwServiceSpecificExitCode = specific;
  st.dwCheckPoint = 0;
  st.dwWaitHint = s.WaitHintMs;
  SetServiceStatus(gService->status, &st);
}

DWORD WINAPI control(DWORD cmd, DWORD, LPVOID, LPVOID) {
  ServiceStatus current;
  {
    std::lock_guard l(gService->mu);
    current = gService->current;
  }
  gService->inbox->Control({cmd, current});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  const std::wstring name = win::wide(kServiceName);
  gService->status = RegisterServiceCtrlHandlerExW(name.c_str(), control, nullptr);
  if (gService->status == nullptr) return;
  ServiceExit exit;
  {
    serviceHandler h(gService->fn, kServiceStopWait);
    exit = h.Execute(gService->inbox, [](const ServiceStatus& s) { report(s); });
  }
  report({kStopped, false, 0}, exit.ServiceSpecific ? kErrServiceSpecific : NO_ERROR, exit.ExitCode);
}

}  // namespace

base::Result<void> RunService(RunFunc fn) {
  dispatch d;
  d.fn = std::move(fn);
  gService = &d;
  std::wstring name = win::wide(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  const DWORD code = GetLastError();
  gService = nullptr;
  if (!ok) return base::Fail(win::codeError("StartServiceCtrlDispatcher", code));
  return {};
}

base::Result<bool> IsWindowsService() {
  // Started by the service control manager: the parent process is services.exe in session 0.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE)
    return base::Fail(win::codeError("CreateToolhelp32Snapshot", GetLastError()));
  PROCESSENTRY32W e{};
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      break;
    }
  }
  bool fromServices = false;
  e.dwSize = sizeof e;
  for (BOOL more = parent != 0 ? Process32FirstW(snap, &e) : FALSE; more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) {
      fromServices = _wcsicmp(e.szExeFile, L"services.exe") == 0;
      break;
    }
  }
  CloseHandle(snap);
  if (!fromServices) return false;
  DWORD session = 1;
  if (!ProcessIdToSessionId(parent, &session)) return false;  // the parent is gone: not the manager
  return session == 0;
}

}  // namespace hub::service
