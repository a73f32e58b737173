/*
 * Pins the sums behind paying a check in pieces: by units of its lines, by equal parts, or by an
 * amount with cash tendered. Amounts are rounded so that the pieces together give back the whole,
 * with the odd kuruş on the earlier pieces. Each call is handed what has been paid so far and
 * gives back an amount, the next split or an error code. Results are turned into text so that one
 * table can hold successes and failures.
 */
#include <gtest/gtest.h>

#include "posmath/posmath.hpp"

namespace hub::posmath {
namespace {

template <class T>
std::string Show(const Result<T>& r) {
  if (!r) return r.error().Code;
  // The branch must be constexpr: std::to_string would not compile for a T such as an optional
  // split.
  if constexpr (std::is_same_v<T, int64_t>) return std::to_string(*r);
  else return "ok";
}

// 1000 over 3 units is 334, 333, 333, and paid says how many units went before, so the first two
// together cost 667. A count of 0, a negative paid or units beyond the quantity are refused.
TEST(ItemSplitAmount, UnitsAddUpToTheNet) {
  struct Case { int64_t net, qty, paid, count; std::string want; };
  const Case cases[] = {
      {1000, 3, 0, 1, "334"}, {1000, 3, 1, 1, "333"}, {1000, 3, 2, 1, "333"},
      {1000, 3, 0, 2, "667"}, {1000, 3, 2, 1, "333"}, {1000, 3, 0, 3, "1000"},
      {1000, 3, 1, 3, "ITEM_QUANTITY_EXCEEDS"}, {1000, 3, 0, 0, "ITEM_QUANTITY_EXCEEDS"},
      {1000, 0, 0, 1, "ITEM_QUANTITY_EXCEEDS"}, {1000, 3, -1, 1, "ITEM_QUANTITY_EXCEEDS"},
      {0, 4, 1, 2, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(ItemSplitAmount(c.net, c.qty, c.paid, c.count)), c.want)
        << c.net << "/" << c.qty << " paid " << c.paid << " count " << c.count;
  }
}

TEST(ItemsPaymentAmount, PaysTheBalanceWithTheLastUnits) {
  std::vector<ItemsLine> lines = {{1000, 3, 0, false}, {500, 1, 0, false}};
  // After an AMOUNT payment of 1000 the balance is 500.
  EXPECT_EQ(Show(ItemsPaymentAmount(500, lines, {{0, 1}})), "334");
  // One unit was paid with 334, so 166 of the 500 is left. The items come to 666 + 500 = 1166, and
  // the balance caps them.
  lines[0].PaidQuantity = 1;
  EXPECT_EQ(Show(ItemsPaymentAmount(166, lines, {{0, 2}, {1, 1}})), "166");
  // The same line twice: the second item starts after the first one's units.
  lines[0].PaidQuantity = 0;
  // 334 + 333, not 334 twice.
  EXPECT_EQ(Show(ItemsPaymentAmount(1500, lines, {{0, 1}, {0, 1}})), "667");
  // A balance below the items' sum caps the payment.
  EXPECT_EQ(Show(ItemsPaymentAmount(100, lines, {{0, 1}})), "100");
  // Index 2 is past the two lines and gives the same error as too many units.
  EXPECT_EQ(Show(ItemsPaymentAmount(1500, lines, {{2, 1}})), "ITEM_QUANTITY_EXCEEDS");
  lines[1].Voided = true;
  EXPECT_EQ(Show(ItemsPaymentAmount(1500, lines, {{1, 1}})), "ITEM_QUANTITY_EXCEEDS");
  // A voided line does not keep the check from being paid in full.
  EXPECT_EQ(Show(ItemsPaymentAmount(1000, lines, {{0, 3}})), "1000");
}

TEST(EqualSplit, AmountsAndNextStates) {
  domain::EqualSplit s;
  s.ID = "s1";
  s.Parts = 3;
  // The balance is divided by the parts still unpaid and rounded up: 1000 / 3 gives 334, then 666
  // / 2 gives 333.
  EXPECT_EQ(Show(EqualSplitAmount(s, 1000)), "334");
  s.PaidParts = 1;
  EXPECT_EQ(Show(EqualSplitAmount(s, 666)), "333");
  s.PaidParts = 3;
  EXPECT_EQ(Show(EqualSplitAmount(s, 0)), "EQUAL_SPLIT_COMPLETE");

  auto set = EqualSplitNext(std::nullopt, "SET", 2, "new", "");
  // Two layers are checked: the result holds no error, and the optional inside it holds a split.
  ASSERT_TRUE(set && *set);
  EXPECT_EQ((*set)->ID, "new");
  EXPECT_EQ((*set)->Parts, 2);
  EXPECT_EQ((*set)->PaidParts, 0);
  // SET without a part count removes the split, which is a success holding an empty optional.
  auto removed = EqualSplitNext(s, "SET", std::nullopt, "new", "");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);

