// Updating, removing and firing the lines of a check, through Execute.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "engine/check_steps.hpp"
#include "json/json.hpp"

namespace hub::engine::checktest {
namespace {

using hub::testing::SampleMaster;

// Builds a JSON array of strings: a and b give ["a","b"], an empty list gives []. The quotes go in
// with the first id, so out is no longer empty and later ids get a comma. Nothing is escaped: an
// id must hold no quote or backslash.
std::string Ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += fmt::format("{}\"{}\"", out.empty() ? "" : ",", id);
  return "[" + out + "]";
}

// Works on one open check whose lines each test first adds and, where needed, fires, pays or
// discounts. The harness h comes from the base class and is therefore ready when check is
// initialised.
class LineEdits : public CheckTest {
 protected:
  // members is a piece of JSON without braces or a leading comma, such as "quantity":4; the comma
  // after the line id is added only when something follows it.
  std::string Update(const std::string& line, std::string_view members) {
    return Payload(check, fmt::format(R"("lineId":"{}"{}{})", line, members.empty() ? "" : ",", members));
  }
  void SetDiscount(const std::string& line, std::string_view discount) {
    Ok(h.Owner(), "CHECK_LINE_DISCOUNT_SET",
       Payload(check, fmt::format(R"("lineId":"{}","discount":{})", line, discount)), At(check));
  }
  // The reference points into r, so r must be alive while it is used; at() throws on a missing
  // line instead of reading past the end.
  const domain::CheckLine& Line(const domain::CommandResult& r, std::size_t i) {
    return r.After.Checks.at(0).Lines.at(i);
  }
  std::string check = h.OpenCheck(h.Waiter());
};

TEST_F(LineEdits, UpdatedFields) {
  const auto l = Add(check, {{sample::kKofte, 1, {sample::kOptionMedium}}});
  auto r =
      Ok(h.Waiter(), "CHECK_LINE_UPDATED",
         Update(l[0], fmt::format(R"("quantity":4,"note":" Az tuzlu ","course":2,"optionIds":["{}","{}"])",
                                  sample::kOptionWellDone, sample::kOptionCheese)),
         At(check));
  const domain::CheckLine& line = Line(r, 0);
  EXPECT_EQ(line.Quantity, 4);
  EXPECT_EQ(line.Note, "Az tuzlu");
  EXPECT_EQ(line.Course, 2);
  ASSERT_EQ(line.Options.size(), 2u);
  EXPECT_EQ(line.Options[0].Name, "İyi pişmiş");
  EXPECT_EQ(line.UnitBasePriceKurus, sample::kKoftePrice);
  EXPECT_EQ(line.UnitPriceKurus, sample::kKoftePrice + 500) << "the deltas read again";
  // The new options replace the old ones: medium goes, well done adds 0 and cheese 500, so four
  // units at 32500 make 130000. Opening, adding and this one update bring the version to 3.
  EXPECT_EQ(r.After.Checks.at(0).Totals.TotalKurus, 4 * (sample::kKoftePrice + 500));
  EXPECT_EQ(r.After.Checks.at(0).Version, 3);

  // A blank note clears it; fields not given stay.
  auto cleared = Ok(h.Waiter(), "CHECK_LINE_UPDATED", Update(l[0], R"("note":"  ")"), At(check));
  EXPECT_EQ(Line(cleared, 0).Note, std::nullopt);
  EXPECT_EQ(Line(cleared, 0).Quantity, 4);
  EXPECT_EQ(Line(cleared, 0).Options.size(), 2u);
  // An empty list is a given field and would replace the selection with none; leaving optionIds
  // out, as above, keeps it.
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_LINE_UPDATED", Update(l[0], R"("optionIds":[])"), At(check)),
              ErrorIs("OPTION_SELECTION_INVALID"))
      << "the doneness group is compulsory";
}

