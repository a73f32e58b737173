#pragma once
// The day summary, the cash of a shift, the sales report and the best sellers: pure sums over checks and
// shifts read from the database. None of them fails.
//
// Every money, count and quantity sum saturates at the int64 limits instead of wrapping. Validated data keeps a
// day's sums below 10^12 kuruş, so saturation only shows on rows that bypassed validation; a pinned extreme
// value is then visibly wrong, where a wrapped sum could look like a plausible (even negative) figure.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "domain/check.hpp"
#include "domain/reports.hpp"
#include "domain/shift.hpp"

namespace hub::posmath {

// The place of a payment method in the listing order CASH, CARD, MEAL_VOUCHER, OTHER, TRANSFER, ON_ACCOUNT
// (0 to 5); any other method ranks 6.
int methodRank(std::string_view method);

// The cash taken by one shift: non-voided CASH payments whose shiftId is the shift's id, over every check that
// is not MERGED, whatever its status or business date. A payment without a shiftId never counts.
int64_t CashPaymentsForShift(std::span<const domain::Check> checks, std::string_view shiftID);

// What the drawer should hold: opening cash + cash sales + pay-ins − pay-outs. Movements of other kinds count
// for nothing.
int64_t ShiftExpectedCash(const domain::Shift& shift, int64_t cashSalesKurus);

// The summary of one business date over its closed and voided checks and its shifts. Checks of other dates
// count only towards the cash sales of this date's shifts.
domain::DaySummary DaySummary(std::string_view businessDate, std::span<const domain::Check> checks,
                              std::span<const domain::Shift> shifts);

// The same summary summed one check at a time, so that a busy day's checks need not all be held at once: Add
// each check, then Finish. DaySummary adds its list in order; every sum takes the checks in the order they
// come, so checks added as they are read give what DaySummary gives over a list of them in that order, also
// where a sum saturates. Add and Finish read the shifts, which must outlive the builder.
class DaySummaryBuilder {
 public:
  DaySummaryBuilder(std::string_view businessDate, std::span<const domain::Shift> shifts);

  void Add(const domain::Check& c);
  domain::DaySummary Finish() &&;

 private:
  // (rank, method, brand): the listing order itself; a row without a brand sorts before the branded ones.
  using PaymentKey = std::tuple<int, std::string, std::optional<std::string>>;

  domain::DaySummary s_;
  std::span<const domain::Shift> shifts_;
  std::vector<int64_t> cash_;  // the cash sales of shifts_[i], over every check added
  std::map<PaymentKey, domain::PaymentSummary> payments_;
  std::map<int64_t, domain::VatGroup> vat_;
  domain::OrderTypeSummary dineIn_, takeaway_;
};

// Staff names by user id, from the master data's staff list.
using StaffNames = std::unordered_map<std::string, std::string>;

// At most this many adjustments are listed; the report says when the list was cut.
inline constexpr size_t kMaxReportAdjustments = 5000;

// The report hour of an instant text: its UTC hour plus three, modulo 24 (a fixed offset on purpose, not the
// zone data). A text without two digits at the hour's place gives 0.
int ReportHour(std::string_view instant);

// The place of an adjustment kind in the order VOID, COMPLIMENTARY, DISCOUNT, PAYMENT_VOID, CHECK_VOID (0 to 4);
// any other kind ranks 5.
int kindRank(std::string_view kind);

// The sales report of the business dates from..to (both included, compared as text). names may be null: the
// rows then carry only the names stored on the checks.
domain::SalesReport SalesReport(std::string_view from, std::string_view to, std::span<const domain::Check> checks,
                                const StaffNames* names = nullptr);

// The report's products by quantity (largest first), then product id; at most limit rows, none when limit <= 0.
std::vector<domain::TopProduct> TopProducts(const domain::SalesReport& report, int64_t limit);

}  // namespace hub::posmath
