// The bill and the information receipt: one layout, the receipt adding its payments.

#include "printing/layouts_internal.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "printing/format.hpp"

namespace hub::printing {

namespace {
// False when there is no discount at all, so a caller that gets true can read d->Value without
// another check.
bool isPercent(const std::optional<domain::Discount>& d) {
  return d && d->Kind == domain::kDiscountPercent;
}
}  // namespace

// Fills d from top to bottom, and fails before adding a line when the payload has no check. Kinds
// other than the receipt get the bill's title and no payment section. Amounts are printed as the
// payload gives them; the totals are not recomputed from the lines.
base::Result<void> checkLayout(Document& d, const domain::PrintPayload& p, const LayoutContext& ctx) {
  if (!p.Check) return base::Fail(fmt::format("{} fişinde adisyon yok", p.Kind));
  const domain::Check& c = *p.Check;
  const bool receipt = p.Kind == domain::kPrintReceipt;
  headerLines(d, ctx, true);
  d.add(title(receipt ? "BİLGİ FİŞİ" : "ADİSYON"));
  if (c.OrderType == domain::kOrderTakeaway) {
    std::string place = "Hızlı satış";
    if (c.Label && !c.Label->empty()) place += " · " + oneLine(*c.Label);
    d.text(std::move(place));
  } else {
    d.text(placeLabel(c));
  }
  d.text(fmt::format("Adisyon no: {}", c.Number));
  d.text("Tarih: " + formatInstant(p.CreatedAt));
  if (c.GuestCount > 0) d.text(fmt::format("Kişi sayısı: {}", c.GuestCount));
  if (c.WaiterName && !c.WaiterName->empty()) d.text("Garson: " + oneLine(*c.WaiterName));
  d.rule('-');
  for (const domain::CheckLine& l : c.Lines) {
    if (l.Void) continue;
    std::string text = lineTitle(l.Quantity, l.Name);
    if (l.Complimentary) text += " (İkram)";
    // The gross amount is shown even for a complimentary or discounted line; what comes off is
    // printed in rows of its own further down.
    d.add(Line{.Text = std::move(text), .Right = formatMoney(l.GrossKurus), .Hang = 2});
    lineDetails(d, l, 2);
    if (!l.Complimentary && l.LineDiscountKurus > 0) {
      std::string label = "İndirim";
      if (isPercent(l.Discount)) label += " " + formatPercent(l.Discount->Value);
      d.add(Line{.Text = std::move(label), .Right = formatMoney(negated(l.LineDiscountKurus)), .Indent = 2});
    }
  }
  const domain::CheckTotals& t = c.Totals;
  d.rule('-');
  d.pair("ARA TOPLAM", formatMoney(t.GrossKurus));
  if (t.ComplimentaryKurus > 0) d.pair("İKRAM", formatMoney(negated(t.ComplimentaryKurus)));
  // Line and check discounts share one row: 300 and 200 kuruş print as a single İNDİRİM of minus
  // 500.
  const std::int64_t discounts = plus(t.LineDiscountKurus, t.CheckDiscountKurus);
  if (discounts > 0) {
    std::string label = "İNDİRİM";
    // The percentage belongs to the check discount alone, so it is left out once line discounts
    // are part of the sum; beside a mixed amount it would not match.
    if (isPercent(c.Discount) && t.LineDiscountKurus == 0) label += " " + formatPercent(c.Discount->Value);
    d.pair(std::move(label), formatMoney(negated(discounts)));
  }
  d.add(Line{.Text = "TOPLAM", .Right = formatMoney(t.TotalKurus), .Bold = true, .Size = Size::DoubleHeight});
  if (!t.Vat.empty()) {
    d.rule('-');
    for (const domain::VatGroup& g : t.Vat) {
      d.text(fmt::format("KDV %{}: {}", g.RatePercent, formatMoney(g.VatKurus)));
    }
  }
  if (receipt) receiptPayments(d, c);
  const auto footer = splitLines(ctx.Settings.ReceiptFooter);
  if (!footer.empty()) {
    d.blank();
    for (const std::string& f : footer) d.add(Line{.Text = f, .Align = Align::Center});
  }
  return {};
}

// Voided payments are skipped before both counters, so they affect neither the rows nor the fiscal
// receipt line at the end.
void receiptPayments(Document& d, const domain::Check& c) {
  d.rule('-');
  int counted = 0, fiscal = 0;
  for (const domain::Payment& pay : c.Payments) {
    if (pay.Void) continue;
    ++counted;
    if (pay.FiscalReceiptIssued) ++fiscal;
    std::string label = methodLabel(pay.Method);
    if (pay.MealVoucherBrand && !pay.MealVoucherBrand->empty()) label += " (" + *pay.MealVoucherBrand + ")";
    d.pair(std::move(label), formatMoney(pay.AmountKurus));
    if (pay.Method == domain::kPayOnAccount && pay.AccountName && !pay.AccountName->empty()) {
      d.add(Line{.Text = "Cari hesap: " + *pay.AccountName, .Indent = 2, .Hang = 2});
    }
    // The tendered amount appears when it exceeds the payment: 20000 handed over for 18000 gives a
    // row, exact money gives none.
    if (pay.TenderedKurus && *pay.TenderedKurus > pay.AmountKurus) {
      d.add(Line{.Text = "Alınan", .Right = formatMoney(*pay.TenderedKurus), .Indent = 2});
    }
    if (pay.ChangeKurus > 0)
      d.add(Line{.Text = "Para üstü", .Right = formatMoney(pay.ChangeKurus), .Indent = 2});
  }
  if (c.Totals.BalanceKurus > 0) {
    d.add(Line{.Text = "KALAN", .Right = formatMoney(c.Totals.BalanceKurus), .Bold = true});
  }
  // Without the counted > 0 test a check with no payments would compare 0 with 0 and claim a
  // fiscal receipt was issued. Two of two gives Kesildi, none gives Kesilmedi, one of two gives
  // Kısmen kesildi.
  if (counted > 0 && fiscal == counted) {
    d.text("Yazarkasa fişi: Kesildi");
  } else if (fiscal == 0) {
    d.text("Yazarkasa fişi: Kesilmedi");
  } else {
    d.text("Yazarkasa fişi: Kısmen kesildi");
  }
}

}  // namespace hub::printing
