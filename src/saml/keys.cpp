#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <vector>

#include "base/digest.h"
#include "base/format.h"
#include "saml/keys_internal.h"
#include "saml/saml.h"

namespace zk::saml {

namespace {

// RSA 2048: what every identity provider verifies, and strong enough for a
// signing key that lives as long as the certificate.
constexpr int kSPKeyBits = 2048;
constexpr const char* kSPCommonName = "ZeltoKorva SAML SP";
// The certificate starts an hour early so that a peer whose clock is behind
// ours does not see it as not yet valid.
constexpr int64_t kSPCertBackdateSeconds = 3600;
// Nothing renews the pair, so it is made to outlast any installation.
constexpr int kSPCertYears = 10;

struct pemBlock {
  std::string type;
  std::string der;
};

// Every PEM block of text in order (text around and between blocks is
// skipped).
std::vector<pemBlock> pemBlocks(std::string_view text) {
  std::vector<pemBlock> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + types[i];
  return out + "]";
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

base::Result<std::string> toPEM(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) {
    ERR_clear_error();
    return base::Fail(base::NewError("pem encode failed"));
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

int64_t addYears(int64_t unix, int years) {
  time_t t = static_cast<time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += years;  // 29 February becomes 1 March in a year without one
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

KeyPair::KeyPair() : impl_(std::make_shared<const impl>()) {}

const std::string& KeyPair::CertPEM() const { return impl_->cert_pem; }

std::string KeyPair::CertBase64() const { return base::Base64Encode(impl_->cert_der); }

bool KeyPair::CanSign() const { return impl_->key && EVP_PKEY_get_base_id(impl_->key.get()) == EVP_PKEY_RSA; }

base::Result<std::shared_ptr<X509>> parseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    ERR_clear_error();
    return base::Fail(base::NewError("x509: malformed certificate"));
  }
  return std::shared_ptr<X509>(cert, X509_free);
}

Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto impl = std::make_shared<KeyPair::impl>();
  impl->cert_pem = std::string(cert_pem);
  std::vector<std::string> skipped;
  auto cert_blocks = pemBlocks(cert_pem);
  for (const auto& b : cert_blocks) {
    if (b.type == "CERTIFICATE") {
      impl->cert_der = b.der;
      break;
    }
    skipped.push_back(b.type);
  }
  if (impl->cert_der.empty()) {
    if (cert_blocks.empty()) return base::Fail(base::NewError("tls: failed to find any PEM data in certificate input"));
    return base::Fail(base::NewError(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: " +
        typeList(skipped)));
  }

  skipped.clear();
  const pemBlock* key_block = nullptr;
  auto key_blocks = pemBlocks(key_pem);
  for (const auto& b : key_blocks) {
    if (b.type == "PRIVATE KEY" || endsWith(b.type, " PRIVATE KEY")) {
      key_block = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (key_block == nullptr) {
    if (key_blocks.empty()) return base::Fail(base::NewError("tls: failed to find any PEM data in key input"));
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE")
      return base::Fail(base::NewError("tls: found a certificate rather than a key in the PEM for the private key"));
    return base::Fail(base::NewError(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
        "the following types: " +
        typeList(skipped)));
  }

  auto cert = parseCertificate(impl->cert_der);
  if (!cert) return base::Fail(cert.error());
  impl->cert = *cert;
  const auto* p = reinterpret_cast<const unsigned char*>(key_block->der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->der.size()));
  if (key == nullptr) {
    ERR_clear_error();
    return base::Fail(base::NewError("tls: failed to parse private key"));
  }
  impl->key = ownKey(key);
  EVP_PKEY* pub = X509_get0_pubkey(impl->cert.get());
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(key)) {
    ERR_clear_error();
    return base::Fail(base::NewError("tls: private key type does not match public key type"));
  }
  if (EVP_PKEY_eq(pub, key) != 1) {
    ERR_clear_error();
    return base::Fail(base::NewError("tls: private key does not match public key"));
  }
  return KeyPair(std::move(impl));
}

Result<PEMPair> GenerateSPKeypair(int64_t now_unix) {
  auto fail = [](std::string_view what) {
    ERR_clear_error();
    return base::Fail(base::Errorf("%s failed", what));
  };
  auto key = ownKey(EVP_RSA_gen(kSPKeyBits));
  if (!key) return fail("rsa key generation");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
  if (!cert || !name) return fail("certificate allocation");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1)
    return fail("certificate version and serial");
  // A PrintableString: the name holds only its characters.
  if (X509_NAME_add_entry_by_txt(name.get(), "CN", V_ASN1_PRINTABLESTRING,
                                 reinterpret_cast<const unsigned char*>(kSPCommonName), -1, -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1)
    return fail("certificate name");
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now_unix - kSPCertBackdateSeconds)) ==
          nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(addYears(now_unix, kSPCertYears))) == nullptr)
    return fail("certificate validity");
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail("certificate key");
  X509_EXTENSION* usage =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  if (usage == nullptr) return fail("certificate key usage");
  const int added = X509_add_ext(cert.get(), usage, -1);
  X509_EXTENSION_free(usage);
  if (added != 1) return fail("certificate key usage");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("certificate signature");

  PEMPair out;
  auto cert_pem = toPEM([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  if (!cert_pem) return base::Fail(cert_pem.error());
  // The traditional form of an RSA key is PKCS #1, "RSA PRIVATE KEY".
  auto key_pem = toPEM([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!key_pem) return base::Fail(key_pem.error());
  out.CertPEM = std::move(*cert_pem);
  out.KeyPEM = std::move(*key_pem);
  return out;
}

base::Result<std::string> signRSASHA256(const KeyPair& pair, std::string_view data) {
  EVP_PKEY* key = pair.Impl().key.get();
  if (key == nullptr) return base::Fail(base::NewError("no signing key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return base::Fail(base::NewError("rsa-sha256 signature failed"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return base::Fail(base::NewError("rsa-sha256 signature failed"));
  }
  sig.resize(len);
  return sig;
}

}  // namespace zk::saml
