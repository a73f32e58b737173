#include "service/process_windows.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/windows_text.hpp"

namespace hub::service {

namespace win = platform::win;

namespace {

void closeIfOpen(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The attribute list that lets the child inherit exactly the given handles and no other inheritable handle
// of this process (another thread's pipe, say, whose reader would then wait for this child to end).
class inheritOnly {
 public:
  explicit inheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return;
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~inheritOnly() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  inheritOnly(const inheritOnly&) = delete;
  inheritOnly& operator=(const inheritOnly&) = delete;
  // None when the system could not make the list; the child then inherits every inheritable handle.
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<std::byte> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

ProgramRun runProgram(std::string_view programPath, std::string_view commandLine) {
  const std::wstring app = win::wide(programPath);
  std::wstring cmd = win::wide(commandLine);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
    return {"", base::Fail(win::codeError("CreatePipe", GetLastError()))};
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);  // only the child's end is passed on
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) input = nullptr;

  std::vector<HANDLE> inherited{writeEnd};
  if (input != nullptr) inherited.push_back(input);
  inheritOnly attrs(inherited);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = attrs.list() != nullptr ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = input;
  si.StartupInfo.hStdOutput = writeEnd;  // one pipe for both, so the texts keep their order
  si.StartupInfo.hStdError = writeEnd;
  si.lpAttributeList = attrs.list();
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                      (attrs.list() != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                      nullptr, &si.StartupInfo, &pi);
  const DWORD startError = GetLastError();
  // The child holds its own copies now; with ours closed the pipe ends when the child's do.
  closeIfOpen(writeEnd);
  closeIfOpen(input);
  if (!started) {
    closeIfOpen(readEnd);
    return {"",
            base::Fail(
                base::Err(win::systemText(startError)).wrap(fmt::format("{} başlatılamadı", programPath)))};
  }
  closeIfOpen(pi.hThread);

  std::string raw;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) raw.append(buf, n);
  closeIfOpen(readEnd);

  base::Result<void> status;
  DWORD code = 0;
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) {
    status = base::Fail(win::codeError("WaitForSingleObject", GetLastError()));
  } else if (!GetExitCodeProcess(pi.hProcess, &code)) {
    status = base::Fail(win::codeError("GetExitCodeProcess", GetLastError()));
  } else if (code != 0) {
    status = base::Fail(fmt::format("çıkış kodu {}", code));
  }
  closeIfOpen(pi.hProcess);
  // A console tool writes to a pipe in the console's code page, which is the OEM one of its hidden console.
  const std::string text = win::fromCodePage(raw, GetOEMCP());
  return {std::string(trimSpace(text)), std::move(status)};
}

}  // namespace hub::service
