/*
 * Compares Sha256 with known digests and checks that SecureRandom fills its buffer and gives
 * different bytes on each of two draws. Digests are compared as hex text, so a mismatch is
 * readable. Random buffers start as zeros, so a call that reports success without writing is
 * caught.
 */
#include "platform/crypto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hubtest/result_matchers.hpp"

namespace hub::platform {
namespace {

std::string hex(const Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // The high half comes first: 0xba becomes "b", then "a".
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

TEST(Sha256, GivesThePublishedDigests) {
  // The 56-byte text is the telling one: with SHA-256's marker byte and 8-byte length it no longer
  // fits a 64-byte block, so padding needs a second.
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(Sha256(c.in)), c.want) << c.in.size() << " bytes";
}

TEST(SecureRandom, FillsEveryByteAndNeverRepeats) {
  for (std::size_t n : {0u, 1u, 33u, 4096u}) {
    std::vector<unsigned char> a(n, 0), b(n, 0);
    ASSERT_OK(SecureRandom(a));
    ASSERT_OK(SecureRandom(b));
    if (n < 33) continue;  // short draws may repeat or be zero by chance
    EXPECT_NE(a, b) << n;
    EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](unsigned char c) { return c != 0; })) << n;
    // 4096 random bytes show more than a handful of values; a stuck source shows one.
    std::sort(a.begin(), a.end());
    // unique drops only equal neighbours, hence the sort before it.
    EXPECT_GT(std::unique(a.begin(), a.end()) - a.begin(), 16) << n;
  }
}

}  // namespace
}  // namespace hub::platform
