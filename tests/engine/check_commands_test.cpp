// Opening a check and changing its details, through Execute; the shared guard of the check commands.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "check_steps.hpp"
#include "domain/errors.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::engine {
namespace {

using checktest::ExpectIssue;
using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::MakeActor;
using hub::testing::SampleMaster;
namespace sample = hub::testing::sample;

// Sends commands that open a check or change its details through a harness, then compares the
// answer, the live check and the stored data with what is expected. Open and Quoted build the JSON
// of an opening, StoreCheck puts a check into the database while the engine is closed, and
// CheckDetails gives its tests a harness and a payload builder. Many assertions depend on
// position: a fresh harness answers its first command with seq 2 and an opened check starts at
// version 1, so an added or moved command shifts the numbers after it. The refusal tests put
// several faults into one command to show which is judged first.
struct Open {
  // Evaluated for each Open made without an id, so two openings in one harness do not collide; a
  // test that wants a collision names the id. Designated initializers must keep the order of these
  // fields.
  std::string id = ids::NewV7();
  std::string orderType = "DINE_IN";
  // Goes into the payload unquoted, so the default is a JSON null and not a string. A table id has
  // to pass through Quoted first.
  std::string table = "null";  // JSON
  int guests = 2;
  // Lands directly behind guestCount, so a value that is not empty must bring its own leading
  // comma.
  std::string extra;  // further members
  std::string json() const {
    return fmt::format(R"({{"checkId":"{}","orderType":"{}","tableId":{},"guestCount":{}{}}})", id, orderType,
                       table, guests, extra);
  }
};

// Escapes nothing: a quote or a backslash in the text would break the payload, so it suits ids
// rather than free text.
std::string Quoted(std::string_view s) {
  return fmt::format("\"{}\"", s);
}


// A check written straight into the store (an earlier day's, or one in a final status), live after reopening
// when it is open.
domain::Check StoreCheck(EngineHarness& h, std::string status, std::string date = "2026-03-09") {
  domain::Check c;
  c.ID = ids::NewV7();
  c.RestaurantID = std::string(sample::kRestaurant);
  c.HubID = std::string(sample::kHub);
  c.HubEpoch = 1;
  c.Number = 7;
  c.BusinessDate = std::move(date);
  c.OrderType = "DINE_IN";
  c.Status = std::move(status);
  c.OpenedAt = "2026-03-09T18:00:00.000Z";
  c.OpenedByUserID = h.Waiter().UserID;
  c.WaiterUserID = h.Waiter().UserID;
  c.Version = 3;
  c.UpdatedAt = c.OpenedAt;
  h.Close();
  {
    // The block ends the life of the transaction and the database handle before the engine opens
    // the same file again. The checks are EXPECT and not ASSERT because ASSERT returns without a
    // value, which does not compile in a function that returns a check.
    auto db = store::DB::Open(h.DBPath());
    EXPECT_OK(db);
    auto tx = (*db)->Begin();
    EXPECT_OK(tx);
    // Writes the check and no operation, so the count of ops and the next seq stay as they were;
    // later assertions rely on that.
    EXPECT_OK(tx->UpsertCheck(c));
    EXPECT_OK(tx->Commit());
  }
  EXPECT_OK(h.Open());
  return c;
}

TEST(CheckOpened, MainPath) {
  EngineHarness h;
  Open o{.table = Quoted(sample::kTable1), .guests = 4, .extra = R"(,"label":"Pencere kenarı")"};
  auto r = h.Exec(h.Waiter(), "CHECK_OPENED", o.json());
  ASSERT_OK(r);
  EXPECT_EQ(r->Seq, 2);
  ASSERT_EQ(r->After.Checks.size(), 1u);
  const domain::Check& c = r->After.Checks[0];
  EXPECT_EQ(c.ID, o.id);
  EXPECT_EQ(c.RestaurantID, sample::kRestaurant);
  EXPECT_EQ(c.HubID, sample::kHub);
  EXPECT_EQ(c.HubEpoch, 1);
  EXPECT_EQ(c.Number, 1);
  EXPECT_EQ(c.BusinessDate, "2026-03-10");
  EXPECT_EQ(c.OrderType, "DINE_IN");
  EXPECT_EQ(c.TableID, sample::kTable1);
  EXPECT_EQ(c.TableName, "Masa 1");
  EXPECT_EQ(c.AreaName, "Salon");
  EXPECT_EQ(c.Label, "Pencere kenarı");
  EXPECT_EQ(c.GuestCount, 4);
  // The payload names no waiter, so the actor becomes the waiter as well as the opener.
  EXPECT_EQ(c.WaiterUserID, h.Waiter().UserID);
  EXPECT_EQ(c.WaiterName, "Ayşe Yılmaz");
  EXPECT_EQ(c.Status, "OPEN");
  EXPECT_EQ(c.OpenedAt, "2026-03-10T09:00:00.000Z");
  EXPECT_EQ(c.OpenedByUserID, h.Waiter().UserID);
  EXPECT_TRUE(c.Lines.empty());
  EXPECT_TRUE(c.Payments.empty());
  EXPECT_EQ(c.Totals, domain::CheckTotals{});
  EXPECT_EQ(c.Version, 1);
  EXPECT_EQ(c.UpdatedAt, c.OpenedAt);
  EXPECT_EQ(h.LiveCheck(o.id), c);
  // Compared as text, so a change in member order or formatting fails here even when the values
  // agree.
  EXPECT_EQ(h.QueryText(fmt::format("SELECT json FROM checks WHERE id='{}'", o.id)), json::Write(c));

  // A table without a known area, a takeaway without a table, another waiter named by a manager.
  auto second = h.Exec(h.Waiter(), "CHECK_OPENED", Open{.table = Quoted(sample::kTable2)}.json());
  ASSERT_OK(second);
  EXPECT_EQ(second->After.Checks[0].TableName, "Masa 2");
  EXPECT_EQ(second->After.Checks[0].AreaName, std::nullopt);
  EXPECT_EQ(second->After.Checks[0].Number, 2);
  auto takeaway = h.Exec(h.Cashier(), "CHECK_OPENED", Open{.orderType = "TAKEAWAY", .guests = 0}.json());
  ASSERT_OK(takeaway);
  EXPECT_EQ(takeaway->After.Checks[0].TableID, std::nullopt);
  // The table stays null, so this also shows a DINE_IN check opened without one. Opener and waiter
  // differ here, which tells the two fields apart; in the first check both hold the same user.
  auto forOther = h.Exec(h.Manager(), "CHECK_OPENED",
                         Open{.extra = fmt::format(R"(,"waiterUserId":"{}")", h.Waiter2().UserID)}.json());
  ASSERT_OK(forOther);
  EXPECT_EQ(forOther->After.Checks[0].WaiterUserID, h.Waiter2().UserID);
  EXPECT_EQ(forOther->After.Checks[0].WaiterName, "Can Öztürk");
  EXPECT_EQ(forOther->After.Checks[0].OpenedByUserID, h.Manager().UserID);
}

TEST(CheckOpened, PermissionByRole) {
  EngineHarness h;
  const struct {
    domain::Actor actor;
    bool allowed;
  } roles[] = {
      {h.Owner(), true},
      {h.Manager(), true},
      {h.Cashier(), true},
      {h.Waiter(), true},
      {h.Kitchen(), false},
      {h.Viewer(), false},
      {MakeActor(domain::kRoleDeliveryDesk, "f0000000-0000-4000-8000-0000000000dd", "Kurye Masası"), false}};
  // Each turn builds an Open with a new id and no table, so the turns differ in the role alone and
  // an earlier opening cannot cause a refusal.
  for (const auto& tc : roles) {
    SCOPED_TRACE(tc.actor.Role);
    auto r = h.Exec(tc.actor, "CHECK_OPENED", Open{}.json());
    if (tc.allowed) {
      EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, ErrorIs("POS_PERMISSION_REQUIRED"));
    }
  }
}

