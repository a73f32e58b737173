#pragma once
// What makes two sends of one command id the same command: the fingerprint over the command's type, its
// payload in canonical form, its expected versions and the actor. Internal to the engine.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "domain/ops.hpp"
#include "domain/permissions.hpp"

namespace hub::engine {

// The first JSON value of the payload written again compactly: object keys in byte order (a repeated key
// keeps its last value), numbers exactly as written, strings with the standard escapes (<, >, &, U+2028 and
// U+2029 escaped, invalid UTF-8 as U+FFFD). An empty payload is null. Fails when the payload does not read as
// JSON.
[[nodiscard]] base::Result<std::string> CanonicalJSON(std::string_view payload);

// The lower-case hex SHA-256 of type, canonical payload, expectedVersion, targetExpectedVersion (decimal, or
// "-" when absent), the actor's user id and device id, joined by NUL bytes. The command id is not part of it.
[[nodiscard]] base::Result<std::string> Fingerprint(const domain::Command& command,
                                                    const domain::Actor& actor);

}  // namespace hub::engine
