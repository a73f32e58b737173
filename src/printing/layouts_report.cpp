// The cash shift report, the day-end report and the printer test page.

#include "printing/layouts_internal.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "printing/format.hpp"

namespace hub::printing {

namespace {

// Keeps an unknown amount apart from a zero one: no value prints a dash, while 0 is formatted as
// money.
std::string moneyOrDash(const std::optional<std::int64_t>& v) {
  return v ? formatMoney(*v) : "-";
}
std::string signedOrDash(const std::optional<std::int64_t>& v) {
  return v ? formatSignedMoney(*v) : "-";
}

void boldText(Document& d, std::string text) {
  d.add(Line{.Text = std::move(text), .Bold = true});
}
void boldPair(Document& d, std::string text, std::string right) {
  d.add(Line{.Text = std::move(text), .Right = std::move(right), .Bold = true});
}

}  // namespace

// Prints the shift's cash account, and fails before adding a line when the payload has no shift.
// The movements are walked twice: first to sum them for the totals block, then to list them one by
// one.
base::Result<void> shiftLayout(Document& d, const domain::PrintPayload& p, const LayoutContext& ctx) {
  if (!p.Shift) return base::Fail("kasa raporunda kasa yok");
  const domain::Shift& s = *p.Shift;
  headerLines(d, ctx, false);
  d.add(title("KASA RAPORU"));
  // A status other than closed marks the report as interim, so an unknown status is not passed off
  // as a final report.
  if (s.Status != domain::kShiftClosed) d.add(Line{.Text = "(Ara rapor, kasa açık)", .Align = Align::Center});
  d.text("İş günü: " + formatBusinessDate(s.BusinessDate));
  d.text("Açılış: " + formatInstant(s.OpenedAt));
  if (s.ClosedAt) d.text("Kapanış: " + formatInstant(*s.ClosedAt));
  d.text("Basım: " + formatInstant(p.CreatedAt));
  d.rule('-');
  std::int64_t payIns = 0, payOuts = 0;
  for (const domain::CashMovement& m : s.Movements) {
    // Whatever is not a pay-out counts as a pay-in. The listing below uses the same test, so the
    // sums and the listed signs agree.
    if (m.Kind == domain::kCashPayOut) {
      payOuts = plus(payOuts, m.AmountKurus);
    } else {
      payIns = plus(payIns, m.AmountKurus);
    }
  }
  d.pair("Açılış", formatMoney(s.OpeningCashKurus));
  if (s.ExpectedCashKurus) {
    // Cash sales are not in the shift, so they are worked back from the expected cash: expected
    // minus opening minus pay-ins plus pay-outs. With 41500 expected, 10000 opening, 2000 in and
    // 500 out, that is 30000.
    d.pair("Nakit satış",
           formatMoney(plus(minus(minus(*s.ExpectedCashKurus, s.OpeningCashKurus), payIns), payOuts)));
  } else {
    d.pair("Nakit satış", "-");
  }
  d.pair("Giriş", formatMoney(payIns));
  d.pair("Çıkış", formatMoney(payOuts));
  boldPair(d, "Beklenen", moneyOrDash(s.ExpectedCashKurus));
  d.pair("Sayılan", moneyOrDash(s.CountedCashKurus));
  boldPair(d, "Fark", signedOrDash(s.DifferenceKurus));
  if (!s.Movements.empty()) {
    d.rule('-');
    boldText(d, "Para hareketleri");
    for (const domain::CashMovement& m : s.Movements) {
      const bool out = m.Kind == domain::kCashPayOut;
      // A pay-out is negated for display here, whereas the Çıkış total above prints as a plain
      // sum.
      d.pair(std::string(out ? "Çıkış" : "Giriş") + ": " + oneLine(m.Reason),
             formatMoney(out ? negated(m.AmountKurus) : m.AmountKurus));
    }
  }
  if (s.Note) {
    std::string note = oneLine(*s.Note);
    // Tested after oneLine, so that a note which comes out empty leaves no stray rule and label
    // behind.
    if (!note.empty()) {
      d.rule('-');
      d.text("Not: " + note);
    }
  }
  d.rule('-');
  return {};
}

// Prints a day's summary, either alone as an interim report or from a day closure. The figures
// come from the summary as they are; only the two discount amounts are added together here.
base::Result<void> dayLayout(Document& d, const domain::PrintPayload& p, const LayoutContext& ctx) {
  const domain::DaySummary* sum = nullptr;
  // A summary sent on its own takes precedence over the one inside the closure. sum points into p,
  // so nothing is copied and it must not outlive the payload.
  if (p.Summary) {
    sum = &*p.Summary;
  } else if (p.DayClosure) {
    sum = &p.DayClosure->Summary;
  }
  if (sum == nullptr) return base::Fail("gün sonu raporunda özet yok");
  const domain::DaySummary& s = *sum;
  headerLines(d, ctx, false);
  d.add(title("GÜN SONU"));
  d.text("İş günü: " + formatBusinessDate(s.BusinessDate));
  // Whether the day counts as closed depends on the closure being present, not on which summary
  // was chosen above.
  if (p.DayClosure) {
    d.text("Kapanış: " + formatInstant(p.DayClosure->ClosedAt));
  } else {
    d.add(Line{.Text = "(Ara rapor, gün kapanmadı)", .Align = Align::Center});
  }
  d.text("Basım: " + formatInstant(p.CreatedAt));
  d.rule('-');
  d.add(Line{.Text = "Ciro", .Right = formatMoney(s.TotalKurus), .Bold = true, .Size = Size::DoubleHeight});
  d.pair("Adisyon sayısı", fmt::format("{}", s.CheckCount));
  d.pair("Kişi", fmt::format("{}", s.GuestCount));
  d.pair("Brüt satış", formatMoney(s.GrossKurus));
  d.pair("İkram", formatMoney(s.ComplimentaryKurus));
  // Printed without a minus sign, unlike the discount row of the bill.
  d.pair("İndirim", formatMoney(plus(s.LineDiscountKurus, s.CheckDiscountKurus)));
  d.pair("İptal (ürün)", formatMoney(s.VoidKurus));
  d.pair(fmt::format("İptal (adisyon: {})", s.VoidedCheckCount), formatMoney(s.VoidedChecksKurus));
  if (!s.ByOrderType.empty()) {
    d.rule('-');
    boldText(d, "Satış türleri");
    for (const domain::OrderTypeSummary& o : s.ByOrderType) {
      d.pair(fmt::format("{} ({})", orderTypeLabel(o.OrderType), o.CheckCount), formatMoney(o.TotalKurus));
    }
  }
  d.rule('-');
  boldText(d, "Ödeme türleri");
  // The section's heading is printed even without payments, so the empty case gets a line of text.
  if (s.ByPayment.empty()) d.text("Ödeme yok");
  for (const domain::PaymentSummary& pay : s.ByPayment) {
    std::string label = methodLabel(pay.Method);
    if (pay.MealVoucherBrand && !pay.MealVoucherBrand->empty()) label += " (" + *pay.MealVoucherBrand + ")";
    // The count follows the optional brand, so a label reads method, then brand in brackets, then
    // number of payments in brackets.
    label += fmt::format(" ({})", pay.Count);
    d.add(Line{.Text = std::move(label), .Right = formatMoney(pay.AmountKurus), .Hang = 2});
  }
  if (!s.Vat.empty()) {
    d.rule('-');
    boldText(d, "KDV");
    for (const domain::VatGroup& g : s.Vat) {
      d.pair(fmt::format("KDV %{}", g.RatePercent), formatMoney(g.VatKurus));
      d.add(Line{.Text = "Matrah", .Right = formatMoney(g.BaseKurus), .Indent = 2});
    }
  }
  d.rule('-');
  boldText(d, "Yazarkasa fişi");
  d.pair("Kesilen", formatMoney(s.FiscalIssuedKurus));
  d.pair("Kesilmeyen", formatMoney(s.NotFiscalKurus));
  // The Z total needs both a closure and a value in it; an interim report therefore has no such
  // row.
  if (p.DayClosure && p.DayClosure->FiscalZTotalKurus) {
    d.pair("Z raporu toplamı", formatMoney(*p.DayClosure->FiscalZTotalKurus));
  }
  d.rule('-');
  boldText(d, "Dava");
  // These figures, cash sales included, arrive ready in the summary; shiftLayout has to derive its
  // cash sales. Counted and difference may be missing and then print as a dash.
  const domain::DayCash& cash = s.Cash;
  d.pair("Açılış", formatMoney(cash.OpeningKurus));
  d.pair("Nakit satış", formatMoney(cash.CashSalesKurus));
  d.pair("Giriş", formatMoney(cash.PayInKurus));
  d.pair("Çıkış", formatMoney(cash.PayOutKurus));
  boldPair(d, "Beklenen", formatMoney(cash.ExpectedKurus));
  d.pair("Sayılan", moneyOrDash(cash.CountedKurus));
  boldPair(d, "Fark", signedOrDash(cash.DifferenceKurus));
  d.rule('-');
  return {};
}

// Needs nothing from the payload but its creation time, so it has no failure to report. It prints
// the printer's settings first, then samples to be compared by eye.
void testLayout(Document& d, const domain::PrintPayload& p, const LayoutContext& ctx) {
  const domain::Printer& pr = ctx.Printer;
  d.add(Line{.Text = "DENEME FİŞİ", .Align = Align::Center, .Bold = true, .Size = Size::Double});
  d.text("Yazıcı: " + oneLine(pr.Name));
  d.text(fmt::format("Kağıt: {} mm", pr.PaperWidthMm));
  if (pr.Encoding == "RASTER") {
    d.text("Karakter seti: Görüntü olarak");
  } else {
    d.text(fmt::format("Karakter seti: Türkçe (CP857), ESC t {}", pr.CodePageCommand));
  }
  // Another connection kind prints no connection line at all.
  if (pr.Connection.Kind == "NETWORK") {
    d.text(fmt::format("Bağlantı: Ağ yazıcısı {}:{}", pr.Connection.Host, pr.Connection.Port));
  } else if (pr.Connection.Kind == "WINDOWS") {
    d.text("Bağlantı: " + oneLine(pr.Connection.PrinterName));
  }
  d.text("Tarih: " + formatInstant(p.CreatedAt));
  d.rule('-');
  // The same Turkish letters recur in plain, bold and double-height lines, so that each style can
  // be checked on paper.
  d.text("ÇĞİÖŞÜçğıöşü");
  d.text("₺ € – …");
  boldText(d, "Kalın: ÇĞİÖŞÜçğıöşü");
  d.add(Line{.Text = "Büyük: ÇĞİÖŞÜ", .Size = Size::DoubleHeight});
  d.rule('-');
  d.add(Line{.Text = "Türkçe harfler doğru görünüyorsa yazıcı hazır.", .Align = Align::Center});
}

}  // namespace hub::printing
