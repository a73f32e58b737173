#pragma once
// The served half of an event stream, after the refusals of the route: what the route hands it, and the
// upgrade that takes the connection over.

#include <memory>
#include <string>

#include "domain/ops.hpp"
#include "domain/permissions.hpp"
#include "lanapi/request.hpp"
#include "lanapi/server.hpp"

namespace hub::lanapi {

struct EventStreamSetup {
  std::string Token;  // the device's credentials, authenticated again at every ping
  std::string Device;
  domain::Actor Actor;
  std::shared_ptr<domain::Subscription> Sub;  // closed when the stream ends, however it ends
  StreamSlot Slot;                            // given back when the stream ends
};

std::shared_ptr<Upgrade> NewEventStream(Server& s, EventStreamSetup setup);

}  // namespace hub::lanapi
