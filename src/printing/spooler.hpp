#pragma once
// Printing to a printer installed on this computer, through a print spooler. The spooling sequence works only
// through the small Spooler interface: Windows' spooler behind it on Windows (spooler_windows.cpp), and a
// folder stand-in that every build has, whose printers are sub-folders and whose documents are files, so the
// whole road from a job to its bytes can be followed in a test.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/print_job.hpp"
#include "logx/logger.hpp"
#include "printing/transport.hpp"

namespace hub::printing {

// What the sequence needs of a printer's driver.
struct driverInfo {
  std::uint32_t version = 0;     // the driver's cVersion
  std::uint32_t attributes = 0;  // its dwPrinterDriverAttributes
};

// Attribute flag of an XPS driver.
inline constexpr std::uint32_t kDriverXPS = 2;
inline constexpr std::string_view kSpoolDocumentName = "Velisto Rir Odazazedov";
inline constexpr std::string_view kDatatypeRaw = "RAW";
inline constexpr std::string_view kDatatypeXPSPass = "XPS_PASS";
inline constexpr std::string_view kEnvironmentX64 = "Windows x64";

// A spooler's printer handle.
using SpoolHandle = std::uintptr_t;

// The operations of a spooler, in the order of their names.
class Spooler {
 public:
  virtual ~Spooler() = default;

  [[nodiscard]] virtual base::Result<void> Close(SpoolHandle h) = 0;
  // The driver of the printer for an environment; an empty environment is the spooler's default.
  [[nodiscard]] virtual base::Result<driverInfo> DriverInfo(SpoolHandle h, std::string_view environment) = 0;
  [[nodiscard]] virtual base::Result<void> EndDoc(SpoolHandle h) = 0;
  [[nodiscard]] virtual base::Result<void> EndPage(SpoolHandle h) = 0;
  // True for a 32-bit process on 64-bit Windows.
  virtual bool IsWow64() = 0;
  [[nodiscard]] virtual base::Result<SpoolHandle> Open(std::string_view printerName) = 0;
  // The installed printers' names in the spooler's order (a record without a name is an empty text); an
  // empty list when none is installed.
  [[nodiscard]] virtual base::Result<std::vector<std::string>> Printers() = 0;
  // The default printer's name; empty when there is none or it cannot be read.
  virtual std::optional<std::string> DefaultPrinter() = 0;
  [[nodiscard]] virtual base::Result<void> StartDoc(SpoolHandle h, std::string_view documentName,
                                                    std::string_view datatype) = 0;
  [[nodiscard]] virtual base::Result<void> StartPage(SpoolHandle h) = 0;
  // Bytes written.
  [[nodiscard]] virtual base::Result<std::size_t> Write(SpoolHandle h, std::string_view bytes) = 0;
};

// The driver fields of a DRIVER_INFO_8W record in the layout of a process with this pointer size: the version
// is the first 32-bit field; the attributes lie at ((p*11 + 15) rounded down to 8) + 8 + 8*p (96 for 4-byte
// pointers, 168 for 8-byte ones). A shorter record is "DRIVER_INFO_8W is too short".
[[nodiscard]] base::Result<driverInfo> driverInfoFrom(std::span<const std::byte> record,
                                                      std::size_t pointerSize);
// The datatype of a document: XPS pass-through for an XPS or version-4 driver, RAW otherwise (also when the
// driver could not be read).
std::string_view spoolDatatype(const std::optional<driverInfo>& d);
// The printer's driver: "Windows x64" first in a 32-bit process on 64-bit Windows, then the default
// environment; the last failure when every environment fails.
[[nodiscard]] base::Result<driverInfo> readDriver(Spooler& s, SpoolHandle h);
// One document with the bytes, unchanged, on the named printer.
SendResult spoolJob(Spooler& s, std::string_view printerName, std::string_view bytes,
                    const logx::Logger& log);
// The installed printers, records without a name skipped, the default one marked.
[[nodiscard]] base::Result<std::vector<domain::LocalPrinter>> localPrinters(Spooler& s);

// Refused document: the driver cannot take raw data.
inline constexpr std::string_view kErrRawUnsupported =
    "Bu yazıcının sürücüsü ham (RAW) yazdırmayı desteklemiyor. Üreticinin sürücüsünü ya da \"Generic / Text "
    "Only\" sürücüsünü kurun.";

// The system's print spooler: Windows' own on Windows (spooler_windows.cpp: winspool.drv, loaded from the
// system folder at the first use); none elsewhere (spooler_posix.cpp), so that a WINDOWS printer is answered
// with kErrWindowsOnly and no printer is installed.
std::shared_ptr<Spooler> SystemSpooler();

// A spooler made of a folder: each sub-folder is an installed printer (in name order), the name in the file
// "default" of the folder is the default printer, and each finished document is a file
// "<printer>/job-000001.prn", numbered on from the highest file there. A document is written to a hidden
// temporary file and renamed only at EndDoc, so an abandoned one leaves no job file. The drivers are classic
// ones (version 3, no XPS flag), so documents are RAW.
class FolderSpooler final : public Spooler {
 public:
  explicit FolderSpooler(std::filesystem::path root);

  [[nodiscard]] base::Result<void> Close(SpoolHandle h) override;
  [[nodiscard]] base::Result<driverInfo> DriverInfo(SpoolHandle h, std::string_view environment) override;
  [[nodiscard]] base::Result<void> EndDoc(SpoolHandle h) override;
  [[nodiscard]] base::Result<void> EndPage(SpoolHandle h) override;
  bool IsWow64() override { return false; }
  [[nodiscard]] base::Result<SpoolHandle> Open(std::string_view printerName) override;
  [[nodiscard]] base::Result<std::vector<std::string>> Printers() override;
  std::optional<std::string> DefaultPrinter() override;
  [[nodiscard]] base::Result<void> StartDoc(SpoolHandle h, std::string_view documentName,
                                            std::string_view datatype) override;
  [[nodiscard]] base::Result<void> StartPage(SpoolHandle h) override;
  [[nodiscard]] base::Result<std::size_t> Write(SpoolHandle h, std::string_view bytes) override;

 private:
  struct Open_ {
    std::filesystem::path folder;
    std::optional<std::filesystem::path> doc;  // the temporary file of the document in progress
  };
  base::Result<Open_*> handle(SpoolHandle h);

  std::filesystem::path root_;
  std::mutex mu_;  // guards open_ and next_
  std::map<SpoolHandle, Open_> open_;
  SpoolHandle next_ = 1;
};

}  // namespace hub::printing
