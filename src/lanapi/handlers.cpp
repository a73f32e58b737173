#include "lanapi/handlers.hpp"

#include "domain/permissions.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/server.hpp"

namespace hub::lanapi {

void handleInfo(Server& s, Call& c) {
  domain::HubInfo info = s.Info();
  // Only the host computer itself learns the backlog of a hosted hub, never a client behind the proxy.
  if (s.hosted() && IsLoopbackRemote(c.R) && c.R.Headers.Get("X-Forwarded-For").empty())
    info.PendingOps = s.config().Engine->SyncInfo().PendingOps;
  writeJSON(c.W, 200, info);
}

void handleMe(Server&, Call& c) {
  writeJSON(c.W, 200, domain::MeOf(*c.Actor));
}

}  // namespace hub::lanapi
