#include "platform/tls.hpp"

#include <curl/curl.h>
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <set>
#include <string>
#include <vector>

namespace hub::platform {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// What Schannel is handed: the PEM text of every trusted root, each once, and how many there are.
struct Bundle {
  std::string pem;
  std::size_t count = 0;
  std::set<std::string> seen;  // the base64 of each certificate, without line ends

  // Adds a certificate's PEM block unless the bundle has it already (as OpenSSL's store keeps one of each).
  void add(std::string_view block) {
    std::string key;
    for (char c : block)
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') key += c;
    if (!seen.insert(std::move(key)).second) return;
    pem.append(block);
    pem += '\n';
    ++count;
  }
};

// True when the PEM block holds a certificate Windows reads.
bool parses(std::string_view block) {
  DWORD size = 0;
  const auto len = static_cast<DWORD>(block.size());
  if (!CryptStringToBinaryA(block.data(), len, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    return false;
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(block.data(), len, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                            nullptr)) {
    return false;
  }
  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size);
  if (cert == nullptr) return false;
  CertFreeCertificateContext(cert);
  return true;
}

// Calls f with the text of every certificate of a PEM text that parses, its markers included; text between
// certificates is skipped.
template <class F>
void eachCertificate(std::string_view pem, F&& f) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t begin = pem.find(kBegin, at);
    if (begin == std::string_view::npos) return;
    const std::size_t end = pem.find(kEnd, begin);
    if (end == std::string_view::npos) return;
    at = end + kEnd.size();
    const std::string_view block = pem.substr(begin, at - begin);
    if (parses(block)) f(block);
  }
}

// The certificates of Windows' own root store, in PEM form.
void addSystemRoots(Bundle& b) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;  // a computer without a usable store starts from the carried list
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
    DWORD len = 0;
    if (!CryptBinaryToStringA(c->pbCertEncoded, c->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr, &len)) {
      continue;
    }
    std::string text(len, '\0');
    if (!CryptBinaryToStringA(c->pbCertEncoded, c->cbCertEncoded, CRYPT_STRING_BASE64HEADER, text.data(),
                              &len)) {
      continue;
    }
    text.resize(len);
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    b.add(text);
  }
  CertCloseStore(store, 0);
}

}  // namespace

base::Result<TlsCertificate> TlsCertificate::FromPEM(std::string_view pem) {
  std::string first;
  eachCertificate(pem, [&](std::string_view block) {
    if (first.empty()) first = std::string(block);
  });
  if (first.empty()) return base::Fail("sertifika okunamadı");
  TlsCertificate c;
  c.cert_ = std::make_shared<const std::string>(std::move(first));
  return c;
}

TlsRoots TlsRoots::Make(std::string_view bundlePEM, const std::vector<TlsCertificate>& extra,
                        bool withSystem) {
  auto b = std::make_shared<Bundle>();
  if (withSystem) addSystemRoots(*b);
  eachCertificate(bundlePEM, [&](std::string_view block) { b->add(block); });
  for (const TlsCertificate& c : extra) {
    if (!c.Empty()) b->add(*static_cast<const std::string*>(c.cert_.get()));
  }
  b->seen.clear();  // only needed while the bundle is made
  TlsRoots pool;
  pool.store_ = std::move(b);
  return pool;
}

std::size_t TlsRoots::Size() const {
  return static_cast<const Bundle*>(store_.get())->count;
}

void TlsRoots::UseFor(void* curlEasy) const {
  const auto* b = static_cast<const Bundle*>(store_.get());
  // Given a bundle, Schannel trusts its roots alone. An empty pool is handed a text without certificates, so
  // the connection fails instead of falling back to the system's store.
  const std::string_view pem = b->pem.empty() ? std::string_view("\n") : std::string_view(b->pem);
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curlEasy, CURLOPT_CAINFO_BLOB, &blob);
  // A revoked certificate is refused; a revocation list that cannot be reached (a restaurant's line that is
  // down for the lists' servers only) does not stop the connection, as with OpenSSL, which checks none.
  curl_easy_setopt(curlEasy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

std::size_t CountPEMCertificates(std::string_view pem) {
  std::size_t n = 0;
  eachCertificate(pem, [&](std::string_view) { ++n; });
  return n;
}

}  // namespace hub::platform