TEST(CheckOpened, RefusalsInOrder) {
  EngineHarness h;
  // Closed and of an earlier day, yet its id still counts as used.
  const domain::Check earlier = StoreCheck(h, "CLOSED");
  const std::string unknownWaiter = R"(,"waiterUserId":"kimse")";

  // Three faults at once: the role, the waiter and the used id. The next command drops the first
  // and is refused for the waiter; the one after it also drops the second, adds a table to a
  // takeaway, and is refused for the id.
  EXPECT_THAT(h.Exec(h.Kitchen(), "CHECK_OPENED", Open{.id = earlier.ID, .extra = unknownWaiter}.json()),
              ErrorIs("POS_PERMISSION_REQUIRED"));
  ExpectIssue(h.Exec(h.Waiter(), "CHECK_OPENED", Open{.id = earlier.ID, .extra = unknownWaiter}.json()),
              "payload.waiterUserId", "Garson bulunamadı.");
  ExpectIssue(
      h.Exec(h.Waiter(), "CHECK_OPENED",
             Open{.id = earlier.ID, .orderType = "TAKEAWAY", .table = Quoted(sample::kTable1)}.json()),
      "payload.checkId", "Bu adisyon kimliği zaten kullanılıyor.");
  ExpectIssue(h.Exec(h.Waiter(), "CHECK_OPENED",
                     Open{.orderType = "TAKEAWAY", .table = Quoted(sample::kTableClosed)}.json()),
              "payload.tableId", "Hızlı satışta masa seçilmez.");
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_OPENED", Open{.table = Quoted(sample::kTableClosed)}.json()),
              ErrorIs("TABLE_NOT_FOUND"));
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_OPENED", Open{.table = Quoted(ids::NewV7())}.json()),
              ErrorIs("TABLE_NOT_FOUND"));

  // A waiter named by id who is not in the staff list but is the actor: the actor's own check.
  const std::string own = fmt::format(R"(,"waiterUserId":"{}")", h.Waiter().UserID);
  auto self = h.Exec(h.Waiter(), "CHECK_OPENED", Open{.extra = own}.json());
  ASSERT_OK(self);
  EXPECT_EQ(self->Seq, 2) << "every refusal above left the log untouched";
  // The stored check has number 7 on 2026-03-09, but numbering does not carry over: the first
  // check of 2026-03-10 gets 1.
  EXPECT_EQ(self->After.Checks[0].Number, 1);
}

