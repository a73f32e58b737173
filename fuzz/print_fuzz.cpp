// libFuzzer target: renderJob over any payload. The first byte picks the job's kind, the paper width, the
// encoding and the reprint flag; the rest is the payload. A text job's rows must stay within the paper and
// carry no control byte besides the renderer's own commands.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/master.hpp"
#include "printing/layouts.hpp"
#include "printed_rows.hpp"  // tests/printing

namespace {

void fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

void checkText(const std::string& b, std::size_t width) {
  std::string fault;
  for (const std::string& row : hub::printing::testing::PrintedRows(b, fault)) {
    if (row.size() > width) fail("printed row wider than the paper");
  }
  if (!fault.empty()) fail("control byte in a printed row");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* kinds[] = {"KITCHEN", "VOID", "BILL", "RECEIPT", "SHIFT", "DAY", "TEST", "DRAWER"};
  const std::uint8_t sel = data[0];
  hub::printing::LayoutContext ctx;
  ctx.Settings = hub::domain::DefaultSettings();
  ctx.RestaurantName = "Lezzet Durağı";
  ctx.Printer.PaperWidthMm = (sel & 0x08) ? 58 : 80;
  ctx.Printer.Encoding = (sel & 0x10) ? "RASTER" : "";
  ctx.Printer.Copies = 1;
  ctx.Reprint = (sel & 0x20) != 0;
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view kind = kinds[sel & 0x07];
  const auto r = hub::printing::renderJob(kind, payload, ctx);
  if (r && ctx.Printer.Encoding.empty() && kind != "DRAWER")
    checkText(*r, ctx.Printer.PaperWidthMm == 58 ? 32 : 48);
  return 0;
}
