#pragma once
// One terminal serving checks through their life over a keep-alive connection, one command at a time, as a
// till does in service: a check is opened, ordered and fired in three rounds of one to three lines, its
// guests updated, paid by card and closed (kCommandsPerCheck commands, one operation each), then the next.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/blocking_client.hpp"
#include "common/check_commands.hpp"
#include "common/staff.hpp"
#include "domain/ops.hpp"
#include "hubtest/terminal_ids.hpp"
#include "json/json.hpp"

namespace hub::bench {

class CheckLife {
 public:
  static constexpr int kCommandsPerCheck = 10;
  static constexpr int kRounds = 3;

  CheckLife(std::uint16_t port, std::string token, std::string device, int salt)
      : port_(port), token_(std::move(token)), device_(std::move(device)), salt_(salt) {}

  // Sends the next command of the check's life; the seq of its operation.
  std::int64_t Next() {
    std::string type, payload;
    std::int64_t expected = -1;
    const int step = static_cast<int>(sent_.load() % kCommandsPerCheck);
    if (step == 0) {
      check_ = hub::testing::NewV4();
      type = "CHECK_OPENED";
      payload =
          fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":2}})", check_);
    } else if (step <= 2 * kRounds) {
      if (step % 2 == 1) {
        const int round = step / 2, n = 1 + (salt_ + checks_ + round) % 3;
        std::string lines;
        for (int i = 0; i < n; ++i) {
          const int k = salt_ + checks_ + round + i;
          lines +=
              fmt::format(R"({}{{"lineId":"{}","productId":"{}","quantity":{},"optionIds":[],"hold":false}})",
                          i ? "," : "", hub::testing::NewV4(), LanProductID(k % kLanProducts), 1 + k % 2);
        }
        type = "CHECK_LINES_ADDED";
        payload = fmt::format(R"({{"checkId":"{}","lines":[{}]}})", check_, lines);
      } else {
        type = "CHECK_LINES_FIRED";
        payload = fmt::format(R"({{"checkId":"{}"}})", check_);
      }
    } else if (step == 2 * kRounds + 1) {
      type = "CHECK_DETAILS_UPDATED";
      payload = fmt::format(R"({{"checkId":"{}","guestCount":{}}})", check_, 1 + (salt_ + checks_) % 6);
    } else if (step == 2 * kRounds + 2) {
      type = "CHECK_PAYMENT_ADDED";
      payload = CardPaymentPayload(check_, balance_);
      expected = version_;
    } else {
      type = "CHECK_CLOSED";
      payload = ClosePayload(check_);
      expected = version_;
    }
    // Connected at the first command: the hub gives a fresh connection only so long for its first request.
    if (!conn_) conn_.emplace(port_);
    const CheckAfter r = SendCheckCommand(*conn_, token_, device_, type, payload, expected);
    version_ = r.Version;
    balance_ = r.BalanceKurus;
    if (step == kCommandsPerCheck - 1) {
      ++checks_;
      closed_.fetch_add(1, std::memory_order_relaxed);
    }
    sent_.fetch_add(1, std::memory_order_relaxed);
    lastSeq_.store(std::max(lastSeq_.load(), r.Seq), std::memory_order_relaxed);
    return r.Seq;
  }

  // Read by other threads while the terminal runs.
  std::int64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  std::int64_t Closed() const { return closed_.load(std::memory_order_relaxed); }
  std::int64_t LastSeq() const { return lastSeq_.load(std::memory_order_relaxed); }

 private:
  std::uint16_t port_ = 0;
  std::optional<Conn> conn_;
  std::string token_, device_, check_;
  int salt_ = 0, checks_ = 0;
  std::int64_t version_ = 0, balance_ = 0;
  std::atomic<std::int64_t> sent_{0}, closed_{0}, lastSeq_{0};
};

}  // namespace hub::bench