class CheckDetails : public ::testing::Test {
 protected:
  // As with Open, members must start with a comma; left empty, the payload names the check and
  // nothing else.
  std::string Details(std::string_view checkID, std::string_view members = "") {
    return fmt::format(R"({{"checkId":"{}"{}}})", checkID, members);
  }
  // googletest builds a new fixture object for each test, so no check or seq carries over from one
  // test to the next.
  EngineHarness h;
};

TEST_F(CheckDetails, FieldsGivenAreChanged) {
  const std::string id = h.OpenCheck(h.Waiter(), R"("label":"Eski")");
  // Version 1 is what opening leaves, so the expectation matches. The label arrives with a blank
  // on each side and is stored trimmed.
  auto r =
      h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED",
             Details(id, R"(,"guestCount":5,"label":" Yeni ","note":"Doğum günü")"), {.ExpectedVersion = 1});
  ASSERT_OK(r);
  domain::Check c = r->After.Checks.at(0);
  EXPECT_EQ(c.GuestCount, 5);
  EXPECT_EQ(c.Label, "Yeni");
  EXPECT_EQ(c.Note, "Doğum günü");
  EXPECT_EQ(c.Version, 2);
  EXPECT_EQ(r->Seq, 3);

  // Only the check id: nothing changes but the version.
  auto bare = h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", Details(id));
  ASSERT_OK(bare);
  // Starting from a copy of the last answer makes this cover the whole check, not just the fields
  // the test names. The command gave no expected version and is accepted all the same; the version
  // goes from 2 to 3.
  domain::Check expected = c;
  expected.Version = 3;
  EXPECT_EQ(bare->After.Checks.at(0), expected);

  // Blank and null clear; a text that is absent leaves the field.
  auto cleared = h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", Details(id, R"(,"label":"   ","note":null)"));
  ASSERT_OK(cleared);
  EXPECT_EQ(cleared->After.Checks.at(0).Label, std::nullopt);
  EXPECT_EQ(cleared->After.Checks.at(0).Note, std::nullopt);
  EXPECT_EQ(cleared->After.Checks.at(0).GuestCount, 5);
}

TEST_F(CheckDetails, Waiter) {
  const std::string id = h.OpenCheck(h.Waiter());
  auto other = h.Exec(h.Manager(), "CHECK_DETAILS_UPDATED",
                      Details(id, fmt::format(R"(,"waiterUserId":"{}")", h.Waiter2().UserID)));
  ASSERT_OK(other);
  EXPECT_EQ(other->After.Checks.at(0).WaiterUserID, h.Waiter2().UserID);
  EXPECT_EQ(other->After.Checks.at(0).WaiterName, "Can Öztürk");

  ExpectIssue(h.Exec(h.Manager(), "CHECK_DETAILS_UPDATED", Details(id, R"(,"waiterUserId":"kimse")")),
              "payload.waiterUserId", "Garson bulunamadı.");

  // Made here and not added to the sample staff. The id is accepted because it is the actor's own,
  // and the name comes from the actor; an unknown id of someone else, as just above, is refused.
  const domain::Actor newcomer =
      MakeActor(domain::kRoleManager, "f0000000-0000-4000-8000-0000000000ee", "Yeni Müdür");
  auto self = h.Exec(newcomer, "CHECK_DETAILS_UPDATED",
                     Details(id, fmt::format(R"(,"waiterUserId":"{}")", newcomer.UserID)));
  ASSERT_OK(self);
  EXPECT_EQ(self->After.Checks.at(0).WaiterName, "Yeni Müdür");

  auto none = h.Exec(h.Manager(), "CHECK_DETAILS_UPDATED", Details(id, R"(,"waiterUserId":null)"));
  ASSERT_OK(none);
  EXPECT_EQ(none->After.Checks.at(0).WaiterUserID, std::nullopt);
  // The name has to go with the id, or the check would go on showing a waiter it no longer has.
  EXPECT_EQ(none->After.Checks.at(0).WaiterName, std::nullopt);
}

