// The reads of the tills over real sockets, against the real engine on a temporary file: who may read what,
// the exact refusals of every query parameter, the check list's paging (also a waiter's scan for their own
// checks), single checks by view scope, the start-up picture by role, and the day export.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "domain/instant.hpp"
#include "json/json.hpp"
#include "pos_fixture.hpp"
#include "pos_test_util.hpp"

namespace hub::lanapi {
namespace {

namespace sample = testing::sample;
using testing::EngineHarness;

// Sends every row once as each of six actors, 21 rows and so 126 requests, and asks only whether
// the permission check let the request through. What the handler then answers does not matter: a
// 400, 404 or 503 still counts as let through.
TEST(PosReads, EveryRouteRefusesTheRolesWithoutItsPermissions) {
  PosHub hub;
  hub.Start();
  EngineHarness& h = hub.H();
  const std::string check = h.OpenCheck(h.Waiter());
  // Owner, Manager, Cashier, Waiter, Kitchen, Viewer: "+" reaches the handler, "-" is refused with 403.
  struct Row {
    std::string_view method, target, roles;
  };
  // The kitchen has a "+" for this path although nothing of the check was fired and it gets a 404,
  // because that answer comes from the handler.
  const std::string single = "/hub/v1/checks/" + check;
  const Row rows[] = {
      {"GET", "/hub/v1/bootstrap", "++++++"},
      {"GET", "/hub/v1/checks", "++++-+"},
      {"GET", single, "++++++"},
      {"GET", "/hub/v1/kitchen", "++--+-"},
      {"GET", "/hub/v1/shifts/current", "+++---"},
      {"GET", "/hub/v1/shifts?businessDate=2026-03-10", "+++--+"},
      {"GET", "/hub/v1/day-summary?businessDate=2026-03-10", "+++--+"},
      {"GET", "/hub/v1/day-closures", "++---+"},
      {"GET", "/hub/v1/admin/export?businessDate=2026-03-10", "++---+"},
      {"GET", "/hub/v1/reports/sales?businessDate=2026-03-10", "++---+"},
      {"GET", "/hub/v1/reports/top-products?businessDate=2026-03-10", "++++-+"},
      {"GET", "/hub/v1/stock/movements", "++---+"},
      {"POST", "/hub/v1/print/check", "++++--"},
      {"POST", "/hub/v1/print/shift", "+++---"},
      {"POST", "/hub/v1/print/day", "++----"},
      {"POST", "/hub/v1/print/drawer", "+++---"},
      {"GET", "/hub/v1/print-jobs", "++++++"},
      {"POST", "/hub/v1/print-jobs/j-1/retry", "++++++"},
      {"GET", "/hub/v1/printers/local", "++----"},
      {"POST", "/hub/v1/printers/p-1/test", "++----"},
      {"GET", "/hub/v1/print-agent/status", "+++---"},
  };
  // The order must match the columns of the role strings, since one index is used for both. The
  // second waiter has no column, as the role is the same.
  const domain::Actor* actors[] = {&h.Owner(),  &h.Manager(), &h.Cashier(),
                                   &h.Waiter(), &h.Kitchen(), &h.Viewer()};
  for (const Row& r : rows) {
    for (std::size_t i = 0; i < 6; ++i) {
      // The body holds an unknown field, so print routes that read a body refuse it in the handler
      // instead of printing.
      auto a =
          r.method == "GET" ? hub.Get(*actors[i], r.target) : hub.Post(*actors[i], r.target, "{\"x\":1}");
      // The whole body is compared rather than the status, because handlers have 403 answers of
      // their own, such as POS_CHECK_NOT_OWN for another waiter's check.
      const bool refused = a.Body == kForbiddenBody;
      EXPECT_EQ(refused, r.roles[i] == '-')
          << r.target << " as " << actors[i]->Role << ": " << a.Status << " " << a.Body;
    }
  }
}

TEST(PosReads, BadQueryParametersAreRefusedExactly) {
  PosHub hub;
  hub.Start();
  const domain::Actor& owner = hub.H().Owner();
  // One byte over the longest accepted cursor; 200 bytes pass further down.
  const std::string before201(201, 'x');
  struct Case {
    std::string target, path, message;
  };
  // Each case pins both the parameter named and the exact message. Where two are wrong, as in
  // "from=x&to=y", only "from" is reported. An empty value counts as absent, so "from=&to=x"
  // complains about "to", and an empty business date reads like a missing one. Limits are tried
  // just outside both ends, and the routes have different ranges and wordings.
  const Case cases[] = {
      {"/hub/v1/checks?status=open", "status", "Durum geçersiz."},
      {"/hub/v1/checks?status=OPEN&status=nope&businessDate=2026-3-10", "businessDate",
       "Tarih YYYY-AA-GG biçiminde olmalı."},
      {"/hub/v1/checks?before=" + before201, "before", "Sayfa imleci geçersiz."},
      {"/hub/v1/checks?limit=0", "limit", "Sayfa boyu 1–200 olmalı."},
      {"/hub/v1/checks?limit=201", "limit", "Sayfa boyu 1–200 olmalı."},
      {"/hub/v1/checks?limit=ten", "limit", "Sayfa boyu 1–200 olmalı."},
      {"/hub/v1/kitchen?stationId=" + std::string(65, 'k'), "stationId", "İstasyon geçersiz."},
      {"/hub/v1/shifts?businessDate=10.03.2026", "businessDate", "Tarih YYYY-AA-GG biçiminde olmalı."},
      {"/hub/v1/shifts", "businessDate", "İş günü belirtilmeli."},
      {"/hub/v1/day-summary?businessDate=", "businessDate", "İş günü belirtilmeli."},
      {"/hub/v1/reports/sales", "businessDate", "İş günü belirtilmeli."},
      {"/hub/v1/reports/top-products", "businessDate", "İş günü belirtilmeli."},
      {"/hub/v1/day-closures?from=&to=x", "to", "Tarih YYYY-AA-GG biçiminde olmalı."},
      {"/hub/v1/day-closures?from=x&to=y", "from", "Tarih YYYY-AA-GG biçiminde olmalı."},
      {"/hub/v1/admin/export", "businessDate", "Tarih YYYY-AA-GG biçiminde olmalı."},
      {"/hub/v1/admin/export?businessDate=2026-03-1", "businessDate", "Tarih YYYY-AA-GG biçiminde olmalı."},
      {"/hub/v1/reports/top-products?businessDate=2026-03-10&limit=0", "limit",
       "1–20 arası bir sayı olmalı."},
      {"/hub/v1/reports/top-products?businessDate=2026-03-10&limit=21", "limit",
       "1–20 arası bir sayı olmalı."},
      {"/hub/v1/stock/movements?limit=201", "limit", "1 ile 200 arasında olmalı."},
      {"/hub/v1/stock/movements?limit=-1", "limit", "1 ile 200 arasında olmalı."},
      {"/hub/v1/stock/movements?limit=0", "limit", "1 ile 200 arasında olmalı."},
      {"/hub/v1/stock/movements?stockItemId=kasar", "stockItemId", "Geçersiz kimlik."},
  };
  for (const Case& c : cases) {
    auto a = hub.Get(owner, c.target);
    EXPECT_EQ(a.Status, 400) << c.target;
    EXPECT_EQ(a.Body, InvalidBody(c.path, c.message)) << c.target;
    // Refusals must not be cached either.
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  }
  // Accepted forms: a cursor of 200 arbitrary bytes, a month 13 compared as text, an empty value as absent.
  std::string cursor200;
  // Each round adds six characters to the address but only two bytes after decoding. The cursor is
  // thus 600 characters long and still accepted, which shows that the limit applies to the decoded
  // value.
  for (int i = 0; i < 100; ++i) cursor200 += "%C3%BC";  // 200 bytes once decoded
  for (std::string ok :
       {"/hub/v1/checks?before=" + cursor200, std::string("/hub/v1/day-closures?from=2026-13-01"),
        std::string("/hub/v1/checks?limit=&status="), std::string("/hub/v1/stock/movements?limit=200")}) {
    auto a = hub.Get(owner, ok);
    EXPECT_EQ(a.Status, 200) << ok << ": " << a.Body;
  }
  // A station of 64 bytes passes the form; the engine then judges it.
  EXPECT_NE(hub.Get(owner, "/hub/v1/kitchen?stationId=" + std::string(64, 'k')).Status, 400);
}

TEST(PosReads, CheckListPagesWithoutRepeatingAndStopsAtTheLastPage) {
  PosHub hub;
  EngineHarness& h = hub.H();
  // The checks are stored before Start, while no server is reading the file. The callback names no
  // waiter for any of them.
  h.StoreChecks(StoredChecks(h, 55, [](int) { return std::nullopt; }));
  hub.Start();
  auto first = ReadPage(hub.Get(h.Owner(), "/hub/v1/checks"));
  // Without a limit parameter a page holds 50 checks, so 5 of the 55 are left and there must be a
  // cursor.
  EXPECT_EQ(first.items.size(), 50u);
  ASSERT_TRUE(first.next);
  // The cursor is the update time and the id of the last check on the page, joined by a bar.
  EXPECT_EQ(*first.next, first.items.back().UpdatedAt + "|" + first.items.back().ID);
  EXPECT_EQ(ReadPage(hub.Get(h.Owner(), "/hub/v1/checks?limit=200")).items.size(), 55u);

  std::set<std::string> seen;
  std::string target = "/hub/v1/checks?limit=20&businessDate=2026-03-10&status=CLOSED";
  // Page sizes are collected to show that each page is full until the last: 55 checks at 20 a page
  // give 20, 20 and 15.
  std::vector<std::size_t> sizes;
  while (true) {
    auto page = ReadPage(hub.Get(h.Owner(), target));
    sizes.push_back(page.items.size());
    // The insert reports false when the id came on an earlier page, so a repeat is caught at the
    // check that caused it.
    for (const auto& c : page.items) EXPECT_TRUE(seen.insert(c.ID).second) << "repeated " << c.ID;
    if (!page.next) break;
    // The filters are sent again because the cursor holds only a time and an id. It must be
    // escaped, since it contains a bar.
    target = "/hub/v1/checks?limit=20&businessDate=2026-03-10&status=CLOSED&before=" + UrlEscape(*page.next);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 15}));
  EXPECT_EQ(seen.size(), 55u);
}

