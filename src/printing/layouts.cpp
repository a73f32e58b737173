/*
 * Turns one print job into printer bytes. renderJob decodes the payload, buildDocument picks the
 * layout for its kind, the layout appends lines to a Document, and the finished lines go to the
 * raster or the text renderer. The kitchen and void layouts are built here from small helpers for
 * labels, headings and item lines. A layout that fails ends the job with its error, and the lines
 * collected so far are dropped.
 */
#include "printing/layouts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "printing/format.hpp"
#include "printing/layouts_internal.hpp"
#include "printing/render.hpp"
#include "printing/utf8_iter.hpp"

namespace hub::printing {

namespace {

constexpr std::string_view kReprintBanner = "*** TEKRAR BASIM ***";
constexpr std::string_view kVoidTitle = "*** İPTAL ***";
constexpr std::string_view kMiddleDot = " · ";

// Covers every step-th code point from first to last, each moved by delta. With first 0x101, step
// 2 and delta -1, 0x103 becomes 0x102, while 0x102 itself is left alone.
struct UpperRun {
  char32_t first, last;
  int step, delta;
};
// Must stay sorted by first and free of overlaps: toUpper searches it by halves and looks at one
// run only.
constexpr UpperRun kUpperRuns[] = {
#include "printing/upper_table.inc"
};

char32_t toUpper(char32_t c) {
  // Turkish pairs i with İ and ı with I, so these two are settled before the table is asked.
  if (c == U'i') return U'İ';
  if (c == U'ı') return U'I';
  // Finds the first run that starts after c; the run before it is the only one that can hold c. If
  // there is none before it, c lies below the whole table.
  const auto* it = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), c,
                                    [](char32_t v, const UpperRun& r) { return v < r.first; });
  if (it == std::begin(kUpperRuns)) return c;
  const UpperRun& r = *(it - 1);
  if (c > r.last || (c - r.first) % static_cast<char32_t>(r.step) != 0) return c;
  return static_cast<char32_t>(static_cast<int>(c) + r.delta);
}

}  // namespace

std::string upperTR(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachChar(text, [&](char32_t c, std::size_t at, std::size_t len) {
    // A U+FFFD really present in the text is three bytes long, so length 1 marks a byte that did
    // not decode.
    if (c == kInvalidChar && len == 1) {
      out.append(text.substr(at, len));  // an invalid byte stays as it came; the renderer prints "?"
      return;
    }
    base::AppendUtf8(out, static_cast<std::uint32_t>(toUpper(c)));
  });
  return out;
}

// An unknown code is printed as it is, so a new method still shows on paper.
std::string methodLabel(std::string_view code) {
  if (code == "CASH") return "Nakit";
  if (code == "CARD") return "Kart";
  if (code == "MEAL_VOUCHER") return "Yemek kartı";
  if (code == "TRANSFER") return "Havale/EFT";
  if (code == "ON_ACCOUNT") return "Cari hesap";
  if (code == "OTHER") return "Diğer";
  return std::string(code);
}

std::string orderTypeLabel(std::string_view code) {
  if (code == "DINE_IN") return "Masa";
  if (code == "TAKEAWAY") return "Hızlı satış";
  return std::string(code);
}

// The value is in hundredths of a percent: 1850 gives "%18,5", 1000 gives "%10" and 5 gives
// "%0,05".
std::string formatPercent(std::int64_t v) {
  // Only non-negative values are meant; a negative one keeps its sign after the percent sign.
  const std::uint64_t m =
      v < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string out = fmt::format("%{}{}", v < 0 ? "-" : "", m / 100);
  if (m % 100 != 0) {
    // At least one digit is not zero here, so stripping zeros stops before the string is empty.
    std::string frac = fmt::format("{:02}", m % 100);
    while (frac.back() == '0') frac.pop_back();
    out += "," + frac;
  }
  return out;
}

Line title(std::string text) {
  return Line{.Text = std::move(text), .Align = Align::Center, .Bold = true, .Size = Size::DoubleHeight};
}

