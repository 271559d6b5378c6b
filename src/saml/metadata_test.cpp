/*
 * Checks how identity provider metadata is parsed and fetched, and what metadata the service
 * provider publishes about itself. Documents are built as strings, with certificates from the
 * shared test keys, and go through ParseIDPMetadata directly or through FetchIDPMetadata from a
 * loopback HTTP server. Refusals are mostly compared by their full message, so changing the
 * wording of an error in the parser breaks these tests. The last test goes the other way and
 * compares the XML generated by ServiceProvider::Metadata byte for byte.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "saml/fakeidp_test.h"
#include "saml/saml.h"

namespace zk::saml {
namespace {

// Metadata carries a certificate as base64 of its DER, while the parsed SigningCerts hold the raw
// DER. These strings therefore go into the XML, and the expectations compare against CertDER.
const std::string kMetaCert = base::Base64Encode(testing::IDPKey().CertDER);
const std::string kMetaOtherCert = base::Base64Encode(testing::OtherKey().CertDER);

// The prefix must bring its own colon, as in "x:". An empty use leaves the attribute out
// altogether, which is a different case from use="". The line breaks and spaces around the
// certificate make the parser cope with base64 that is not flush with its tags.
std::string keyDescriptor(const std::string& prefix, const std::string& use, const std::string& cert) {
  return "<" + prefix + "KeyDescriptor" + (use.empty() ? "" : " use=\"" + use + "\"") +
         "><ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:X509Data><ds:X509Certificate>\n  " + cert +
         "\n</ds:X509Certificate></ds:X509Data></ds:KeyInfo></" + prefix + "KeyDescriptor>";
}

TEST(MetadataTest, EntitiesDescriptorGivesTheFirstIdPInDocumentOrder) {
  // Default namespace and an odd prefix: elements are matched by URI.
  const std::string xml =
      "<EntitiesDescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\">"
      "<EntityDescriptor entityID=\"https://sp-only.example/\"><SPSSODescriptor/></EntityDescriptor>"
      "<EntitiesDescriptor><x:EntityDescriptor xmlns:x=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
      "entityID=\"https://idp.example/\">"
      "<x:IDPSSODescriptor>" +
      keyDescriptor("x:", "encryption", kMetaOtherCert) + keyDescriptor("x:", "signing", kMetaCert) +
      "<x:SingleSignOnService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" Location=\"https://p1\"/>"
      "</x:IDPSSODescriptor>"
      "<x:IDPSSODescriptor>" +
      keyDescriptor("x:", "", kMetaOtherCert) +
      "<x:SingleSignOnService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect\" Location=\"\"/>"
      "<x:SingleSignOnService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect\" Location=\"https://r2\"/>"
      "</x:IDPSSODescriptor></x:EntityDescriptor>"
      "<EntityDescriptor entityID=\"https://second-idp.example/\"><IDPSSODescriptor/></EntityDescriptor>"
      "</EntitiesDescriptor></EntitiesDescriptor>";
  // The walk has to pass over the first entity, which has only an SPSSODescriptor, go down into
  // the nested EntitiesDescriptor, and stop at the first entity with an IDPSSODescriptor. The
  // second IdP after it must not replace or extend the result.
  auto md = ParseIDPMetadata(xml);
  ASSERT_TRUE(md.has_value()) << md.error().Message();
  EXPECT_EQ(md->EntityID, "https://idp.example/");
  // The outer vector has one entry for each IDPSSODescriptor and the inner one an entry for each
  // SingleSignOnService: one POST endpoint in the first, two Redirect endpoints in the second.
  ASSERT_EQ(md->SSODescriptors.size(), 2u);
  EXPECT_EQ(md->SSODescriptors[0].size(), 1u);
  ASSERT_EQ(md->SSODescriptors[1].size(), 2u);
  // Index 1 is the second Redirect endpoint, so the one with the empty Location before it was kept
  // as an entry and not dropped.
  EXPECT_EQ(md->SSODescriptors[1][1].Location, "https://r2");
  // The first Redirect endpoint is taken, even with an empty location.
  EXPECT_EQ(md->FirstLocation(kBindingHTTPRedirect), "");
  // The lookup goes by binding across all descriptors: POST is found in descriptor 0 and Redirect
  // in descriptor 1.
  EXPECT_EQ(md->FirstLocation(kBindingHTTPPOST), "https://p1");
  // Signing and use-less certificates, not the encryption one.
  EXPECT_EQ(md->SigningCerts, (std::vector<std::string>{testing::IDPKey().CertDER, testing::OtherKey().CertDER}));
}

// Each document is built to fail at one particular check. The second has an entityID but no
// IDPSSODescriptor, and the third has them the other way round. The DOCTYPE case also uses an
// undeclared prefix, yet the DOCTYPE is what gets reported. The last appends a full cap's worth of
// spaces to valid metadata, so it is too long whatever the length of the document itself.
TEST(MetadataTest, RefusedDocuments) {
  struct {
    std::string xml;
    const char* want;
  } cases[] = {
      {"<EntityDescriptor xmlns=\"urn:wrong\" entityID=\"x\"/>",
       "metadata: root is not an EntityDescriptor or EntitiesDescriptor"},
      {"<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"x\"/>",
       "metadata: no IDPSSODescriptor"},
      {"<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\"><md:IDPSSODescriptor/>"
       "</md:EntityDescriptor>",
       "metadata: EntityDescriptor has no entityID"},
      {"<md:EntitiesDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\"/>",
       "metadata: no EntityDescriptor with an IDPSSODescriptor"},
      {"<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"x\"><md:IDPSSODescriptor>" +
           keyDescriptor("md:", "signing", "bm90IGEgY2VydA==") + "</md:IDPSSODescriptor></md:EntityDescriptor>",
       "metadata: signing certificate: x509: malformed certificate"},
      {"<!DOCTYPE md [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><md:EntityDescriptor/>",
       "metadata: DOCTYPE not allowed"},
      {testing::MetadataXML() + std::string(kMaxMetadataBytes, ' '), "metadata exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto got = ParseIDPMetadata(c.xml);
    ASSERT_FALSE(got.has_value()) << c.want;
    // Equality rather than a substring search: the "metadata: " prefix and the nested x509 reason
    // are part of what is checked.
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(MetadataTest, FetchedByURLWithinTheCap) {
  // One handler plays three servers, chosen by path: good metadata, an oversized body, and a 404
  // for everything else.
  testing::LoopbackServer idp([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/metadata") {
      res.set_content(testing::MetadataXML(), "application/samlmetadata+xml");
    } else if (req.path == "/huge") {
      // One byte over the cap is the smallest body that must be refused, so this also catches a
      // limit that is off by one.
      res.set_content(std::string(kMaxMetadataBytes + 1, ' '), "text/plain");
    } else {
      res.status = 404;
      res.set_content("no such metadata", "text/plain");
    }
  });
  auto ctx = base::Context::Background();
  auto md = FetchIDPMetadata(ctx, *base::ParseURL(idp.URL("/metadata")));
  ASSERT_TRUE(md.has_value()) << md.error().Message();
  EXPECT_EQ(md->EntityID, testing::kIDPEntityID);
  EXPECT_EQ(md->FirstLocation(kBindingHTTPRedirect), testing::kIDPRedirectURL);

  // No branch matches this path, so the handler's 404 answers. The error must carry both the
  // status and the body text, which is what an administrator with a mistyped URL gets to see.
  auto missing = FetchIDPMetadata(ctx, *base::ParseURL(idp.URL("/gone")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "status 404: no such metadata");
  auto huge = FetchIDPMetadata(ctx, *base::ParseURL(idp.URL("/huge")));
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().Message().find("too large"), std::string::npos) << huge.error().Message();
}

TEST(MetadataTest, OurMetadataDocument) {
  auto pair = ParseKeyPair(testing::SPKey().CertPEM, testing::SPKey().KeyPEM);
  ASSERT_TRUE(pair.has_value());
  // IDP is left empty because our own document does not depend on it. The ACS URL has a query with
  // an ampersand so that attribute escaping is exercised: "x=1&y=2" must come out as
  // "x=1&amp;y=2".
  ServiceProvider sp(SPOptions{.EntityID = "https://sp.example/saml/metadata",
                               .Key = *pair,
                               .MetadataURL = *base::ParseURL("https://sp.example/saml/metadata"),
                               .AcsURL = *base::ParseURL("https://sp.example/saml/acs?x=1&y=2"),
                               .IDP = {}});
  auto xml = sp.Metadata();
  ASSERT_TRUE(xml.has_value()) << xml.error().Message();
  const std::string want =
      "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
      "entityID=\"https://sp.example/saml/metadata\">\n"
      "  <md:SPSSODescriptor AuthnRequestsSigned=\"true\" WantAssertionsSigned=\"true\" "
      "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n"
      "    <md:KeyDescriptor use=\"signing\">\n"
      "      <ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">\n"
      "        <ds:X509Data>\n"
      "          <ds:X509Certificate>" +
      base::Base64Encode(testing::SPKey().CertDER) +
      "</ds:X509Certificate>\n"
      "        </ds:X509Data>\n"
      "      </ds:KeyInfo>\n"
      "    </md:KeyDescriptor>\n"
      "    <md:AssertionConsumerService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
      "Location=\"https://sp.example/saml/acs?x=1&amp;y=2\" index=\"1\"/>\n"
      "  </md:SPSSODescriptor>\n"
      "</md:EntityDescriptor>\n";
  // Indentation, attribute order and the final newline all count here. The certificate is expected
  // as one unwrapped base64 run.
  EXPECT_EQ(*xml, want);
}

}  // namespace
}  // namespace zk::saml
