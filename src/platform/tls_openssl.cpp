#include "platform/tls.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace hub::platform {

namespace {

// Calls f for every certificate of a PEM text; text between certificates is skipped.
template <class F>
void eachCertificate(std::string_view pem, F&& f) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    f(x);
    X509_free(x);
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  BIO_free(bio);
}

X509_STORE* storeOf(const std::shared_ptr<void>& p) {
  return static_cast<X509_STORE*>(p.get());
}

CURLcode onSSLContext(CURL*, void* sslctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

base::Result<TlsCertificate> TlsCertificate::FromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::Fail("sertifika okunamadı");
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (x == nullptr) return base::Fail("sertifika okunamadı");
  TlsCertificate c;
  c.cert_ = std::shared_ptr<const void>(
      x, [](const void* p) { X509_free(static_cast<X509*>(const_cast<void*>(p))); });
  return c;
}

TlsRoots TlsRoots::Make(std::string_view bundlePEM, const std::vector<TlsCertificate>& extra,
                        bool withSystem) {
  TlsRoots pool;
  X509_STORE* store = X509_STORE_new();
  pool.store_ = std::shared_ptr<void>(store, [](void* p) { X509_STORE_free(static_cast<X509_STORE*>(p)); });
  // The system's roots (the default file and folder of OpenSSL, or those named by SSL_CERT_FILE and
  // SSL_CERT_DIR); a computer without them starts from an empty pool.
  if (withSystem && X509_STORE_set_default_paths(store) != 1) ERR_clear_error();
  eachCertificate(bundlePEM, [&](X509* x) { X509_STORE_add_cert(store, x); });
  for (const TlsCertificate& c : extra) {
    if (!c.Empty()) X509_STORE_add_cert(store, static_cast<X509*>(const_cast<void*>(c.cert_.get())));
  }
  ERR_clear_error();  // a certificate already present is refused with an error that means nothing here
  return pool;
}

std::size_t TlsRoots::Size() const {
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(storeOf(store_));
  std::size_t n = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  return n;
}

void TlsRoots::UseFor(void* curlEasy) const {
  curl_easy_setopt(curlEasy, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
  curl_easy_setopt(curlEasy, CURLOPT_SSL_CTX_DATA, storeOf(store_));
}

std::size_t CountPEMCertificates(std::string_view pem) {
  std::size_t n = 0;
  eachCertificate(pem, [&](X509*) { ++n; });
  return n;
}

}  // namespace hub::platform
