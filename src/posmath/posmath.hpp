#pragma once
// Check arithmetic in integer kuruş: line amounts, discounts, VAT, payments, equal split and change.
// Pure functions without state; the same input always gives the same result.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/check.hpp"

namespace hub::posmath {

// The component's only error: a code of the system's code table. Its text is "posmath: " + code.
struct Error {
  std::string Code;
  std::string Text() const { return "posmath: " + Code; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline constexpr int64_t kMaxAmountKurus = 1'000'000'000;  // one money value: 10,000,000.00 lira
inline constexpr int64_t kMaxPercent = 10'000;             // hundredths of a percent: 100 %
inline constexpr int64_t kMaxQuantity = 999;
inline constexpr size_t kMaxOptions = 20;

struct Discount {
  std::string Kind;  // "AMOUNT" or "PERCENT"
  int64_t Value = 0;
};

struct Line {
  std::string ID;
  int64_t UnitBasePriceKurus = 0;
  std::vector<int64_t> OptionDeltasKurus;
  int64_t Quantity = 0;
  int64_t VatRatePercent = 0;
  bool Voided = false;
  bool Complimentary = false;
  std::optional<posmath::Discount> Discount;
};

struct PaymentInput {
  int64_t AmountKurus = 0;
  int64_t ChangeKurus = 0;
  bool Voided = false;
};

struct MathInput {
  std::vector<Line> Lines;
  std::optional<posmath::Discount> Discount;
  std::vector<PaymentInput> Payments;
};

struct LineResult {
  std::string ID;
  int64_t UnitPriceKurus = 0;
  int64_t GrossKurus = 0;
  int64_t LineDiscountKurus = 0;
  int64_t CheckDiscountShareKurus = 0;
  int64_t NetKurus = 0;
  bool operator==(const LineResult&) const = default;
};

struct MathResult {
  std::vector<LineResult> Lines;
  domain::CheckTotals Totals;
};

// n / d rounded half up; for n >= 0 and d > 0 (n small enough that 2n + d fits).
constexpr int64_t RoundHalfUp(int64_t n, int64_t d) { return (2 * n + d) / (2 * d); }

Result<MathResult> ComputeCheck(const std::vector<Line>& lines, const std::optional<Discount>& checkDiscount,
                                const std::vector<PaymentInput>& payments);
MathInput MathInputOf(const domain::Check& check);
// Recomputes every line's amounts and the check's totals in place; on failure nothing is changed.
Result<void> Apply(domain::Check& check);

// ---- payments ----

struct ItemsLine {
  int64_t NetKurus = 0;
  int64_t Quantity = 0;
  int64_t PaidQuantity = 0;
  bool Voided = false;
};

struct ItemsItem {
  int LineIndex = 0;
  int64_t Quantity = 0;
};

inline constexpr std::string_view kSplitSet = "SET";
inline constexpr std::string_view kSplitPay = "PAY";
inline constexpr std::string_view kSplitVoid = "VOID";

Result<int64_t> ItemSplitAmount(int64_t net, int64_t quantity, int64_t paidQuantity, int64_t count);
Result<int64_t> ItemsPaymentAmount(int64_t balance, const std::vector<ItemsLine>& lines,
                                   const std::vector<ItemsItem>& items);
Result<int64_t> EqualSplitAmount(const domain::EqualSplit& split, int64_t balance);
Result<std::optional<domain::EqualSplit>> EqualSplitNext(const std::optional<domain::EqualSplit>& current,
                                                         std::string_view action,
                                                         std::optional<int64_t> parts,
                                                         const std::string& newID,
                                                         const std::string& voidedSplitID);
// The change a payment gives, or why it is refused.
Result<int64_t> PaymentOutcome(int64_t balance, std::string_view method, int64_t amount,
                               std::optional<int64_t> tendered, bool shiftOpen);

}  // namespace hub::posmath
