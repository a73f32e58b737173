// Voiding fired lines, complimentary items and discounts, through Execute.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "engine/check_guards.hpp"
#include "engine/check_steps.hpp"
#include "json/json.hpp"

namespace hub::engine::checktest {
namespace {

// Checks how a discount is shared when part of a line is split off. An amount is divided so that
// both shares add up to it again; a percentage is copied unchanged to both sides, since it scales
// with the quantity by itself.
TEST(SplitDiscount, SharesOfAnAmount) {
  const domain::Discount amount{.Kind = "AMOUNT",
                                .Value = 100,
                                .Reason = "Geç",
                                .AppliedByUserID = "u",
                                .AppliedAt = "2026-03-10T09:00:00.000Z"};
  domain::Discount percent = amount;
  percent.Kind = "PERCENT";
  // Turns a missing discount into nullopt instead of 0, so the table can tell "no discount left"
  // from a discount of nothing.
  const auto valueOf = [](const std::optional<domain::Discount>& d) {
    return d ? std::optional<int64_t>(d->Value) : std::nullopt;
  };
  // The share that stays is rounded down and the part taken gets the rest: 100 over 3 units with 1
  // taken leaves 100 * 2 / 3 = 66 and takes 34; with 2 taken it is 33 and 67. An amount of 1 over
  // 2 units leaves 0, which becomes no discount at all. Where there is no real split (part 0, part
  // equal to the whole, or a whole of 0) both sides keep the full value.
  const struct {
    domain::Discount discount;
    int64_t value, whole, part;
    std::optional<int64_t> stay, taken;
  } cases[] = {
      {amount, 100, 3, 1, 66, 34},   {amount, 100, 3, 2, 33, 67},       {amount, 1, 2, 1, {}, 1},
      {amount, 100, 5, 2, 60, 40},   {amount, 100, 3, 3, 100, 100},     {amount, 100, 3, 0, 100, 100},
      {amount, 100, 0, 1, 100, 100}, {percent, 1500, 4, 3, 1500, 1500},
  };
  // The value column overwrites the one in the template discount, so the cases can share a single
  // amount and a single percent record.
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {} of {} take {}", tc.discount.Kind, tc.value, tc.whole, tc.part));
    domain::Discount d = tc.discount;
    d.Value = tc.value;
    const DiscountSplit r = splitDiscount(d, tc.whole, tc.part);
    EXPECT_EQ(valueOf(r.Stay), tc.stay);
    EXPECT_EQ(valueOf(r.Taken), tc.taken);
    if (r.Taken) {
      EXPECT_EQ(r.Taken->Reason, "Geç") << "a copy of the discount";
    }
  }
  // Without a discount there is nothing to share, and neither side may come out with an empty one.
  EXPECT_FALSE(splitDiscount(std::nullopt, 3, 1).Stay);
  EXPECT_FALSE(splitDiscount(std::nullopt, 3, 1).Taken);
}

// Fixture for tests on one open check. The helpers build payloads and send set-up commands through
// the engine, so the check reaches each state by the same way as in use.
class Voids : public CheckTest {
 protected:
  // The last argument is the id that a split-off part will take. It is sent even when the whole
  // line is voided, where it has no effect; a test that has to find the part again passes its own
  // id.
  std::string VoidJSON(const std::string& line, int64_t quantity,
                       const std::string& voidLine = ids::NewV7()) {
    return Payload(
        check, fmt::format(R"("lineId":"{}","quantity":{},"reason":"Yanlış sipariş","voidLineId":"{}")", line,
                           quantity, voidLine));
  }
  // Sets a line discount as the owner and expects success. The discount is JSON text placed into
  // the payload as it stands.
  void Discount(const std::string& line, std::string_view discount) {
    Ok(h.Owner(), "CHECK_LINE_DISCOUNT_SET",
       Payload(check, fmt::format(R"("lineId":"{}","discount":{})", line, discount)), At(check));
  }
  // Collects the void tickets from all jobs the sink has received so far, not just those since the
  // last call. To show that a command printed none, a test checks that the count has not grown.
  std::vector<domain::PrintPayload> VoidTickets() {
    std::vector<domain::PrintPayload> out;
    for (const domain::PrintJob& j : h.Sink().Jobs()) {
      if (j.Kind != "VOID") continue;
      domain::PrintPayload p;
      EXPECT_TRUE(json::DecodeLenient(j.Payload, p));
      out.push_back(std::move(p));
    }
    return out;
  }
  // Opened anew for each test. The harness sits in the base class and is therefore ready before
  // this member is initialised.
  std::string check = h.OpenCheck(h.Waiter());
};

// Voiding 1 of 3 units splits the line: the original keeps its id with 2 units, and the voided
// unit becomes a new line. The second half voids a complete line, where no split is needed.
TEST_F(Voids, PartOfALineBecomesAVoidedLineAtTheEnd) {
  const auto l = Add(check, {{sample::kKofte, 3, {sample::kOptionMedium}}, {sample::kAyran, 1}});
  FireAll(check);
  Discount(l[0], R"({"kind":"AMOUNT","value":100,"reason":"Geç geldi"})");
  const std::string part = ids::NewV7();
  // Separates the time of the void from that of the firing and the discount, so the expected 09:02
  // shows that the command's own time is used.
  h.Clock().Advance(std::chrono::minutes(2));
  auto r = Ok(h.Manager(), "CHECK_LINE_VOIDED", VoidJSON(l[0], 1, part), At(check));
  const domain::Check& c = r.After.Checks.at(0);
  ASSERT_EQ(c.Lines.size(), 3u);
  // The part goes to the end, at index 2, and not next to its origin; the other line keeps index
  // 1, so existing positions do not move.
  const domain::CheckLine &kept = c.Lines[0], &voided = c.Lines[2];
  EXPECT_EQ(kept.ID, l[0]);
  EXPECT_EQ(kept.Quantity, 2);
  // The discount of 100 is shared by units: 100 * 2 / 3 rounded down stays as 66, and the voided
  // unit below takes the remaining 34.
  EXPECT_EQ(kept.Discount->Value, 66);
  EXPECT_EQ(kept.Void, std::nullopt);
  EXPECT_EQ(voided.ID, part);
  EXPECT_EQ(voided.Quantity, 1);
  EXPECT_EQ(voided.Discount->Value, 34);
  EXPECT_EQ(voided.PaidQuantity, 0);
  EXPECT_EQ(voided.Void, (domain::LineVoid{.At = "2026-03-10T09:02:00.000Z",
                                           .ByUserID = h.Manager().UserID,
                                           .Reason = "Yanlış sipariş",
                                           .WasFired = true}));
  // The part inherits what happened to the units before the split: the options, the fire batch and
  // the kitchen status are those of the original line.
  EXPECT_EQ(voided.Options, kept.Options);
  EXPECT_EQ(voided.FireBatchID, kept.FireBatchID);
  EXPECT_EQ(voided.KitchenStatus, kept.KitchenStatus);
  // Only the two kept units and their 66 of discount count. The voided unit adds neither its price
  // nor its 34, so the totals leave out both sides of it.
  EXPECT_EQ(c.Totals.TotalKurus, 2 * sample::kKoftePrice - 66 + sample::kAyranPrice);

  const auto tickets = VoidTickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].StationID, sample::kStationKitchen);
  // The ticket names the new line and not the one the command pointed at; quantities stand beside
  // the line ids, one for one.
  EXPECT_EQ(tickets[0].LineIDs, std::vector<std::string>{part});
  EXPECT_EQ(tickets[0].VoidQuantities, std::vector<int64_t>{1});
  EXPECT_EQ(tickets[0].Reason, "Yanlış sipariş");

  // The whole line: the void goes on the line itself, whatever voidLineId says; the bar has no printer.
  auto whole = Ok(h.Manager(), "CHECK_LINE_VOIDED", VoidJSON(l[1], 1), At(check));
  ASSERT_EQ(whole.After.Checks.at(0).Lines.size(), 3u);
  EXPECT_TRUE(whole.After.Checks.at(0).Lines[1].Void);
  // Still the one ticket from the first void: a station without a printer gets no job.
  EXPECT_EQ(VoidTickets().size(), 1u);
}

