#include "domain/interfaces.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace hub::domain {

bool Context::Done() const {
  if (Stop.stop_requested()) return true;
  return Deadline && std::chrono::steady_clock::now() >= *Deadline;
}

namespace {
// The key shows this many bytes of the digest, two hex digits each.
constexpr std::size_t kHubKeyBytes = 8;
}  // namespace

std::string HubKey(std::string_view hubID) {
  std::string input;
  input.reserve(kHubKeyPrefix.size() + hubID.size());
  input.append(kHubKeyPrefix);
  input.append(hubID);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length < kHubKeyBytes) {
    // Only an allocation failure inside OpenSSL gets here; the key has no error to report it with.
    std::fputs("hub key: SHA-256 failed\n", stderr);
    std::abort();
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * kHubKeyBytes);
  for (std::size_t i = 0; i < kHubKeyBytes; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0x0f]);
  }
  return key;
}

}  // namespace hub::domain
