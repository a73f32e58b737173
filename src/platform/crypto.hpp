#pragma once
// SHA-256 and the system's cryptographically secure random source: OpenSSL's libcrypto on POSIX, Windows' own
// BCrypt on Windows. No other part of the hub talks to either for these.

#include <array>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace hub::platform {

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of the bytes; it cannot fail.
Sha256Digest Sha256(std::string_view bytes);

// Fills out from the system's secure random source; on failure, the source's own error.
[[nodiscard]] base::Result<void> SecureRandom(std::span<unsigned char> out);

}  // namespace hub::platform