// A value of 1500 is fifteen percent. After voiding 3 of 4 units both lines carry it in full, with
// the same reason, user and time, because the percentage applies to each line's own amount.
TEST_F(Voids, APercentStaysOnBothParts) {
  const auto l = Add(check, {{sample::kAyran, 4}});
  FireAll(check);
  Discount(l[0], R"({"kind":"PERCENT","value":1500,"reason":"Öğrenci"})");
  auto r = Ok(h.Owner(), "CHECK_LINE_VOIDED", VoidJSON(l[0], 3), At(check));
  EXPECT_EQ(r.After.Checks.at(0).Lines[0].Discount->Value, 1500);
  EXPECT_EQ(r.After.Checks.at(0).Lines[1].Discount, r.After.Checks.at(0).Lines[0].Discount);
}

// Stock already decided for a line must count as decided for a part split off from it, or the part
// could be treated as undecided later. The two lines differ in just this point, so the pair shows
// that the mark is copied from the origin and not set for every void.
TEST_F(Voids, ThePartOfAConsumedLineCountsAsConsumed) {
  const auto l = Add(check, {{sample::kAyran, 3}, {sample::kAyran, 3}});
  FireAll(check);  // settles both lines
  // The second as a line fired before its stock was decided.
  WithStore(h, [&](store::Tx& tx) {
    ASSERT_OK(tx.Run("DELETE FROM stock_consumed_lines WHERE line_id = ?", l[1]));
  });
  // Chosen here so that the rows of the two parts can be looked up by id afterwards.
  const std::string consumed = ids::NewV7(), fresh = ids::NewV7();
  Ok(h.Owner(), "CHECK_LINE_VOIDED", VoidJSON(l[0], 1, consumed), At(check));
  Ok(h.Owner(), "CHECK_LINE_VOIDED", VoidJSON(l[1], 1, fresh), At(check));
  EXPECT_EQ(
      h.QueryText(fmt::format("SELECT check_id FROM stock_consumed_lines WHERE line_id='{}'", consumed)),
      check);
  EXPECT_EQ(h.QueryInt(fmt::format("SELECT COUNT(*) FROM stock_consumed_lines WHERE line_id='{}'", fresh)),
            0);
}

