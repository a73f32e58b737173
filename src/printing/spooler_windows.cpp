// Windows' print spooler behind the Spooler interface. The procedures are looked up by name in winspool.drv,
// loaded from the system folder at the first use of any of them (once, also under concurrent first calls);
// nothing is loaded at start. Compiled on Windows only; every other build has the folder stand-in.

#ifdef _WIN32

#include <windows.h>
#include <winspool.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "printing/spooler.hpp"

namespace hub::printing {
namespace {

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s) {
  if (s == nullptr || *s == L'\0') return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));
  return out;
}

// The system's text of an error code.
std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(buf) : fmt::format("Errno {}", code);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The thread's last error, or an invalid argument when the call left none.
base::Err lastError() {
  const DWORD code = GetLastError();
  return base::Err(systemText(code != 0 ? code : ERROR_INVALID_PARAMETER));
}

struct procs {
  decltype(&OpenPrinterW) open = nullptr;
  decltype(&ClosePrinter) close = nullptr;
  decltype(&GetPrinterDriverW) driver = nullptr;
  decltype(&StartDocPrinterW) startDoc = nullptr;
  decltype(&StartPagePrinter) startPage = nullptr;
  decltype(&WritePrinter) write = nullptr;
  decltype(&EndPagePrinter) endPage = nullptr;
  decltype(&EndDocPrinter) endDoc = nullptr;
  decltype(&EnumPrintersW) enumPrinters = nullptr;
  decltype(&GetDefaultPrinterW) defaultPrinter = nullptr;
  std::optional<base::Err> failure;  // why the library or a procedure could not be found
};

const procs& load() {
  static procs p;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE lib = LoadLibraryExW(L"winspool.drv", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (lib == nullptr) {
      p.failure = base::Err(fmt::format("winspool.drv: {}", systemText(GetLastError())));
      return;
    }
    auto find = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
          reinterpret_cast<void*>(GetProcAddress(lib, name)));
      if (slot == nullptr && !p.failure)
        p.failure = base::Err(fmt::format("winspool.drv {}: {}", name, systemText(GetLastError())));
    };
    find(p.open, "OpenPrinterW");
    find(p.close, "ClosePrinter");
    find(p.driver, "GetPrinterDriverW");
    find(p.startDoc, "StartDocPrinterW");
    find(p.startPage, "StartPagePrinter");
    find(p.write, "WritePrinter");
    find(p.endPage, "EndPagePrinter");
    find(p.endDoc, "EndDocPrinter");
    find(p.enumPrinters, "EnumPrintersW");
    find(p.defaultPrinter, "GetDefaultPrinterW");
  });
  return p;
}

#define HUB_SPOOLER_PROCS() \
  const procs& p = load();  \
  if (p.failure) return base::Fail(*p.failure)

class winSpooler final : public Spooler {
 public:
  base::Result<void> Close(SpoolHandle h) override {
    HUB_SPOOLER_PROCS();
    if (!p.close(reinterpret_cast<HANDLE>(h))) return base::Fail(lastError());
    return {};
  }

  base::Result<driverInfo> DriverInfo(SpoolHandle h, std::string_view env) override {
    HUB_SPOOLER_PROCS();
    std::wstring wenv = wide(env);
    LPWSTR e = env.empty() ? nullptr : wenv.data();
    DWORD needed = 0;
    SetLastError(0);
    p.driver(reinterpret_cast<HANDLE>(h), e, 8, nullptr, 0, &needed);
    if (needed == 0) {
      const DWORD code = GetLastError();
      if (code != 0) return base::Fail(fmt::format("GetPrinterDriverW(\"{}\"): {}", env, systemText(code)));
      return base::Fail("GetPrinterDriverW: no size");
    }
    std::vector<std::byte> buf(needed);
    if (!p.driver(reinterpret_cast<HANDLE>(h), e, 8, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed))
      return base::Fail(fmt::format("GetPrinterDriverW(\"{}\"): {}", env, lastError().text()));
    return driverInfoFrom(buf, sizeof(void*));
  }

  base::Result<void> EndDoc(SpoolHandle h) override {
    HUB_SPOOLER_PROCS();
    if (!p.endDoc(reinterpret_cast<HANDLE>(h))) return base::Fail(lastError());
    return {};
  }

  base::Result<void> EndPage(SpoolHandle h) override {
    HUB_SPOOLER_PROCS();
    if (!p.endPage(reinterpret_cast<HANDLE>(h))) return base::Fail(lastError());
    return {};
  }

  bool IsWow64() override {
    BOOL wow = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow)) return false;
    return wow != FALSE;
  }

  base::Result<SpoolHandle> Open(std::string_view name) override {
    HUB_SPOOLER_PROCS();
    std::wstring w = wide(name);
    HANDLE h = nullptr;
    if (!p.open(w.data(), &h, nullptr)) return base::Fail(lastError());
    return reinterpret_cast<SpoolHandle>(h);
  }

  base::Result<std::vector<std::string>> Printers() override {
    HUB_SPOOLER_PROCS();
    constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;  // 6
    DWORD needed = 0, returned = 0;
    p.enumPrinters(kFlags, nullptr, 4, nullptr, 0, &needed, &returned);
    if (needed == 0) return std::vector<std::string>{};
    std::vector<BYTE> buf(needed);
    if (!p.enumPrinters(kFlags, nullptr, 4, buf.data(), needed, &needed, &returned))
      return base::Fail(lastError());
    std::vector<std::string> names;
    const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buf.data());
    for (DWORD i = 0; i < returned; ++i) names.push_back(narrow(info[i].pPrinterName));
    return names;
  }

  std::optional<std::string> DefaultPrinter() override {
    const procs& p = load();
    if (p.failure) return std::nullopt;
    DWORD len = 0;
    p.defaultPrinter(nullptr, &len);
    if (len == 0) return std::nullopt;
    std::wstring buf(len, L'\0');
    if (!p.defaultPrinter(buf.data(), &len)) return std::nullopt;
    return narrow(buf.c_str());
  }

  base::Result<void> StartDoc(SpoolHandle h, std::string_view docName, std::string_view datatype) override {
    HUB_SPOOLER_PROCS();
    std::wstring name = wide(docName), type = wide(datatype);
    DOC_INFO_1W di{};
    di.pDocName = name.data();
    di.pOutputFile = nullptr;
    di.pDatatype = type.data();
    if (p.startDoc(reinterpret_cast<HANDLE>(h), 1, reinterpret_cast<LPBYTE>(&di)) == 0)
      return base::Fail(lastError());
    return {};
  }

  base::Result<void> StartPage(SpoolHandle h) override {
    HUB_SPOOLER_PROCS();
    if (!p.startPage(reinterpret_cast<HANDLE>(h))) return base::Fail(lastError());
    return {};
  }

  base::Result<std::size_t> Write(SpoolHandle h, std::string_view bytes) override {
    HUB_SPOOLER_PROCS();
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    if (!p.write(reinterpret_cast<HANDLE>(h), const_cast<char*>(bytes.data()), n, &written))
      return base::Fail(lastError());
    return static_cast<std::size_t>(written);
  }
};

#undef HUB_SPOOLER_PROCS

}  // namespace

std::shared_ptr<Spooler> WindowsSpooler() {
  static const std::shared_ptr<Spooler> s = std::make_shared<winSpooler>();
  return s;
}

}  // namespace hub::printing

#endif  // _WIN32