// A fixed amount shrinks with the quantity, a percent stays. The cases build on one another: the
// second starts from 2 units with 66, not from 3 with 100, and going up to 5 does not bring the
// lost part back.
TEST_F(LineEdits, ASmallerQuantityKeepsTheShareOfTheDiscount) {
  const auto l = Add(check, {{sample::kAyran, 3}, {sample::kCorba, 2}, {sample::kCorba, 2}});
  SetDiscount(l[0], R"({"kind":"AMOUNT","value":100,"reason":"Sadık müşteri"})");
  SetDiscount(l[1], R"({"kind":"AMOUNT","value":1,"reason":"Yuvarlama"})");
  SetDiscount(l[2], R"({"kind":"PERCENT","value":1000,"reason":"Personel"})");
  const struct {
    std::string line;
    int64_t quantity;
    std::optional<int64_t> discount;
  } cases[] = {
      {l[0], 2, 66},    // 100 × 2 ÷ 3, rounded down
      {l[0], 5, 66},    // more units leave it as it is
      {l[1], 1, {}},    // 1 × 1 ÷ 2 is nothing: removed
      {l[2], 1, 1000},  // a percent stays
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.quantity);
    auto r = Ok(h.Waiter(), "CHECK_LINE_UPDATED",
                Update(tc.line, fmt::format(R"("quantity":{})", tc.quantity)), At(check));
    const domain::CheckLine& line = Line(r, static_cast<std::size_t>(r.After.Checks[0].LineByID(tc.line)));
    EXPECT_EQ(line.Quantity, tc.quantity);
    EXPECT_EQ(line.Discount ? std::optional(line.Discount->Value) : std::nullopt, tc.discount);
  }
}

// The lines stand for three states: ayran with one of its two units paid, çorba fired, köfte
// neither, so each refusal can be traced to one cause.
TEST_F(LineEdits, UpdateRefusals) {
  const auto l =
      Add(check, {{sample::kAyran, 2}, {sample::kCorba, 1}, {sample::kKofte, 1, {sample::kOptionMedium}}});
  Ok(h.Owner(), "CHECK_LINES_FIRED", Payload(check, fmt::format(R"("lineIds":["{}"])", l[1])));
  ASSERT_OK(Pay(check, "CARD", 4500,
                fmt::format(R"({{"kind":"ITEMS","items":[{{"lineId":"{}","quantity":1}}]}})", l[0])));
  const auto update = [&](std::string name, std::string line, std::string members, std::string code,
                          int status = 409, std::string message = {}) {
    return Refusal{name,   &h.Waiter(), "CHECK_LINE_UPDATED", Update(line, members), At(check), code,
                   status, message};
  };
  // A quantity of 1 would still cover the one paid unit, yet it is refused: the payment stops the
  // cut itself, not just a cut below the paid units. Ayran can be ordered without options, so its
  // empty option list is refused for the payment too.
  ExpectRefusals(
      {
          update("unknown line", ids::NewV7(), R"("quantity":1)", "LINE_NOT_FOUND", 404,
                 "Ürün satırı bulunamadı."),
          update("fired", l[1], R"("note":"Sıcak")", "LINE_ALREADY_FIRED", 409,
                 "Gönderilmiş ürün silinemez; iptal edin."),
          update("paid, fewer", l[0], R"("quantity":1)", "LINE_PAID", 409,
                 "Bu ürünün bir kısmı ödendi; önce ürün ödemesini iptal edin."),
          update("paid, options", l[0], R"("optionIds":[])", "LINE_PAID"),
          update("options", l[2], fmt::format(R"("optionIds":["{}"])", sample::kOptionRare),
                 "OPTION_SELECTION_INVALID"),
      },
      {check});
  EXPECT_EQ(
      Line(Ok(h.Waiter(), "CHECK_LINE_UPDATED", Update(l[0], R"("quantity":3)"), At(check)), 0).Quantity, 3)
      << "a paid line may grow";

  // A product gone from the menu: its options can no longer be read.
  domain::MasterData m = SampleMaster();
  std::erase_if(m.Products, [](const domain::MenuProduct& p) { return p.ID == sample::kKofte; });
  WithStore(h, [&](store::Tx& tx) { ASSERT_OK(tx.SetMaster("products", json::Write(m.Products))); });
  // Medium is what the line already has, and even so it is refused, because options are looked up
  // in the menu whenever they are given.
  ExpectRefusals({update("product gone", l[2], fmt::format(R"("optionIds":["{}"])", sample::kOptionMedium),
                         "PRODUCT_NOT_FOUND", 404)},
                 {check});
  // A new quantity needs no product from the menu, so the same line can still be changed.
  EXPECT_OK(h.Exec(h.Waiter(), "CHECK_LINE_UPDATED", Update(l[2], R"("quantity":2)"), At(check)));
}