TEST_F(Voids, Refusals) {
  const std::string held = ids::NewV7();
  // One line for each state: the first will be fired and partly paid, the second fired and voided,
  // and the third never fired. The line added next is on hold, which must be refused in the same
  // way as unsent.
  const auto l = Add(check, {{sample::kAyran, 3}, {sample::kCorba, 1}, {sample::kCorba, 1}});
  Ok(h.Owner(), "CHECK_LINES_ADDED",
     fmt::format(R"({{"checkId":"{}","lines":[{{"lineId":"{}","productId":"{}","quantity":1,)"
                 R"("optionIds":[],"hold":true}}]}})",
                 check, held, sample::kAyran));
  Ok(h.Owner(), "CHECK_LINES_FIRED", Payload(check, fmt::format(R"("lineIds":["{}","{}"])", l[0], l[1])));
  Ok(h.Owner(), "CHECK_LINE_VOIDED", VoidJSON(l[1], 1), At(check));
  // Pays 2 of the 3 units at 4500 each, which leaves one unit that may still be voided.
  ASSERT_OK(Pay(check, "CARD", 9000,
                fmt::format(R"({{"kind":"ITEMS","items":[{{"lineId":"{}","quantity":2}}]}})", l[0])));

  // Most refusals are conflicts with the state of the check, hence 409 as the default; the cases
  // about permission, unknown lines or invalid input give their own status.
  const auto voidIt = [&](std::string name, const domain::Actor& a, std::string payload, std::string code,
                          int status = 409, std::string message = {}, std::string path = {}) {
    return Refusal{name, &a, "CHECK_LINE_VOIDED", payload, At(check), code, status, message, path};
  };
  const auto& m = h.Manager();
  // With 2 of 3 units paid, asking for 2 is one more than the unpaid unit. Asking for 4, more than
  // the line has, gets the same LINE_PAID answer. The used id is that of another line on the
  // check, so it is refused before it could stand for two lines.
  ExpectRefusals(
      {
          voidIt("a cashier", h.Cashier(), VoidJSON(ids::NewV7(), 1), "POS_PERMISSION_REQUIRED", 403),
          voidIt("unknown", m, VoidJSON(ids::NewV7(), 1), "LINE_NOT_FOUND", 404),
          voidIt("twice", m, VoidJSON(l[1], 1), "COMMAND_INVALID", 400, "Bu ürün zaten iptal edildi.",
                 "payload.lineId"),
          voidIt("unsent", m, VoidJSON(l[2], 1), "COMMAND_INVALID", 400,
                 "Gönderilmemiş ürünü iptal etmek yerine silin.", "payload.lineId"),
          voidIt("held", m, VoidJSON(held, 1), "COMMAND_INVALID", 400,
                 "Gönderilmemiş ürünü iptal etmek yerine silin.", "payload.lineId"),
          voidIt("paid units", m, VoidJSON(l[0], 2), "LINE_PAID"),
          voidIt("more than the line", m, VoidJSON(l[0], 4), "LINE_PAID"),
          voidIt("a used id for the part", m, VoidJSON(l[0], 1, l[2]), "COMMAND_INVALID", 400,
                 "Bu satır kimliği zaten kullanılıyor.", "payload.voidLineId"),
      },
      {check});
  EXPECT_OK(h.Exec(m, "CHECK_LINE_VOIDED", VoidJSON(l[0], 1), At(check)));  // the one unpaid unit
}