TEST(PosReads, RestrictedWaiterScansForOwnChecksOnly) {
  PosHub hub;
  EngineHarness& h = hub.H();
  const std::string waiter = h.Waiter().UserID, other = h.Waiter2().UserID;
  // 300 checks, newest first in the list; the waiter's are the 10th, 60th, 110th, 160th, 210th and 260th.
  h.StoreChecks(StoredChecks(h, 300, [&](int i) -> std::optional<std::string> {
    // The highest index is the newest check: index 299 is at position 1 and index 0 at position
    // 300.
    const int pos = 300 - i;  // position in the list, from 1
    if (pos % 50 == 10) return waiter;
    return other;
  }));
  hub.Start();
  auto page = ReadPage(hub.Get(h.Waiter(), "/hub/v1/checks?limit=5"));
  // Finding five own checks means passing over more than 200 of the other waiter's: the fifth
  // stands at position 210.
  ASSERT_EQ(page.items.size(), 5u);
  for (const auto& c : page.items) EXPECT_EQ(c.WaiterUserID, waiter);
  ASSERT_TRUE(page.next);
  // The cursor is that of the last check returned, at position 210, so the next request starts at
  // 211 and misses nothing.
  EXPECT_EQ(*page.next, page.items[4].UpdatedAt + "|" + page.items[4].ID);
  auto rest = ReadPage(hub.Get(h.Waiter(), "/hub/v1/checks?limit=5&before=" + UrlEscape(*page.next)));
  // Only the check at position 260 is left. The scan then reaches the end of the list, so there is
  // no further cursor.
  EXPECT_EQ(rest.items.size(), 1u);
  EXPECT_FALSE(rest.next);
  // The same list for a viewer is one engine page of everybody's checks.
  EXPECT_EQ(ReadPage(hub.Get(h.Viewer(), "/hub/v1/checks?limit=5")).items.size(), 5u);
}

