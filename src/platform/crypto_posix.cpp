/*
 * Hashes bytes and fills buffers with random data through libcrypto, turning a failure of the
 * random source into a base::Result error.
 */
#include "platform/crypto.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>

namespace hub::platform {

Sha256Digest Sha256(std::string_view bytes) {
  static_assert(sizeof(Sha256Digest) == SHA256_DIGEST_LENGTH);
  Sha256Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

base::Result<void> SecureRandom(std::span<unsigned char> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so a larger span is filled in pieces: 3221225472
    // bytes become 2147483647 and then 1073741825.
    const int chunk = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
    if (RAND_bytes(out.data(), chunk) != 1) {
      const unsigned long code = ERR_get_error();
      if (code == 0) return base::Fail("RAND_bytes failed");
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      return base::Fail(fmt::format("RAND_bytes: {}", text));
    }
    out = out.subspan(static_cast<std::size_t>(chunk));
  }
  return {};
}

}  // namespace hub::platform
