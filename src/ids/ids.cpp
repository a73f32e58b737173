#include "ids/ids.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto.hpp"

namespace hub::ids {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

namespace detail {

base::Result<void> SecureRandom(std::span<unsigned char> out) {
  return platform::SecureRandom(out);
}

void RandomOrExit(std::span<unsigned char> out, const RandomFill& fill) {
  auto r = fill(out);
  if (r) return;
  // Callers treat an id as always valid, so there is no error to return: without randomness the hub
  // cannot make ids that stay unique, and it stops rather than continue with bad ones.
  const std::string message = fmt::format("uuid v7: {}\n", r.error().text());
  std::fputs(message.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

std::string FormatV7(std::uint64_t unixMs, std::uint16_t seq, std::span<const unsigned char, 8> random) {
  std::array<unsigned char, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(unixMs >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | ((seq >> 8) & 0x0F));
  b[7] = static_cast<unsigned char>(seq);
  std::copy(random.begin(), random.end(), b.begin() + 8);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
  return FormatUUID(b);
}

std::string Base64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  auto at = [&](std::size_t k) -> std::uint32_t { return static_cast<unsigned char>(bytes[k]); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64URL[v >> shift & 63];
  }
  const std::size_t rest = bytes.size() - i;  // 0, 1 or 2 bytes give 0, 2 or 3 characters
  if (rest > 0) {
    const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kBase64URL[v >> 18 & 63];
    out += kBase64URL[v >> 12 & 63];
    if (rest == 2) out += kBase64URL[v >> 6 & 63];
  }
  return out;
}

}  // namespace detail

V7Generator::V7Generator(TimeSource now) : now_(std::move(now)) {}

std::uint64_t V7Generator::nextTime() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  const std::uint64_t ms = static_cast<std::uint64_t>(ns / 1'000'000);
  // The fraction of the millisecond scaled to 12 bits (0 … 3906) seeds the sequence, so ids of different
  // processes in one millisecond still mostly follow the time.
  const std::uint64_t frac = static_cast<std::uint64_t>(ns % 1'000'000) >> 8;
  const std::uint64_t want = ms << 12 | frac;
  // Every new UUID takes a strictly larger value, which is what keeps ids made in one millisecond (or after
  // the wall clock stepped back) in the order they were made; under a burst of more than 4096 ids per
  // millisecond the millisecond field runs briefly ahead of the clock, as the UUID standard allows.
  std::uint64_t last = last_.load();
  for (;;) {
    const std::uint64_t next = want > last ? want : last + 1;
    if (last_.compare_exchange_weak(last, next)) return next;
  }
}

std::string V7Generator::Next() {
  std::array<unsigned char, 8> random{};
  detail::RandomOrExit(random, detail::SecureRandom);
  const std::uint64_t t = nextTime();
  return detail::FormatV7(t >> 12, static_cast<std::uint16_t>(t & 0x0FFF), random);
}

std::string NewV7() {
  static V7Generator process([] { return std::chrono::system_clock::now(); });
  return process.Next();
}

std::string FormatUUID(std::span<const unsigned char, 16> bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

base::Result<std::string> RandomToken(std::string_view prefix, std::size_t n) {
  std::string bytes(n, '\0');
  TRY(detail::SecureRandom(std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size())));
  return std::string(prefix) + detail::Base64URL(bytes);
}

std::string SHA256Hex(std::string_view text) {
  const platform::Sha256Digest digest = platform::Sha256(text);
  std::string out;
  out.reserve(2 * digest.size());
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

// The key shows the first 16 of the digest's 64 hex digits.
std::string HubKey(std::string_view hubID) {
  std::string input;
  input.reserve(kHubKeyPrefix.size() + hubID.size());
  input.append(kHubKeyPrefix);
  input.append(hubID);
  return SHA256Hex(input).substr(0, 16);
}

}  // namespace hub::ids
