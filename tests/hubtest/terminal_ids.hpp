#pragma once
// The ids a terminal chooses for what its commands create (checks, lines, payments, commands, shifts, stock
// movements): random UUIDs of version 4, as a browser's crypto.randomUUID() makes them. They follow no
// order at all, unlike the time-ordered ids the hub makes itself, so the tests and benchmarks that stand in
// for terminals make theirs here, and a structure that only copes with ids in the order of their making
// shows it.

#include <array>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "ids/ids.hpp"

namespace hub::testing {

// Version 4 UUIDs from a generator of their own: the same seed gives the same ids.
class V4Generator {
 public:
  explicit V4Generator(std::uint64_t seed) : random_(seed) {}

  std::string Next() {
    std::array<unsigned char, 16> b{};
    for (std::size_t i = 0; i < b.size(); i += 8) {
      const std::uint64_t v = random_();
      for (std::size_t k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10 (RFC 4122)
    return ids::FormatUUID(b);
  }

 private:
  std::mt19937_64 random_;
};

namespace detail {
inline std::uint64_t freshSeed() {
  std::random_device d;
  return std::uint64_t{d()} << 32 | d();
}
struct ProcessV4 {
  std::mutex mu;
  V4Generator gen{freshSeed()};
};
inline ProcessV4& processV4() {
  static ProcessV4 p;
  return p;
}
}  // namespace detail

// A new version 4 UUID from the process's generator, from any thread.
inline std::string NewV4() {
  auto& p = detail::processV4();
  std::lock_guard lock(p.mu);
  return p.gen.Next();
}

// Starts the process's generator again from the seed, so that the ids that follow are those of every run.
inline void SeedV4(std::uint64_t seed) {
  auto& p = detail::processV4();
  std::lock_guard lock(p.mu);
  p.gen = V4Generator(seed);
}

}  // namespace hub::testing
