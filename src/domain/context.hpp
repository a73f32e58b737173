#pragma once
// What every port of the hub shares: the instants and the caller's cancellation that cross them, and the
// conventions they keep. The ports themselves are one header per group of users (store_port.hpp,
// engine_port.hpp, ledger_port.hpp, print_port.hpp, cloud_port.hpp, auth_port.hpp, auth_store_port.hpp), so
// that a component includes only the ports it calls or implements.
//
// Nothing here is implemented in the domain: each port is an abstract class that one service implements and
// the host application hands to the others, by reference, when it wires them together. A port never owns the
// service behind it, and nothing but the host constructs another service.
//
// Conventions shared by every port:
// - Operations are declared in the order of their names (their slot order). Each operation that can fail
//   returns a Result; failures meant for a terminal carry a domain Error with its code. Nothing else reports
//   a failure, and no exception leaves an implementation.
// - A value that may be absent is a std::optional; a lookup that may find nothing returns
//   Result<std::optional<T>>, so "not found" (an empty optional) and "failed" (an error) stay apart.
// - Records go in as const references and come out by value: what the caller gets is its own copy (checks
//   and shifts of the engine's live state are copied, rows of the database are new), with one exception —
//   the master data, which the engine shares read-only (see Engine::Master).
// - Every operation may be called from any thread; implementations take their own locks.

#include <chrono>
#include <optional>
#include <stop_token>

namespace hub::domain {

// Instants passed through the ports. The same type as the clock's time on this platform, so the hub's
// adjustable clock converts to it without loss; the domain cannot name the clock itself (it sits below it).
using Instant = std::chrono::system_clock::time_point;

// The caller's cancellation: a stop request and, optionally, a deadline. A default Context never ends, which
// is what a caller without a deadline of its own passes.
struct Context {
  std::stop_token Stop;
  std::optional<std::chrono::steady_clock::time_point> Deadline;

  // True once a stop has been requested or the deadline has passed.
  bool Done() const;
};

}  // namespace hub::domain
