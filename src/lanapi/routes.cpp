/*
 * Turns an API path into the table row that governs it. MatchRoute strips the prefix, splits path
 * and pattern at the slashes and compares them segment by segment. A match hands back a pointer
 * into the constant table, valid for the life of the program, and a copy of the id text. Nothing
 * is refused here: Exchange::route reads the row and applies its method, limiter, token and
 * permission rules before the handler runs.
 */
#include "lanapi/routes.hpp"

#include <vector>

#include "lanapi/handlers.hpp"

namespace hub::lanapi {

namespace {

using P = std::array<std::string_view, 3>;
constexpr TokenRule kNone = TokenRule::None;
constexpr TokenRule kToken = TokenRule::Required;
// Exchange::route authenticates and asks for permissions on Required rows only, so a handler under
// Own is called with a null actor, whatever Perms its row lists.
constexpr TokenRule kOwn = TokenRule::Own;
constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";
// P has three slots, and P{PV, RV} leaves the third as empty text. NeedsPermission looks at the
// first slot alone, so a gate must be listed from the front.
constexpr std::string_view HM = "HUB_MANAGE", PS = "POS_SETTINGS", CS = "CASH_SHIFT", PV = "POS_VIEW",
                           RV = "REPORTS_VIEW", KD = "KITCHEN_DISPLAY", PP = "POS_PAYMENT", DE = "DAY_END",
                           PO = "POS_ORDER_ENTRY", SM = "STOCK_MANAGE";

// clang-format off
constexpr Route kRoutes[] = {
    {"info",                   kGet,  kNone,  P{},           0,            BodyKind::None,        handleInfo},
    {"setup/info",             kGet,  kNone,  P{},           0,            BodyKind::None,        handleNotBuilt},
    {"setup/claim",            kPost, kNone,  P{},           kRateLimited, BodyKind::JSON,        handleNotBuilt},
    {"pair",                   kPost, kNone,  P{},           kRateLimited, BodyKind::JSON,        handleNotBuilt},
    {"unpair",                 kPost, kToken, P{},           0,            BodyKind::None,        handleNotBuilt},
    {"me",                     kGet,  kToken, P{},           0,            BodyKind::None,        handleMe},
    {"devices",                kGet,  kToken, P{HM},         0,            BodyKind::None,        handleNotBuilt},
    {"devices/{id}/revoke",    kPost, kToken, P{HM},         0,            BodyKind::None,        handleNotBuilt},
    {"sync-status",            kGet,  kToken, P{},           0,            BodyKind::None,        handleNotBuilt},
    {"sync/now",               kPost, kToken, P{HM},         0,            BodyKind::None,        handleNotBuilt},
    {"clock/confirm",          kPost, kToken, P{HM},         0,            BodyKind::JSON,        handleNotBuilt},
    {"test/reset-push-cursor", kPost, kNone,  P{},           kTestOnly,    BodyKind::JSON,        handleNotBuilt},
    {"bootstrap",              kGet,  kToken, P{},           0,            BodyKind::None,        handleNotBuilt},
    {"checks",                 kGet,  kToken, P{PV, RV},     0,            BodyKind::None,        handleNotBuilt},
    {"checks/{id}",            kGet,  kToken, P{PV, RV, KD}, 0,            BodyKind::None,        handleNotBuilt},
    {"kitchen",                kGet,  kToken, P{KD},         0,            BodyKind::None,        handleNotBuilt},
    {"shifts/current",         kGet,  kToken, P{CS, PP},     0,            BodyKind::None,        handleNotBuilt},
    {"shifts",                 kGet,  kToken, P{CS, DE, RV}, 0,            BodyKind::None,        handleNotBuilt},
    {"day-summary",            kGet,  kToken, P{DE, RV, CS}, 0,            BodyKind::None,        handleNotBuilt},
    {"day-closures",           kGet,  kToken, P{DE, RV},     0,            BodyKind::None,        handleNotBuilt},
    {"admin/export",           kGet,  kToken, P{DE, RV},     0,            BodyKind::None,        handleNotBuilt},
    {"commands",               kPost, kToken, P{},           0,            BodyKind::JSON,        handleCommand},
    {"print/check",            kPost, kToken, P{PO, PP},     0,            BodyKind::JSON,        handleNotBuilt},
    {"print/shift",            kPost, kToken, P{CS},         0,            BodyKind::JSON,        handleNotBuilt},
    {"print/day",              kPost, kToken, P{DE},         0,            BodyKind::JSON,        handleNotBuilt},
    {"print/drawer",           kPost, kToken, P{CS},         0,            BodyKind::JSONOrEmpty, handleNotBuilt},
    {"print-jobs",             kGet,  kToken, P{PV, KD},     0,            BodyKind::None,        handleNotBuilt},
    {"print-jobs/{id}/retry",  kPost, kToken, P{PV, KD},     0,            BodyKind::None,        handleNotBuilt},
    {"printers/local",         kGet,  kToken, P{PS},         0,            BodyKind::None,        handleNotBuilt},
    {"printers/{id}/test",     kPost, kToken, P{PS},         0,            BodyKind::None,        handleNotBuilt},
    {"reports/sales",          kGet,  kToken, P{RV},         0,            BodyKind::None,        handleNotBuilt},
    {"reports/top-products",   kGet,  kToken, P{PO, RV},     0,            BodyKind::None,        handleNotBuilt},
    {"stock/movements",        kGet,  kToken, P{SM, RV},     0,            BodyKind::None,        handleNotBuilt},
    {"events",                 kGet,  kOwn,   P{},           0,            BodyKind::None,        handleEvents},
    {"print-agent",            kGet,  kOwn,   P{HM, PS, CS}, 0,            BodyKind::None,        handleNotBuilt},
    {"print-agent/status",     kGet,  kToken, P{HM, PS, CS}, 0,            BodyKind::None,        handleNotBuilt},
};
// clang-format on
static_assert(std::size(kRoutes) == 36);

// Must fill a whole segment: a pattern such as "x{id}" would be put in the second pass by the
// substring search, yet be compared there as literal text.
constexpr std::string_view kIDSegment = "{id}";

// Keeps empty segments: "checks/" gives "checks" and "", and "" gives one empty segment. The views
// point into the caller's text.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

}  // namespace

std::span<const Route> Routes() {
  return kRoutes;
}

RouteMatch MatchRoute(std::string_view path, bool testMode) {
  // Reduces "/hub/v1/checks/42/" and "checks/42" to the same "checks/42". Only one slash is
  // dropped at each end, so "checks//" keeps an empty second segment and matches no row.
  if (path.starts_with("/hub/v1")) path.remove_prefix(7);
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  const auto segs = split(path);
  // The longest patterns have three segments, as in "printers/{id}/test"; a longer one needs this
  // bound raised. The path is already percent-decoded, so an id sent as "a%2Fb" counts as two
  // segments.
  if (segs.size() > 3) return {};
  // Exact rows win over rows with an id segment ("checks/x" is the single-check route only because no
  // two-segment route is called that).
  for (int pass = 0; pass < 2; ++pass) {
    for (const Route& r : kRoutes) {
      // Outside test mode the row is passed over, so its path gets the same answer as an unknown
      // one.
      if ((r.Flags & kTestOnly) != 0 && !testMode) continue;
      const auto pat = split(r.Pattern);
      if (pat.size() != segs.size()) continue;
      const bool hasID = r.Pattern.find(kIDSegment) != std::string_view::npos;
      // "print-jobs/7/retry" finds nothing in the first pass and comes back from the second with
      // ID "7".
      if (hasID != (pass == 1)) continue;
      RouteMatch m{&r, {}};
      bool ok = true;
      for (std::size_t i = 0; ok && i < pat.size(); ++i) {
        if (pat[i] == kIDSegment) {
          ok = !segs[i].empty();
          m.ID = std::string(segs[i]);
        } else {
          ok = pat[i] == segs[i];
        }
      }
      // The method plays no part in the choice, so of two rows with the same pattern and different
      // methods the second would never be found.
      if (ok) return m;
    }
  }
  return {};
}

}  // namespace hub::lanapi
