// Windows' print spooler through the Spooler interface, against the system itself. Nothing is printed on
// paper: documents go to a printer that is not installed, or, under wine, to a printer that this test adds
// with wine's own driver and whose port is a file.

// The spooler's records (DEVMODE among them) are GDI's, which the rest of the program leaves out.
#undef NOGDI
#include <windows.h>
// clang-format off
#include <winspool.h>
// clang-format on
// wingdi.h names its document call StartDoc: the interface's operation of that name keeps its own.
#undef StartDoc

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "printing/spooler.hpp"
#include "printing/transport.hpp"

namespace hub::printing {
namespace {

using ::testing::HasSubstr;

TEST(WindowsSpooler, InstalledPrintersAreListedWithAtMostOneDefault) {
  auto spooler = SystemSpooler();
  ASSERT_NE(spooler, nullptr);
  auto printers = localPrinters(*spooler);
  ASSERT_TRUE(printers.has_value()) << printers.error().text();
  int defaults = 0;
  for (const auto& p : *printers) {
    EXPECT_FALSE(p.Name.empty());
    defaults += p.IsDefault ? 1 : 0;
  }
  EXPECT_LE(defaults, 1);
  const auto def = spooler->DefaultPrinter();
  if (def) {
    EXPECT_FALSE(def->empty()) << "a default printer has a name";
  }
}

TEST(WindowsSpooler, TheDriverOfAnInstalledPrinterIsRead) {
  auto spooler = SystemSpooler();
  auto printers = localPrinters(*spooler);
  ASSERT_TRUE(printers.has_value());
  if (printers->empty()) GTEST_SKIP() << "no printer is installed here";
  auto h = spooler->Open(printers->front().Name);
  ASSERT_TRUE(h.has_value()) << h.error().text();
  // Either the driver's record or a text for the driver warning; opening and closing work either way.
  auto driver = readDriver(*spooler, *h);
  if (!driver) {
    EXPECT_THAT(driver.error().text(), HasSubstr("GetPrinterDriverW"));
  }
  EXPECT_TRUE(spooler->Close(*h).has_value());
}

TEST(WindowsSpooler, OnlyA32BitProcessOn64BitWindowsAsksForTheX64DriverFirst) {
  auto spooler = SystemSpooler();
  if constexpr (sizeof(void*) == 8) {
    EXPECT_FALSE(spooler->IsWow64()) << "a 64-bit process is no WOW64 process";
  } else {
    GTEST_SKIP() << "whether this 32-bit process runs on 64-bit Windows depends on the machine";
  }
}

TEST(WindowsSpooler, APrinterThatIsNotInstalledIsNotStarted) {
  auto spooler = SystemSpooler();
  const std::string name = "Velisto deneme yazıcısı ğüş";
  auto r = spoolJob(*spooler, name, "\x1b@merhaba\n", logx::Discard());
  EXPECT_FALSE(r.Started);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->text(), "Windows yazıcısı açılamadı (" + name +
                                 "). Yazıcının bu bilgisayarda kurulu olduğunu kontrol edin.");
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string utf8(const std::wstring& w) {
  std::string out(std::size_t(WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr)),
                  '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), int(out.size()), nullptr, nullptr);
  out.pop_back();
  return out;
}

// A printer named with Turkish letters on wine's PostScript driver (version 3, not XPS), whose port is a
// file, so a document's bytes can be read back. Wine has no printer of its own without a print system; this
// adds one. On Windows a printer needs a driver that the machine has, so the fixture runs only under wine.
class filePrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!underWine()) GTEST_SKIP() << "adds a printer with wine's own driver, which only wine has";
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = const_cast<LPWSTR>(kDriver);
    di.pDriverPath = const_cast<LPWSTR>(L"wineps.drv");
    di.pDataFile = const_cast<LPWSTR>(L"generic.ppd");
    di.pConfigFile = const_cast<LPWSTR>(L"wineps.drv");
    ASSERT_TRUE(AddPrinterDriverExW(nullptr, 3, reinterpret_cast<LPBYTE>(&di), APD_COPY_NEW_FILES));
    std::filesystem::create_directories(folder_);
    std::wstring port = output_.native();
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = name_.data();
    pi.pPortName = port.data();
    pi.pDriverName = const_cast<LPWSTR>(kDriver);
    pi.pPrintProcessor = const_cast<LPWSTR>(L"WinPrint");
    pi.pDatatype = const_cast<LPWSTR>(L"RAW");
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
    ASSERT_NE(h, nullptr) << GetLastError();
    ClosePrinter(h);
  }
  void TearDown() override {
    HANDLE h = nullptr;
    PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
    if (OpenPrinterW(name_.data(), &h, &all)) {
      DeletePrinter(h);
      ClosePrinter(h);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::string printed() const {
    std::ifstream f(output_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  static constexpr const wchar_t* kDriver = L"Wine PostScript Driver";
  std::wstring name_ = L"Velisto Mutfak ğüş " + std::to_wstring(GetCurrentProcessId());
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("hubtest-spool-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::path output_ = folder_ / "mutfak.prn";
};

TEST_F(filePrinter, TheBytesReachThePrinterUnchanged) {
  auto spooler = SystemSpooler();
  const std::string name = utf8(name_);
  auto printers = localPrinters(*spooler);
  ASSERT_TRUE(printers.has_value()) << printers.error().text();
  EXPECT_THAT(*printers, ::testing::Contains(::testing::Field(&domain::LocalPrinter::Name, name)))
      << "the name comes back as UTF-8";

  auto h = spooler->Open(name);
  ASSERT_TRUE(h.has_value()) << h.error().text();
  auto driver = readDriver(*spooler, *h);
  ASSERT_TRUE(driver.has_value()) << driver.error().text();
  EXPECT_EQ(driver->version, 3u);
  EXPECT_EQ(spoolDatatype(*driver), kDatatypeRaw) << "a classic driver takes RAW";
  EXPECT_TRUE(spooler->Close(*h).has_value());

  std::string job = "\x1b@Mutfak \x81\xa7\n";  // ESC/POS with CP857 bytes, which no layer may touch
  job += std::string(70000, 'x');              // more than one write's worth for many drivers
  job += "\x1dV\x00";
  auto r = spoolJob(*spooler, name, job, logx::Discard());
  EXPECT_TRUE(r.Started);
  ASSERT_FALSE(r.Error.has_value()) << r.Error->text();
  EXPECT_EQ(printed(), job);
}

TEST_F(filePrinter, TheSystemTransportPrintsWindowsPrintersThroughTheSpooler) {
  SystemTransport t(SystemTransport::Options{});
  domain::Printer p;
  p.Connection =
      domain::PrinterConnection{.Kind = "WINDOWS", .Host = "", .Port = 0, .PrinterName = utf8(name_)};
  auto r = t.Send(domain::Context{}, p, "fiş\n");
  EXPECT_TRUE(r.Started);
  ASSERT_FALSE(r.Error.has_value()) << r.Error->text();
  EXPECT_EQ(printed(), "fiş\n");
  auto local = t.LocalPrinters();
  ASSERT_TRUE(local.has_value());
  EXPECT_THAT(*local, ::testing::Contains(::testing::Field(&domain::LocalPrinter::Name, utf8(name_))));
}

TEST_F(filePrinter, AnEmptyJobIsADocumentWithoutBytes) {
  auto r = spoolJob(*SystemSpooler(), utf8(name_), "", logx::Discard());
  EXPECT_TRUE(r.Started);
  ASSERT_FALSE(r.Error.has_value()) << r.Error->text();
  EXPECT_EQ(printed(), "");
}

TEST_F(filePrinter, TheDefaultPrinterIsMarked) {
  ASSERT_TRUE(SetDefaultPrinterW(name_.c_str()));
  auto printers = localPrinters(*SystemSpooler());
  ASSERT_TRUE(printers.has_value());
  int defaults = 0;
  for (const auto& p : *printers) {
    if (p.IsDefault) {
      ++defaults;
      EXPECT_EQ(p.Name, utf8(name_));
    }
  }
  EXPECT_EQ(defaults, 1);
}

}  // namespace
}  // namespace hub::printing