// The first two lines are free to go; the third has one of its two units paid and the fourth is
// fired.
TEST_F(LineEdits, Removed) {
  const auto l =
      Add(check, {{sample::kAyran, 1}, {sample::kCorba, 1}, {sample::kAyran, 2}, {sample::kCorba, 2}});
  Ok(h.Owner(), "CHECK_LINES_FIRED", Payload(check, fmt::format(R"("lineIds":["{}"])", l[3])));
  ASSERT_OK(Pay(check, "CARD", 4500,
                fmt::format(R"({{"kind":"ITEMS","items":[{{"lineId":"{}","quantity":1}}]}})", l[2])));
  const auto remove = [&](std::string name, std::vector<std::string> ids, std::string code, int status = 409,
                          std::string message = {}, std::string path = {}) {
    return Refusal{name,
                   &h.Waiter(),
                   "CHECK_LINES_REMOVED",
                   Payload(check, "\"lineIds\":" + Ids(ids)),
                   At(check),
                   code,
                   status,
                   message,
                   path};
  };
  // A single bad line refuses the whole list, good ones included. With an unknown and a fired line
  // the unknown one is reported, with a fired and a paid one the fired one; in both cases it is
  // also the one named first.
  ExpectRefusals(
      {
          remove("twice", {l[0], l[1], l[0]}, "COMMAND_INVALID", 400, "Aynı satır birden çok kez seçildi.",
                 "payload.lineIds"),
          remove("unknown after a good one", {l[0], ids::NewV7(), l[3]}, "LINE_NOT_FOUND", 404),
          remove("fired before paid", {l[3], l[2]}, "LINE_ALREADY_FIRED"),
          remove("paid", {l[0], l[2]}, "LINE_PAID"),
      },
      {check});
  auto r =
      Ok(h.Waiter(), "CHECK_LINES_REMOVED", Payload(check, "\"lineIds\":" + Ids({l[1], l[0]})), At(check));
  const domain::Check& c = r.After.Checks.at(0);
  ASSERT_EQ(c.Lines.size(), 2u);
  EXPECT_EQ(c.Lines[0].ID, l[2]);
  EXPECT_EQ(c.Lines[1].ID, l[3]);
  // Two ayran at 4500 and two çorba at 9000 make 27000; the payment does not lower the gross.
  EXPECT_EQ(c.Totals.GrossKurus, 2 * sample::kAyranPrice + 2 * sample::kCorbaPrice);
}

