#include "cloud/roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace hub::cloud {

// Generated at build time from the Debian bundle (cmake/embed_roots.cmake).
extern const char kCarriedRootsPEM[];
extern const std::size_t kCarriedRootsPEMSize;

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

}  // namespace

base::Result<Certificate> Certificate::FromPEM(std::string_view pem) {
  Certificate c;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::Fail("sertifika okunamadı");
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (x == nullptr) return base::Fail("sertifika okunamadı");
  c.cert_ = std::shared_ptr<x509_st>(x, X509_free);
  return c;
}

std::size_t RootPool::Size() const {
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store_.get());
  std::size_t n = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  return n;
}

RootPool MakeRootPool(const std::vector<Certificate>& extra, bool withSystem) {
  RootPool pool;
  X509_STORE* store = X509_STORE_new();
  pool.store_ = std::shared_ptr<x509_store_st>(store, X509_STORE_free);
  // The system's roots (the default file and folder of OpenSSL, or those named by SSL_CERT_FILE and
  // SSL_CERT_DIR); a computer without them starts from an empty pool.
  if (withSystem && X509_STORE_set_default_paths(store) != 1) ERR_clear_error();
  eachCertificate(CarriedRootsPEM(), [&](X509* x) { X509_STORE_add_cert(store, x); });
  for (const Certificate& c : extra) {
    if (c.Native() != nullptr) X509_STORE_add_cert(store, c.Native());
  }
  ERR_clear_error();  // a certificate already present is refused with an error that means nothing here
  return pool;
}

std::string_view CarriedRootsPEM() {
  return {kCarriedRootsPEM, kCarriedRootsPEMSize};
}

std::size_t CarriedRootCount() {
  std::size_t n = 0;
  eachCertificate(CarriedRootsPEM(), [&](X509*) { ++n; });
  return n;
}

}  // namespace hub::cloud
