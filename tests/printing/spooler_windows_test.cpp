// Windows' print spooler through the Spooler interface, against the system itself. CI runs it under wine,
// which has no printer there: without a print system it has no printer driver either, so no printer can
// be added (AddPrinter fails with ERROR_UNKNOWN_PRINTER_DRIVER) and the spooling sequence past OpenPrinter
// is not run. Nothing is printed: a document is only sent to a printer that is not installed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "printing/spooler.hpp"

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

}  // namespace
}  // namespace hub::printing
