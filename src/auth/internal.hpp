#pragma once
// Small helpers shared by the authentication service's pairing, claim and maintenance.

#include <chrono>
#include <string>
#include <string_view>

#include "domain/context.hpp"
#include "domain/errors.hpp"

namespace hub::auth::detail {

inline domain::Error makeError(int status, std::string_view code, std::string_view message) {
  domain::Error e;
  e.Status = status;
  e.Code = std::string(code);
  e.Message = std::string(message);
  return e;
}

// A context that ends with the caller's or after limit, whichever comes first.
inline domain::Context within(const domain::Context& ctx, std::chrono::milliseconds limit) {
  domain::Context c = ctx;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!c.Deadline || deadline < *c.Deadline) c.Deadline = deadline;
  return c;
}

}  // namespace hub::auth::detail
