#pragma once
// What the benchmarks' terminals send of a check's life over a keep-alive connection: one command and the
// check its answer gives back, and the payloads of the steps every life ends with.

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/blocking_client.hpp"
#include "domain/ops.hpp"
#include "hubtest/terminal_ids.hpp"
#include "json/json.hpp"

namespace hub::bench {

// The check after a command, as its answer gives it.
struct CheckAfter {
  std::int64_t Seq = 0, Version = 0, BalanceKurus = 0;
};

// Sends one command on the check (with the check's version it expects, when expected ≥ 0).
inline CheckAfter SendCheckCommand(Conn& conn, const std::string& token, const std::string& device,
                                   std::string_view type, const std::string& payload,
                                   std::int64_t expected = -1) {
  const std::string version = expected >= 0 ? fmt::format(R"("expectedVersion":{},)", expected) : "";
  const std::string answer = conn.command(token, device,
                                          fmt::format(R"({{"commandId":"{}","type":"{}",{}"payload":{}}})",
                                                      hub::testing::NewV4(), type, version, payload));
  domain::CommandResult r;
  if (!json::DecodeLenient(answer, r) || r.Seq <= 0 || r.After.Checks.empty())
    throw std::runtime_error(fmt::format("unexpected answer to {}: {}", type, answer));
  return {r.Seq, r.After.Checks.front().Version, r.After.Checks.front().Totals.BalanceKurus};
}

// The whole balance paid by card, and the check closed without a receipt.
inline std::string CardPaymentPayload(std::string_view check, std::int64_t amountKurus) {
  return fmt::format(R"({{"checkId":"{}","paymentId":"{}","method":"CARD","amountKurus":{},)"
                     R"("fiscalReceiptIssued":false,"allocation":{{"kind":"FULL"}}}})",
                     check, hub::testing::NewV4(), amountKurus);
}
inline std::string ClosePayload(std::string_view check) {
  return fmt::format(R"({{"checkId":"{}","printReceipt":false}})", check);
}

}  // namespace hub::bench
