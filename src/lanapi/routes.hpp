#pragma once
// The route table of the API under "/hub/v1/": one row per route with its method, token rule, permission
// gate, flags and body kind. Paths are matched on their decoded segments, exactly and case-sensitively; the
// query plays no part.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hub::lanapi {

class Server;
struct Call;

enum class TokenRule : std::uint8_t {
  None,      // no device token
  Required,  // the authenticated wrapper turns the token into the request's actor
  Own,       // the handler reads and checks its credentials itself
};

enum class BodyKind : std::uint8_t {
  None,         // the handler reads no body; one that was sent stays unread
  JSON,         // a JSON body, read through the 1 MiB limit once every refusal of the header has passed
  JSONOrEmpty,  // as JSON, and an empty body is allowed
};

enum RouteFlag : unsigned {
  kRateLimited = 1u,  // counted by the pairing and claim limiter before anything else of the handler
  kTestOnly = 2u,     // exists only in test mode
};

using RouteHandler = void (*)(Server&, Call&);

struct Route {
  std::string_view Pattern;  // segments below "/hub/v1/"; "{id}" stands for one non-empty segment
  std::string_view Method;   // "GET" (HEAD runs it too) or "POST"
  TokenRule Token;
  std::array<std::string_view, 3> Perms;  // any one suffices; none listed: no gate
  unsigned Flags;
  BodyKind Body;
  RouteHandler Handler;

  bool NeedsPermission() const { return !Perms[0].empty(); }
};

// Every route, in the order of the table.
std::span<const Route> Routes();

// The route of an API path (with or without the leading "/hub/v1"), and the text of its "{id}" segment.
struct RouteMatch {
  const Route* Row = nullptr;
  std::string ID;
};
RouteMatch MatchRoute(std::string_view path, bool testMode);

}  // namespace hub::lanapi