  domain::EqualSplit cur;
  cur.ID = "cur";
  cur.Parts = 3;
  cur.PaidParts = 1;
  auto pay = EqualSplitNext(cur, "PAY", 3, "new", "");
  ASSERT_TRUE(pay && *pay);
  EXPECT_EQ((*pay)->ID, "cur");
  EXPECT_EQ((*pay)->PaidParts, 2);
  EXPECT_EQ(cur.PaidParts, 1);  // the given split is never changed
  // Another part count starts a new split under the new ID, with this payment as its first part.
  auto other = EqualSplitNext(cur, "PAY", 4, "new", "");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->ID, "new");
  EXPECT_EQ((*other)->PaidParts, 1);
  EXPECT_EQ(EqualSplitNext(cur, "PAY", std::nullopt, "n", "").error().Code, "COMMAND_INVALID");
  cur.PaidParts = 3;
  EXPECT_EQ(EqualSplitNext(cur, "PAY", 3, "n", "").error().Code, "EQUAL_SPLIT_COMPLETE");

  // VOID gives a part back when the given ID is the current split's. The ID of an old split leaves
  // the count alone, and the count does not fall below 0.
  auto voided = EqualSplitNext(cur, "VOID", std::nullopt, "", "cur");
  ASSERT_TRUE(voided && *voided);
  EXPECT_EQ((*voided)->PaidParts, 2);
  auto foreign = EqualSplitNext(cur, "VOID", std::nullopt, "", "old");
  EXPECT_EQ((*foreign)->PaidParts, 3);
  cur.PaidParts = 0;
  EXPECT_EQ((*EqualSplitNext(cur, "VOID", std::nullopt, "", "cur"))->PaidParts, 0);
  EXPECT_FALSE(*EqualSplitNext(std::nullopt, "VOID", std::nullopt, "", "cur"));
  EXPECT_EQ(EqualSplitNext(cur, "SPLIT", 2, "", "").error().Code, "COMMAND_INVALID");
}

// Parts read back from storage are not trusted to be small: the arithmetic must not wrap.
TEST(EqualSplit, ExtremePartCountsDoNotWrap) {
  domain::EqualSplit huge;
  huge.ID = "h";
  huge.Parts = INT64_MAX;
  EXPECT_EQ(Show(EqualSplitAmount(huge, 1000)), "1");  // rounded up, not wrapped to 0
  huge.PaidParts = -1;  // INT64_MAX + 1 unpaid parts
  EXPECT_EQ(Show(EqualSplitAmount(huge, 1000)), "1");
  auto pay = EqualSplitNext(huge, "PAY", INT64_MAX, "n", "");
  ASSERT_TRUE(pay && *pay) << (pay ? "no split" : pay.error().Code);
  EXPECT_EQ((*pay)->PaidParts, 0);
}

// The number returned is the change: 2000 − 1250 = 750. Cash without a tendered sum gives 0, while
// a card refuses even a tendered 0. The balance is checked before the shift, as the payment of 1
// against a balance of 0 shows.
TEST(PaymentOutcome, TenderRules) {
  struct Case { int64_t balance; const char* method; int64_t amount; std::optional<int64_t> tendered; bool shift; std::string want; };
  const Case cases[] = {
      {2000, "CASH", 1250, 2000, true, "750"},
      {2000, "CASH", 1250, 1250, true, "0"},
      {2000, "CASH", 1250, std::nullopt, true, "0"},
      {2000, "CASH", 1250, 1000, true, "TENDERED_BELOW_AMOUNT"},
      {2000, "CASH", 1250, 2000, false, "SHIFT_REQUIRED"},
      {2000, "CARD", 1250, 0, true, "CARD_TENDER_NOT_ALLOWED"},
      {2000, "CARD", 1250, std::nullopt, false, "0"},
      {2000, "CARD", 2001, std::nullopt, true, "PAYMENT_EXCEEDS_BALANCE"},
      {0, "CASH", 1, std::nullopt, false, "PAYMENT_EXCEEDS_BALANCE"},
      {2000, "CARD", 0, std::nullopt, true, "PAYMENT_EXCEEDS_BALANCE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(PaymentOutcome(c.balance, c.method, c.amount, c.tendered, c.shift)), c.want)
        << c.method << " " << c.amount << " of " << c.balance;
  }
}

}  // namespace
}  // namespace hub::posmath
