// Windows' print spooler behind the Spooler interface. The procedures are looked up by name in winspool.drv,
// loaded from the system folder at the first use of any of them (once, also under concurrent first calls);
// nothing is loaded at start. Texts cross the boundary as UTF-8 here and UTF-16 there.

#include "printing/spooler.hpp"

// The spooler's records (DEVMODE among them) are GDI's, which the rest of the program leaves out.
#undef NOGDI
#include <windows.h>
// clang-format off
#include <winspool.h>
// clang-format on
// wingdi.h names its document call StartDoc: the interface's operation of that name keeps its own.
#undef StartDoc

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/windows_text.hpp"

namespace hub::printing {
namespace {

// driverInfoFrom reads the record by offsets for this process's pointer size: they are the system header's.
constexpr std::size_t kPointer = sizeof(void*);
static_assert(offsetof(DRIVER_INFO_8W, cVersion) == 0);
static_assert(offsetof(DRIVER_INFO_8W, dwPrinterDriverAttributes) ==
              ((kPointer * 11 + 15) / 8) * 8 + 8 + 8 * kPointer);

using platform::win::narrow;
using platform::win::systemText;
using platform::win::wide;

// The thread's last error, or an invalid argument when the call left none. Read right after the failed call.
base::Err lastError() {
  const DWORD code = GetLastError();
  return base::Err(systemText(code != 0 ? code : ERROR_INVALID_PARAMETER));
}

// One spooler procedure: its address, or why it could not be found.
template <class F>
struct proc {
  F* fn = nullptr;
  std::optional<base::Err> failure;
};

struct procs {
  proc<decltype(OpenPrinterW)> open;
  proc<decltype(ClosePrinter)> close;
  proc<decltype(GetPrinterDriverW)> driver;
  proc<decltype(StartDocPrinterW)> startDoc;
  proc<decltype(StartPagePrinter)> startPage;
  proc<decltype(WritePrinter)> write;
  proc<decltype(EndPagePrinter)> endPage;
  proc<decltype(EndDocPrinter)> endDoc;
  proc<decltype(EnumPrintersW)> enumPrinters;
  proc<decltype(GetDefaultPrinterW)> defaultPrinter;
};

const procs& load() {
  static procs p;
  static std::once_flag once;
  std::call_once(once, [] {
    // Only from the system folder, never from the program's folder or the search path.
    HMODULE lib = LoadLibraryExW(L"winspool.drv", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const std::optional<base::Err> libFailure =
        lib == nullptr ? std::optional(base::Err(fmt::format("winspool.drv: {}", systemText(GetLastError()))))
                       : std::nullopt;
    auto find = [&](auto& slot, const char* name) {
      if (libFailure) {
        slot.failure = libFailure;
        return;
      }
      FARPROC f = GetProcAddress(lib, name);
      if (f == nullptr) {
        slot.failure = base::Err(fmt::format("winspool.drv {}: {}", name, systemText(GetLastError())));
        return;
      }
      slot.fn = reinterpret_cast<decltype(slot.fn)>(reinterpret_cast<void*>(f));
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

// The procedure of a slot, or its loading error.
template <class F>
base::Result<F*> use(proc<F> procs::*slot) {
  const proc<F>& pr = load().*slot;
  if (pr.failure) return base::Fail(*pr.failure);
  return pr.fn;
}

HANDLE handleOf(SpoolHandle h) {
  return reinterpret_cast<HANDLE>(h);
}

// A procedure whose non-zero result is success.
template <class F, class... A>
base::Result<void> call(proc<F> procs::*slot, A... args) {
  F* fn = TRY(use(slot));
  if (fn(args...) == 0) return base::Fail(lastError());
  return {};
}

class winSpooler final : public Spooler {
 public:
  base::Result<void> Close(SpoolHandle h) override { return call(&procs::close, handleOf(h)); }

  base::Result<driverInfo> DriverInfo(SpoolHandle h, std::string_view env) override {
    auto* fn = TRY(use(&procs::driver));
    std::wstring wenv = wide(env);
    LPWSTR e = env.empty() ? nullptr : wenv.data();
    DWORD needed = 0;
    SetLastError(0);
    fn(handleOf(h), e, 8, nullptr, 0, &needed);
    if (needed == 0) {
      const DWORD code = GetLastError();
      if (code != 0) return base::Fail(fmt::format("GetPrinterDriverW(\"{}\"): {}", env, systemText(code)));
      return base::Fail("GetPrinterDriverW: no size");
    }
    std::vector<std::byte> buf(needed);
    if (!fn(handleOf(h), e, 8, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed))
      return base::Fail(fmt::format("GetPrinterDriverW(\"{}\"): {}", env, lastError().text()));
    return driverInfoFrom(buf, sizeof(void*));
  }

  base::Result<void> EndDoc(SpoolHandle h) override { return call(&procs::endDoc, handleOf(h)); }
  base::Result<void> EndPage(SpoolHandle h) override { return call(&procs::endPage, handleOf(h)); }

  bool IsWow64() override {
    BOOL wow = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow)) return false;
    return wow != FALSE;
  }

  base::Result<SpoolHandle> Open(std::string_view name) override {
    auto* fn = TRY(use(&procs::open));
    std::wstring w = wide(name);
    HANDLE h = nullptr;
    if (!fn(w.data(), &h, nullptr)) return base::Fail(lastError());
    return reinterpret_cast<SpoolHandle>(h);
  }

  base::Result<std::vector<std::string>> Printers() override {
    auto* fn = TRY(use(&procs::enumPrinters));
    constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;  // 6
    DWORD needed = 0, returned = 0;
    fn(kFlags, nullptr, 4, nullptr, 0, &needed, &returned);
    if (needed == 0) return std::vector<std::string>{};  // nothing installed, whatever the call said
    std::vector<BYTE> buf(needed);
    if (!fn(kFlags, nullptr, 4, buf.data(), needed, &needed, &returned)) return base::Fail(lastError());
    std::vector<std::string> names;
    const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buf.data());
    for (DWORD i = 0; i < returned; ++i) names.push_back(narrow(info[i].pPrinterName));
    return names;
  }

  std::optional<std::string> DefaultPrinter() override {
    auto fn = use(&procs::defaultPrinter);
    if (!fn) return std::nullopt;
    DWORD len = 0;
    (*fn)(nullptr, &len);  // the length in characters, the terminator included
    if (len == 0) return std::nullopt;
    std::wstring buf(len, L'\0');
    if (!(*fn)(buf.data(), &len)) return std::nullopt;
    std::string name = narrow(buf.c_str());
    if (name.empty()) return std::nullopt;
    return name;
  }

  base::Result<void> StartDoc(SpoolHandle h, std::string_view docName, std::string_view datatype) override {
    std::wstring name = wide(docName), type = wide(datatype);
    DOC_INFO_1W di{};
    di.pDocName = name.data();
    di.pOutputFile = nullptr;
    di.pDatatype = type.data();
    return call(&procs::startDoc, handleOf(h), DWORD(1), reinterpret_cast<LPBYTE>(&di));
  }

  base::Result<void> StartPage(SpoolHandle h) override { return call(&procs::startPage, handleOf(h)); }

  base::Result<std::size_t> Write(SpoolHandle h, std::string_view bytes) override {
    auto* fn = TRY(use(&procs::write));
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    if (!fn(handleOf(h), const_cast<char*>(bytes.data()), n, &written)) return base::Fail(lastError());
    return static_cast<std::size_t>(written);
  }
};

}  // namespace

std::shared_ptr<Spooler> SystemSpooler() {
  static const std::shared_ptr<Spooler> s = std::make_shared<winSpooler>();
  return s;
}

}  // namespace hub::printing
