#include "platform/crypto.hpp"

#include <fmt/format.h>
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace hub::platform {

namespace {

bool ok(NTSTATUS s) {
  return s >= 0;
}

// The SHA-256 provider, opened once for the process and shared by every hash (BCrypt allows that).
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return provider;
}

}  // namespace

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest out{};
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool done = alg != nullptr && ok(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  for (std::string_view rest = bytes; done && !rest.empty();) {
    const auto chunk =
        static_cast<ULONG>(std::min<std::size_t>(rest.size(), std::numeric_limits<ULONG>::max()));
    done = ok(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), chunk, 0));
    rest.remove_prefix(chunk);
  }
  done = done && ok(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  // The SHA-256 provider is part of every Windows the hub runs on; without it no digest can be trusted, and
  // callers treat a digest as always valid.
  if (!done) std::abort();
  return out;
}

base::Result<void> SecureRandom(std::span<unsigned char> out) {
  while (!out.empty()) {
    const auto chunk =
        static_cast<ULONG>(std::min<std::size_t>(out.size(), std::numeric_limits<ULONG>::max()));
    const NTSTATUS s = BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!ok(s)) return base::Fail(fmt::format("BCryptGenRandom: 0x{:08x}", static_cast<unsigned long>(s)));
    out = out.subspan(chunk);
  }
  return {};
}

}  // namespace hub::platform
