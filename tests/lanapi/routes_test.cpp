/*
 * Checks how a request path finds its row in the route table and what shape that table has. One
 * test sends paths through MatchRoute and compares the pattern and the id taken from the path; the
 * other walks Routes() and pins its rules and totals.
 */
#include "lanapi/routes.hpp"

#include <gtest/gtest.h>

#include <set>

namespace hub::lanapi {
namespace {

TEST(Routes, PathsToRows) {
  struct Case {
    const char* path;
    const char* pattern;  // nullptr: no route
    const char* id;
    bool testMode;
  };
  // One slash at the end is tolerated and two are not: checks/ finds checks, checks// finds
  // nothing. An id may hold a space but may not be empty, so devices//revoke has no row.
  const Case cases[] = {
      {"/hub/v1/info", "info", "", false},
      {"/hub/v1/me/", "me", "", false},
      {"/hub/v1/me//", nullptr, "", false},
      {"/hub/v1", nullptr, "", false},
      {"/hub/v1/", nullptr, "", false},
      {"/hub/v1/CHECKS", nullptr, "", false},
      {"/hub/v1/checks", "checks", "", false},
      {"/hub/v1/checks/", "checks", "", false},
      {"/hub/v1/checks//", nullptr, "", false},
      {"/hub/v1/checks/abc-1", "checks/{id}", "abc-1", false},
      {"/hub/v1/checks/a b", "checks/{id}", "a b", false},
      {"/hub/v1/shifts/current", "shifts/current", "", false},
      {"/hub/v1/shifts/other", nullptr, "", false},
      {"/hub/v1/devices/r-9/revoke", "devices/{id}/revoke", "r-9", false},
      {"/hub/v1/devices//revoke", nullptr, "", false},
      {"/hub/v1/print-jobs/j1/retry", "print-jobs/{id}/retry", "j1", false},
      {"/hub/v1/printers/p1/test", "printers/{id}/test", "p1", false},
      {"/hub/v1/printers/local", "printers/local", "", false},
      {"/hub/v1/a/b/c/d", nullptr, "", false},
      {"/hub/v1/test/reset-push-cursor", nullptr, "", false},
      {"/hub/v1/test/reset-push-cursor", "test/reset-push-cursor", "", true},
      {"/hub/v1/print-agent/status", "print-agent/status", "", false},
  };
  for (const auto& c : cases) {
    auto m = MatchRoute(c.path, c.testMode);
    if (c.pattern == nullptr) {
      EXPECT_EQ(m.Row, nullptr) << c.path << " matched " << (m.Row ? m.Row->Pattern : "");
      continue;
    }
    // ASSERT leaves the test here, because the next lines read through Row.
    ASSERT_NE(m.Row, nullptr) << c.path;
    EXPECT_EQ(m.Row->Pattern, c.pattern) << c.path;
    EXPECT_EQ(m.ID, c.id) << c.path;
  }
}

TEST(Routes, TheTableIsWhole) {
  std::set<std::string_view> patterns;
  int rateLimited = 0, post = 0;
  for (const auto& r : Routes()) {
    // insert reports false for a pattern already seen, so two rows sharing a pattern fail even if
    // their methods differ.
    EXPECT_TRUE(patterns.insert(r.Pattern).second) << r.Pattern;
    EXPECT_TRUE(r.Method == "GET" || r.Method == "POST") << r.Pattern;
    EXPECT_NE(r.Handler, nullptr) << r.Pattern;
    if (r.Method == "GET") {
      EXPECT_EQ(r.Body, BodyKind::None) << r.Pattern;
    }
    rateLimited += (r.Flags & kRateLimited) != 0;
    post += r.Method == "POST";
  }
  // Adding a route changes these totals: 36 patterns with 14 POST rows leave 22 GET rows.
  EXPECT_EQ(patterns.size(), 36u);
  EXPECT_EQ(rateLimited, 2);
  EXPECT_EQ(post, 14);
  EXPECT_EQ(MatchRoute("print/drawer", false).Row->Body, BodyKind::JSONOrEmpty);
}

}  // namespace
}  // namespace hub::lanapi
