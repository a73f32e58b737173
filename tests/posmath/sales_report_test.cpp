/*
 * Checks how a list of checks becomes a sales report for a range of business dates: totals,
 * products, categories, hours, waiters, adjustments and payments, plus the top-products cut, the
 * hour mapping and the adjustment kind order. Small builders make checks, lines, payments and
 * discounts with fixed amounts; a test alters the fields it is about, passes the checks to
 * SalesReport and compares the result. The Rows overloads turn each list into strings, so one
 * comparison covers both content and order. Amounts are set by hand, not computed, so a changed
 * line amount usually needs matching check totals and expected rows.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "posmath/report.hpp"

namespace hub::posmath {
namespace {

using domain::Check;
using domain::CheckLine;

// The same day is written out in At(), so the two must change together, as must the instants
// spelled out in the tests.
constexpr std::string_view kReportDate = "2024-03-01";

// Absent prints as "-" while a present but empty string prints as nothing, so the two stay
// distinguishable in a row.
std::string OrDash(const std::optional<std::string>& v) {
  return v ? *v : "-";
}
std::string OrDash(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : "-";
}

// ---- rows as text, so a failure shows the whole list ----

std::vector<std::string> Rows(const std::vector<domain::SalesProduct>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) {
    // Both gross and net are shown because a complimentary line adds to the first and not to the
    // second.
    out.push_back(fmt::format("{} {}/{} q{} g{} n{}", p.ProductID, p.Name, p.Category, p.Quantity, p.GrossKurus,
                              p.NetKurus));
  }
  return out;
}
std::vector<std::string> Rows(const std::vector<domain::SalesCategory>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(fmt::format("{} q{} n{}", c.Category, c.Quantity, c.NetKurus));
  return out;
}
std::vector<std::string> Rows(const std::vector<domain::SalesWaiter>& v) {
  std::vector<std::string> out;
  for (const auto& w : v)
    out.push_back(fmt::format("{} {} c{} n{}", OrDash(w.UserID), OrDash(w.Name), w.Checks, w.NetKurus));
  return out;
}
std::vector<std::string> Rows(const std::vector<domain::SalesPayment>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(fmt::format("{} c{} a{}", p.Method, p.Count, p.AmountKurus));
  return out;
}
// Only the hours with sales; the list itself must always hold 24 rows.
std::vector<std::string> Rows(const std::vector<domain::SalesHour>& v) {
  // A row is dropped only when both numbers are zero, so a check closed with a net of 0 would
  // still show as "c1 n0". Tests that care about the 24 rows check r.Hours itself.
  std::vector<std::string> out;
  for (const auto& h : v) {
    if (h.Checks != 0 || h.NetKurus != 0) out.push_back(fmt::format("{}h c{} n{}", h.Hour, h.Checks, h.NetKurus));
  }
  return out;
}
// kind at check#number date table label by byName line quantity amount reason method
std::vector<std::string> Rows(const std::vector<domain::SalesAdjustment>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) {
    // substr(11, 5) takes the hh:mm out of the instant: "2024-03-01T08:05:00.000Z" gives "08:05".
    // It throws when At has fewer than 11 characters.
    out.push_back(fmt::format("{} {} {}#{} {} {} {} {} {} {} {} {} {} {}", a.Kind, a.At.substr(11, 5),
                              a.CheckID, a.CheckNumber, a.BusinessDate, OrDash(a.TableName), OrDash(a.Label),
                              OrDash(a.ByUserID), OrDash(a.ByName), OrDash(a.LineName), OrDash(a.Quantity),
                              a.AmountKurus, OrDash(a.Reason), OrDash(a.Method)));
  }
  return out;
}

// The time is UTC, while report hours run three ahead: At("10:00") lands in the row for 13h.
std::string At(std::string_view hhmm) { return fmt::format("2024-03-01T{}:00.000Z", hhmm); }

// Gross and net are stored as given. A test that adds a discount, a gift or a void must also pass
// the net that results from it, since nothing here works it out.
CheckLine Line(std::string id, std::string product, std::string name, std::string category, int64_t qty,
               int64_t gross, int64_t net) {
  CheckLine l;
  l.ID = std::move(id);
  l.ProductID = std::move(product);
  l.Name = std::move(name);
  l.Category = std::move(category);
  l.Quantity = qty;
  l.GrossKurus = gross;
  l.NetKurus = net;
  return l;
}

// Leaves Void unset, which is what makes the payment count in the report's payment list.
domain::Payment Pay(std::string id, std::string method, int64_t amount) {
  domain::Payment p;
  p.ID = std::move(id);
  p.Method = std::move(method);
  p.AmountKurus = amount;
  return p;
}

// A voided payment keeps its method and amount; the report leaves it out of the payment list and
// shows it as a PAYMENT_VOID adjustment instead.
domain::Payment VoidedPay(std::string id, std::string method, int64_t amount, std::string at, std::string by,
                          std::string reason) {
  domain::Payment p = Pay(std::move(id), std::move(method), amount);
  p.Void = domain::PaymentVoid{std::move(at), std::move(by), std::move(reason)};
  return p;
}

// Number, ClosedAt, waiter and lines keep their defaults. With no ClosedAt the hour comes from
// UpdatedAt, so an unaltered closed check falls in the row for 13h.
Check MakeCheck(std::string id, std::string_view status, int64_t total, std::string_view date = kReportDate) {
  Check c;
  c.ID = std::move(id);
  c.BusinessDate = std::string(date);
  c.Status = std::string(status);
  c.Totals.TotalKurus = total;
  c.UpdatedAt = At("10:00");
  return c;
}

// A PERCENT value is in hundredths of a percent: 1000 on a gross of 5000 goes with a discount of
// 500 below. The computed amount lives on the line or in the check totals, not in this record.
domain::Discount Disc(std::string kind, int64_t value, std::string reason, std::string by, std::string at) {
  return domain::Discount{std::move(kind), value, std::move(reason), std::move(by), std::move(at)};
}

// u3 and u4 have no entry, so their adjustments are expected with the id and "-" for the name.
const StaffNames kNames = {{"u1", "Ali"}, {"u2", "Veli"}, {"w1", "Ayşe Yılmaz"}};

// Two closed checks lie just outside the range, and the third lies inside it but is merged. None
// of them may leave a trace.
TEST(SalesReport, RangeWithoutCountedChecksIsEmpty) {
  std::vector<Check> checks = {
      MakeCheck("before", domain::kCheckClosed, 100, "2024-02-29"),
      MakeCheck("after", domain::kCheckClosed, 100, "2024-03-03"),
      MakeCheck("merged", domain::kCheckMerged, 100, "2024-03-02"),
  };
  // If merged checks were counted, this would appear as a CASH payment of 100.
  checks[2].Payments = {Pay("p", "CASH", 100)};
  const auto r = SalesReport("2024-03-01", "2024-03-02", checks, &kNames);

  // The domain:: prefix is needed: the plain name SalesReport is the function in this namespace.
  domain::SalesReport want;
  want.From = "2024-03-01";
  want.To = "2024-03-02";
  // The whole report is compared, so the empty hours must be there too, numbered 0 to 23.
  for (int h = 0; h < 24; ++h) want.Hours.push_back({h, 0, 0});
  EXPECT_EQ(r, want) << "products " << r.Products.size() << " adjustments " << r.Adjustments.size()
                     << " payments " << r.Payments.size() << " checks " << r.Totals.Checks;
}

// One closed check sits on each end of the range: 100 + 200 gives the net of 300. The open check
// adds its 700 to OpenChecks alone; its line and its payment reach no list.
TEST(SalesReport, RangeIncludesBothEndsAndOpenChecksCountOnlyThere) {
  Check open = MakeCheck("o", domain::kCheckOpen, 700, "2024-03-02");
  open.Lines = {Line("l", "p1", "Çay", "İçecek", 1, 700, 700)};
  open.Payments = {Pay("p", "CASH", 300)};
  std::vector<Check> checks = {MakeCheck("a", domain::kCheckClosed, 100, "2024-03-01"),
                               MakeCheck("b", domain::kCheckClosed, 200, "2024-03-02"), open};
  const auto r = SalesReport("2024-03-01", "2024-03-02", checks);
  EXPECT_EQ(r.Totals.Checks, 2);
  EXPECT_EQ(r.Totals.NetKurus, 300);
  EXPECT_EQ(r.OpenChecks.Count, 1);
  EXPECT_EQ(r.OpenChecks.TotalKurus, 700);
  // The text after << is evaluated only when the expectation fails, which is when the list has a
  // first row to index.
  EXPECT_TRUE(r.Products.empty()) << Rows(r.Products)[0];
  EXPECT_TRUE(r.Payments.empty()) << Rows(r.Payments)[0];
  // The hour rows cover the whole range: two checks from different dates share one row.
  EXPECT_EQ(Rows(r.Hours), std::vector<std::string>{"13h c2 n300"});  // updatedAt 10:00 UTC
}

// A closed check with every kind of line, a voided check and an open one.
TEST(SalesReport, SumsAClosedCheckIntoEveryList) {
  // The lines add up to the totals set below. Gross is 600 + 5000 + 300 + 400 = 6300 without the
  // voided 800; less 300 complimentary and 500 + 200 discount that leaves 5300, which is also the
  // sum of the line nets.
  Check c1 = MakeCheck("c1", domain::kCheckClosed, 5300);
  c1.Number = 7;
  c1.TableName = "Masa 3";
  c1.GuestCount = 4;
  c1.WaiterUserID = "w1";
  c1.WaiterName = "Ayşe";
  // UpdatedAt stays at 10:00, so the expected 12h row shows that the closing time is the one used.
  c1.ClosedAt = "2024-03-01T09:05:07.042Z";
  c1.Totals = {.GrossKurus = 6300, .ComplimentaryKurus = 300, .LineDiscountKurus = 500, .CheckDiscountKurus = 200,
               .VoidKurus = 800, .TotalKurus = 5300, .Vat = {}};
  // The net of 4300 is 5000 less the line's own 500 and the check's discount of 200, which this
  // line bears in full.
  CheckLine l2 = Line("l2", "p2", "Kebap", "Ana", 1, 5000, 4300);
  l2.Discount = Disc("PERCENT", 1000, "Müdavim", "u2", At("08:10"));
  l2.LineDiscountKurus = 500;
  // Same product, later line id, other name and category: the product row shows this one.
  CheckLine l3 = Line("l3", "p1", "Çay (büyük)", "Sıcak", 1, 300, 0);
  // The net is 0 but the gross of 300 remains, and that gross is the amount of the COMPLIMENTARY
  // adjustment.
  l3.Complimentary = domain::Complimentary{At("08:20"), "u3", "İkram"};
  CheckLine l4 = Line("l4", "p3", "Su", "İçecek", 1, 800, 0);
  // p3 appears on this voided line and on l5; the product row must hold l5's quantity and amounts
  // only.
  l4.Void = domain::LineVoid{At("08:05"), "u1", "Yanlış", true};
  CheckLine l5 = Line("l5", "p3", "Su", "İçecek", 2, 400, 400);
  l5.Discount = Disc("PERCENT", 0, "Sıfır", "u2", At("08:15"));  // computed to 0: no adjustment
  c1.Lines = {Line("l1", "p1", "Çay", "İçecek", 2, 600, 600), l2, l3, l4, l5};
  c1.Discount = Disc("AMOUNT", 200, "Kampanya", "u2", At("08:30"));
  // The two live payments make up the total, 3000 + 2300 = 5300. The voided 999 must not raise
  // CARD above 2300.
  c1.Payments = {Pay("pa", "CASH", 3000), Pay("pb", "CARD", 2300),
                 VoidedPay("pc", "CARD", 999, At("08:40"), "u1", "Hatalı")};

  // A voided check feeds only VoidedChecks, VoidedChecksKurus and the adjustments. Its time comes
  // from UpdatedAt, and its waiter w9 gets no row.
  Check c2 = MakeCheck("c2", domain::kCheckVoided, 1200);
  c2.Number = 8;
  c2.Label = "Paket";
  c2.UpdatedAt = At("07:00");
  c2.VoidedByUserID = "u4";
  c2.VoidReason = "Müşteri gitti";
  c2.WaiterUserID = "w9";
  c2.Lines = {Line("m1", "p1", "Çay", "İçecek", 5, 1500, 1500)};  // a voided check's lines count nowhere
  c2.Payments = {VoidedPay("pd", "CASH", 1200, At("06:59"), "u4", "İade")};

  std::vector<Check> checks = {c2, MakeCheck("c0", domain::kCheckOpen, 700), c1};
  const auto r = SalesReport(kReportDate, kReportDate, checks, &kNames);

  // DiscountKurus joins both levels, 500 from the line and 200 from the check. The voided check's
  // 1200 stays apart from VoidKurus, which holds the voided line's 800.
  const domain::SalesTotals totals{.Checks = 1, .Guests = 4, .GrossKurus = 6300, .DiscountKurus = 700,
                                   .ComplimentaryKurus = 300, .VoidKurus = 800, .NetKurus = 5300,
                                   .VoidedChecks = 1, .VoidedChecksKurus = 1200};
  EXPECT_EQ(r.Totals, totals) << "checks " << r.Totals.Checks << " discount " << r.Totals.DiscountKurus
                              << " net " << r.Totals.NetKurus;
  EXPECT_EQ(r.OpenChecks.Count, 1);
  EXPECT_EQ(r.OpenChecks.TotalKurus, 700);
  // Highest net first. p1 merges l1 and l3: quantity 2 + 1, gross 600 + 300, net 600 + 0.
  EXPECT_EQ(Rows(r.Products), (std::vector<std::string>{"p2 Kebap/Ana q1 g5000 n4300",
                                                         "p1 Çay (büyük)/Sıcak q3 g900 n600",
                                                         "p3 Su/İçecek q2 g400 n400"}));
  // Categories go by each line's own category, not by the one the product row shows. So p1 is
  // split: l1 joins l5 in İçecek (600 + 400), and l3 alone makes the Sıcak row with a net of 0.
  EXPECT_EQ(Rows(r.Categories), (std::vector<std::string>{"Ana q1 n4300", "İçecek q4 n1000", "Sıcak q1 n0"}));
  ASSERT_EQ(r.Hours.size(), 24u);
  for (int h = 0; h < 24; ++h) EXPECT_EQ(r.Hours[static_cast<size_t>(h)].Hour, h);
  EXPECT_EQ(Rows(r.Hours), std::vector<std::string>{"12h c1 n5300"});
  // The name from kNames wins over the "Ayşe" stored on the check.
  EXPECT_EQ(Rows(r.Waiters), std::vector<std::string>{"w1 Ayşe Yılmaz c1 n5300"});
  // Adjustments of both checks are merged by time. Check discounts, payment voids and check voids
  // have no line or quantity, and only payment voids carry a method.
  EXPECT_EQ(Rows(r.Adjustments), (std::vector<std::string>{
                                     "PAYMENT_VOID 06:59 c2#8 2024-03-01 - Paket u4 - - - 1200 İade CASH",
                                     "CHECK_VOID 07:00 c2#8 2024-03-01 - Paket u4 - - - 1200 Müşteri gitti -",
                                     "VOID 08:05 c1#7 2024-03-01 Masa 3 - u1 Ali Su 1 800 Yanlış -",
                                     "DISCOUNT 08:10 c1#7 2024-03-01 Masa 3 - u2 Veli Kebap 1 500 Müdavim -",
                                     "COMPLIMENTARY 08:20 c1#7 2024-03-01 Masa 3 - u3 - Çay (büyük) 1 300 İkram -",
                                     "DISCOUNT 08:30 c1#7 2024-03-01 Masa 3 - u2 Veli - - 200 Kampanya -",
                                     "PAYMENT_VOID 08:40 c1#7 2024-03-01 Masa 3 - u1 Ali - - 999 Hatalı CARD",
                                 }));
  EXPECT_FALSE(r.AdjustmentsTruncated);
  EXPECT_EQ(Rows(r.Payments), (std::vector<std::string>{"CASH c1 a3000", "CARD c1 a2300"}));
}

TEST(SalesReport, CheckVoidWithoutUserOrReasonLeavesThemAbsent) {
  std::vector<Check> checks = {MakeCheck("c", domain::kCheckVoided, 50)};
  const auto r = SalesReport(kReportDate, kReportDate, checks, &kNames);
  // The missing user and reason must stay absent instead of becoming empty strings, which would
  // print as nothing where "-" is expected. The 0 after # is the default check number.
  EXPECT_EQ(Rows(r.Adjustments), std::vector<std::string>{"CHECK_VOID 10:00 c#0 2024-03-01 - - - - - - 50 - -"});
}

// An adjustment needs both a discount record and an amount other than zero. Check c has the
// records without amounts, check d the amounts without records.
TEST(SalesReport, ZeroDiscountsAddNoAdjustment) {
  Check c = MakeCheck("c", domain::kCheckClosed, 100);
  CheckLine l = Line("l", "p", "Çay", "İçecek", 1, 100, 100);
  l.Discount = Disc("AMOUNT", 0, "r", "u1", At("08:00"));
  c.Lines = {l};
  c.Discount = Disc("PERCENT", 0, "r", "u1", At("08:00"));
  // A discount amount without a discount record is no discount either.
  Check d = MakeCheck("d", domain::kCheckClosed, 100);
  d.Lines = {Line("m", "p", "Çay", "İçecek", 1, 100, 90)};
  d.Lines[0].LineDiscountKurus = 10;
  d.Totals.CheckDiscountKurus = 5;
  std::vector<Check> checks = {c, d};
  const auto r = SalesReport(kReportDate, kReportDate, checks);
  EXPECT_TRUE(r.Adjustments.empty()) << Rows(r.Adjustments)[0];
}

TEST(SalesReport, HourRowComesFromClosingTimeElseLastChange) {
  struct Case {
    std::optional<std::string> closedAt;
    std::string updatedAt;
    std::string want;
  };
  // 21:30 + 3 wraps to hour 0, and closedAt beats updatedAt, which would give 13h. Without
  // closedAt, 05:00 gives 8h. An unreadable closedAt counts as hour 0 and does not fall back to
  // updatedAt.
  const Case cases[] = {
      {"2024-03-01T21:30:00.000Z", At("10:00"), "0h c1 n100"},
      {std::nullopt, "2024-03-01T05:00:00.000Z", "8h c1 n100"},
      {"2024-03-01Tx9:30:00.000Z", At("10:00"), "0h c1 n100"},
  };
  for (const auto& c : cases) {
    Check ch = MakeCheck("c", domain::kCheckClosed, 100);
    ch.ClosedAt = c.closedAt;
    ch.UpdatedAt = c.updatedAt;
    std::vector<Check> checks = {ch};
    EXPECT_EQ(Rows(SalesReport(kReportDate, kReportDate, checks).Hours), std::vector<std::string>{c.want})
        << OrDash(c.closedAt) << " / " << c.updatedAt;
  }
}

TEST(ReportHour, IsTheUtcHourPlusThree) {
  // The sum wraps at 24, and the hour digits are not range checked: 99 + 3 = 102 leaves 6. Text
  // that is too short or has a non-digit in the hour gives 0, the same result as a real 21:30.
  const std::pair<std::string_view, int> cases[] = {
      {"2024-03-01T09:05:07.042Z", 12}, {"2024-03-01T21:30:00.000Z", 0}, {"2024-03-01T20:59:59.999Z", 23},
      {"2024-03-01T00:00:00.000Z", 3},  {"2024-03-01T1", 0},             {"2024-03-01T1a:00:00.000Z", 0},
      {"2024-03-01T99:00:00.000Z", 6},  {"", 0},
  };
  for (const auto& [instant, hour] : cases) EXPECT_EQ(ReportHour(instant), hour) << instant;
  EXPECT_EQ(ReportHour("2024-03-01T13"), 16);  // 13 characters are enough
}

// Highest net comes first, then the larger number of checks: wB with two checks precedes wA with
// one, both at 1000. c4 and c5 have no user id and share one row, which keeps "Kasa" although c5
// has no name.
TEST(SalesReport, OrdersWaitersAndNamesThem) {
  auto waiterCheck = [](std::string id, std::optional<std::string> user, std::optional<std::string> name,
                        int64_t net) {
    Check c = MakeCheck(std::move(id), domain::kCheckClosed, net);
    c.WaiterUserID = std::move(user);
    c.WaiterName = std::move(name);
    return c;
  };
  // c3 comes after c2 in check-id order, so its stored name is wB's fallback whatever the input order.
  std::vector<Check> checks = {
      waiterCheck("c3", "wB", "Bora B.", 600), waiterCheck("c1", "wA", std::nullopt, 1000),
      waiterCheck("c2", "wB", "Bora", 400),    waiterCheck("c4", std::nullopt, "Kasa", 1000),
      waiterCheck("c5", std::nullopt, std::nullopt, 0), waiterCheck("c6", "wC", std::nullopt, 1000),
      waiterCheck("c7", "wD", "Deniz", 1001),
  };
  // wB and wC are not in the map: wB falls back to its stored name and wC has none to show. The
  // second call passes no map, so wD shows the stored "Deniz" and wA loses its name.
  const StaffNames names = {{"wA", "Ayla"}, {"wD", "Deniz Kaya"}};
  EXPECT_EQ(Rows(SalesReport(kReportDate, kReportDate, checks, &names).Waiters),
            (std::vector<std::string>{"wD Deniz Kaya c1 n1001", "wB Bora B. c2 n1000", "- Kasa c2 n1000",
                                      "wA Ayla c1 n1000", "wC - c1 n1000"}));
  EXPECT_EQ(Rows(SalesReport(kReportDate, kReportDate, checks).Waiters),
            (std::vector<std::string>{"wD Deniz c1 n1001", "wB Bora B. c2 n1000", "- Kasa c2 n1000",
                                      "wA - c1 n1000", "wC - c1 n1000"}));
}

// Nearly everything happens at 08:00, so the later sort keys decide: first the kind in kindRank's
// order, then the check id, then the line within the check.
TEST(SalesReport, OrdersAdjustmentsByTimeKindCheckAndRef) {
  const std::string t = At("08:00");
  Check b = MakeCheck("b", domain::kCheckClosed, 0);
  CheckLine bl2 = Line("l2", "p", "İki", "K", 1, 10, 0);
  bl2.Void = domain::LineVoid{t, "u1", "r", true};
  CheckLine bl1 = Line("l1", "p", "Bir", "K", 1, 10, 0);
  bl1.Void = domain::LineVoid{t, "u1", "r", true};
  CheckLine bl3 = Line("l3", "p", "Üç", "K", 1, 10, 0);
  bl3.Discount = Disc("AMOUNT", 10, "r", "u1", t);
  bl3.LineDiscountKurus = 10;
  // Line l2 is added before l1, yet "Bir" must be listed before "İki": the line id decides, not
  // the position in the check.
  b.Lines = {bl2, bl1, bl3};
  b.Discount = Disc("AMOUNT", 5, "r", "u1", t);
  b.Totals.CheckDiscountKurus = 5;
  b.Payments = {VoidedPay("p1", "CASH", 1, t, "u1", "r")};

  Check a = MakeCheck("a", domain::kCheckClosed, 0);
  CheckLine al9 = Line("l9", "p", "Dokuz", "K", 1, 10, 0);
  al9.Void = domain::LineVoid{t, "u1", "r", true};
  a.Lines = {al9};
  a.Payments = {VoidedPay("p0", "CARD", 2, t, "u1", "r")};

  Check c = MakeCheck("c", domain::kCheckVoided, 3);
  // A check void has no time of its own here, so UpdatedAt is set to make it tie with the others.
  c.UpdatedAt = t;
  // An older adjustment goes first whatever its kind.
  Check d = MakeCheck("d", domain::kCheckVoided, 4);
  d.UpdatedAt = At("07:59");

  std::vector<Check> checks = {c, b, d, a};
  std::vector<std::string> got;
  for (const auto& adj : SalesReport(kReportDate, kReportDate, checks).Adjustments) {
    got.push_back(fmt::format("{} {} {}", adj.Kind, adj.CheckID, OrDash(adj.LineName)));
  }
  // Kind outranks check id, so b's discounts come before a's payment void. The check discount,
  // having no line, precedes the discount on l3.
  EXPECT_EQ(got, (std::vector<std::string>{"CHECK_VOID d -", "VOID a Dokuz", "VOID b Bir", "VOID b İki",
                                           "DISCOUNT b -", "DISCOUNT b Üç", "PAYMENT_VOID a -",
                                           "PAYMENT_VOID b -", "CHECK_VOID c -"}));
}

// Runs once at the limit and once a single entry above it. Only the second run may set the
// truncated flag, and the entry it loses is the newest, not the oldest.
TEST(SalesReport, CutsAdjustmentsAtTheLimit) {
  for (size_t n : {kMaxReportAdjustments, kMaxReportAdjustments + 1}) {
    Check c = MakeCheck("c", domain::kCheckClosed, 0);
    for (size_t i = 0; i < n; ++i) {
      // Lines are added newest first, so the order of the list is not the order of the input.
      const size_t age = n - 1 - i;
      CheckLine l = Line(fmt::format("l{:05}", i), "p", "Çay", "İçecek", 1, 10, 0);
      // age counts seconds after midnight, so a larger value is a later void: 4999 becomes
      // 01:23:19. The times are distinct, so ties play no part in which entry is cut.
      l.Void = domain::LineVoid{fmt::format("2024-03-01T{:02}:{:02}:{:02}.000Z", age / 3600, age / 60 % 60, age % 60),
                                "u1", "r", true};
      c.Lines.push_back(std::move(l));
    }
    std::vector<Check> checks = {c};
    const auto r = SalesReport(kReportDate, kReportDate, checks);
    // An assertion, because front() and back() below need a list that is not empty.
    ASSERT_EQ(r.Adjustments.size(), kMaxReportAdjustments) << n;
    EXPECT_EQ(r.AdjustmentsTruncated, n > kMaxReportAdjustments) << n;
    EXPECT_EQ(r.Adjustments.front().At, "2024-03-01T00:00:00.000Z") << n;
    EXPECT_EQ(r.Adjustments.back().At, "2024-03-01T01:23:19.000Z") << n;  // 4999 s: the 5000th oldest
  }
}

// The order follows neither amount nor alphabet. The two CASH payments add up to 80, the unknown
// method WEIRD gets no row, and CARD has none because its only payment is voided.
TEST(SalesReport, ListsPaymentsOfKnownMethodsInTheFixedOrder) {
  Check c = MakeCheck("c", domain::kCheckClosed, 0);
  c.Payments = {Pay("1", "ON_ACCOUNT", 10), Pay("2", "WEIRD", 20),        Pay("3", "CASH", 30),
                Pay("4", "MEAL_VOUCHER", 40), Pay("5", "CASH", 50),       Pay("6", "TRANSFER", 60),
                Pay("7", "OTHER", 70),        VoidedPay("8", "CARD", 80, At("08:00"), "u1", "r")};
  std::vector<Check> checks = {c};
  EXPECT_EQ(Rows(SalesReport(kReportDate, kReportDate, checks).Payments),
            (std::vector<std::string>{"CASH c2 a80", "MEAL_VOUCHER c1 a40", "OTHER c1 a70", "TRANSFER c1 a60",
                                      "ON_ACCOUNT c1 a10"}));
}

// Net decides first, so pD leads with a quantity of 1; then quantity, which puts pC next; then the
// id or category name, since A and B tie on both numbers.
TEST(SalesReport, EqualProductsAndCategoriesAreOrderedByKey) {
  Check c = MakeCheck("c", domain::kCheckClosed, 0);
  c.Lines = {Line("1", "pB", "B", "kB", 2, 100, 100), Line("2", "pA", "A", "kA", 2, 100, 100),
             Line("3", "pC", "C", "kC", 3, 100, 100), Line("4", "pD", "D", "kD", 1, 200, 200)};
  std::vector<Check> checks = {c};
  const auto r = SalesReport(kReportDate, kReportDate, checks);
  EXPECT_EQ(Rows(r.Products), (std::vector<std::string>{"pD D/kD q1 g200 n200", "pC C/kC q3 g100 n100",
                                                         "pA A/kA q2 g100 n100", "pB B/kB q2 g100 n100"}));
  EXPECT_EQ(Rows(r.Categories), (std::vector<std::string>{"kD q1 n200", "kC q3 n100", "kA q2 n100", "kB q2 n100"}));
}

TEST(TopProducts, TakesTheLargestQuantitiesUpToTheLimit) {
  // The products are listed by net, as a report holds them, which is almost the reverse of the
  // expected order by quantity.
  domain::SalesReport r;
  r.Products = {{"pD", "D", "k", 1, 0, 900}, {"pC", "C", "k", 3, 0, 500}, {"pB", "B", "k", 2, 0, 400},
                {"pA", "A", "k", 2, 0, 100}};
  // pA precedes pB at equal quantity because of its id, despite the lower net. A limit above the
  // number of products returns them all; zero or a negative one returns none.
  const std::pair<int64_t, std::vector<domain::TopProduct>> cases[] = {
      {8, {{"pC", 3}, {"pA", 2}, {"pB", 2}, {"pD", 1}}},
      {2, {{"pC", 3}, {"pA", 2}}},
      {1, {{"pC", 3}}},
      {0, {}},
      {-1, {}},
  };
  for (const auto& [limit, want] : cases) {
    const auto got = TopProducts(r, limit);
    std::string shown;
    for (const auto& t : got) shown += t.ProductID + ":" + std::to_string(t.Quantity) + " ";
    EXPECT_EQ(got, want) << "limit " << limit << ": " << shown;
  }
  EXPECT_TRUE(TopProducts(domain::SalesReport{}, 8).empty());
}

// A kind that is not known ranks 5, behind the known ones. The match is case sensitive, so "void"
// is unknown.
TEST(KindRank, FollowsTheFixedOrder) {
  const std::pair<std::string_view, int> cases[] = {
      {"VOID", 0}, {"COMPLIMENTARY", 1}, {"DISCOUNT", 2}, {"PAYMENT_VOID", 3}, {"CHECK_VOID", 4}, {"void", 5}, {"", 5},
  };
  for (const auto& [kind, rank] : cases) EXPECT_EQ(kindRank(kind), rank) << kind;
}

}  // namespace
}  // namespace hub::posmath
