#pragma once
// The certificates the cloud client trusts: the operating system's roots, the public root list the program
// carries (made at build time from the Mozilla list of Debian's ca-certificates, so a computer without a
// usable store still reaches the cloud), and any extra roots the host hands in. The TLS library stays out of
// sight behind platform/tls.hpp (OpenSSL on POSIX, Schannel on Windows).

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/tls.hpp"

namespace hub::cloud {

// One X.509 certificate; shared and never changed.
using Certificate = platform::TlsCertificate;

// A set of trusted roots, shared by every connection that uses it and never changed once made.
class RootPool {
 public:
  // How many certificates the pool holds (on POSIX, those of the system folder that OpenSSL reads on demand
  // aside).
  std::size_t Size() const { return roots_.Size(); }
  const platform::TlsRoots& Roots() const { return roots_; }

 private:
  friend RootPool MakeRootPool(const std::vector<Certificate>& extra, bool withSystem);
  explicit RootPool(platform::TlsRoots roots) : roots_(std::move(roots)) {}
  platform::TlsRoots roots_;
};

// The system's roots, then the carried list, then each extra certificate.
RootPool MakeRootPool(const std::vector<Certificate>& extra, bool withSystem = true);

// The carried root list in PEM form, and how many certificates of it parse.
std::string_view CarriedRootsPEM();
std::size_t CarriedRootCount();

}  // namespace hub::cloud
