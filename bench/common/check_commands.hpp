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

// The hub's open business day, as its bootstrap gives it to the device.
inline std::string OpenBusinessDate(Conn& conn, const std::string& token, const std::string& device) {
  namespace http = boost::beast::http;
  http::request<http::empty_body> req{http::verb::get, "/hub/v1/bootstrap", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + token);
  req.set("X-Velisto-Device", device);
  const std::string boot = conn.roundTrip(req);
  constexpr std::string_view kKey = R"("openBusinessDate":")";
  const auto at = boot.find(kKey);
  if (at == std::string::npos) throw std::runtime_error("no open business day: " + boot.substr(0, 300));
  return boot.substr(at + kKey.size(), 10);
}

// Closes the business day of date by the device (one of the owner's); throws unless the hub takes it.
inline void CloseDay(Conn& conn, const std::string& token, const std::string& device, std::string_view date) {
  const std::string answer = conn.command(
      token, device,
      fmt::format(
          R"({{"commandId":"{}","type":"DAY_CLOSED","payload":{{"dayClosureId":"{}","businessDate":"{}"}}}})",
          hub::testing::NewV4(), hub::testing::NewV4(), date));
  if (answer.find(R"("seq":)") == std::string::npos)
    throw std::runtime_error("the day did not close: " + answer.substr(0, 300));
}

}  // namespace hub::bench
