#include "cloud/roots.hpp"

namespace hub::cloud {

// Generated at build time from the Debian bundle (cmake/embed_roots.cmake).
extern const char kCarriedRootsPEM[];
extern const std::size_t kCarriedRootsPEMSize;

RootPool MakeRootPool(const std::vector<Certificate>& extra, bool withSystem) {
  return RootPool(platform::TlsRoots::Make(CarriedRootsPEM(), extra, withSystem));
}

std::string_view CarriedRootsPEM() {
  return {kCarriedRootsPEM, kCarriedRootsPEMSize};
}

std::size_t CarriedRootCount() {
  return platform::CountPEMCertificates(CarriedRootsPEM());
}

}  // namespace hub::cloud
