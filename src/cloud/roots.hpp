#pragma once
// The certificates the cloud client trusts: the operating system's roots, the public root list the program
// carries (made at build time from the Mozilla list of Debian's ca-certificates, so a computer without a
// usable store still reaches the cloud), and any extra roots the host hands in. OpenSSL stays out of sight:
// its types are only named here.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct x509_st;
struct x509_store_st;

namespace hub::cloud {

// One X.509 certificate; shared and never changed.
class Certificate {
 public:
  // The first certificate of a PEM text.
  [[nodiscard]] static base::Result<Certificate> FromPEM(std::string_view pem);
  x509_st* Native() const { return cert_.get(); }

 private:
  std::shared_ptr<x509_st> cert_;
};

// A set of trusted roots, shared by every connection that uses it and never changed once made.
class RootPool {
 public:
  x509_store_st* Native() const { return store_.get(); }
  // How many certificates the pool holds (those of the system folder that OpenSSL reads on demand aside).
  std::size_t Size() const;

 private:
  friend RootPool MakeRootPool(const std::vector<Certificate>& extra, bool withSystem);
  std::shared_ptr<x509_store_st> store_;
};

// The system's roots, then the carried list, then each extra certificate.
RootPool MakeRootPool(const std::vector<Certificate>& extra, bool withSystem = true);

// The carried root list in PEM form, and how many certificates of it parse.
std::string_view CarriedRootsPEM();
std::size_t CarriedRootCount();

}  // namespace hub::cloud
