#pragma once
// The collector of validation problems and the checking primitives every validator is built from, plus the
// three text patterns (identifiers, instants, business dates). The validators of whole records (after-states,
// payloads) are methods of the collector too; the entry points for an operation are in domain/limits.hpp.
//
// Validation runs on every operation, over checks of up to 500 lines, and nearly every rule passes. So a rule
// that passes costs no allocation: paths are `Path` chains built on the stack and turned into text only when
// an issue is recorded, and texts are measured in place.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.hpp"
#include "domain/payloads.hpp"
#include "domain/shift.hpp"
#include "domain/stock.hpp"

namespace hub::domain {
struct OpAfter;  // domain/ops.hpp, which needs nothing from here
}  // namespace hub::domain

namespace hub::validation {

// ---- patterns ----

// 36 characters: 8, 4, 4, 4 and 12 hexadecimal digits of either case joined by hyphens; version and variant
// digits are not tested.
bool IsUUID(std::string_view s);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" with ASCII digits and exactly three fraction digits, naming a real UTC moment: the
// day exists in its month (leap years counted), hours 00-23, minutes and seconds 00-59.
bool IsInstant(std::string_view s);
// "YYYY-MM-DD" with ASCII digits; the shape alone, no calendar check (month 13 passes).
bool IsBusinessDate(std::string_view s);

// Exact, case-sensitive membership.
bool contains(std::span<const std::string_view> allowed, std::string_view s);

// ---- paths ----

// A dotted JSON path ("after.checks.0.lines.12.quantity") held as a chain of segments, each pointing at its
// parent. Extending a path copies nothing; the text is built only by str(), when an issue is recorded.
//
// A segment refers to its parent and to its key's characters, so both must outlive it. Extending a temporary
// path is refused at compile time for that reason: name the intermediate path (`Path lines = p / "lines";`).
// Keys are usually string literals; a key held in a std::string must outlive the path too.
class Path {
 public:
  // A root: the base of a walk, such as "payload". An empty root makes the first key start the text without a
  // leading point ("opId").
  Path() = default;
  Path(const char* root) : key_(root) {}                // NOLINT: a literal is a path
  Path(std::string_view root) : key_(root) {}           // NOLINT
  Path(const std::string& root) : key_(root) {}         // NOLINT
  Path(std::string&& root) = delete;                    // would dangle

  // The field `key` of the record at this path.
  Path operator/(std::string_view key) const& { return Path(this, key, kNoIndex); }
  Path operator/(std::string_view key) && = delete;
  // The element i of the list at this path.
  Path operator[](std::size_t i) const& { return Path(this, {}, i); }
  Path operator[](std::size_t i) && = delete;

  std::string str() const;
  void appendTo(std::string& out) const;

 private:
  static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);
  Path(const Path* parent, std::string_view key, std::size_t index) : parent_(parent), key_(key), index_(index) {}

  const Path* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = kNoIndex;
};

// The element i of the list at p: p, a point and i in decimal.
inline Path idx(const Path& p, std::size_t i) { return p[i]; }
Path idx(const Path&& p, std::size_t i) = delete;

// ---- the collector ----


// Which form of a payment allocation is validated: the one stored in a check's payment, or the one a terminal
// sends with a new payment (which carries no split id of its own).
enum class AllocationForm { Stored, Input };

// Collects every problem of a value, in the order the rules run; no rule stops the others. A limit issue is a
// text, list or number above its maximum; everything else is a format issue.
class validator {
 public:
  // Messages shown to people; every other message is built around a number.
  static constexpr std::string_view kTooShort = "Çok kısa.";
  static constexpr std::string_view kReasonTooShort = "Gerekçe en az 2 karakter olmalı.";
  static constexpr std::string_view kBadID = "Geçersiz kimlik.";
  static constexpr std::string_view kBadInstant = "Geçersiz zaman.";
  static constexpr std::string_view kBadDate = "Tarih YYYY-AA-GG biçiminde olmalı.";
  static constexpr std::string_view kBadValue = "Geçersiz değer.";
  static constexpr std::string_view kBadVAT = "Geçersiz KDV oranı.";
  static constexpr std::string_view kPercentOver100 = "Yüzde en fazla %100 olabilir.";
  static constexpr std::string_view kFieldNotAllowed = "Tanınmayan alan.";
  static constexpr std::string_view kBadAllocationKind = "Geçersiz bölme türü.";
  static constexpr std::string_view kUnknownPayload = "Bilinmeyen yük.";
  static constexpr std::string_view kMustBeText = "Metin olmalı.";
  static constexpr std::string_view kMustBeWholeNumber = "Tam sayı olmalı.";
  static constexpr std::string_view kQuantityNotPositive = "Miktar sıfırdan büyük olmalı.";
  static constexpr std::string_view kUnitCostOnlyOnIntake = "Birim fiyat yalnız stok girişinde yazılır.";
  static constexpr std::string_view kAccountRequired = "Cari hesap seçin.";
  static constexpr std::string_view kAccountNameRequired = "Cari hesap adı gerekli.";
  static constexpr std::string_view kAccountOnlyOnAccount = "Cari hesap yalnız cari ödemede seçilir.";

