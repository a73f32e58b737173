/*
 * Tests the printed tickets, bills, receipts and reports at two depths. render sends a payload
 * through its JSON form and renderJob to readable printer bytes, which the golden tests compare
 * whole; texts stops at buildDocument and lists the rows, for tests that vary one detail. Both
 * turn a failure into text, so it shows up in the comparison. The fixtures hold amounts in kurus
 * and instants in UTC, while the expected rows show lira and Istanbul time.
 */
#include "printing/layouts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escpos.hpp"
#include "fixtures.hpp"
#include "hubtest/result_matchers.hpp"

namespace hub::printing {
namespace {

using hub::testing::FailsWith;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace hub::printing::testing;

// The job's bytes in readable form, or the failure's text.
std::string render(std::string_view kind, const domain::PrintPayload& p, const LayoutContext& ctx) {
  // Going through JSON makes these tests cover the reading of the payload as well as the layout.
  auto r = renderJob(kind, json(p), ctx);
  return r ? readable(*r) : "failed: " + r.error().text();
}

// One string per row: a rule becomes its single character, and a right-hand column follows " | ".
// Bold and size are lost here, so tests that care about them compare Line values.
std::vector<std::string> texts(const domain::PrintPayload& p, const LayoutContext& ctx) {
  auto r = buildDocument(p, ctx);
  std::vector<std::string> out;
  if (!r) return {"failed: " + r.error().text()};
  for (const Line& l : *r)
    out.push_back(l.Rule ? std::string(1, l.Rule) : l.Text + (l.Right.empty() ? "" : " | " + l.Right));
  return out;
}

void expectGolden(std::string_view name, const std::string& actual) {
  // With HUB_UPDATE_GOLDEN=1, readGolden first writes actual and then reads it back, so an update
  // run compares the output with itself.
  EXPECT_EQ(actual, readGolden(name, actual)) << "golden " << goldenPath(name);
}

// ---- kitchen and void tickets ----

domain::PrintPayload kitchenTicket() {
  domain::PrintPayload p = payload("KITCHEN");
  p.StationName = " Sıcak   mutfak ";
  domain::Check c = dineIn("5", "Bahçe");
  c.WaiterName = "Ayşe  Yılmaz";
  // Courses run 2, 1, 3, 2 in check order, with the two lines of course 2 apart, so the golden
  // file pins how the ticket orders and groups them.
  auto adana = line("l1", "Adana Kebap", 2, 0);
  adana.Course = 2;
  adana.Options = {option("Acılı"), option("Lavaş  yerine pilav")};
  adana.Note = "Soğansız\nlütfen";
  auto soup = line("l2", "Mercimek Çorbası", 1, 0);
  soup.Course = 1;
  auto dessert = line("l3", "Künefe", 1, 0);
  dessert.Course = 3;
  auto ayran = line("l4", "Ayran", 3, 0);
  ayran.Course = 2;
  // A note of spaces only, to tell a blank note from a real one.
  ayran.Note = "  ";
  auto other = line("l5", "Kola", 1, 0);  // on the check, not on this ticket
  c.Lines = {other, adana, soup, dessert, ayran};
  p.Check = c;
  p.LineIDs = {"l1", "l2", "l3", "l4"};
  return p;
}

TEST(KitchenTicket, Golden) {
  LayoutContext ctx = context();
  ctx.Reprint = true;
  expectGolden("kitchen.txt", render("KITCHEN", kitchenTicket(), ctx));
}

TEST(VoidTicket, GoldenAt58mm) {
  domain::PrintPayload p = payload("VOID");
  p.StationName = "kasa içi";
  domain::Check c;
  c.Number = 7;
  c.OrderType = "TAKEAWAY";
  c.Label = "Paket  3";
  auto a = line("a", "Lahmacun", 3, 0);
  a.Options = {option("Bol acılı ve limonlu, maydanozsuz")};
  c.Lines = {a, line("b", "Şalgam", 3, 0)};
  p.Check = c;
  // Runs parallel to VoidQuantities: "a" has 0 and "b" has 2 of its 3 pieces, so the golden file
  // pins both a zero and a partial quantity.
  p.LineIDs = {"a", "b"};
  p.VoidQuantities = {0, 2};
  p.Reason = "Müşteri\tvazgeçti";
  expectGolden("void.txt", render("VOID", p, context(58)));
}

TEST(Tickets, StationNameRows) {
  domain::PrintPayload k = kitchenTicket();
  // Without line IDs the ticket has no item rows, which leaves just the heading rows to compare.
  k.LineIDs.clear();
  k.StationName = "   ";
  const auto kt = buildDocument(k, context());
  ASSERT_OK(kt);
  EXPECT_EQ((*kt)[0], (Line{.Text = "", .Bold = true, .Size = Size::Double}));
  k.StationName = "";
  EXPECT_EQ((*buildDocument(k, context()))[0], (Line{.Text = "", .Bold = true, .Size = Size::Double}));

  // The two kinds differ on an empty name: the kitchen ticket keeps an empty double-size row for
  // "" and for blanks, while the void ticket keeps the row for blanks but drops it for "".
  domain::PrintPayload v = k;
  v.Kind = "VOID";
  v.StationName = "   ";
  EXPECT_THAT(texts(v, context()),
              ElementsAre("*** İPTAL ***", "", "MASA 5 · Bahçe", "Adisyon 42 · 01.03.2024 21:45", "-", "-"));
  v.StationName = "";
  EXPECT_THAT(texts(v, context()),
              ElementsAre("*** İPTAL ***", "MASA 5 · Bahçe", "Adisyon 42 · 01.03.2024 21:45", "-", "-"));
}

TEST(Helpers, PlaceLabel) {
  domain::Check takeaway;
  takeaway.OrderType = "TAKEAWAY";
  // The table is set to show that a takeaway check ignores it and uses its label.
  takeaway.TableName = "9";
  takeaway.Label = "Paket 3";
  EXPECT_EQ(placeLabel(takeaway), "HIZLI SATIŞ · Paket 3");
  // An empty table name also suppresses the area, so "Teras" does not appear; with no table name
  // at all, the label takes its place.
  domain::Check c = dineIn("", "Teras");
  EXPECT_EQ(placeLabel(c), "MASA");
  c.TableName.reset();
  c.Label = "Doğum  günü";
  EXPECT_EQ(placeLabel(c), "MASA · Doğum günü");
  EXPECT_EQ(placeLabel(dineIn("5", "Bahçe")), "MASA 5 · Bahçe");
  EXPECT_EQ(placeLabel(dineIn(" 12\n", "")), "MASA 12");
}

TEST(Helpers, FormatPercent) {
  // Rates are in hundredths of a percent, and trailing zeros of the fraction are dropped: 1050
  // gives "%10,5", 1025 gives "%10,25" and 1000 just "%10".
  const std::pair<std::int64_t, std::string> cases[] = {{1000, "%10"}, {1050, "%10,5"}, {1025, "%10,25"},
                                                        {5, "%0,05"},  {10000, "%100"}, {0, "%0"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(formatPercent(v), text) << v;
}

TEST(Helpers, UpperTRKeepsTheTurkishI) {
  // Dotted "i" becomes "İ" and dotless "ı" becomes "I", unlike the default Unicode mapping. "ß"
  // stays as it is, and an invalid byte passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"şiş", "ŞİŞ"},       {"kasa içi", "KASA İÇİ"}, {"ıspanak", "ISPANAK"}, {"çöğü", "ÇÖĞÜ"},
      {"straße", "STRAßE"}, {"αβγ ǆ", "ΑΒΓ Ǆ"},       {"ab\xFF", "AB\xFF"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(upperTR(in), out) << in;
}

TEST(Helpers, Labels) {
  EXPECT_EQ(methodLabel("MEAL_VOUCHER"), "Yemek kartı");
  EXPECT_EQ(methodLabel("TRANSFER"), "Havale/EFT");
  // A code without a label is printed as it stands, so a new method or order type still shows
  // something.
  EXPECT_EQ(methodLabel("CRYPTO"), "CRYPTO");
  EXPECT_EQ(orderTypeLabel("TAKEAWAY"), "Hızlı satış");
  EXPECT_EQ(orderTypeLabel("DELIVERY"), "DELIVERY");
}

// ---- rendering a job ----

TEST(RenderJob, DrawerIsSevenBytesWhatever) {
  LayoutContext ctx = context();
  ctx.Reprint = true;
  ctx.Printer.Copies = 3;
  ctx.Printer.Encoding = "RASTER";
  // Even text that is not JSON succeeds, so the drawer job must not parse its payload. Reprint,
  // three copies and raster mode must not add bytes either.
  for (std::string_view payload : {"", "{not json", "{\"kind\":\"BILL\"}"}) {
    auto r = renderJob("DRAWER", payload, ctx);
    ASSERT_OK(r);
    // Two commands: 1B 40 resets the printer, then 1B 70 with 00 19 FA pulses the drawer. As
    // readable writes them, that is [ESC @][ESC p 0 25 250].
    EXPECT_EQ(hex(*r), "1B 40 1B 70 00 19 FA");
  }
}

TEST(RenderJob, FailuresAreTurkishTexts) {
  const LayoutContext ctx = context();
  domain::PrintPayload missingLine = kitchenTicket();
  // One unknown ID fails the whole ticket instead of printing it with an item left out.
  missingLine.LineIDs = {"l1", "nope"};
  struct Case {
    std::string kind, payload, error;
  };
  // "{}" and "null" are readable payloads that merely hold nothing, so they get the error of their
  // kind. Empty text is treated the same way.
  const Case cases[] = {
      {"KITCHEN", "", "KITCHEN fişinde adisyon yok"},
      {"VOID", "{}", "VOID fişinde adisyon yok"},
      {"BILL", "null", "BILL fişinde adisyon yok"},
      {"RECEIPT", "{\"kind\":\"TEST\"}", "RECEIPT fişinde adisyon yok"},  // the job's kind wins
      {"KITCHEN", json(missingLine), "KITCHEN fişinde ürün satırı nope bulunamadı"},
      {"SHIFT", "{}", "kasa raporunda kasa yok"},
      {"DAY", "{}", "gün sonu raporunda özet yok"},
      {"LABEL", "{}", "bilinmeyen fiş türü: LABEL"},
  };
  for (const Case& c : cases) EXPECT_THAT(renderJob(c.kind, c.payload, ctx), FailsWith(c.error)) << c.kind;
  // Broken JSON and values of the wrong type fail while being read. Only the start of the message
  // is checked, as the rest gives the detail.
  for (std::string_view bad : {"{", "[1,2]", "{\"check\":5}", "{\"lineIds\":[1]}"}) {
    auto r = renderJob("KITCHEN", bad, ctx);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().text(), ::testing::StartsWith("yazdırma verisi okunamadı: ")) << bad;
  }
}

TEST(RenderJob, UnknownKeysAreIgnored) {
  const std::string payload =
      R"({"kind":"KITCHEN","extra":{"a":[1,2]},"createdAt":"2024-03-01T18:45:10.000Z"})";
  // The job is a TEST although the payload says KITCHEN; the date row proves that the known keys
  // beside "extra" were still read.
  auto r = renderJob("TEST", payload, context());
  ASSERT_OK(r);
  EXPECT_THAT(readable(*r), HasSubstr("Tarih: 01.03.2024 21:45\n"));
}

TEST(TestPage, Golden) {
  expectGolden("test_page.txt", render("TEST", payload("TEST"), context()));
}

TEST(TestPage, ConnectionAndCharacterSetLines) {
  LayoutContext ctx = context();
  ctx.Printer.Copies = 3;
  ctx.Printer.Connection.Kind = "WINDOWS";
  ctx.Printer.Connection.PrinterName = "EPSON  TM-T20";
  const std::string page = render("TEST", domain::PrintPayload{}, ctx);
  EXPECT_THAT(page, HasSubstr("Bağlantı: EPSON TM-T20\n"));
  EXPECT_THAT(page, HasSubstr("\nTarih:\n"));  // an empty payload still prints, with an empty date
  // The first and last positions agree only if the feed before the end of the page is not
  // repeated, so Copies = 3 has no effect here.
  EXPECT_EQ(page.find("[ESC d 3]"), page.rfind("[ESC d 3]")) << "a test page prints once";

  // A connection kind the page has no text for leaves the row out instead of printing an empty
  // one.
  ctx.Printer.Connection.Kind = "USB";
  EXPECT_THAT(texts(payload("TEST"), ctx), Not(::testing::Contains(HasSubstr("Bağlantı"))));
  ctx.Printer.Encoding = "RASTER";
  EXPECT_THAT(texts(payload("TEST"), ctx), ::testing::Contains("Karakter seti: Görüntü olarak"));
}

// ---- bill and receipt ----

domain::Check billCheck() {
  domain::Check c = dineIn("12", "Teras");
  c.GuestCount = 2;
  c.WaiterName = "Ayşe";
  c.Lines = {line("l1", "Ayran", 2, 6000)};
  c.Totals.GrossKurus = 6000;
  c.Totals.TotalKurus = 6000;
  c.Totals.BalanceKurus = 6000;
  // Prices include VAT: 6000 at 10% holds 6000 * 10 / 110 = 545 of tax after rounding, and 6000 -
  // 545 = 5455 is the base.
  c.Totals.Vat = {
      domain::VatGroup{.RatePercent = 10, .AmountKurus = 6000, .VatKurus = 545, .BaseKurus = 5455}};
  return c;
}

TEST(Bill, Golden) {
  domain::PrintPayload p = payload("BILL");
  p.Check = billCheck();
  LayoutContext ctx = context();
  // Mixes indentation, CRLF and a blank row, the cases splitLines has to tidy before the header is
  // printed.
  ctx.Settings.ReceiptHeader = "  Kebapçı Ali \r\n\r\n Atatürk Cad. No: 5 ";
  expectGolden("bill.txt", render("BILL", p, ctx));
}

TEST(Bill, LinesAndDiscounts) {
  domain::Check c = billCheck();
  auto kunefe = line("l2", "Künefe", 1, 9000);
  // The presence of the value marks the line as complimentary; none of its fields need to be set.
  kunefe.Complimentary = domain::Complimentary{};
  kunefe.LineDiscountKurus = 900;  // never printed for a complimentary line
  auto adana = line("l3", "Adana Kebap", 1, 25000);
  adana.Options = {option("Acılı")};
  adana.Discount = domain::Discount{};
  adana.Discount->Kind = "PERCENT";
  // 1000 means 10%, which on 25000 gives the 2500 set below as the line's discount.
  adana.Discount->Value = 1000;
  adana.LineDiscountKurus = 2500;
  // The voided line must vanish from the bill, and its 4000 is not part of the totals either.
  auto cola = line("l4", "Kola", 1, 4000);
  cola.Void = domain::LineVoid{};
  c.Lines = {c.Lines[0], kunefe, adana, cola};
  // Gross is 6000 + 9000 + 25000 = 40000; less 9000 complimentary and 2500 discount, that leaves
  // 28500.
  c.Totals.GrossKurus = 40000;
  c.Totals.ComplimentaryKurus = 9000;
  c.Totals.LineDiscountKurus = 2500;
  c.Totals.TotalKurus = 28500;
  c.Totals.Vat.clear();
  domain::PrintPayload p = payload("BILL");
  p.Check = c;
  LayoutContext ctx = context();
  // A footer of blank lines must add no rows, so with the VAT groups cleared the total is the last
  // row.
  ctx.Settings.ReceiptFooter = " \r\n  ";
  EXPECT_THAT(texts(p, ctx), ElementsAre("Lezzet Durağı", "ADİSYON", "MASA 12 · Teras", "Adisyon no: 42",
                                         "Tarih: 01.03.2024 21:45", "Kişi sayısı: 2", "Garson: Ayşe", "-",
                                         "2 x Ayran | 60,00 TL", "1 x Künefe (İkram) | 90,00 TL",
                                         "1 x Adana Kebap | 250,00 TL", "+ Acılı", "İndirim %10 | -25,00 TL",
                                         "-", "ARA TOPLAM | 400,00 TL", "İKRAM | -90,00 TL",
                                         "İNDİRİM | -25,00 TL", "TOPLAM | 285,00 TL"));

  // A check discount alone shows its percent.
  c.Lines = {c.Lines[0]};
  // Starts again from totals without a line discount. Above, the summary row came from a line
  // discount and had no percent; here 10% of 6000 gives 600, and the row can name the rate.
  c.Totals = billCheck().Totals;
  c.Totals.CheckDiscountKurus = 600;
  c.Discount = domain::Discount{};
  c.Discount->Kind = "PERCENT";
  c.Discount->Value = 1000;
  p.Check = c;
  EXPECT_THAT(texts(p, ctx), ::testing::Contains("İNDİRİM %10 | -6,00 TL"));
}

TEST(Bill, HeaderFallsBackToTheRestaurantName) {
  domain::PrintPayload p = payload("BILL");
  p.Check = billCheck();
  LayoutContext ctx = context();
  // The name is sought in order: receipt header, payload, context. The default settings have no
  // header, so the context's name is used, and when that is blank the bill opens with its title.
  EXPECT_EQ(texts(p, ctx)[0], "Lezzet Durağı");
  p.RestaurantName = "Paketçi";  // the payload's name wins
  EXPECT_EQ(texts(p, ctx)[0], "Paketçi");
  p.RestaurantName.clear();
  ctx.RestaurantName = " ";
  EXPECT_EQ(texts(p, ctx)[0], "ADİSYON");
}

TEST(Receipt, GoldenWithChangeAndPartialFiscalMark) {
  domain::Check c;
  c.Number = 108;
  c.OrderType = "TAKEAWAY";
  c.Lines = {line("l1", "Tavuk Dürüm", 2, 17000), line("l2", "Ayran", 1, 3000)};
  // The payments not voided add up to 8500 + 5000 + 3500 = 17000 of 20000, which leaves the
  // balance of 3000. Of these, 13500 has a fiscal receipt and the 3500 on account has not, which
  // makes the mark partial. The voided card payment of 20000 would upset both sums if it were
  // counted.
  auto cash = payment("CASH", 8500, true);
  cash.TenderedKurus = 10000;
  cash.ChangeKurus = 1500;
  auto voucher = payment("MEAL_VOUCHER", 5000, true);
  voucher.MealVoucherBrand = "Multinet";
  auto account = payment("ON_ACCOUNT", 3500, false);
  account.AccountName = "Ahmet  Bey";
  auto voided = payment("CARD", 20000, false);
  voided.Void = domain::PaymentVoid{};
  c.Payments = {cash, voucher, voided, account};
  c.Totals.GrossKurus = 20000;
  c.Totals.TotalKurus = 20000;
  c.Totals.BalanceKurus = 3000;
  c.Totals.Vat = {
      domain::VatGroup{.RatePercent = 10, .AmountKurus = 20000, .VatKurus = 1818, .BaseKurus = 18182}};
  domain::PrintPayload p = payload("RECEIPT");
  p.Check = c;
  expectGolden("receipt.txt", render("RECEIPT", p, context()));
}

TEST(Receipt, FiscalLine) {
  domain::PrintPayload p = payload("RECEIPT");
  p.Check = billCheck();
  // Both lambdas capture p by reference and build the document anew on each call, so they see the
  // changes made to the payments between checks.
  const auto last = [&] { return texts(p, context()).back(); };
  const auto fiscalLine = [&] {
    auto t = texts(p, context());
    return t[t.size() - 3];  // before the blank line and the footer
  };
  EXPECT_EQ(last(), "Bilgi fişidir. Mali değeri yoktur.");
  // With no payments at all the receipt counts as not issued, not as fully issued.
  EXPECT_EQ(fiscalLine(), "Yazarkasa fişi: Kesilmedi");
  p.Check->Payments = {payment("CASH", 6000, true), payment("CARD", 1, true)};
  EXPECT_EQ(fiscalLine(), "Yazarkasa fişi: Kesildi");
  p.Check->Payments[1].FiscalReceiptIssued = false;
  p.Check->Payments[1].Void = domain::PaymentVoid{};  // a voided payment does not count
  EXPECT_EQ(fiscalLine(), "Yazarkasa fişi: Kesildi");
}

// ---- reports ----

domain::Shift openShift() {
  domain::Shift s;
  s.ID = "s1";
  s.BusinessDate = "2024-03-01";
  s.Status = "OPEN";
  s.OpenedAt = "2024-03-01T06:00:00.000Z";
  s.OpeningCashKurus = 50000;
  domain::CashMovement in, out;
  in.Kind = "PAY_IN";
  in.AmountKurus = 10000;
  in.Reason = "Bozuk  para";
  out.Kind = "PAY_OUT";
  out.AmountKurus = 4000;
  s.Movements = {in, out};
  // Given directly, not summed from the fixture: the opening cash and the two movements alone come
  // to 50000 + 10000 - 4000 = 56000.
  s.ExpectedCashKurus = 176000;
  return s;
}

TEST(ShiftReport, GoldenForAnOpenShift) {
  domain::PrintPayload p = payload("SHIFT");
  p.Shift = openShift();
  p.Shift->Note = "Kasada\n fazla";
  expectGolden("shift.txt", render("SHIFT", p, context()));
}

TEST(ShiftReport, DifferenceOfAClosedShift) {
  domain::PrintPayload p = payload("SHIFT");
  p.Shift = openShift();
  p.Shift->Status = "CLOSED";
  p.Shift->ClosedAt = "2024-03-01T20:00:00.000Z";
  p.Shift->CountedCashKurus = 174450;
  // Without movements and with a blank note both blocks must go, which the row count below checks.
  p.Shift->Movements.clear();
  p.Shift->Note = "  ";
  // Only the first difference matches the counted and expected cash (174450 - 176000 = -1550). The
  // other two still print as given, so the report shows the stored difference and does not work it
  // out again.
  for (const auto& [diff, text] : {std::pair<std::int64_t, std::string>{-1550, "Fark | -15,50 TL"},
                                   {300, "Fark | +3,00 TL"},
                                   {0, "Fark | 0,00 TL"}}) {
    p.Shift->DifferenceKurus = diff;
    const auto t = texts(p, context());
    EXPECT_THAT(t, ::testing::Contains(text));
    EXPECT_THAT(t, ::testing::Contains("Kapanış: 01.03.2024 23:00"));
    EXPECT_THAT(t, Not(::testing::Contains("(Ara rapor, kasa açık)")));
    EXPECT_EQ(t.size(), 15u) << "no movements and no note block";
  }
}

domain::DaySummary daySummary() {
  // The figures agree with each other, and a change to one needs the others changed too. Gross
  // less complimentary and discounts is 1850000 - 12000 - 5000 - 8000 = 1825000, which is also the
  // sum of the payments, of the order types and of the fiscal and non-fiscal amounts. The void
  // amounts stand outside that sum.
  domain::DaySummary s;
  s.BusinessDate = "2024-03-01";
  s.CheckCount = 57;
  s.VoidedCheckCount = 2;
  s.GuestCount = 103;
  s.GrossKurus = 1850000;
  s.ComplimentaryKurus = 12000;
  s.LineDiscountKurus = 5000;
  s.CheckDiscountKurus = 8000;
  s.VoidKurus = 7500;
  s.VoidedChecksKurus = 21000;
  s.TotalKurus = 1825000;
  domain::PaymentSummary cash{
      .Method = "CASH", .MealVoucherBrand = std::nullopt, .Count = 30, .AmountKurus = 900000};
  domain::PaymentSummary voucher{
      .Method = "MEAL_VOUCHER", .MealVoucherBrand = "Multinet", .Count = 4, .AmountKurus = 125000};
  // The brand is empty here and unset for cash, so both forms of "no brand" reach the report.
  domain::PaymentSummary card{.Method = "CARD", .MealVoucherBrand = "", .Count = 23, .AmountKurus = 800000};
  s.ByPayment = {cash, voucher, card};
  s.Vat = {
      domain::VatGroup{.RatePercent = 10, .AmountKurus = 1825000, .VatKurus = 165909, .BaseKurus = 1659091}};
  s.ByOrderType = {domain::OrderTypeSummary{.OrderType = "DINE_IN", .CheckCount = 40, .TotalKurus = 1500000},
                   domain::OrderTypeSummary{.OrderType = "TAKEAWAY", .CheckCount = 17, .TotalKurus = 325000}};
  s.FiscalIssuedKurus = 1700000;
  s.NotFiscalKurus = 125000;
  // Expected cash is 50000 + 900000 + 10000 - 4000 = 956000; counting 955000 gives the difference
  // of -1000.
  s.Cash = domain::DayCash{.OpeningKurus = 50000,
                           .CashSalesKurus = 900000,
                           .PayInKurus = 10000,
                           .PayOutKurus = 4000,
                           .ExpectedKurus = 956000,
                           .CountedKurus = 955000,
                           .DifferenceKurus = -1000};
  return s;
}

TEST(DayReport, GoldenForAClosedDay) {
  domain::PrintPayload p = payload("DAY");
  domain::DayClosure closure;
  closure.BusinessDate = "2024-03-01";
  // In Istanbul this is 02:30 on 2 March, so the closing time falls on the day after the business
  // date.
  closure.ClosedAt = "2024-03-01T23:30:00.000Z";
  closure.Summary = daySummary();
  closure.FiscalZTotalKurus = 1700000;
  p.DayClosure = closure;
  expectGolden("day.txt", render("DAY", p, context()));
}

TEST(DayReport, InterimWithoutPaymentsVatOrOrderTypes) {
  domain::PrintPayload p = payload("DAY");
  // The summary is set directly, without a closure, and that makes the report an interim one with
  // no Z report row.
  p.Summary = daySummary();
  p.Summary->ByPayment.clear();
  p.Summary->Vat.clear();
  p.Summary->ByOrderType.clear();
  // Cash not yet counted is unset, which must print as "-" and not as 0,00 TL, since zero would
  // read as a real count.
  p.Summary->Cash.CountedKurus.reset();
  p.Summary->Cash.DifferenceKurus.reset();
  const auto t = texts(p, context());
  EXPECT_THAT(t, ::testing::Contains("(Ara rapor, gün kapanmadı)"));
  EXPECT_THAT(t, ::testing::Contains("Ödeme yok"));
  EXPECT_THAT(t, Not(::testing::Contains("KDV")));
  EXPECT_THAT(t, Not(::testing::Contains("Satış türleri")));
  EXPECT_THAT(t, Not(::testing::Contains(HasSubstr("Z raporu"))));
  EXPECT_THAT(t, ::testing::Contains("Sayılan | -"));
  EXPECT_THAT(t, ::testing::Contains("Fark | -"));
}

}  // namespace
}  // namespace hub::printing
