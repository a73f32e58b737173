/*
 * Polls the stop token first, then the optional steady-clock deadline.
 */
#include "domain/context.hpp"

namespace hub::domain {

bool Context::Done() const {
  if (Stop.stop_requested()) return true;
  return Deadline && std::chrono::steady_clock::now() >= *Deadline;
}

}  // namespace hub::domain
