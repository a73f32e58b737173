#pragma once
// The layouts behind buildDocument, one per kind, and the arithmetic they share.

#include <cstdint>

#include "base/result.hpp"
#include "domain/print_job.hpp"
#include "printing/document.hpp"
#include "printing/layouts.hpp"

namespace hub::printing {

base::Result<void> kitchenLayout(Document& d, const domain::PrintPayload& p);
base::Result<void> voidLayout(Document& d, const domain::PrintPayload& p);
base::Result<void> checkLayout(Document& d, const domain::PrintPayload& p, const LayoutContext& ctx);
void receiptPayments(Document& d, const domain::Check& c);
base::Result<void> shiftLayout(Document& d, const domain::PrintPayload& p, const LayoutContext& ctx);
base::Result<void> dayLayout(Document& d, const domain::PrintPayload& p, const LayoutContext& ctx);
void testLayout(Document& d, const domain::PrintPayload& p, const LayoutContext& ctx);

// Payload figures come from outside: sums wrap around in 64 bits instead of overflowing.
inline std::int64_t plus(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t minus(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t negated(std::int64_t a) {
  return minus(0, a);
}

}  // namespace hub::printing