// Giving a line away needs a reason, taking it back does not. Neither is possible on a voided
// line, and a paid unit can no longer be given away.
TEST_F(Voids, Complimentary) {
  // The first line stays free for the successful change, the second will be paid and the third
  // voided.
  const auto l = Add(check, {{sample::kAyran, 2}, {sample::kCorba, 1}, {sample::kCorba, 1}});
  // Just the third line is fired, since an unsent line cannot be voided.
  Ok(h.Owner(), "CHECK_LINES_FIRED", Payload(check, fmt::format(R"("lineIds":["{}"])", l[2])));
  Ok(h.Owner(), "CHECK_LINE_VOIDED", VoidJSON(l[2], 1), At(check));
  ASSERT_OK(Pay(check, "CARD", sample::kCorbaPrice,
                fmt::format(R"({{"kind":"ITEMS","items":[{{"lineId":"{}","quantity":1}}]}})", l[1])));
  // The members are passed as raw text so that a case can leave out the reason altogether.
  const auto set = [&](const std::string& line, std::string_view members) {
    return Payload(check, fmt::format(R"("lineId":"{}",{})", line, members));
  };
  const auto refuse = [&](std::string name, const domain::Actor& a, std::string payload, std::string code,
                          int status = 409, std::string message = {}, std::string path = {}) {
    return Refusal{name, &a, "CHECK_LINE_COMPLIMENTARY_SET", payload, At(check), code, status, message, path};
  };
  // The unknown and the voided line are tried with a clearing, which needs no reason; a missing
  // reason therefore cannot be what causes those refusals.
  ExpectRefusals(
      {
          refuse("a cashier", h.Cashier(), set(l[0], R"("complimentary":true,"reason":"Ev")"),
                 "POS_PERMISSION_REQUIRED", 403),
          refuse("unknown", h.Manager(), set(ids::NewV7(), R"("complimentary":false)"), "LINE_NOT_FOUND",
                 404),
          refuse("voided", h.Manager(), set(l[2], R"("complimentary":false)"), "COMMAND_INVALID", 400,
                 "İptal edilmiş ürün.", "payload.lineId"),
          refuse("paid", h.Manager(), set(l[1], R"("complimentary":true,"reason":"Ev")"), "LINE_PAID"),
          refuse("no reason", h.Manager(), set(l[0], R"("complimentary":true)"), "COMMAND_INVALID", 400,
                 "İkram için gerekçe gerekli.", "payload.reason"),
      },
      {check});

  // The blanks around the reason are cut before it is stored.
  auto r = Ok(h.Manager(), "CHECK_LINE_COMPLIMENTARY_SET",
              set(l[0], R"("complimentary":true,"reason":" Doğum günü ")"), At(check));
  const domain::Check& c = r.After.Checks.at(0);
  EXPECT_EQ(c.Lines[0].Complimentary,
            (domain::Complimentary{
                .At = "2026-03-10T09:00:00.000Z", .ByUserID = h.Manager().UserID, .Reason = "Doğum günü"}));
  // The two units given away are summed at full price in their own total. What remains to count is
  // the paid line, as the voided one adds nothing.
  EXPECT_EQ(c.Totals.ComplimentaryKurus, 2 * sample::kAyranPrice);
  EXPECT_EQ(c.Totals.TotalKurus, sample::kCorbaPrice);
  // The reason sent along with a clearing is accepted but leaves no trace: the whole record goes.
  auto cleared = Ok(h.Manager(), "CHECK_LINE_COMPLIMENTARY_SET",
                    set(l[0], R"("complimentary":false,"reason":"Boş")"), At(check));
  EXPECT_EQ(cleared.After.Checks.at(0).Lines[0].Complimentary, std::nullopt);
}

