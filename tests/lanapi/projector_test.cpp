// What each kind of actor sees of one after-state, a start-up picture and a refused command's error.

#include "lanapi/projector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubtest/engine_fixture.hpp"
#include "json/json.hpp"
#include "lanapi/events.hpp"

namespace hub::lanapi {
namespace {

namespace d = domain;
using testing::MakeActor;

constexpr std::string_view kA = "istasyon-a", kB = "istasyon-b";

// Builds one check line. The batch, kitchen status and fired time are filled in only when fired is
// true, while a void always says WasFired, so pass voided together with fired, as check() does for
// a3.
d::CheckLine line(std::string id, std::string_view station, bool fired, bool voided = false) {
  d::CheckLine l;
  l.ID = std::move(id);
  l.Name = "Ürün " + l.ID;
  l.Quantity = 1;
  l.StationID = std::string(station);
  l.Options = {d::LineOption{.OptionID = "o", .GroupID = "g", .GroupName = "G", .Name = "Az pişmiş"}};
  l.SendState = fired ? std::string(d::kSendFired) : "UNSENT";
  if (fired) {
    l.FireBatchID = "b-1";
    l.KitchenStatus = "NEW";
    l.FiredAt = "2026-03-10T09:00:00.000Z";
  }
  if (voided) l.Void = d::LineVoid{.At = "t", .ByUserID = "u", .Reason = "Hata", .WasFired = true};
  return l;
}

// The four lines cover the cases that the kitchen view tells apart for station A: a1 is fired
// there, b1 is fired at the other station, a2 is still unsent and a3 was fired and then voided. A
// cook of station A is therefore expected to see a1 and a3. A null waiter makes a check that
// belongs to nobody.
d::Check check(std::string id, std::optional<std::string> waiter) {
  d::Check c;
  c.ID = std::move(id);
  c.Number = 7;
  c.TableID = "masa-1";
  c.WaiterUserID = std::move(waiter);
  c.Status = "OPEN";
  c.Lines = {line("a1", kA, true), line("b1", kB, true), line("a2", kA, false), line("a3", kA, true, true)};
  return c;
}

// One after-state with three checks, owned by u-waiter, by u-other and by no one, and a single
// entry of each other kind. A projected list of those other kinds thus has size 1 when it is
// passed on and 0 when it is held back, which is what the table test counts.
d::OpAfter sampleOp() {
  d::OpAfter a;
  a.Checks = {check("own", "u-waiter"), check("other", "u-other"), check("nobody", std::nullopt)};
  a.Shifts = {d::Shift{.ID = "s-1"}};
  a.DayClosures = {d::DayClosure{.ID = "g-1"}};
  a.SoldOut = {d::SoldOut{.ProductID = "p", .SoldOut = true, .At = "", .ByUserID = ""}};
  a.StockLevels = {d::StockLevel{.StockItemID = "st"}};
  a.StockMovements = {d::StockMovement{.ID = "m"}};
  return a;
}

d::Actor kitchenA() {
  d::Actor a = MakeActor(d::kRoleKitchen, "u-kitchen", "Aşçı");
  a.StationIDs = {std::string(kA)};
  return a;
}

// Only the two switches that these tests vary are set here; everything else stays at the defaults.
d::Settings settings(bool waitersSeeAll, bool waitersPay = false) {
  d::Settings s = d::DefaultSettings();
  s.WaiterSeesAllTables = waitersSeeAll;
  s.WaitersCanTakePayment = waitersPay;
  return s;
}

// Every row projects the same sampleOp(), so the rows differ only by actor and settings. For an
// own-tables waiter the checks split in two: own arrives as a full check, while other and nobody
// arrive as occupancy only, so that the tables still show as taken.
TEST(Projector, EachActorSeesItsShare) {
  d::Actor payingWaiter = MakeActor(d::kRoleWaiter, "u-waiter", "Garson");
  // The paying row has both this permission and the waitersPay setting. Compared with the plain
  // waiter it gains the shift and nothing else: its scope stays OwnTables, and day closures and
  // stock stay hidden.
  payingWaiter.Perms.insert(std::string(d::kPermPOSPayment));
  const struct {
    std::string Name;
    d::Actor Actor;
    d::Settings Settings;
    ViewScope Scope;
    // Expected check ids in the order of sampleOp(); the vectors are compared whole, so a changed
    // order fails as well.
    std::vector<std::string> Checks, Occupancy, Kitchen;
    bool Shifts, Closures, Stock;
  } cases[] = {
      {"own-tables waiter",
       MakeActor(d::kRoleWaiter, "u-waiter", "Garson"),
       settings(false),
       ViewScope::OwnTables,
       {"own"},
       {"other", "nobody"},
       {},
       false,
       false,
       false},
      {"paying waiter",
       payingWaiter,
       settings(false, true),
       ViewScope::OwnTables,
       {"own"},
       {"other", "nobody"},
       {},
       true,
       false,
       false},
      {"waiter seeing all",
       MakeActor(d::kRoleWaiter, "u-waiter", "Garson"),
       settings(true),
       ViewScope::Full,
       {"own", "other", "nobody"},
       {},
       {},
       false,
       false,
       false},
      {"viewer",
       MakeActor(d::kRoleViewer, "u-v", "İzleyici"),
       settings(false),
       ViewScope::Full,
       {"own", "other", "nobody"},
       {},
       {},
       true,
       true,
       true},
      {"kitchen",
       kitchenA(),
       settings(false),
       ViewScope::Kitchen,
       {},
       {},
       {"own", "other", "nobody"},
       false,
       false,
       false},
      {"nobody",
       d::Actor{.UserID = "u-x", .Role = "NONE"},
       settings(false),
       ViewScope::None,
       {},
       {},
       {},
       false,
       false,
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    EXPECT_EQ(visibilityOf(tc.Actor, tc.Settings), tc.Scope);
    HubOpAfter p = Project(tc.Actor, tc.Settings, sampleOp());
    std::vector<std::string> checks, occupancy, kitchen;
    for (const auto& c : p.Checks) checks.push_back(c.ID);
    for (const auto& c : p.Occupancy) occupancy.push_back(c.ID);
    for (const auto& c : p.KitchenChecks) kitchen.push_back(c.ID);
    EXPECT_EQ(checks, tc.Checks);
    EXPECT_EQ(occupancy, tc.Occupancy);
    EXPECT_EQ(kitchen, tc.Kitchen);
    EXPECT_EQ(p.Shifts.size(), tc.Shifts ? 1u : 0u);
    EXPECT_EQ(p.DayClosures.size(), tc.Closures ? 1u : 0u);
    // One level and one movement are summed, so 2 means both were passed on and 0 means neither
    // was.
    EXPECT_EQ(p.StockLevels.size() + p.StockMovements.size(), tc.Stock ? 2u : 0u);
    EXPECT_EQ(p.SoldOut.size(), 1u) << "sold-out marks go to everybody";
  }
  // A default actor gets nothing even though the after-state holds a check, and empty lists are
  // left out of the JSON instead of being written as [].
  EXPECT_EQ(json::Write(Project(d::Actor{}, settings(false), d::OpAfter{.Checks = {check("c", "u")}})), "{}");
}

// KitchenView returns the view and a flag that says whether the station has anything to see. With
// only the unsent line a2 the flag is false, and Project must then drop the whole check, not send
// one without lines.
TEST(Projector, TheKitchenViewHoldsOnlyTheStationsFiredLines) {
  auto [view, visible] = KitchenView(kitchenA(), check("c", "u"));
  ASSERT_TRUE(visible);
  ASSERT_EQ(view.Lines.size(), 2u);
  EXPECT_EQ(view.Lines[0].ID, "a1");
  EXPECT_EQ(view.Lines[0].Options, std::vector<std::string>{"Az pişmiş"});
  EXPECT_FALSE(view.Lines[0].Voided);
  EXPECT_EQ(view.Lines[1].ID, "a3");
  EXPECT_TRUE(view.Lines[1].Voided) << "a voided line stays in the view";
  d::Check unsent = check("c", "u");
  unsent.Lines = {line("a2", kA, false)};
  auto none = KitchenView(kitchenA(), unsent);
  EXPECT_FALSE(none.second);
  EXPECT_TRUE(Project(kitchenA(), settings(false), d::OpAfter{.Checks = {unsent}}).KitchenChecks.empty());
  // The occupancy form carries neither lines nor the waiter's name or id for this check, which has
  // no waiter.
  EXPECT_EQ(
      json::Write(Occupancy(check("c", std::nullopt))),
      R"({"id":"c","tableId":"masa-1","number":7,"status":"OPEN","guestCount":0,"openedAt":"","hubEpoch":0,"version":0})");
}

// A start-up picture follows the same sharing rules as an event: one open check becomes one
// kitchen check for the cook, and the shift and stock are removed. MasterVersion passes through
// unchanged, and Me is filled from the actor, since b leaves it unset.
TEST(Projector, BootstrapAndErrors) {
  d::Bootstrap b;
  b.OpenChecks = {check("own", "u-waiter")};
  b.OpenShift = d::Shift{.ID = "s"};
  b.StockLevels = {d::StockLevel{.StockItemID = "st"}};
  b.MasterVersion = "m-9";
  d::Actor k = kitchenA();
  k.DeviceID = "cihaz";
  d::Bootstrap kb = ProjectBootstrap(k, settings(false), b);
  EXPECT_TRUE(kb.OpenChecks.empty());
  EXPECT_TRUE(kb.Occupancy.empty());
  EXPECT_EQ(kb.KitchenChecks.size(), 1u);
  EXPECT_FALSE(kb.OpenShift);
  EXPECT_TRUE(kb.StockLevels.empty());
  EXPECT_EQ(kb.MasterVersion, "m-9");
  EXPECT_EQ(kb.Me.DeviceID, "cihaz");
  EXPECT_EQ(kb.Me.KitchenStationIDs, std::vector<std::string>{std::string(kA)});

  // The error carries the current check and shift along with its code. Projection may strip both
  // attachments but must keep the code, so the client still learns why its command was refused.
  d::Error e = d::NewError("CHECK_VERSION_CONFLICT");
  e.Check = check("other", "u-other");
  e.Shift = d::Shift{.ID = "s"};
  const d::Actor waiter = MakeActor(d::kRoleWaiter, "u-waiter", "Garson");
  d::Error seen = projectError(waiter, settings(false), e);
  EXPECT_FALSE(seen.Check) << "another waiter's check";
  EXPECT_FALSE(seen.Shift);
  EXPECT_EQ(seen.Code, e.Code);
  // Only the check is replaced; the shift set above remains in e, and the owner is expected to see
  // it at the end.
  e.Check = check("own", "u-waiter");
  EXPECT_TRUE(projectError(waiter, settings(false), e).Check) << "the waiter's own check";
  EXPECT_TRUE(projectError(MakeActor(d::kRoleOwner, "u-o", "Sahip"), settings(false), e).Shift);
}

// The key decides who may share a message, so it must change with whatever changes the view and
// stay the same otherwise. A new full name leaves it alone, while letting waiters see all tables
// changes it. The stations z and a come out sorted as 1:a,1:z, so the order in which they are
// listed makes no second view.
TEST(Projector, ActorKeysChangeOnlyWithWhatTheyDecide) {
  d::Actor w = MakeActor(d::kRoleWaiter, "u-waiter", "Garson");
  const std::string key = actorKey(w, settings(false));
  EXPECT_TRUE(key.starts_with("WAITER|")) << key;
  EXPECT_TRUE(key.ends_with("||3")) << key;
  d::Actor renamed = w;
  renamed.FullName = "Başka";
  EXPECT_EQ(actorKey(renamed, settings(false)), key);
  EXPECT_NE(actorKey(w, settings(true)), key);
  d::Actor k = kitchenA();
  k.StationIDs = {"z", "a"};
  EXPECT_TRUE(actorKey(k, settings(false)).ends_with("|1:a,1:z|2"));
}

// Streams whose users see an event alike send one shared message; every other way of seeing it, and every
// other event (also one made where a freed one was), gets its own, and each is the actor's own projection.
TEST(OpFrames, StreamsThatSeeAnEventAlikeShareItsMessage) {
  auto opEvent = [](int64_t seq, d::OpAfter after) {
    auto e = std::make_shared<d::Event>();
    e->Type = std::string(d::kEventOp);
    e->Cursor = d::Cursor{1, seq};
    e->OpType = "CHECK_UPDATED";
    e->After = std::move(after);
    return std::shared_ptr<const d::Event>(std::move(e));
  };
  const d::Settings s = settings(false);
  const d::Actor owner = MakeActor(d::kRoleOwner, "u-owner", "Patron");
  const d::Actor otherOwner = MakeActor(d::kRoleOwner, "u-owner-2", "Ortak");
  const d::Actor waiter = MakeActor(d::kRoleWaiter, "u-waiter", "Garson");
  const d::Actor otherWaiter = MakeActor(d::kRoleWaiter, "u-other", "Garson 2");
  // Same user and role as kitchenA(), so a difference between the two cooks' messages can come
  // only from the station.
  d::Actor kitchenB = kitchenA();
  kitchenB.StationIDs = {std::string(kB)};

  OpFrames frames;
  auto e = opEvent(5, sampleOp());
  // Checks the text of every frame against a direct projection, so a message reused for the wrong
  // view fails here whatever the comparisons below say. ASSERT_TRUE cannot be used in a lambda
  // that returns a value, hence the if before the dereference.
  auto of = [&](const std::shared_ptr<const d::Event>& ev, const d::Actor& a) {
    FrameText f = frames.Of(ev, a, s);
    EXPECT_TRUE(f) << a.UserID;
    if (f) {
      EXPECT_EQ(*f, projectEvent(a, s, *ev).value()) << a.UserID;
    }
    return f;
  };
  const FrameText forOwner = of(e, owner);
  EXPECT_EQ(of(e, otherOwner), forOwner) << "the same view shares one message";
  const FrameText forWaiter = of(e, waiter);
  EXPECT_NE(forWaiter, forOwner);
  EXPECT_NE(of(e, otherWaiter), forWaiter) << "each waiter sees their own tables";
  // Asked again after other views of the same event were made: the earlier message must still be
  // found.
  EXPECT_EQ(of(e, waiter), forWaiter);
  EXPECT_NE(of(e, kitchenB), of(e, kitchenA()));

  d::OpAfter fewer = sampleOp();
  fewer.Checks.pop_back();
  const FrameText second = of(opEvent(6, fewer), owner);
  EXPECT_NE(second, forOwner);
  // Gives up the test's own reference to the first event, so its memory may be reused for the next
  // one. If a frame were looked up by address alone, event 7 could get event 5's text, with three
  // checks instead of one, and the comparison inside of() would fail.
  e.reset();
  d::OpAfter one = sampleOp();
  one.Checks.resize(1);
  of(opEvent(7, one), owner);  // perhaps where the first event was: never its message
}

// Station ids are the restaurant's own texts: a comma inside one must not make two stations' cook and one
// station's cook look alike, or one of them would be sent the other's lines.
TEST(OpFrames, StationIdsThatJoinAlikeAreTwoViews) {
  auto kitchenOf = [](std::vector<std::string> stations) {
    d::Actor a = MakeActor(d::kRoleKitchen, "u-kitchen", "Aşçı");
    a.StationIDs = std::move(stations);
    return a;
  };
  // Joined with a bare comma, both station lists would read a,b.
  const d::Actor one = kitchenOf({"a,b"}), two = kitchenOf({"a", "b"});
  const d::Settings s = settings(false);
  EXPECT_NE(actorKey(one, s), actorKey(two, s));

  d::Check c = check("c", std::nullopt);
  // One line for each possible reading: the first cook may see only on-ab, the second on-a and
  // on-b.
  c.Lines = {line("on-a", "a", true), line("on-b", "b", true), line("on-ab", "a,b", true)};
  d::OpAfter after;
  after.Checks = {c};
  auto e = std::make_shared<d::Event>();
  e->Type = std::string(d::kEventOp);
  e->Cursor = d::Cursor{1, 1};
  e->OpType = "CHECK_UPDATED";
  e->After = std::move(after);
  const std::shared_ptr<const d::Event> ev = std::move(e);

  // Both cooks use the same frames object and the same event. With equal keys the second would be
  // handed the first one's message and the text comparison would fail.
  OpFrames frames;
  for (const d::Actor& a : {one, two}) {
    const FrameText f = frames.Of(ev, a, s);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, projectEvent(a, s, *ev).value()) << "stations " << a.StationIDs.size();
  }
}

}  // namespace
}  // namespace hub::lanapi
