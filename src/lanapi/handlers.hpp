#pragma once
// The handlers of the route table that this server has. A route whose handler it does not have yet answers
// 501 "NOT_IMPLEMENTED" through handleNotBuilt, so the table stays whole and every refusal before the
// handler (method, rate limit, token, permission) already answers as it will.

#include "lanapi/routes.hpp"

namespace hub::lanapi {

void handleInfo(Server& s, Call& c);
void handleMe(Server& s, Call& c);
void handleNotBuilt(Server& s, Call& c);
void handleCommand(Server& s, Call& c);  // commands.cpp
void handleEvents(Server& s, Call& c);   // events.cpp

}  // namespace hub::lanapi
