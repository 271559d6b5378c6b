/*
 * Checks the authentication request and its redirect URL from the receiver's side. The tests take
 * the URL apart, inflate the request, parse it and verify the signature with OpenSSL and the
 * service provider's certificate, so mistakes in encoding or signing are not hidden by reusing the
 * code under test. The service provider is built from the fake identity provider's metadata and a
 * generated key pair.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <map>

#include "base/url.h"
#include "saml/fakeidp_test.h"
#include "saml/saml.h"

namespace zk::saml {
namespace {

const std::string kAuthnSP = "https://sp.example/saml/metadata";
const std::string kAuthnACS = "https://sp.example/saml/acs";

// The entity id and the metadata URL are the same string here, and the test looks for it again in
// the Issuer element.
ServiceProvider authnSP() {
  auto pair = ParseKeyPair(testing::SPKey().CertPEM, testing::SPKey().KeyPEM);
  return ServiceProvider(SPOptions{.EntityID = kAuthnSP,
                                   .Key = *pair,
                                   .MetadataURL = *base::ParseURL(kAuthnSP),
                                   .AcsURL = *base::ParseURL(kAuthnACS),
                                   .IDP = *ParseIDPMetadata(testing::MetadataXML())});
}

// Undoes the raw compression, with negative window bits because there is no zlib header. Output
// beyond 65536 bytes does not reach Z_STREAM_END and gives the failure text, which then differs
// from the expected XML.
std::string inflateRaw(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "inflate failed";
}

bool verifiesWithCert(const std::string& cert_der, const std::string& data, const std::string& sig) {
  // d2i_X509 moves the pointer it is given, so it gets a copy and not the string's own data
  // pointer.
  const auto* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The public key is borrowed from cert, so cert must outlive the verification.
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  X509_free(cert);
  return ok;
}

TEST(AuthnTest, RequestAndItsSignedRedirect) {
  auto sp = authnSP();
  auto req = sp.MakeAuthnRequest(testing::kIDPRedirectURL, 1750000000);
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  ASSERT_EQ(req->ID.size(), 43u);
  EXPECT_TRUE(req->ID.starts_with("id-"));
  // The search starts at 3 to skip the prefix, whose letter i is not a hex digit.
  EXPECT_EQ(req->ID.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  // URL and time are the same in both calls, so only the random part can make the IDs differ.
  EXPECT_NE(sp.MakeAuthnRequest(testing::kIDPRedirectURL, 1750000000)->ID, req->ID);

  auto url = sp.RedirectURL(*req);
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  const std::string prefix = std::string(testing::kIDPRedirectURL) + "?SAMLRequest=";
  ASSERT_TRUE(url->starts_with(prefix)) << *url;
  const std::string query = url->substr(url->find('?') + 1);
  std::map<std::string, std::string> params;
  // The map sorts its keys, so the order in which the parameters were sent is kept apart; the
  // signature depends on it.
  std::vector<std::string> order;
  // After the last piece start becomes query.size() + 1, which ends the loop.
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const std::string key = pair.substr(0, pair.find('='));
    order.push_back(key);
    // Splitting at the first equals sign comes before unescaping, so escaped characters in the
    // value cannot be taken for separators.
    params[key] = *base::QueryUnescape(pair.substr(pair.find('=') + 1));
    start = end + 1;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"SAMLRequest", "SigAlg", "Signature"}));  // no RelayState
  EXPECT_EQ(params["SigAlg"], "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");

  const std::string xml = inflateRaw(*base::Base64Decode(params["SAMLRequest"]));
  EXPECT_EQ(xml, req->XML);
  auto doc = parseXML(xml, 1 << 16, "request");
  ASSERT_TRUE(doc.has_value());
  xmlNode* root = xmlDocGetRootElement(doc->get());
  ASSERT_TRUE(isElement(root, kNSProtocol, "AuthnRequest"));
  EXPECT_EQ(attr(root, "ID"), req->ID);
  EXPECT_EQ(attr(root, "Version"), "2.0");
  // 1750000000 seconds after the epoch, written in UTC without a fraction.
  EXPECT_EQ(attr(root, "IssueInstant"), "2025-06-15T15:06:40Z");
  EXPECT_EQ(attr(root, "Destination"), testing::kIDPRedirectURL);
  EXPECT_EQ(attr(root, "AssertionConsumerServiceURL"), kAuthnACS);
  EXPECT_EQ(attr(root, "ProtocolBinding"), kBindingHTTPPOST);
  xmlNode* issuer = firstChild(root, kNSAssertion, "Issuer");
  ASSERT_NE(issuer, nullptr);
  EXPECT_EQ(elementText(issuer), kAuthnSP);

  // The signature covers the query's octets as sent, up to "&Signature=".
  const std::string signed_part = query.substr(0, query.find("&Signature="));
  const std::string sig = *base::Base64Decode(params["Signature"]);
  EXPECT_TRUE(verifiesWithCert(testing::SPKey().CertDER, signed_part, sig));
  // One extra byte must make the check fail, which also shows that the helper does not accept
  // whatever it is given.
  EXPECT_FALSE(verifiesWithCert(testing::SPKey().CertDER, signed_part + "x", sig));
}

TEST(AuthnTest, DestinationWithAQueryGetsAnAmpersand) {
  auto sp = authnSP();
  // The question mark is already in the destination, so a second one would make the request part
  // of the tenant value.
  auto req = sp.MakeAuthnRequest("https://idp.example/sso?tenant=a", 1750000000);
  auto url = sp.RedirectURL(*req);
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->starts_with("https://idp.example/sso?tenant=a&SAMLRequest=")) << *url;
}

}  // namespace
}  // namespace zk::saml
