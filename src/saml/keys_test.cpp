#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "saml/fakeidp_test.h"
#include "saml/saml.h"

namespace zk::saml {
namespace {

constexpr int64_t kKeysNow = 1750000000;  // 2025-06-15T15:06:40Z

std::shared_ptr<X509> readCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return std::shared_ptr<X509>(x, X509_free);
}

int64_t asUnix(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return static_cast<int64_t>(timegm(&tm));
}

TEST(KeysTest, GeneratedPairIsTheSelfSignedSPCertificate) {
  auto pair = GenerateSPKeypair(kKeysNow);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_TRUE(pair->CertPEM.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pair->KeyPEM.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  auto cert = readCert(pair->CertPEM);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name);
  EXPECT_STREQ(name, "/CN=ZeltoKorva SAML SP");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(asUnix(X509_get0_notBefore(cert.get())), kKeysNow - 3600);
  EXPECT_EQ(asUnix(X509_get0_notAfter(cert.get())), 2065532800);  // 2035-06-15T15:06:40Z
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
  // Key usage only, critical; no extended usage, no basic constraints.
  ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_key_usage);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  // The two halves belong together and sign.
  auto parsed = ParseKeyPair(pair->CertPEM, pair->KeyPEM);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_TRUE(parsed->CanSign());
}

TEST(KeysTest, LeapDayPlusTenYearsIsTheFirstOfMarch) {
  auto pair = GenerateSPKeypair(1709208000);  // 2024-02-29T12:00:00Z
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(asUnix(X509_get0_notAfter(readCert(pair->CertPEM).get())), 2024827200);  // 2034-03-01T12:00:00Z
}

std::string ecKeyPEM() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

TEST(KeysTest, PairRefusalsReadAsGoTLS) {
  const auto& sp = testing::SPKey();
  const auto& other = testing::OtherKey();
  struct {
    std::string cert, key;
    const char* want;
  } cases[] = {
      {"", sp.KeyPEM, "tls: failed to find any PEM data in certificate input"},
      {sp.KeyPEM, sp.KeyPEM,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [PRIVATE KEY]"},
      {sp.CertPEM, "junk", "tls: failed to find any PEM data in key input"},
      {sp.CertPEM, sp.CertPEM, "tls: found a certificate rather than a key in the PEM for the private key"},
      {sp.CertPEM, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
      {sp.CertPEM, other.KeyPEM, "tls: private key does not match public key"},
      {sp.CertPEM, ecKeyPEM(), "tls: private key type does not match public key type"},
  };
  for (const auto& c : cases) {
    auto got = ParseKeyPair(c.cert, c.key);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zk::saml
