#include "ids/ids.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hubtest/matchers.hpp"

namespace hub::ids {
namespace {

// The whole text matches the ECMAScript pattern. GoogleTest's own MatchesRegex knows only its simple
// expressions on Windows (no classes, no counts), so the tests use the standard library's.
MATCHER_P(MatchesRegex, pattern, "matches " + std::string(pattern)) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

std::uint64_t nowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(NewV7, HasTheVersionSevenLayoutWithTheTimeInFront) {
  const std::uint64_t before = nowMs();
  const std::string id = NewV7();
  const std::uint64_t after = nowMs();
  ASSERT_THAT(id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  const std::uint64_t ms = std::stoull(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
  EXPECT_LE(before, ms) << id;
  EXPECT_LE(ms, after + 1) << id;  // a burst may carry the sequence one millisecond ahead
}

TEST(NewV7, SortsInTheOrderMadeAlsoWithinOneMillisecond) {
  std::vector<std::string> ids(20'000);
  for (auto& id : ids) id = NewV7();
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << "id " << i;
  }
}

// The milliseconds of an id: its first twelve hex digits.
std::uint64_t msOf(const std::string& id) {
  return std::stoull(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
}

const std::chrono::system_clock::time_point kFrozen = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} +
                                                      std::chrono::hours{9} +
                                                      std::chrono::nanoseconds{123'456};
const std::uint64_t kFrozenMs = static_cast<std::uint64_t>(
    std::chrono::floor<std::chrono::milliseconds>(kFrozen).time_since_epoch().count());

TEST(V7Generator, KeepsOrderOnAClockThatStandsStill) {
  V7Generator gen([] { return kFrozen; });
  std::vector<std::string> ids(10'000);
  for (auto& id : ids) id = gen.Next();
  EXPECT_EQ(msOf(ids.front()), kFrozenMs) << ids.front();
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << "id " << i;
  // The sequence counts on; past its 4096 values it carries into the milliseconds, never back.
  EXPECT_GT(msOf(ids.back()), kFrozenMs);
  EXPECT_LE(msOf(ids.back()), kFrozenMs + 3);
}

TEST(V7Generator, KeepsOrderWhenTheClockStepsBack) {
  using namespace std::chrono_literals;
  const std::vector<std::chrono::system_clock::time_point> times = {
      kFrozen, kFrozen + 5ms, kFrozen - 1s, kFrozen - 2h, kFrozen + 5ms, kFrozen + 6ms, kFrozen + 1h};
  std::size_t at = 0;
  V7Generator gen([&] { return times[at]; });
  std::vector<std::string> ids;
  for (at = 0; at < times.size(); ++at) ids.push_back(gen.Next());
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << "id " << i;
  // Behind the clock's earlier reading the ids stay at the time already given out.
  EXPECT_EQ(msOf(ids[2]), kFrozenMs + 5) << ids[2];
  EXPECT_EQ(msOf(ids[3]), kFrozenMs + 5) << ids[3];
  EXPECT_EQ(msOf(ids[5]), kFrozenMs + 6) << "the time leads again once it is ahead: " << ids[5];
  EXPECT_EQ(msOf(ids[6]), kFrozenMs + 3'600'000) << ids[6];
}

TEST(V7Generator, TasksMakingIdsAtOnceNeverShareOne) {
  V7Generator gen([] { return kFrozen; });
  constexpr int kTasks = 4, kEach = 5'000;
  std::vector<std::vector<std::string>> made(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) made[t].push_back(gen.Next());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : made) {
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << "within one task, id " << i;
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kTasks * kEach)) << "some ids were made twice";
}

TEST(NewV7, FormatsTheStandardExample) {
  // The example UUID of the standard: 017F22E2-79B0-7CC3-98C4-DC0C0C07398F.
  const std::array<unsigned char, 8> random{0xd8, 0xc4, 0xdc, 0x0c, 0x0c, 0x07, 0x39, 0x8f};
  EXPECT_EQ(detail::FormatV7(0x017F22E279B0, 0xCC3, random), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
}

TEST(NewV7DeathTest, EndsTheProcessWhenTheRandomSourceFails) {
  std::array<unsigned char, 8> out{};
  auto broken = [](std::span<unsigned char>) -> base::Result<void> { return base::Fail("entropy gone"); };
  EXPECT_EXIT(detail::RandomOrExit(out, broken), ::testing::ExitedWithCode(1), "uuid v7: entropy gone");
}

TEST(RandomToken, IsUnpaddedBase64URLAfterThePrefix) {
  auto secret = RandomToken("", 32);
  ASSERT_OK(secret);
  EXPECT_THAT(*secret, MatchesRegex("[A-Za-z0-9_-]{43}"));

  auto token = RandomToken("dvt_", 32);
  ASSERT_OK(token);
  EXPECT_EQ(token->size(), 47u);
  EXPECT_TRUE(token->starts_with("dvt_")) << *token;
  EXPECT_NE(token->substr(4), *secret);

  auto empty = RandomToken("pre", 0);
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "pre");
}

TEST(RandomToken, EncodesWithTheURLSafeAlphabet) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},  // the two characters where base64url differs from base64
  };
  for (const auto& c : cases) EXPECT_EQ(detail::Base64URL(c.in), c.want) << "input of " << c.in.size() << " bytes";
}

TEST(SHA256Hex, GivesThePublishedDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex(std::string("a\0b", 3)), SHA256Hex(std::string("a\0b", 3)));
  EXPECT_NE(SHA256Hex(std::string("a\0b", 3)), SHA256Hex("a"));  // every byte counts, NULs included
}

// ---- HubKey
// ------------------------------------------------------------------------------------------------

// Digests computed outside OpenSSL (coreutils sha256sum) over the prefix followed by the id's bytes.
TEST(HubKey, IsTheDigestPrefixOfPrefixAndID) {
  struct Case {
    std::string_view id;
    std::string_view key;
  };
  const Case cases[] = {
      {"", "b255af5a4fbf32f7"},  // the prefix alone
      {"01890a5d-ac96-774b-bcce-b302099a8057", "0fde801604fcc566"},
      {std::string_view("a\0b", 3), "bd466390514d7770"},  // every byte counts, a NUL too
      {"şube", "5dcc3c8929126d61"},                        // UTF-8 bytes as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HubKey(c.id), c.key) << "id \"" << c.id << "\"";
  }
}

TEST(HubKey, NeverShowsTheIDsOwnDigest) {
  // SHA-256 of the bare id starts 87bd6ad8b1f005da; the prefix must change that.
  EXPECT_NE(HubKey("01890a5d-ac96-774b-bcce-b302099a8057"), "87bd6ad8b1f005da");
  EXPECT_NE(HubKey("a"), HubKey(std::string_view("a\0b", 3)));
}

TEST(HubKey, IsSixteenLowerCaseHexDigitsAndStable) {
  for (const std::string& id : std::vector<std::string>{
           "x", "HUB-UPPER", "01890A5D-AC96-774B-BCCE-B302099A8057", std::string(1000, 'z')}) {
    const std::string key = HubKey(id);
    EXPECT_EQ(key.size(), 16u) << key;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(HubKey(id), key);
  }
}

}  // namespace
}  // namespace hub::ids