  // Bounds of the named number rules.
  static constexpr std::int64_t kMaxMoney = 1'000'000'000;           // kuruş of one value
  static constexpr std::int64_t kMaxAgg = 1'000'000'000'000;         // kuruş summed over a day or a shift
  static constexpr std::int64_t kMaxCount = 10'000'000;
  static constexpr std::int64_t kMaxStockMilli = 1'000'000'000'000'000;  // thousandths of a unit, either sign
  static constexpr std::int64_t kMinReason = 2, kMaxReason = 120;
  static constexpr std::int64_t kMaxRef = 128;                      // identifiers from the cloud
  static constexpr std::int64_t kMaxPercent = 10'000;                // hundredths of a percent: 100 %

  // Appends a format issue / a limit issue with the given message.
  void add(const Path& path, std::string message);
  void addLimit(const Path& path, std::string message);

  // Texts, measured in UTF-16 code units.
  void strRange(const Path& path, std::string_view text, std::int64_t min, std::int64_t max);
  void trimmed(const Path& path, std::string_view text, std::int64_t min, std::int64_t max);
  void optTrimmed(const Path& path, const std::optional<std::string>& text, std::int64_t min, std::int64_t max);
  void strMax(const Path& path, std::string_view text, std::int64_t max);
  void optStrMax(const Path& path, const std::optional<std::string>& text, std::int64_t max);
  void ref(const Path& path, std::string_view text);
  void optRef(const Path& path, const std::optional<std::string>& text);
  void reason(const Path& path, std::string_view text);

  // Patterns and enumerations.
  void uuid(const Path& path, std::string_view text);
  void optUUID(const Path& path, const std::optional<std::string>& text);
  void instant(const Path& path, std::string_view text);
  void optInstant(const Path& path, const std::optional<std::string>& text);
  void date(const Path& path, std::string_view text);
  // `enum` in the rule set; the word is reserved in C++.
  void enumOf(const Path& path, std::string_view text, std::span<const std::string_view> allowed);
  void enumOf(const Path& path, std::string_view text, std::initializer_list<std::string_view> allowed) {
    enumOf(path, text, std::span<const std::string_view>(allowed.begin(), allowed.size()));
  }

  // Numbers.
  void vat(const Path& path, std::int64_t rate);
  void intRange(const Path& path, std::int64_t value, std::int64_t min, std::int64_t max);
  void intMin(const Path& path, std::int64_t value, std::int64_t min);
  void money(const Path& path, std::int64_t kurus);
  void optMoney(const Path& path, const std::optional<std::int64_t>& kurus);
  void posMoney(const Path& path, std::int64_t kurus);
  void agg(const Path& path, std::int64_t kurus);
  void count(const Path& path, std::int64_t n);
  void stockMilli(const Path& path, std::int64_t milli);

  // Lists: count ≥ min and, when max is 0 or more, count ≤ max. Reports whether the count was within bounds;
  // callers still walk every element.
  bool arrayLen(const Path& path, std::size_t count, std::int64_t min, std::int64_t max);

  // ---- after-states (validate_after.cpp) ----
  // Every record an operation carries in its after-state, each field under path, a point and its JSON key.

  void after(const Path& path, const domain::OpAfter& state);
  void check(const Path& path, const domain::Check& check);
  void line(const Path& path, const domain::CheckLine& line);
  // A check's or a line's discount; a percent above 100 % is reported at path itself.
  void discount(const Path& path, const domain::Discount& discount);
  void payment(const Path& path, const domain::Payment& payment);
  void allocation(const Path& path, const domain::PaymentAllocation& allocation, AllocationForm form);
  void shift(const Path& path, const domain::Shift& shift);
  void dayClosure(const Path& path, const domain::DayClosure& closure);
  void summary(const Path& path, const domain::DaySummary& summary);
  void stockLevel(const Path& path, const domain::StockLevel& level);
  void stockMovement(const Path& path, const domain::StockMovement& movement);

  // ---- payloads (validate_payload.cpp) ----

  // The rules of the payload record's type; a variant holding nothing adds kUnknownPayload at path.
  void payload(const Path& path, const domain::PayloadRecord& payload);
  // arrayLen min to max, then uuid for every element.
  void uuidList(const Path& path, const std::vector<std::string>& ids, std::int64_t min, std::int64_t max);
  void discountInput(const Path& path, const domain::DiscountInput& discount);
  // A clearable text: absent or null passes, a JSON string is trimmed 0 to max, anything else is kMustBeText.
  void optNullTrimmed(const Path& path, const json::OptNull& text, std::int64_t max);
  // The account rules of a new payment, at path (the payload) and the account keys.
  void paymentAccount(const Path& path, const domain::CheckPaymentAddedPayload& payment);

  const std::vector<json::Issue>& issues() const { return issues_; }
  std::vector<json::Issue> take() { return std::move(issues_); }
  bool empty() const { return issues_.empty(); }

 private:
  void push(const Path& path, std::string message, bool limit);

  std::vector<json::Issue> issues_;
};

}  // namespace hub::validation
