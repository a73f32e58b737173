// The fake cloud's TLS server, with OpenSSL through Asio.

#include <boost/asio/ssl.hpp>

#include "hubtest/fake_cloud_session.hpp"

namespace hub::testing::fake_cloud {

class TlsContext {
 public:
  explicit TlsContext(const TestPKI& pki) : ssl(asio::ssl::context::tls_server) {
    // With TLS 1.0 and 1.1 switched off, a client has to offer TLS 1.2 or newer, or its handshake
    // fails.
    ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    ssl.use_certificate_chain(asio::buffer(pki.ServerCertPEM));
    ssl.use_private_key(asio::buffer(pki.ServerKeyPEM), asio::ssl::context::pem);
  }
  asio::ssl::context ssl;
};

std::shared_ptr<TlsContext> MakeTlsContext(const TestPKI& pki) {
  return std::make_shared<TlsContext>(pki);
}

void StartTlsSession(FakeCloud::Impl& cloud, TlsContext& tls, tcp::socket socket) {
  // The socket and the context are forwarded to the stream's constructor. The session outlives
  // this call because its pending handshake handler holds a shared pointer to it.
  std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(cloud, std::move(socket), tls.ssl)->Start();
}

}  // namespace hub::testing::fake_cloud
