#pragma once
// Identifiers the hub assigns itself, random tokens and digests. No state of their own beyond the ordering
// of UUIDs; every function may be called from any task at any time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace hub::ids {

// A new UUID version 7: 36 characters, lower-case hexadecimal in 8-4-4-4-12 groups. The first 48 bits are
// the Unix time in milliseconds (other components read a creation time back out of the first twelve digits),
// and a value made later in this process always sorts after one made earlier, also within a millisecond.
// It cannot fail: when the random source fails the process ends with "uuid v7: <error>".
std::string NewV7();

// Makes version 7 UUIDs on a time source of its own; NewV7 is one of these on the system clock, shared by the
// whole process. Each value sorts after every value this generator made before, also when the time stands
// still or steps back (the wall clock is corrected): the 12 bits after the milliseconds then count on from
// the last value instead of following the time. Safe to use from any task.
class V7Generator {
 public:
  using TimeSource = std::function<std::chrono::system_clock::time_point()>;
  explicit V7Generator(TimeSource now);
  V7Generator(const V7Generator&) = delete;
  V7Generator& operator=(const V7Generator&) = delete;

  std::string Next();

 private:
  std::uint64_t nextTime();

  TimeSource now_;
  // The time part of the last UUID made: milliseconds << 12 | a 12-bit sequence.
  std::atomic<std::uint64_t> last_{0};
};

// The usual text of a UUID's 16 bytes: 36 characters, lower-case hexadecimal in 8-4-4-4-12 groups.
std::string FormatUUID(std::span<const unsigned char, 16> bytes);

// n bytes from the cryptographically secure random source in unpadded base64url, appended to prefix.
// On failure of the source: its error, unchanged.
[[nodiscard]] base::Result<std::string> RandomToken(std::string_view prefix, std::size_t n);

// The SHA-256 digest of the text's bytes as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view text);

// Put before the hub id when its key is hashed. Fixed for good: changing it changes every hub's key.
inline constexpr std::string_view kHubKeyPrefix = "velisto-hub-key";
static_assert(kHubKeyPrefix.size() == 15);

// A short public fingerprint of a hub id that does not reveal the id: the first 16 of the 64 lower-case hex
// digits of SHA-256(kHubKeyPrefix + hubID). The same id always gives the same key; it cannot fail.
std::string HubKey(std::string_view hubID);

namespace detail {

using RandomFill = std::function<base::Result<void>(std::span<unsigned char>)>;

// Fills out from the system's secure random source (platform/crypto.hpp).
[[nodiscard]] base::Result<void> SecureRandom(std::span<unsigned char> out);
// Fills out with fill, or writes "uuid v7: <error>" to standard error and ends the process.
void RandomOrExit(std::span<unsigned char> out, const RandomFill& fill);
// The text of a version 7 UUID: 48 bits of milliseconds, 12 bits of sequence and the low 62 bits of random
// (its first byte's two top bits give way to the variant).
std::string FormatV7(std::uint64_t unixMs, std::uint16_t seq, std::span<const unsigned char, 8> random);

// Unpadded base64url (the URL- and file-safe alphabet, no trailing "=").
std::string Base64URL(std::string_view bytes);

}  // namespace detail

}  // namespace hub::ids
