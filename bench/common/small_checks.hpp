#pragma once
// One terminal building small checks over a keep-alive connection, one command at a time: a check is opened,
// gets its lines a few at a time, is fired, paid by card and closed, then the next, so that the hub holds a
// restaurant's few open checks, not every check of the log.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/check_commands.hpp"
#include "common/staff.hpp"
#include "hubtest/terminal_ids.hpp"

namespace hub::bench {

class SmallChecks {
 public:
  struct Shape {
    int LinesPerCheck = 8;
    int LinesPerAdd = 3;  // a "CHECK_LINES_ADDED" adds 1…LinesPerAdd lines
  };

  // Device `device`'s terminal, with its token, on the hub at `port`.
  SmallChecks(std::uint16_t port, std::string token, int device, Shape shape)
      : conn_(port), token_(std::move(token)), device_(LanDeviceID(device)), salt_(device), shape_(shape) {}

  // The next command of the check's life; the seq of its operation.
  std::int64_t Next() {
    std::string type, payload;
    std::int64_t expected = -1;
    if (check_.empty() || closed_) {
      check_ = hub::testing::NewV4();
      lines_ = 0;
      fired_ = paid_ = closed_ = false;
      type = "CHECK_OPENED";
      payload =
          fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":2}})", check_);
    } else if (lines_ < shape_.LinesPerCheck) {
      const int n = std::min(1 + static_cast<int>(sent_ % shape_.LinesPerAdd), shape_.LinesPerCheck - lines_);
      std::string ls;
      for (int i = 0; i < n; ++i) {
        const int k = salt_ + lines_ + i;
        ls += fmt::format(R"({}{{"lineId":"{}","productId":"{}","quantity":{},"optionIds":[],"hold":false}})",
                          i ? "," : "", hub::testing::NewV4(), LanProductID(k % kLanProducts), 1 + k % 2);
      }
      lines_ += n;
      type = "CHECK_LINES_ADDED";
      payload = fmt::format(R"({{"checkId":"{}","lines":[{}]}})", check_, ls);
    } else if (!fired_) {
      fired_ = true;
      type = "CHECK_LINES_FIRED";
      payload = fmt::format(R"({{"checkId":"{}"}})", check_);
    } else if (!paid_) {
      paid_ = true;
      type = "CHECK_PAYMENT_ADDED";
      payload = CardPaymentPayload(check_, balance_);
      expected = version_;
    } else {
      closed_ = true;
      type = "CHECK_CLOSED";
      payload = ClosePayload(check_);
      expected = version_;
    }
    const CheckAfter r = SendCheckCommand(conn_, token_, device_, type, payload, expected);
    version_ = r.Version;
    balance_ = r.BalanceKurus;
    ++sent_;
    return r.Seq;
  }

 private:
  Conn conn_;
  std::string token_, device_, check_;
  int lines_ = 0, salt_ = 0;
  Shape shape_;
  bool fired_ = false, paid_ = false, closed_ = false;
  std::int64_t version_ = 0, balance_ = 0, sent_ = 0;
};

}  // namespace hub::bench
