#pragma once
// From a stored print job to printer bytes: renderJob decodes the payload, buildDocument lays out the kind's
// document, and the printer's encoding picks the text or the raster renderer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/master.hpp"
#include "domain/print_job.hpp"
#include "printing/document.hpp"

namespace hub::printing {

// What the renderer and every layout receive besides the job's kind and payload.
struct LayoutContext {
  domain::Printer Printer;
  domain::Settings Settings;  // the master data's, or the defaults without master data
  std::string RestaurantName;
  bool Reprint = false;  // the job may have been printed already
};

// The seven bytes of a drawer kick: initialise, ESC p 0 25 250.
inline constexpr std::string_view drawerBytes{"\x1B\x40\x1B\x70\x00\x19\xFA", 7};

// The printer-ready bytes of a job. Fails with a Turkish text when the payload does not decode, the kind has
// no layout, the payload lacks what the layout needs, or the raster fonts do not load.
[[nodiscard]] base::Result<std::string> renderJob(std::string_view kind, std::string_view payload,
                                                  const LayoutContext& ctx);
// The document of a decoded payload (whose Kind is the job's kind).
[[nodiscard]] base::Result<std::vector<Line>> buildDocument(const domain::PrintPayload& p,
                                                            const LayoutContext& ctx);

// ---- helpers the layouts share ----

// The header: the receipt header's lines (when useReceiptHeader and it has any), else the restaurant name.
void headerLines(Document& d, const LayoutContext& ctx, bool useReceiptHeader);
// Centred, bold, double height.
Line title(std::string text);
// "MASA 5 · Bahçe", "HIZLI SATIŞ · Paket 3".
std::string placeLabel(const domain::Check& c);
// "2 x Adana Kebap".
std::string lineTitle(std::int64_t quantity, std::string_view name);
// The option lines and the note line of a check line.
void lineDetails(Document& d, const domain::CheckLine& l, int indent);
// Hundredths of a percent: 1050 → "%10,5".
std::string formatPercent(std::int64_t hundredths);
// The lines named by the payload's line ids, in that order.
[[nodiscard]] base::Result<std::vector<const domain::CheckLine*>> ticketLines(const domain::PrintPayload& p);
// Upper case with the Turkish i: "şiş" → "ŞİŞ".
std::string upperTR(std::string_view text);
std::string methodLabel(std::string_view code);
std::string orderTypeLabel(std::string_view code);

}  // namespace hub::printing
