#pragma once
// A signed 128-bit integer for the money and count arithmetic that must not overflow 64 bits (a stored amount
// times a stored quantity, a sum of deltas, the difference of two seqs). Not every target has a built-in
// 128-bit type (32-bit Windows has none), so this one is written out: two 64-bit halves in two's complement,
// with the results the built-in type gives (the low 128 bits of a product, a quotient truncated towards 0).

#include <compare>
#include <cstdint>

namespace hub::base {

class Int128 {
 public:
  constexpr Int128() = default;
  constexpr Int128(std::int64_t v)  // NOLINT: widening, as the built-in conversion
      : hi_(v < 0 ? ~std::uint64_t{0} : 0), lo_(static_cast<std::uint64_t>(v)) {}

  // The low 64 bits as a signed value, as a narrowing cast of the built-in type gives.
  constexpr explicit operator std::int64_t() const { return static_cast<std::int64_t>(lo_); }

  friend constexpr Int128 operator+(Int128 a, Int128 b) {
    const std::uint64_t lo = a.lo_ + b.lo_;
    return Int128(a.hi_ + b.hi_ + (lo < a.lo_ ? 1 : 0), lo);
  }
  constexpr Int128 operator-() const { return Int128(~hi_ + (lo_ == 0 ? 1 : 0), ~lo_ + 1); }
  friend constexpr Int128 operator-(Int128 a, Int128 b) { return a + -b; }
  friend constexpr Int128 operator*(Int128 a, Int128 b) {
    Int128 p = mul64(a.lo_, b.lo_);
    p.hi_ += a.lo_ * b.hi_ + a.hi_ * b.lo_;
    return p;
  }
  // Truncated towards 0; b must not be 0.
  friend constexpr Int128 operator/(Int128 a, Int128 b) {
    const bool negative = a.negative() != b.negative();
    Int128 q = udiv(a.magnitude(), b.magnitude());
    return negative ? -q : q;
  }
  constexpr Int128& operator+=(Int128 b) { return *this = *this + b; }
  constexpr Int128& operator-=(Int128 b) { return *this = *this - b; }

  friend constexpr bool operator==(Int128 a, Int128 b) = default;
  friend constexpr std::strong_ordering operator<=>(Int128 a, Int128 b) {
    if (a.hi_ != b.hi_) return static_cast<std::int64_t>(a.hi_) <=> static_cast<std::int64_t>(b.hi_);
    return a.lo_ <=> b.lo_;
  }

 private:
  constexpr Int128(std::uint64_t hi, std::uint64_t lo) : hi_(hi), lo_(lo) {}

  constexpr bool negative() const { return static_cast<std::int64_t>(hi_) < 0; }
  constexpr Int128 magnitude() const { return negative() ? -*this : *this; }

  // The full product of two unsigned 64-bit values, from 32-bit halves.
  static constexpr Int128 mul64(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return Int128(p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu));
  }

  // Unsigned long division of two magnitudes (read as unsigned 128-bit values), bit by bit.
  static constexpr Int128 udiv(Int128 n, Int128 d) {
    Int128 q, r;
    for (int i = 127; i >= 0; --i) {
      r = Int128((r.hi_ << 1) | (r.lo_ >> 63), (r.lo_ << 1) | n.bit(i));
      if (!ult(r, d)) {
        r = r - d;
        q = q.withBit(i);
      }
    }
    return q;
  }
  static constexpr bool ult(Int128 a, Int128 b) { return a.hi_ != b.hi_ ? a.hi_ < b.hi_ : a.lo_ < b.lo_; }
  constexpr std::uint64_t bit(int i) const { return ((i >= 64 ? hi_ >> (i - 64) : lo_ >> i) & 1u); }
  constexpr Int128 withBit(int i) const {
    return i >= 64 ? Int128(hi_ | (std::uint64_t{1} << (i - 64)), lo_)
                   : Int128(hi_, lo_ | (std::uint64_t{1} << i));
  }

  std::uint64_t hi_ = 0;
  std::uint64_t lo_ = 0;
};

}  // namespace hub::base
