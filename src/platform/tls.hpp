#pragma once
// The roots a libcurl connection trusts, in the form the TLS library under libcurl takes them: an OpenSSL
// certificate store on POSIX (libcurl over OpenSSL), a PEM bundle handed to Schannel on Windows (libcurl
// over Windows' own TLS, so no OpenSSL is built there). Everything else of a transfer is plain libcurl and
// stays in one code path on both systems.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace hub::platform {

// One X.509 certificate; shared and never changed. A default one is empty and trusted by no pool.
class TlsCertificate {
 public:
  // The first certificate of a PEM text ("sertifika okunamadı" when there is none that parses).
  [[nodiscard]] static base::Result<TlsCertificate> FromPEM(std::string_view pem);
  bool Empty() const { return cert_ == nullptr; }

 private:
  friend class TlsRoots;
  std::shared_ptr<const void> cert_;
};

// A set of trusted roots, shared by every connection that uses it and never changed once made.
class TlsRoots {
 public:
  // The system's roots (when withSystem), then every certificate of the PEM bundle, then each extra one.
  static TlsRoots Make(std::string_view bundlePEM, const std::vector<TlsCertificate>& extra, bool withSystem);

  // How many certificates the pool holds (on POSIX, those that OpenSSL reads on demand from the system's
  // folder aside).
  std::size_t Size() const;

  // Makes the libcurl easy handle trust these roots alone (the handle's own verification settings are the
  // caller's). The pool must outlive the handle's transfers.
  void UseFor(void* curlEasy) const;

 private:
  std::shared_ptr<void> store_;
};

// How many certificates of a PEM text parse.
std::size_t CountPEMCertificates(std::string_view pem);

}  // namespace hub::platform