// The receipt header takes the place of the restaurant name. A header that is unset or holds only
// white space yields no lines, and the name is used after all; if that is blank too, nothing is
// added.
void headerLines(Document& d, const LayoutContext& ctx, bool useReceiptHeader) {
  std::vector<std::string> lines;
  if (useReceiptHeader) lines = splitLines(ctx.Settings.ReceiptHeader);
  if (lines.empty()) {
    std::string name = oneLine(ctx.RestaurantName);
    if (!name.empty()) lines.push_back(std::move(name));
  }
  for (std::string& l : lines) d.add(Line{.Text = std::move(l), .Align = Align::Center, .Bold = true});
}

// Table "5", area "Salon" and label "VIP" give "MASA 5 · Salon · VIP". The area is printed only
// along with a table name, and the label also follows a takeaway heading.
std::string placeLabel(const domain::Check& c) {
  std::string out;
  if (c.OrderType == domain::kOrderTakeaway) {
    out = "HIZLI SATIŞ";
  } else {
    out = "MASA";
    if (c.TableName && !c.TableName->empty()) {
      out += " " + oneLine(*c.TableName);
      if (c.AreaName && !c.AreaName->empty()) out += std::string(kMiddleDot) + oneLine(*c.AreaName);
    }
  }
  if (c.Label && !c.Label->empty()) out += std::string(kMiddleDot) + oneLine(*c.Label);
  return out;
}

std::string lineTitle(std::int64_t quantity, std::string_view name) {
  return fmt::format("{} x {}", quantity, oneLine(name));
}

// Each Hang equals the length of its prefix, 2 for "+ " and 5 for "Not: ", so continuation rows
// line up under the text.
void lineDetails(Document& d, const domain::CheckLine& l, int indent) {
  for (const domain::LineOption& o : l.Options) {
    d.add(Line{.Text = "+ " + oneLine(o.Name), .Indent = indent, .Hang = 2});
  }
  if (l.Note) {
    std::string note = oneLine(*l.Note);
    if (!note.empty()) d.add(Line{.Text = "Not: " + note, .Indent = indent, .Hang = 5});
  }
}

// The result follows the order of LineIDs and points into the payload's check, so the payload must
// outlive it unchanged. One unknown id fails the whole ticket instead of printing it with an item
// left out.
base::Result<std::vector<const domain::CheckLine*>> ticketLines(const domain::PrintPayload& p) {
  if (!p.Check) return base::Fail(fmt::format("{} fişinde adisyon yok", p.Kind));
  std::vector<const domain::CheckLine*> out;
  out.reserve(p.LineIDs.size());
  for (const std::string& id : p.LineIDs) {
    const int i = p.Check->LineByID(id);
    if (i < 0) return base::Fail(fmt::format("{} fişinde ürün satırı {} bulunamadı", p.Kind, id));
    out.push_back(&p.Check->Lines[static_cast<std::size_t>(i)]);
  }
  return out;
}

base::Result<void> kitchenLayout(Document& d, const domain::PrintPayload& p) {
  // Has to come before the check is dereferenced, since ticketLines is what rejects a payload
  // without one.
  auto lines = TRY(ticketLines(p));
  const domain::Check& c = *p.Check;
  d.add(Line{.Text = upperTR(oneLine(p.StationName)), .Bold = true, .Size = Size::Double});
  d.add(Line{.Text = placeLabel(c), .Size = Size::DoubleHeight});
  std::string head = fmt::format("Adisyon {}", c.Number);
  if (c.WaiterName && !c.WaiterName->empty()) head += " · Garson: " + oneLine(*c.WaiterName);
  d.text(std::move(head));
  d.text(formatInstant(p.CreatedAt));
  d.rule('-');
  // A stable sort keeps the payload's order within a course.
  std::stable_sort(lines.begin(), lines.end(), [](const domain::CheckLine* a, const domain::CheckLine* b) {
    return a->Course < b->Course;
  });
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const domain::CheckLine& l = *lines[i];
    // Courses 1, 1, 2 print two items without a heading, then a rule and "2. KURS". If the first
    // item is already in course 2, the heading follows the rule above and no second one is drawn.
    if (l.Course > 1 && (i == 0 || lines[i - 1]->Course != l.Course)) {
      if (i > 0) d.rule('-');
      d.add(Line{.Text = fmt::format("{}. KURS", l.Course), .Bold = true});
    }
    d.add(Line{.Text = lineTitle(l.Quantity, l.Name), .Bold = true, .Hang = 4});
    lineDetails(d, l, 4);
  }
  d.rule('-');
  return {};
}

