#pragma once
// Steps the tests of the check commands share: a harness with a check to work on, the common commands as
// one-liners, and the test of a refusal that must leave nothing behind.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.hpp"
#include "domain/shift.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/terminal_ids.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::engine::checktest {

using hub::testing::CommandOptions;
using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::LineSpec;
namespace sample = hub::testing::sample;

using CommandR = base::Result<domain::CommandResult>;

inline void ExpectIssue(const CommandR& r, std::string_view path, std::string_view message) {
  ASSERT_THAT(r, ErrorIs("COMMAND_INVALID"));
  const domain::Error* e = domain::AsError(r.error());
  ASSERT_EQ(e->Issues.size(), 1u) << hub::testing::DescribeError(r.error());
  EXPECT_EQ(e->Issues[0].Path, path);
  EXPECT_EQ(e->Issues[0].Message, message);
}

// One refusal of a table: the command and what it must answer. An empty path means no issue.
struct Refusal {
  std::string name;
  const domain::Actor* actor;
  std::string type;
  std::string payload;
  CommandOptions options;
  std::string code;
  int status = 409;
  std::string message = {};  // empty: the code table's
  std::string path = {};     // the single issue's path for "COMMAND_INVALID"
};

inline std::string Payload(std::string_view check, std::string_view members = "") {
  return fmt::format(R"({{"checkId":"{}"{}{}}})", check, members.empty() ? "" : ",", members);
}

inline constexpr std::string_view kAmount = R"({"kind":"AMOUNT"})";

// A "CHECK_PAYMENT_ADDED" payload; `extra` holds further members.
inline std::string PaymentJSON(std::string_view check, std::string_view method, int64_t amount,
                               std::string_view allocation = kAmount, std::string_view extra = "",
                               const std::string& paymentID = hub::testing::NewV4()) {
  return fmt::format(R"({{"checkId":"{}","paymentId":"{}","method":"{}","amountKurus":{},)"
                     R"("fiscalReceiptIssued":false,"allocation":{}{}{}}})",
                     check, paymentID, method, amount, allocation, extra.empty() ? "" : ",", extra);
}

// Changes the database while the engine is closed, then opens it again.
template <class F>
void WithStore(EngineHarness& h, F&& step) {
  h.Close();
  {
    auto db = store::DB::Open(h.DBPath());
    ASSERT_OK(db);
    auto tx = (*db)->Begin();
    ASSERT_OK(tx);
    step(*tx);
    ASSERT_OK(tx->Commit());
    ASSERT_OK((*db)->Close());
  }
  ASSERT_OK(h.Open());
}

class CheckTest : public ::testing::Test {
 protected:
  CheckTest() = default;
  explicit CheckTest(EngineHarness::Setup setup) : h(std::move(setup)) {}

  // Runs every refusal in order; each must answer exactly as given, write no operation, use no seq, print
  // nothing and leave the checks as they were.
  void ExpectRefusals(const std::vector<Refusal>& cases, const std::vector<std::string>& checks) {
    const int64_t ops = h.QueryInt("SELECT COUNT(*) FROM ops");
    const std::size_t jobs = h.Sink().Jobs().size();
    std::vector<domain::Check> before;
    for (const std::string& id : checks) before.push_back(h.LiveCheck(id));
    auto sub = h.E().Subscribe(std::nullopt);
    ASSERT_OK(sub);
    for (const Refusal& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto r = h.Exec(*tc.actor, tc.type, tc.payload, tc.options);
      ASSERT_THAT(r, ErrorIs(tc.code));
      const domain::Error* e = domain::AsError(r.error());
      EXPECT_EQ(e->Status, tc.status);
      if (!tc.message.empty() && tc.path.empty()) {
        EXPECT_EQ(e->Message, tc.message);
      }
      if (!tc.path.empty()) {
        ASSERT_EQ(e->Issues.size(), 1u) << hub::testing::DescribeError(r.error());
        EXPECT_EQ(e->Issues[0].Path, tc.path);
        if (!tc.message.empty()) {
          EXPECT_EQ(e->Issues[0].Message, tc.message);
        }
      } else {
        EXPECT_TRUE(e->Issues.empty()) << hub::testing::DescribeError(r.error());
      }
    }
    EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops"), ops);
    EXPECT_EQ(h.QueryInt("SELECT COALESCE(MAX(seq),0) FROM ops"), ops) << "no seq used";
    EXPECT_EQ(h.Sink().Jobs().size(), jobs);
    const auto events = hub::testing::Queued(**sub);
    ASSERT_EQ(events.size(), 1u) << "nothing published";
    EXPECT_EQ(events[0]->Type, "hello");
    for (std::size_t i = 0; i < checks.size(); ++i) EXPECT_EQ(h.LiveCheck(checks[i]), before[i]);
  }

  // The command, answered successfully.
  domain::CommandResult Ok(const domain::Actor& actor, std::string_view type, std::string_view payload,
                           CommandOptions options = {}) {
    auto r = h.Exec(actor, type, payload, std::move(options));
    EXPECT_TRUE(r) << type << " " << payload << ": " << hub::testing::DescribeError(r.error());
    return r ? *r : domain::CommandResult{};
  }
  // The check's version as the engine holds it.
  int64_t V(std::string_view check) { return h.LiveCheck(check).Version; }
  CommandOptions At(std::string_view check) { return {.ExpectedVersion = V(check)}; }

  // Adds the lines and returns their ids.
  std::vector<std::string> Add(std::string_view check, std::vector<LineSpec> lines) {
    for (LineSpec& l : lines) {
      if (l.LineID.empty()) l.LineID = hub::testing::NewV4();
    }
    h.AddLines(h.Owner(), check, lines);
    std::vector<std::string> out;
    for (const LineSpec& l : lines) out.push_back(l.LineID);
    return out;
  }
  void FireAll(std::string_view check) {
    Ok(h.Owner(), "CHECK_LINES_FIRED", fmt::format(R"({{"checkId":"{}"}})", check));
  }
  // A payment of the owner; `extra` holds further members (`"tenderedKurus":2000`).
  CommandR Pay(std::string_view check, std::string_view method, int64_t amount,
               std::string_view allocation = kAmount, std::string_view extra = "",
               const std::string& paymentID = hub::testing::NewV4()) {
    return h.Exec(h.Owner(), "CHECK_PAYMENT_ADDED",
                  PaymentJSON(check, method, amount, allocation, extra, paymentID), At(check));
  }
  // An open shift in the store, as the shift commands would leave it; the engine is opened again.
  domain::Shift SeedShift(int64_t openingCash, std::string id = hub::testing::NewV4()) {
    domain::Shift s;
    s.ID = std::move(id);
    s.RestaurantID.assign(sample::kRestaurant);
    s.HubID.assign(sample::kHub);
    s.HubEpoch = 1;
    s.BusinessDate = "2026-03-10";
    s.Status = "OPEN";
    s.OpenedAt = "2026-03-10T08:00:00.000Z";
    s.OpenedByUserID = h.Cashier().UserID;
    s.OpeningCashKurus = openingCash;
    s.Version = 1;
    s.UpdatedAt = s.OpenedAt;
    WithStore(h, [&](store::Tx& tx) { ASSERT_OK(tx.UpsertShift(s)); });
    return s;
  }

  EngineHarness h;
};

}  // namespace hub::engine::checktest