TEST_F(CheckDetails, TheGuardInOrder) {
  const std::string id = h.OpenCheck(h.Waiter());
  EXPECT_THAT(h.Exec(h.Kitchen(), "CHECK_DETAILS_UPDATED", Details(ids::NewV7())),
              ErrorIs("POS_PERMISSION_REQUIRED"))
      << "the permission before the lookup";
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", Details(ids::NewV7())), ErrorIs("CHECK_NOT_FOUND"));

  // The check is at version 1, so 7 conflicts, and the guest count of 9 must not reach it.
  auto conflict =
      h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", Details(id, R"(,"guestCount":9)"), {.ExpectedVersion = 7});
  ASSERT_THAT(conflict, ErrorIs("CHECK_VERSION_CONFLICT"));
  const domain::Error* e = domain::AsError(conflict.error());
  ASSERT_TRUE(e->Check);
  EXPECT_EQ(*e->Check, h.LiveCheck(id)) << "the check as it stood before the command";
  EXPECT_EQ(e->Status, 409);

  for (const char* status : {"CLOSED", "VOIDED", "MERGED"}) {
    SCOPED_TRACE(status);
    // Dated the open business day in place of the helper's default. StoreCheck restarts the engine
    // on each turn, with the same database.
    const domain::Check done = StoreCheck(h, status, "2026-03-10");
    EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", Details(done.ID)), ErrorIs("CHECK_NOT_OPEN"));
  }
  // One operation is there before the test and the opening adds the second. The refusals add none.
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops"), 2);
}

TEST(CheckOwnership, AWaiterWhoMayNotSeeEveryTable) {
  domain::MasterData m = SampleMaster();
  // Changed in a copy of the sample data that goes to this harness alone.
  m.Config.Settings.WaiterSeesAllTables = false;
  EngineHarness h(EngineHarness::Setup{.Master = m});
  const std::string mine = h.OpenCheck(h.Waiter());
  const std::string nobodys = h.OpenCheck(h.Manager());
  // Opening makes the actor the waiter, so the manager's check needs this step to end up with
  // none.
  ASSERT_OK(h.Exec(h.Manager(), "CHECK_DETAILS_UPDATED",
                   fmt::format(R"({{"checkId":"{}","waiterUserId":null}})", nobodys)));
  auto details = [](const std::string& id) { return fmt::format(R"({{"checkId":"{}"}})", id); };

  EXPECT_OK(h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", details(mine)));
  EXPECT_THAT(h.Exec(h.Waiter2(), "CHECK_DETAILS_UPDATED", details(mine)), ErrorIs("POS_CHECK_NOT_OWN"));
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", details(nobodys)), ErrorIs("POS_CHECK_NOT_OWN"))
      << "a check without a waiter belongs to no waiter";
  // Ownership is not particular to the details command: adding lines to another waiter's check is
  // refused in the same way.
  EXPECT_THAT(h.Exec(h.Waiter2(), "CHECK_LINES_ADDED", EngineHarness::LinesJSON(mine, {{sample::kAyran, 1}})),
              ErrorIs("POS_CHECK_NOT_OWN"));
  EXPECT_OK(h.Exec(h.Cashier(), "CHECK_DETAILS_UPDATED", details(mine)));  // other roles pass

  // A waiter who gives the check away no longer owns it.
  ASSERT_OK(h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED",
                   fmt::format(R"({{"checkId":"{}","waiterUserId":"{}"}})", mine, h.Waiter2().UserID)));
  // The handover itself passed, because ownership is judged on the check as it stood before the
  // command. From then on the new waiter is the owner.
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", details(mine)), ErrorIs("POS_CHECK_NOT_OWN"));
  EXPECT_OK(h.Exec(h.Waiter2(), "CHECK_DETAILS_UPDATED", details(mine)));

  EngineHarness open;  // waiters see every table by default
  const std::string c = open.OpenCheck(open.Waiter());
  // The same actor and command were refused above on a check of the other waiter; passing here
  // ties that refusal to the setting.
  EXPECT_OK(open.Exec(open.Waiter2(), "CHECK_DETAILS_UPDATED", details(c)));
}

}  // namespace
}  // namespace hub::engine