// The line is worth 2 * 4500 = 9000, which is the exact limit for an amount: 9001 is refused,
// while 9000 is taken and brings the total to 0.
TEST_F(Voids, LineDiscount) {
  const auto l = Add(check, {{sample::kAyran, 2}});
  // Takes the discount as JSON text, so that "null" can be sent to clear it. The cashier's case
  // uses just that: clearing needs the permission too.
  const auto set = [&](std::string_view discount) {
    return Payload(check, fmt::format(R"("lineId":"{}","discount":{})", l[0], discount));
  };
  ExpectRefusals(
      {{"over the line", &h.Owner(), "CHECK_LINE_DISCOUNT_SET",
        set(R"({"kind":"AMOUNT","value":9001,"reason":"Fazla"})"), At(check), "DISCOUNT_EXCEEDS_TOTAL"},
       {"a cashier", &h.Cashier(), "CHECK_LINE_DISCOUNT_SET", set("null"), At(check),
        "POS_PERMISSION_REQUIRED", 403}},
      {check});
  auto all = Ok(h.Owner(), "CHECK_LINE_DISCOUNT_SET",
                set(R"({"kind":"AMOUNT","value":9000,"reason":"Tümü"})"), At(check));
  EXPECT_EQ(all.After.Checks.at(0).Lines[0].Discount,
            (domain::Discount{.Kind = "AMOUNT",
                              .Value = 9000,
                              .Reason = "Tümü",
                              .AppliedByUserID = h.Owner().UserID,
                              .AppliedAt = "2026-03-10T09:00:00.000Z"}));
  EXPECT_EQ(all.After.Checks.at(0).Totals.TotalKurus, 0);
  // A new discount replaces the old one and does not add to it. A value of 10000 is the whole
  // line, so the line discount is 9000 and not 18000.
  auto percent = Ok(h.Owner(), "CHECK_LINE_DISCOUNT_SET",
                    set(R"({"kind":"PERCENT","value":10000,"reason":"Tümü"})"), At(check));
  EXPECT_EQ(percent.After.Checks.at(0).Totals.LineDiscountKurus, 9000);
  EXPECT_EQ(
      Ok(h.Owner(), "CHECK_LINE_DISCOUNT_SET", set("null"), At(check)).After.Checks.at(0).Lines[0].Discount,
      std::nullopt);
}

