// renderJob against payloads no engine would make: random records and mutated JSON. Nothing may crash (the
// sanitizer build runs this), a text job's rows stay within the paper, and no payload text reaches the
// printer as a command byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "escpos.hpp"
#include "fixtures.hpp"
#include "printed_rows.hpp"
#include "printing/layouts.hpp"

namespace hub::printing {
namespace {

using namespace hub::printing::testing;

// Every draw comes from one seeded generator, so a seed fixes the whole run of payloads. Adding,
// removing or reordering a draw changes every payload that follows it.
class Random {
 public:
  explicit Random(std::uint32_t seed) : gen_(seed) {}

  // Uniform over 0 to n - 1. n must be at least 1, because the distribution needs its lower bound
  // not to exceed its upper one.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen_); }
  bool coin() { return below(2) == 0; }

  // Half the draws come from the edge table. The rest are 32-bit values with a random sign, half
  // of them scaled by a billion. The largest product is about 4.29e18, below INT64_MAX, so the
  // test itself does not overflow.
  std::int64_t number() {
    static const std::int64_t edges[] = {0, 1, -1, 99, 100, 1000, 1'000'000'000, INT64_MAX, INT64_MIN, 3, 7};
    if (coin()) return edges[below(std::size(edges))];
    return static_cast<std::int64_t>(gen_()) * (coin() ? 1 : -1) * (coin() ? 1 : 1'000'000'000LL);
  }

  // Texts a careless terminal or a damaged row could carry.
  std::string text() {
    // Besides odd but valid text, the pieces hold control bytes, JSON syntax and broken UTF-8.
    // They are glued together at random, so a cut sequence such as E2 82 may end the string or run
    // into an unrelated character.
    static const char* pieces[] = {"Adana",
                                   "şiş",
                                   "İ",
                                   "ı",
                                   " ",
                                   "  ",
                                   "\t",
                                   "\n",
                                   "\r\n",
                                   "\x1B@",
                                   "\x1D\x56",
                                   "\xFF",
                                   "\xC3",
                                   "\xE2\x82",
                                   "\u0307",
                                   "😀",
                                   "αβ",
                                   "مرحبا",
                                   "₺",
                                   "…",
                                   "\u00A0",
                                   "\u2003",
                                   "·",
                                   "[",
                                   "%",
                                   "{}",
                                   "\"",
                                   "\\",
                                   "\0",
                                   "x",
                                   "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW"};
    std::string s;
    const int n = below(12);
    for (int i = 0; i < n; ++i) {
      const char* p = pieces[below(std::size(pieces))];
      // As a C string the "\0" piece looks empty, so the NUL byte has to be built by length or it
      // would be lost.
      s += p[0] == '\0' ? std::string(1, '\0') : std::string(p);
    }
    // One text in twenty gets up to 599 letters without a break, far more than a row holds, which
    // forces a split inside a word.
    if (below(20) == 0) s += std::string(static_cast<std::size_t>(below(600)), 'M');
    return s;
  }

  // A present value may still be empty, since text() can draw zero pieces, so both "absent" and
  // "present but blank" occur.
  std::optional<std::string> maybeText() { return coin() ? std::optional(text()) : std::nullopt; }

  domain::PrintPayload payload() {
    domain::PrintPayload p;
    p.RestaurantName = text();
    p.StationName = text();
    p.Reason = text();
    p.CreatedAt = coin() ? "2024-03-01T18:45:10.000Z" : text();
    // One payload in eight has no check at all, whatever kind of job it is later paired with.
    if (below(8) != 0) {
      domain::Check c;
      c.Number = number();
      c.OrderType = coin() ? "TAKEAWAY" : text();
      c.TableName = maybeText();
      c.AreaName = maybeText();
      c.Label = maybeText();
      c.WaiterName = maybeText();
      c.GuestCount = number();
      const int lines = below(6);
      for (int i = 0; i < lines; ++i) {
        domain::CheckLine l = line(std::to_string(i), text(), number(), number());
        // Half the courses are small numbers from 0 to 3, the others arbitrary 64-bit values,
        // negative ones included.
        l.Course = coin() ? below(4) : number();
        for (int k = below(3); k > 0; --k) l.Options.push_back(option(text()));
        l.Note = maybeText();
        if (below(4) == 0) l.Void = domain::LineVoid{};
        if (below(4) == 0) l.Complimentary = domain::Complimentary{};
        if (coin()) {
          l.Discount = domain::Discount{};
          l.Discount->Kind = coin() ? "PERCENT" : "AMOUNT";
          // The value is drawn without regard to the kind, so a percentage can be negative or far
          // above 100.
          l.Discount->Value = number();
        }
        l.LineDiscountKurus = number();
        c.Lines.push_back(l);
        // An ID is the line's own index or a number from 0 to 7. With at most five lines it may
        // repeat or match no line, and a skipped push leaves this list shorter than
        // VoidQuantities.
        if (below(4) != 0) p.LineIDs.push_back(std::to_string(coin() ? i : below(8)));
        p.VoidQuantities.push_back(number());
      }
      for (int k = below(4); k > 0; --k) {
        static const char* methods[] = {"CASH", "CARD", "MEAL_VOUCHER", "ON_ACCOUNT", "X"};
        domain::Payment pay = payment(methods[below(5)], number(), coin());
        // Brand and account name are set whatever the method is, so a cash payment may carry both.
        pay.MealVoucherBrand = maybeText();
        pay.AccountName = maybeText();
        if (coin()) pay.TenderedKurus = number();
        pay.ChangeKurus = number();
        if (below(4) == 0) pay.Void = domain::PaymentVoid{};
        c.Payments.push_back(pay);
      }
      // The totals are drawn independently of the lines and payments, so nothing adds up and the
      // renderer cannot count on consistent sums.
      c.Totals.GrossKurus = number();
      c.Totals.ComplimentaryKurus = number();
      c.Totals.LineDiscountKurus = number();
      c.Totals.CheckDiscountKurus = number();
      c.Totals.TotalKurus = number();
      c.Totals.BalanceKurus = number();
      for (int k = below(3); k > 0; --k)
        c.Totals.Vat.push_back({.RatePercent = number(), .VatKurus = number()});
      p.Check = c;
    }
    if (coin()) {
      domain::Shift s;
      s.Status = coin() ? "CLOSED" : text();
      s.BusinessDate = coin() ? "2024-02-29" : text();
      s.OpenedAt = text();
      s.ClosedAt = maybeText();
      s.OpeningCashKurus = number();
      for (int k = below(4); k > 0; --k) {
        domain::CashMovement m;
        m.Kind = coin() ? "PAY_OUT" : "PAY_IN";
        m.AmountKurus = number();
        m.Reason = text();
        s.Movements.push_back(m);
      }
      if (coin()) s.ExpectedCashKurus = number();
      if (coin()) s.CountedCashKurus = number();
      if (coin()) s.DifferenceKurus = number();
      s.Note = maybeText();
      p.Shift = s;
    }
    if (coin()) {
      domain::DaySummary d;
      d.BusinessDate = text();
      d.TotalKurus = number();
      d.LineDiscountKurus = number();
      d.CheckDiscountKurus = number();
      for (int k = below(3); k > 0; --k) {
        d.ByPayment.push_back(
            {.Method = text(), .MealVoucherBrand = maybeText(), .Count = number(), .AmountKurus = number()});
      }
      for (int k = below(3); k > 0; --k)
        d.ByOrderType.push_back({.OrderType = text(), .CheckCount = number()});
      for (int k = below(3); k > 0; --k) d.Vat.push_back({.RatePercent = number(), .BaseKurus = number()});
      if (coin()) d.Cash.DifferenceKurus = number();
      // The same summary goes either directly into the payload or inside a day closure, not into
      // both.
      if (coin()) {
        p.Summary = d;
      } else {
        p.DayClosure = domain::DayClosure{};
        p.DayClosure->Summary = d;
        p.DayClosure->ClosedAt = text();
        if (coin()) p.DayClosure->FiscalZTotalKurus = number();
      }
    }
    return p;
  }

  // The JSON with a few bytes changed, cut, doubled or inserted.
  std::string mutate(std::string s) {
    // Makes one to four edits and stops early once the string is empty, because below(0) has no
    // valid range.
    for (int k = 1 + below(4); k > 0 && !s.empty(); --k) {
      const std::size_t at = static_cast<std::size_t>(below(static_cast<int>(s.size())));
      switch (below(4)) {
        case 0:
          s[at] = static_cast<char>(gen_());
          break;
        case 1:
          // Removes up to 15 bytes; erase stops at the end of the string when fewer remain.
          s.erase(at, static_cast<std::size_t>(below(16)));
          break;
        case 2:
          // Doubles a stretch of up to 63 bytes in place: with "abcd", position 1 and length 2 the
          // result is "abcbcd".
          s.insert(at, s.substr(at, static_cast<std::size_t>(below(64))));
          break;
        default:
          // The text goes in raw, without JSON escaping, so a quote, backslash or control byte can
          // break the syntax around it.
          s.insert(at, text());
          break;
      }
    }
    return s;
  }

 private:
  std::mt19937 gen_;
};

TEST(RenderJobFuzz, RandomAndMutatedPayloadsNeverBreakTheRenderer) {
  static const char* kinds[] = {"KITCHEN", "VOID", "BILL", "RECEIPT", "SHIFT", "DAY", "TEST", "DRAWER", "X"};
  // The fixed seed makes a failure repeatable with the same standard library; the distribution's
  // results may differ between libraries.
  Random rnd(20240301);
  LayoutContext text = context(80), narrow = context(58), raster = context(80);
  raster.Printer.Encoding = "RASTER";
  // The settings carry hostile text too: a line break followed by ESC @ in the header and an
  // invalid UTF-8 byte in the footer. Both must come out as text and not as commands.
  text.Settings.ReceiptHeader = "Kebapçı\r\n\x1B\x40 Ali";
  text.Settings.ReceiptFooter = "\xFF\n";
  int rendered = 0;
  for (int i = 0; i < 2000; ++i) {
    // The kind is drawn apart from the payload, so a DAY job may well arrive without a summary.
    const std::string kind = kinds[rnd.below(std::size(kinds))];
    std::string body = json(rnd.payload());
    if (i % 3 == 0) body = rnd.mutate(body);
    const bool useRaster = i % 10 == 0;
    // Every tenth job is raster, odd ones use 58 mm paper and the remaining even ones 80 mm text.
    // The contexts are reused, and Reprint is the one field set anew each time.
    LayoutContext& ctx = useRaster ? raster : (i % 2 ? narrow : text);
    ctx.Reprint = rnd.coin();
    const auto r = renderJob(kind, body, ctx);
    // A refused payload is a valid outcome; the test requires an orderly error here, not a
    // successful print.
    if (!r) continue;
    ++rendered;
    // Raster images and the drawer pulse hold no text rows to measure, so for them getting this
    // far is the whole check.
    if (useRaster || kind == "DRAWER") continue;
    std::string fault;
    const std::size_t width = static_cast<std::size_t>(ctx.Printer.PaperWidthMm == 58 ? 32 : 48);
    for (const std::string& row : PrintedRows(*r, fault)) {
      ASSERT_LE(row.size(), width) << kind << " " << body << "\n" << readable(*r);
    }
    // PrintedRows reports through fault what it could not accept in the stream, which is how a
    // payload byte that became a command shows up.
    ASSERT_EQ(fault, "") << kind << " " << body << "\n" << readable(*r);
  }
  // Guards against a test that passes because nearly everything was refused: more than 700 of the
  // 2000 jobs must render.
  EXPECT_GT(rendered, 700) << "most payloads should reach a layout";
}

}  // namespace
}  // namespace hub::printing
