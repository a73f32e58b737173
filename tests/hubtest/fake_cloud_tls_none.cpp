// Where the tests have no TLS library (the Windows build has no OpenSSL): the fake cloud serves plain HTTP
// only, and the TLS tests skip there by name.

#include <stdexcept>

#include "hubtest/fake_cloud_session.hpp"

namespace hub::testing::fake_cloud {

class TlsContext {};

std::shared_ptr<TlsContext> MakeTlsContext(const TestPKI&) {
  throw std::runtime_error("the fake cloud serves no TLS in this build");
}

void StartTlsSession(FakeCloud::Impl&, TlsContext&, tcp::socket) {}

}  // namespace hub::testing::fake_cloud
