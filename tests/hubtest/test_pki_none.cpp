// Where the tests have no TLS library (the Windows build has no OpenSSL), there is no test certificate; the
// TLS tests skip there by name before asking for one.

#include <stdexcept>

#include "hubtest/fake_cloud.hpp"

namespace hub::testing {

TestPKI MakeTestPKI() {
  throw std::runtime_error("no test certificates in this build");
}

}  // namespace hub::testing