// A discount on the check is limited by what the line discounts leave, is shared out over the
// lines, and may not be changed while a payment by items relies on those shares.
TEST_F(Voids, CheckDiscount) {
  const auto l = Add(check, {{sample::kAyran, 2}, {sample::kCorba, 1}});
  Ok(h.Owner(), "CHECK_LINE_DISCOUNT_SET",
     Payload(check, fmt::format(R"("lineId":"{}","discount":{{"kind":"AMOUNT","value":1000,"reason":"İlk"}})",
                                l[1])),
     At(check));
  const auto set = [&](std::string_view discount) {
    return Payload(check, fmt::format(R"("discount":{})", discount));
  };
  // What the discount may take: 9000 + 9000 − 1000 of line discount.
  ExpectRefusals(
      {{"over the total", &h.Owner(), "CHECK_DISCOUNT_SET",
        set(R"({"kind":"AMOUNT","value":17001,"reason":"Fazla"})"), At(check), "DISCOUNT_EXCEEDS_TOTAL"}},
      {check});
  // Small and uneven on purpose: 100 over lines of 9000 and 8000 does not divide into whole kurus.
  auto r = Ok(h.Owner(), "CHECK_DISCOUNT_SET", set(R"({"kind":"AMOUNT","value":100,"reason":"Yuvarlama"})"),
              At(check));
  const domain::Check& c = r.After.Checks.at(0);
  EXPECT_EQ(c.Totals.CheckDiscountKurus, 100);
  // The rounded shares must still add up to the discount exactly, or the sum of the lines would
  // differ from the check's total.
  EXPECT_EQ(c.Lines[0].CheckDiscountShareKurus + c.Lines[1].CheckDiscountShareKurus, 100);
  EXPECT_EQ(c.Totals.TotalKurus, 17000 - 100);

  // A live payment by items blocks it, also the clearing; a voided one does not.
  const std::string items = ids::NewV7();
  // One of the line's two units costs half of its net amount. Adding 1 before halving rounds an
  // odd net up: 8947 would give 4474. The payment gets a known id so that it can be voided below.
  ASSERT_OK(Pay(check, "CARD", (h.LiveCheck(check).Lines[0].NetKurus + 1) / 2,
                fmt::format(R"({{"kind":"ITEMS","items":[{{"lineId":"{}","quantity":1}}]}})", l[0]), "",
                items));
  ExpectRefusals(
      {{"item payment", &h.Owner(), "CHECK_DISCOUNT_SET", set("null"), At(check), "CHECK_HAS_ITEM_PAYMENTS"}},
      {check});
  // Takes the payment by items out of force, after which the discount may change again.
  Ok(h.Owner(), "CHECK_PAYMENT_VOIDED",
     Payload(check, fmt::format(R"("paymentId":"{}","reason":"Hata")", items)), At(check));
  // This payment names no items, so it does not block a change by itself; it only sets the least
  // the total may fall to. The check owes 17000 - 100 = 16900, so 15000 pays it in part.
  ASSERT_OK(Pay(check, "CARD", 15000));
  // Twenty percent would leave 13600 to pay for 15000 paid.
  ExpectRefusals(
      {{"below paid", &h.Owner(), "CHECK_DISCOUNT_SET",
        set(R"({"kind":"PERCENT","value":2000,"reason":"Öğrenci"})"), At(check), "CHECK_TOTAL_BELOW_PAID"}},
      {check});
  // Clearing is allowed despite the payment because it raises the total back to 17000, which is
  // above the 15000 paid.
  EXPECT_EQ(Ok(h.Owner(), "CHECK_DISCOUNT_SET", set("null"), At(check)).After.Checks.at(0).Discount,
            std::nullopt);
}

}  // namespace
}  // namespace hub::engine::checktest
