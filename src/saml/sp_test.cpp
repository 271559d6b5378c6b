/*
 * Exercises BuildServiceProvider from one configuration that builds, changed a little by each
 * test. One test breaks a single step at a time and compares the whole error text, another tells
 * the two metadata sources apart by a hit count and by differing endpoints, and the last covers
 * entity ids that give no usable URL. The fetches go to a loopback server inside the test process.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "saml/fakeidp_test.h"
#include "saml/saml.h"

namespace zk::saml {
namespace {

// The baseline must build as it stands; otherwise a failure case could pass for a fault other than
// the one it introduces.
SPConfig goodConfig() {
  return SPConfig{.EntityID = "https://sp.example/saml/metadata",
                  .AcsURL = "https://sp.example/saml/acs",
                  .IDPMetadataURL = "",
                  .IDPMetadataXML = testing::MetadataXML(),
                  .CertPEM = testing::SPKey().CertPEM,
                  .KeyPEM = testing::SPKey().KeyPEM,
                  .AllowIDPInitiated = false};
}

TEST(BuildTest, TheBuildStepsAndTheirTexts) {
  // Each row makes one change and expects the full text, so both the step's prefix and the wrapped
  // cause are pinned.
  struct {
    const char* name;
    std::function<void(SPConfig&)> change;
    const char* want;
  } cases[] = {
      {"no key", [](SPConfig& c) { c.KeyPEM.clear(); }, "saml: SP keypair not configured"},
      {"no certificate", [](SPConfig& c) { c.CertPEM.clear(); }, "saml: SP keypair not configured"},
      {"a key of another pair", [](SPConfig& c) { c.KeyPEM = testing::OtherKey().KeyPEM; },
       "saml: parse SP keypair: tls: private key does not match public key"},
      {"no metadata", [](SPConfig& c) { c.IDPMetadataXML.clear(); },
       "saml: idp metadata: saml: no IdP metadata (set idpMetadataUrl or idpMetadataXml)"},
      {"unreadable metadata", [](SPConfig& c) { c.IDPMetadataXML = "<nope"; },
       "saml: idp metadata: metadata: malformed XML (libxml2 error 73 at line 1)"},
      {"unparsable metadata URL",
       [](SPConfig& c) {
         // The XML has to go first: while it is set, the URL is not even parsed.
         c.IDPMetadataXML.clear();
         c.IDPMetadataURL = "http://[::1";
       },
       "saml: idp metadata: parse \"http://[::1\": missing ']' in host"},
      {"unparsable ACS URL", [](SPConfig& c) { c.AcsURL = "http://sp.example/%zz"; },
       "saml: parse acsUrl: parse \"http://sp.example/%zz\": invalid URL escape \"%zz\""},
  };
  auto ctx = base::Context::Background();
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's damage out of the next.
    auto config = goodConfig();
    c.change(config);
    auto got = BuildServiceProvider(ctx, config);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// The served metadata has only an HTTP-POST endpoint, while the configured XML has a redirect one.
// The redirect location therefore shows which source was used: a URL from the XML, an empty string
// from the fetch.
TEST(BuildTest, XMLBeforeURLAndTheFetchOtherwise) {
  testing::LoopbackServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content(testing::MetadataXML({{std::string(kBindingHTTPPOST), "https://only-post"}}), "text/xml");
  });
  const std::string url = server.URL("/metadata");
  auto ctx = base::Context::Background();

  // With both sources set, zero hits proves that the URL was left alone.
  auto config = goodConfig();
  config.IDPMetadataURL = url;
  auto from_xml = BuildServiceProvider(ctx, config);
  ASSERT_TRUE(from_xml.has_value()) << from_xml.error().Message();
  EXPECT_EQ(server.Hits(), 0);
  EXPECT_EQ(from_xml->IDP().FirstLocation(kBindingHTTPRedirect), testing::kIDPRedirectURL);

  config.IDPMetadataXML.clear();
  auto from_url = BuildServiceProvider(ctx, config);
  ASSERT_TRUE(from_url.has_value()) << from_url.error().Message();
  EXPECT_EQ(server.Hits(), 1);
  EXPECT_EQ(from_url->IDP().FirstLocation(kBindingHTTPRedirect), "");
  server.Stop();

  // The configuration is the one that just built, so this failure also shows that each build
  // fetches anew instead of reusing the earlier metadata.
  auto gone = BuildServiceProvider(ctx, config);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "saml: idp metadata: Get \"" + url + "\": connection refused");
}

TEST(BuildTest, EntityIDThatIsNoURLLeavesTheACSAsMetadataURL) {
  auto config = goodConfig();
  config.EntityID = "";
  auto sp = BuildServiceProvider(base::Context::Background(), config);
  ASSERT_TRUE(sp.has_value());
  // An empty entity id is an empty URL: we then speak as "".
  EXPECT_EQ(sp->EntityID(), "");
  // The unclosed bracket makes the parse fail, so the metadata URL falls back to the ACS URL while
  // the entity id is still spoken exactly as configured.
  config.EntityID = "http://[bad";
  sp = BuildServiceProvider(base::Context::Background(), config);
  ASSERT_TRUE(sp.has_value());
  EXPECT_EQ(sp->Options().MetadataURL.String(), "https://sp.example/saml/acs");
  EXPECT_EQ(sp->EntityID(), "http://[bad");
}

}  // namespace
}  // namespace zk::saml