// The station of a line picks its ticket: the two ayran lines share one for the bar although other
// lines lie between them, the köfte gets one for the kitchen, and the çorba gets none and is READY
// at once. The four still share one batch id.
TEST(LinesFired, TicketsByStationWithOneBatch) {
  // The bar prints at the till; çorba has no station at all.
  domain::MasterData m = SampleMaster();
  m.Config.Stations[1].PrinterID = std::string(sample::kPrinterTill);
  m.Config.Settings.DefaultStationID.reset();
  EngineHarness h(EngineHarness::Setup{.Master = m});
  const std::string check = h.OpenCheck(h.Waiter());
  const std::string held = ids::NewV7();
  h.AddLines(h.Waiter(), check,
             {{sample::kAyran, 2},
              {sample::kKofte, 1, {sample::kOptionMedium}},
              {sample::kCorba, 1},
              {sample::kAyran, 1}});
  ASSERT_OK(h.Exec(h.Waiter(), "CHECK_LINES_ADDED",
                   fmt::format(R"({{"checkId":"{}","lines":[{{"lineId":"{}","productId":"{}","quantity":1,)"
                               R"("optionIds":[],"hold":true}}]}})",
                               check, held, sample::kAyran)));
  h.Clock().Advance(std::chrono::seconds(30));
  // Without lineIds the command takes the unsent lines; a held line is not among them and has to
  // be named, as at the end.
  auto r = h.Exec(h.Waiter(), "CHECK_LINES_FIRED", Payload(check));
  ASSERT_OK(r);
  const domain::Check& c = r->After.Checks.at(0);
  const std::string batch = c.Lines[0].FireBatchID.value_or("");
  // Without this check, lines that all carried an empty id would pass the comparison in the loop.
  EXPECT_FALSE(batch.empty());
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.Lines[i].SendState, "FIRED");
    EXPECT_EQ(c.Lines[i].FiredAt, "2026-03-10T09:00:30.000Z");
    EXPECT_EQ(c.Lines[i].FireBatchID, batch);
    EXPECT_EQ(c.Lines[i].KitchenStatus, i == 2 ? "READY" : "QUEUED");
    EXPECT_EQ(c.Lines[i].ReadyAt,
              i == 2 ? std::optional<std::string>("2026-03-10T09:00:30.000Z") : std::nullopt);
  }
  EXPECT_EQ(c.Lines[4].SendState, "HELD") << "held lines stay held";

  const auto jobs = h.Sink().Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  const struct {
    std::string_view printer, station, name;
    std::vector<std::string> lines;
  } want[] = {{sample::kPrinterTill, sample::kStationBar, "Bar", {c.Lines[0].ID, c.Lines[3].ID}},
              {sample::kPrinterKitchen, sample::kStationKitchen, "Mutfak", {c.Lines[1].ID}}};
  for (std::size_t i = 0; i < 2; ++i) {
    domain::PrintPayload p;
    ASSERT_TRUE(json::DecodeLenient(jobs[i].Payload, p));
    EXPECT_EQ(jobs[i].Kind, "KITCHEN");
    EXPECT_EQ(jobs[i].PrinterID, want[i].printer);
    EXPECT_EQ(p.StationID, want[i].station);
    EXPECT_EQ(p.StationName, want[i].name);
    EXPECT_EQ(p.LineIDs, want[i].lines);
    EXPECT_EQ(p.FireBatchID, batch);
  }

  // A held line is fired by naming it; nothing left unsent is refused.
  auto named =
      h.Exec(h.Waiter(), "CHECK_LINES_FIRED", Payload(check, fmt::format(R"("lineIds":["{}"])", held)));
  ASSERT_OK(named);
  EXPECT_EQ(named->After.Checks.at(0).Lines[4].SendState, "FIRED");
  EXPECT_NE(named->After.Checks.at(0).Lines[4].FireBatchID, batch);
}

TEST_F(LineEdits, FireRefusals) {
  const auto l = Add(check, {{sample::kAyran, 1}, {sample::kCorba, 1}});
  Ok(h.Waiter(), "CHECK_LINES_FIRED", Payload(check, fmt::format(R"("lineIds":["{}"])", l[1])));
  const auto fire = [&](std::string name, std::string members, std::string code, int status = 409,
                        std::string message = {}, std::string path = {}) {
    return Refusal{name,    &h.Waiter(), "CHECK_LINES_FIRED", Payload(check, members), {}, code, status,
                   message, path};
  };
  const std::string nothing = "Gönderilecek ürün yok.";
  // The empty list is refused though l[0] is still unsent: it does not mean all lines, as leaving
  // lineIds out does. One fired or unknown line likewise refuses a list that also names l[0].
  ExpectRefusals(
      {
          fire("twice", "\"lineIds\":" + Ids({l[0], l[0]}), "COMMAND_INVALID", 400,
               "Aynı satır birden çok kez seçildi.", "payload.lineIds"),
          fire("unknown", "\"lineIds\":" + Ids({l[0], ids::NewV7()}), "LINE_NOT_FOUND", 404),
          fire("fired", "\"lineIds\":" + Ids({l[0], l[1]}), "LINE_ALREADY_FIRED"),
          fire("empty list", R"("lineIds":[])", "COMMAND_INVALID", 400, nothing, "payload.lineIds"),
      },
      {check});
  // Must come after the table above, whose cases need l[0] unsent. Now leaving lineIds out finds
  // nothing to fire and gives the same error as the empty list.
  FireAll(check);
  ExpectRefusals({fire("nothing unsent", "", "COMMAND_INVALID", 400, nothing, "payload.lineIds")}, {check});
}

}  // namespace
}  // namespace hub::engine::checktest
