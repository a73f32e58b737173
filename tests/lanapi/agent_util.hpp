#pragma once
// A print agent for the tests of the print-agent endpoint: it connects with an actor's device, reads the
// hub's frames and reads the endpoint's status.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/beast/core/detail/base64.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "hubtest/ws_client.hpp"
#include "json/json.hpp"
#include "pos_fixture.hpp"

namespace hub::lanapi {

using testing::WsClient;
using testing::WsFrame;

constexpr std::string_view kHello = R"({"type":"hello","protocol":1,"ackTimeoutMs":30000})";

inline std::string agentTarget(PosHub& hub, const domain::Actor& a) {
  return fmt::format("/hub/v1/print-agent?token={}&device={}", hub.Token(a), PosHub::DeviceOf(a));
}

// An agent that has read the hello; receiveBuffer as for WsClient::Connect.
inline std::unique_ptr<WsClient> connectAgent(PosHub& hub, const domain::Actor& a, int receiveBuffer = 0) {
  auto ws = WsClient::Connect(hub.Port(), agentTarget(hub, a), receiveBuffer);
  EXPECT_TRUE(ws) << (ws ? "" : ws.error());
  if (!ws) return nullptr;
  EXPECT_EQ((*ws)->Next().Data, kHello);
  return std::move(*ws);
}

struct JobFrame {
  std::string Type, JobID, Kind, Data;
  int64_t Attempt = 0;
};
constexpr auto FieldTable(json::Of<JobFrame>) {
  return json::table(json::field("type", &JobFrame::Type), json::field("jobId", &JobFrame::JobID),
                     json::field("attempt", &JobFrame::Attempt), json::field("kind", &JobFrame::Kind),
                     json::field("data", &JobFrame::Data));
}

inline JobFrame jobFrame(const WsFrame& f) {
  JobFrame j;
  EXPECT_TRUE(json::DecodeLenient(f.Data, j)) << f.Data;
  EXPECT_EQ(j.Type, "job") << f.Data;
  return j;
}

// The agent's acknowledgement of a job frame: printed.
inline std::string ackOf(const JobFrame& j) {
  return fmt::format(R"({{"type":"ack","jobId":"{}","attempt":{},"started":true,"error":null}})", j.JobID,
                     j.Attempt);
}

inline std::string base64Decode(std::string_view s) {
  std::string out(boost::beast::detail::base64::decoded_size(s.size()), '\0');
  auto [n, used] = boost::beast::detail::base64::decode(out.data(), s.data(), s.size());
  out.resize(n);
  return out;
}

inline std::string statusOf(PosHub& hub, const domain::Actor& a) {
  auto r = hub.Get(a, "/hub/v1/print-agent/status");
  EXPECT_EQ(r.Status, 200) << r.Body;
  return r.Body;
}

// Waits until the status holds the text (the server ends a connection just after its last frame).
inline bool awaitStatus(PosHub& hub, const domain::Actor& a, std::string_view text) {
  const auto limit = std::chrono::steady_clock::now() + printing::testing::kWaitLimit;
  while (statusOf(hub, a).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace hub::lanapi