// A waiter without any check of their own would make the server read the whole list, so one
// request stops after 50 pages of 200 checks, 10,000 in all.
TEST(PosReads, RestrictedWaiterScanEndsAfterFiftyFullPages) {
  PosHub hub;
  EngineHarness& h = hub.H();
  const std::string other = h.Waiter2().UserID;
  // Fifty checks more than one request scans, so that something is left behind the cursor.
  h.StoreChecks(StoredChecks(h, 10050, [&](int) { return other; }));
  hub.Start();
  // Fifty pages in one request take a slow machine (wine, a loaded CI) past the client's usual wait.
  auto page = ReadPage(testing::HttpClient(hub.Port())
                           .Send("GET", "/hub/v1/checks", hub.Auth(h.Waiter()), {}, std::chrono::minutes(2)));
  // An empty page with a cursor is a valid answer. A client must go on while there is a cursor and
  // not stop at the first empty page.
  EXPECT_TRUE(page.items.empty());
  ASSERT_TRUE(page.next);
  // The cursor points at the 10,000th check scanned, so the next request goes on from there.
  auto all = ReadPage(hub.Get(h.Owner(), "/hub/v1/checks?limit=50&before=" + UrlEscape(*page.next)));
  // Exactly the 50 checks beyond the 10,000 scanned; a cursor set too late would leave fewer.
  EXPECT_EQ(all.items.size(), 50u);
}