base::Result<void> voidLayout(Document& d, const domain::PrintPayload& p) {
  const auto lines = TRY(ticketLines(p));
  const domain::Check& c = *p.Check;
  d.add(Line{.Text = std::string(kVoidTitle), .Align = Align::Center, .Bold = true, .Size = Size::Double});
  if (!p.StationName.empty()) d.add(Line{.Text = upperTR(oneLine(p.StationName)), .Bold = true});
  d.text(placeLabel(c));
  d.text(fmt::format("Adisyon {}{}{}", c.Number, kMiddleDot, formatInstant(p.CreatedAt)));
  d.rule('-');
  // The lines are not sorted by course here, because index i also selects the entry in
  // VoidQuantities.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const domain::CheckLine& l = *lines[i];
    std::int64_t q = l.Quantity;
    // A missing, zero or negative entry means the full quantity of the line: with quantities 3 and
    // 2 and VoidQuantities holding just 1, the ticket shows 1 and 2.
    if (i < p.VoidQuantities.size() && p.VoidQuantities[i] > 0) q = p.VoidQuantities[i];
    d.add(Line{.Text = lineTitle(q, l.Name), .Bold = true, .Hang = 4});
    lineDetails(d, l, 4);
  }
  if (!p.Reason.empty()) d.text("Gerekçe: " + oneLine(p.Reason));
  d.rule('-');
  return {};
}

base::Result<std::vector<Line>> buildDocument(const domain::PrintPayload& p, const LayoutContext& ctxIn) {
  Document d;
  if (ctxIn.Reprint) d.add(Line{.Text = std::string(kReprintBanner), .Align = Align::Center, .Bold = true});
  const LayoutContext* ctx = &ctxIn;
  // Declared outside the if, as ctx may point to it until the layout has run.
  LayoutContext named;
  // A name carried by the payload wins over the one in the context, which is copied so that the
  // caller's stays untouched.
  if (!p.RestaurantName.empty()) {
    named = ctxIn;
    named.RestaurantName = p.RestaurantName;
    ctx = &named;
  }
  const std::string_view k = p.Kind;
  if (k == domain::kPrintKitchen) {
    TRY(kitchenLayout(d, p));
  } else if (k == domain::kPrintVoid) {
    TRY(voidLayout(d, p));
  } else if (k == domain::kPrintBill || k == domain::kPrintReceipt) {
    TRY(checkLayout(d, p, *ctx));
  } else if (k == domain::kPrintShift) {
    TRY(shiftLayout(d, p, *ctx));
  } else if (k == domain::kPrintDay) {
    TRY(dayLayout(d, p, *ctx));
  } else if (k == domain::kPrintTest) {
    testLayout(d, p, *ctx);
  } else {
    return base::Fail(fmt::format("bilinmeyen fiş türü: {}", p.Kind));
  }
  return d.take();
}

base::Result<std::string> renderJob(std::string_view kind, std::string_view payload,
                                    const LayoutContext& ctx) {
  // Opening the drawer needs no document, so the payload is not even decoded.
  if (kind == domain::kPrintDrawer) return std::string(drawerBytes);
  domain::PrintPayload p;
  // An empty payload leaves the defaults in place; a kitchen or void job then fails in ticketLines
  // for want of a check.
  if (!payload.empty()) {
    if (auto r = json::DecodeLenient(payload, p); !r) {
      return base::Fail(fmt::format("yazdırma verisi okunamadı: {}", r.error().text()));
    }
  }
  // Set after decoding, so the job's own kind overrides any kind in the payload.
  p.Kind = std::string(kind);
  const auto lines = TRY(buildDocument(p, ctx));
  // A test page is printed once, whatever number of copies the printer is set to.
  const renderOptions o{.PaperWidthMm = ctx.Printer.PaperWidthMm,
                        .CodePage = ctx.Printer.CodePageCommand,
                        .Cut = ctx.Printer.Cut,
                        .Copies = kind == domain::kPrintTest ? 1 : ctx.Printer.Copies};
  // Any encoding other than "RASTER" goes to the text renderer.
  if (ctx.Printer.Encoding == "RASTER") return renderRaster(lines, o);
  return renderText(lines, o);
}

}  // namespace hub::printing
