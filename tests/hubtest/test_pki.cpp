// A throw-away certificate authority for the TLS tests, made in memory with OpenSSL at test start.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

#include "hubtest/fake_cloud.hpp"

namespace hub::testing {

namespace {

// The PEM text that write puts into a memory sink.
template <class Write>
std::string pemOf(Write&& write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  // data points into the sink's own buffer, which has no end mark, so the text is copied by its
  // length before BIO_free.
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both certificates because values such as "hash" and "keyid:always" are
  // derived from them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test certificate extension");
  // X509_add_ext stores a copy (-1: at the end), so ext is still to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Gives a certificate without issuer, extensions or signature; the caller adds these in that order
// and frees it.
X509* makeCert(EVP_PKEY* key, const char* commonName, long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which leaves room for a clock that is slightly behind, until 2 * 24 *
  // 3600 = 172800 seconds from now, two days.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  return cert;
}

}  // namespace

TestPKI MakeTestPKI() {
  EVP_PKEY* rootKey = EVP_EC_gen("P-256");
  EVP_PKEY* serverKey = EVP_EC_gen("P-256");
  if (rootKey == nullptr || serverKey == nullptr) throw std::runtime_error("test key generation");

  X509* root = makeCert(rootKey, "Velisto Hub Test Root", 1);
  X509_set_issuer_name(root, X509_get_subject_name(root));
  addExtension(root, root, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(root, root, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(root, root, NID_subject_key_identifier, "hash");
  // Signing comes last, as the signature covers the names and extensions set above.
  X509_sign(root, rootKey, EVP_sha256());

  X509* server = makeCert(serverKey, "localhost", 2);
  X509_set_issuer_name(server, X509_get_subject_name(root));
  addExtension(server, root, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server, root, NID_key_usage, "critical,digitalSignature");
  addExtension(server, root, NID_ext_key_usage, "serverAuth");
  addExtension(server, root, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Taken from the root's subject key identifier, which must therefore be set already.
  addExtension(server, root, NID_authority_key_identifier, "keyid:always");
  X509_sign(server, rootKey, EVP_sha256());

  TestPKI pki{pemOf([&](BIO* b) { PEM_write_bio_X509(b, root); }),
              pemOf([&](BIO* b) { PEM_write_bio_X509(b, server); }), pemOf([&](BIO* b) {
                // No cipher and no passphrase: the server key is written as plain PEM. The root's
                // key is not handed out, so nothing more can be signed with it after the return.
                PEM_write_bio_PrivateKey(b, serverKey, nullptr, nullptr, 0, nullptr, nullptr);
              })};
  X509_free(server);
  X509_free(root);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(rootKey);
  return pki;
}

}  // namespace hub::testing