TEST(PosReads, WaiterWhoSeesAllTablesListsEveryCheck) {
  PosHub hub(PosSetup{.Waiters = true});
  EngineHarness& h = hub.H();
  const std::string other = h.Waiter2().UserID;
  h.StoreChecks(StoredChecks(h, 7, [&](int) { return other; }));
  hub.Start();
  EXPECT_EQ(ReadPage(hub.Get(h.Waiter(), "/hub/v1/checks")).items.size(), 7u);
  // With the setting on, the single-check route opens another waiter's check too, not just the
  // list.
  auto one = hub.Get(h.Waiter(), "/hub/v1/checks/" + StoredCheckID(3));
  EXPECT_EQ(one.Status, 200) << one.Body;
}

TEST(PosReads, SingleCheckIsCutToTheActorsViewScope) {
  PosHub hub;
  hub.Start();
  EngineHarness& h = hub.H();
  const std::string own = h.OpenCheck(h.Waiter());
  // The two products belong to different stations, the köfte to the kitchen and the ayran to the
  // bar, which the kitchen's view below depends on.
  h.AddLines(h.Waiter(), own, {{sample::kKofte, 1, {sample::kOptionMedium}}, {sample::kAyran, 2}});
  const std::string path = "/hub/v1/checks/" + own;

  // Nothing fired yet: the kitchen sees no line of it.
  auto kitchen = hub.Get(h.Kitchen(), path);
  // The kitchen gets 404 and not 403: a check without a fired line for it looks as if it did not
  // exist.
  EXPECT_EQ(kitchen.Status, 404);
  EXPECT_EQ(ErrorCode(kitchen.Body), "CHECK_NOT_FOUND");
  auto other = hub.Get(h.Waiter2(), path);
  EXPECT_EQ(other.Status, 403);
  EXPECT_EQ(other.Body, "{\"code\":\"POS_CHECK_NOT_OWN\",\"message\":\"Bu adisyon başka bir garsonun.\"}\n");
  EXPECT_EQ(ErrorCode(hub.Get(h.Owner(), "/hub/v1/checks/" + std::string(sample::kTable1)).Body),
            "CHECK_NOT_FOUND");

  ASSERT_TRUE(h.Exec(h.Waiter(), "CHECK_LINES_FIRED", fmt::format(R"({{"checkId":"{}"}})", own)));
  // Read after the firing, since that changes the check and the answers are compared with it byte
  // for byte.
  const domain::Check whole = h.LiveCheck(own);
  for (const domain::Actor* a : {&h.Waiter(), &h.Viewer(), &h.Cashier()}) {
    auto r = hub.Get(*a, path);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, json::Write(whole) + "\n") << a->Role;
  }
  // The kitchen display of the kitchen station sees only the köfte, not the bar's ayran.
  kitchen = hub.Get(h.Kitchen(), path);
  ASSERT_EQ(kitchen.Status, 200) << kitchen.Body;
  domain::KitchenCheckView view;
  ASSERT_TRUE(json::DecodeLenient(kitchen.Body, view));
  // Must be an ASSERT, as the next lines index the first line.
  ASSERT_EQ(view.Lines.size(), 1u);
  EXPECT_EQ(view.Lines[0].Name, whole.Lines[0].Name);
  EXPECT_EQ(view.Lines[0].Options, std::vector<std::string>{whole.Lines[0].Options[0].Name});
  // Money fields end in "Kurus", so one search of the text finds a price under any such key, also
  // one that the view type would drop.
  EXPECT_EQ(kitchen.Body.find("Kurus"), std::string::npos) << "no prices for the kitchen";
}

