#include "domain/device.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hubtest/matchers.hpp"

namespace hub::domain {
namespace {

Device LiveDevice() {
  return Device{"01890000-0000-7000-8000-000000000001",
                "d0000000-0000-4000-8000-000000000001",
                "u-waiter",
                "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                "Garson tableti",
                std::string(kPlatformAndroid),
                "2024-03-01T09:00:00.000Z",
                "2024-03-01T12:30:00.000Z",
                std::nullopt,
                std::nullopt};
}

TEST(DeviceJSON, LiveRowIsWrittenWithNullRevocationAndWithoutItsTokenHash) {
  const Device d = LiveDevice();
  const std::string j = json::Write(d);
  EXPECT_EQ(j, R"({"id":"01890000-0000-7000-8000-000000000001","deviceId":"d0000000-0000-4000-8000-000000000001",)"
               R"("userId":"u-waiter","deviceName":"Garson tableti","platform":"android",)"
               R"("createdAt":"2024-03-01T09:00:00.000Z","lastSeenAt":"2024-03-01T12:30:00.000Z",)"
               R"("revokedAt":null,"revokeReason":null})");
  EXPECT_EQ(j.find(d.TokenHash), std::string::npos) << j;

  Device back;
  ASSERT_OK(json::DecodeLenient(j, back));
  Device want = d;
  want.TokenHash.clear();
  EXPECT_EQ(back, want) << json::Write(back);
}

TEST(DeviceJSON, RevokedRowReadsBackAndNeverTakesAHashFromText) {
  Device d = LiveDevice();
  d.TokenHash.clear();
  d.RevokedAt = "2024-03-02T05:10:00.000Z";
  d.RevokeReason = std::string(kRevokeUserInactive);
  const std::string j = json::Write(d);
  EXPECT_EQ(j, R"({"id":"01890000-0000-7000-8000-000000000001","deviceId":"d0000000-0000-4000-8000-000000000001",)"
               R"("userId":"u-waiter","deviceName":"Garson tableti","platform":"android",)"
               R"("createdAt":"2024-03-01T09:00:00.000Z","lastSeenAt":"2024-03-01T12:30:00.000Z",)"
               R"("revokedAt":"2024-03-02T05:10:00.000Z","revokeReason":"USER_INACTIVE"})");

  // A text that names a token hash under any spelling must not plant one in the row.
  std::string withHash = j;
  withHash.insert(1, R"("tokenHash":"abc","TokenHash":"def",)");
  Device back;
  ASSERT_OK(json::DecodeLenient(withHash, back));
  EXPECT_EQ(back, d) << json::Write(back);
  EXPECT_TRUE(back.TokenHash.empty()) << back.TokenHash;
}

}  // namespace
}  // namespace hub::domain
