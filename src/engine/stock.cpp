// The stock pass of every command and the follow-up operations it leaves: one "STOCK_CONSUMED" per
// consumption, then one "PRODUCT_SOLD_OUT_SET" per automatic sold-out change.

#include <string>

#include "domain/ops.hpp"
#include "engine/engine.hpp"
#include "engine/handlers.hpp"
#include "engine/state.hpp"

namespace hub::engine {

base::Result<void> stockPass(Work&) {
  // No command that is handled consumes recipes or touches a level yet: nothing to settle or mark.
  return {};
}

base::Result<std::vector<domain::Op>> Engine::followUpOps(const State& s, const Work& w, int64_t seq) const {
  std::vector<domain::Op> out;
  const std::optional<std::string> actor = w.A.UserID;
  for (const Consumption& c : w.Consumptions) {
    domain::OpAfter after;
    after.StockLevels = c.Levels;
    after.StockMovements = c.Movements;
    out.push_back(
        TRY(internalOp(s, ++seq, domain::kOpStockConsumed, actor, domain::kHubDeviceID, w.BusinessDate,
                       w.NowS, domain::PayloadRecord(c.Payload), std::move(after))));
  }
  for (const domain::SoldOut& m : w.AutoSoldOut) {
    domain::OpAfter after;
    after.SoldOut.push_back(m);
    const domain::ProductSoldOutSetPayload payload{.ProductID = m.ProductID, .SoldOut = m.SoldOut};
    out.push_back(TRY(internalOp(s, ++seq, domain::kOpProductSoldOutSet, actor, domain::kHubDeviceID,
                                 w.BusinessDate, w.NowS, domain::PayloadRecord(payload), std::move(after))));
  }
  return out;
}

}  // namespace hub::engine