TEST(PosReads, BootstrapIsProjectedForEachRole) {
  PosHub hub;
  hub.Start();
  EngineHarness& h = hub.H();
  const std::string own = h.OpenCheck(h.Waiter()), theirs = h.OpenCheck(h.Waiter2());
  // Gives back the decoded form and the raw text. The text is needed where an empty list must be
  // told from a null or missing one, which may look the same once decoded.
  auto read = [&](const domain::Actor& a) {
    auto r = hub.Get(a, "/hub/v1/bootstrap");
    EXPECT_EQ(r.Status, 200) << r.Body;
    domain::Bootstrap b;
    EXPECT_TRUE(json::DecodeLenient(r.Body, b)) << r.Body;
    return std::make_pair(b, r.Body);
  };
  auto [waiter, waiterText] = read(h.Waiter());
  EXPECT_EQ(waiter.Hub.Version, "0.2.0");
  // The waiter gets their own check in full, while the other waiter's appears only under
  // occupancy, so its table still shows as taken.
  ASSERT_EQ(waiter.OpenChecks.size(), 1u);
  EXPECT_EQ(waiter.OpenChecks[0].ID, own);
  ASSERT_EQ(waiter.Occupancy.size(), 1u);
  EXPECT_EQ(waiter.Occupancy[0].ID, theirs);
  EXPECT_EQ(waiter.Me.UserID, h.Waiter().UserID);

  auto [kitchen, kitchenText] = read(h.Kitchen());
  // The keys stay present with an empty list or null, so a client can read the same shape for
  // every role.
  EXPECT_NE(kitchenText.find(R"("openChecks":[])"), std::string::npos) << kitchenText;
  EXPECT_NE(kitchenText.find(R"("occupancy":[])"), std::string::npos);
  EXPECT_NE(kitchenText.find(R"("openShift":null)"), std::string::npos);
  EXPECT_NE(kitchenText.find(R"("stockLevels":[])"), std::string::npos);

  auto [viewer, viewerText] = read(h.Viewer());
  EXPECT_EQ(viewer.OpenChecks.size(), 2u);
  // The viewer already has both checks in full, so nothing is left to report as mere occupancy.
  EXPECT_TRUE(viewer.Occupancy.empty());
}

TEST(PosReads, ShiftsSummaryAndClosuresUseTheOpenBusinessDay) {
  PosHub hub;
  hub.Start();
  EngineHarness& h = hub.H();
  auto none = hub.Get(h.Cashier(), "/hub/v1/shifts/current");
  EXPECT_EQ(none.Status, 200);
  // No open shift is a normal answer with status 200 and a JSON null, not a 404.
  EXPECT_EQ(none.Body, "null\n");
  EXPECT_EQ(hub.Get(h.Owner(), "/hub/v1/day-closures").Body, "[]\n");

  ASSERT_TRUE(h.Exec(h.Cashier(), "SHIFT_OPENED",
                     R"({"shiftId":"0190f1a2-0000-7000-8000-0000000000ee","openingCashKurus":10000})"));
  auto current = hub.Get(h.Cashier(), "/hub/v1/shifts/current");
  domain::Shift shift;
  ASSERT_TRUE(json::DecodeLenient(current.Body, shift)) << current.Body;
  EXPECT_EQ(shift.OpeningCashKurus, 10000);
  // No business date is sent. Without an open shift the same request is refused with 400; now the
  // day of the open shift is used.
  auto shifts = hub.Get(h.Cashier(), "/hub/v1/shifts");
  EXPECT_EQ(shifts.Status, 200) << shifts.Body;
  // Writing the decoded shift again must give the same bytes, which also shows that decoding lost
  // no field.
  EXPECT_EQ(shifts.Body, "[" + json::Write(shift) + "]\n");
  auto summary = hub.Get(h.Cashier(), "/hub/v1/day-summary");
  EXPECT_EQ(summary.Status, 200) << summary.Body;
  // The date is spelled out for the engine but not for the server, so equal bodies prove that the
  // server chose 2026-03-10 by itself.
  EXPECT_EQ(summary.Body, json::Write(h.E().DaySummary("2026-03-10").value()) + "\n");
  EXPECT_NE(summary.Body.find(R"("byPayment":[])"), std::string::npos) << summary.Body;
}

TEST(PosReads, DayExportHoldsEveryCheckOfTheDayAsADownload) {
  PosHub hub;
  EngineHarness& h = hub.H();
  // With 200 checks to an engine page, 450 need three pages of 200, 200 and 50, so an export that
  // took only one page would fail.
  h.StoreChecks(StoredChecks(h, 450, [](int) { return std::nullopt; }));
  hub.Start();
  auto a = hub.Get(h.Viewer(), "/hub/v1/admin/export?businessDate=2026-03-10");
  // Prints only the start of the body on failure, as a full export is large.
  ASSERT_EQ(a.Status, 200) << a.Body.substr(0, 300);
  EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"rir-odazazedov-2026-03-10.json\"");
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
  std::vector<domain::Check> all;
  std::string before;
  // Builds the expected list straight from the engine, page by page. A page with fewer than 200
  // checks is the last; otherwise the cursor of its final check starts the next one.
  while (true) {
    auto page = h.E()
                    .ListChecks({.Status = "", .BusinessDate = "2026-03-10", .Limit = 200, .Before = before})
                    .value();
    all.insert(all.end(), page.begin(), page.end());
    if (page.size() < 200) break;
    before = domain::CheckPageCursor(page.back());
  }
  ASSERT_EQ(all.size(), 450u);
  // Compared as one text, so the order of the checks must be the engine's too, and the closing
  // newline counts.
  EXPECT_EQ(a.Body, R"({"checks":)" + json::Write(all) + R"(,"shifts":[],"dayClosure":null})" + "\n");
  // A day without data keeps the same three keys, so a reader needs no special case for it.
  auto empty = hub.Get(h.Owner(), "/hub/v1/admin/export?businessDate=2026-03-09");
  EXPECT_EQ(empty.Body, R"({"checks":[],"shifts":[],"dayClosure":null})"
                        "\n");
}

}  // namespace
}  // namespace hub::lanapi
