#include "api/saml_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "api/testserver_test.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/url.h"
#include "saml/fakeidp_test.h"
#include "store/access/accounts.h"
#include "store/integrations/integrations.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::RawRequest;
using testing::Reply;
using testing::ServerTest;
namespace idp = zk::saml::testing;

const std::string kSAMLEntity = "https://coord.example/saml/metadata";
const std::string kSAMLHTTPAcs = "http://coord.example/saml/acs";
const std::string kSAMLHTTPSAcs = "https://coord.example/saml/acs";

std::vector<std::string> samlSetCookies(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (strcasecmp(k.c_str(), "Set-Cookie") == 0) out.push_back(v);
  }
  return out;
}

std::string samlInflate(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

class SAMLTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    options_.AuthEnabled = true;
    store_->SetSecretKey(std::string(32, 'k'));
    admin_ = Token("admin");
  }

  nlohmann::json Config(const std::string& acs = kSAMLHTTPAcs) {
    return {{"spEntityId", kSAMLEntity}, {"acsUrl", acs},   {"idpMetadataXml", idp::MetadataXML()},
            {"defaultProject", "web"},   {"enabled", true}, {"allowIdpInitiated", false}};
  }

  void Configure(const nlohmann::json& c) {
    Reply r = Send("POST", "/saml/config", admin_, c.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // /saml/login; the request id from its cookie.
  std::string Login() {
    Reply login = Do("GET", "/saml/login");
    EXPECT_EQ(login.status, 302) << login.body;
    std::string id;
    for (const auto& c : samlSetCookies(login)) RE2::PartialMatch(c, "^zelto_saml_req=(id-[0-9a-f]{40});", &id);
    EXPECT_FALSE(id.empty()) << login.Header("Set-Cookie");
    return id;
  }

  idp::ResponseSpec Spec(const std::string& request_id, const std::string& acs = kSAMLHTTPAcs) {
    idp::ResponseSpec s;
    s.Now = base::SystemClock().NowUnix();
    s.InResponseTo = request_id;
    s.Destination = acs;
    s.Recipient = acs;
    s.Audience = kSAMLEntity;
    s.NameID = "kim@example.com";
    s.Attributes = {{"urn:oid:0.9.2342.19200300.100.1.3", "mail", {"kim@example.com"}},
                    {"urn:oid:2.16.840.1.113730.3.1.241", "displayName", {"Kim K."}}};
    return s;
  }

  std::string Signed(const idp::ResponseSpec& s, const std::string& acs = kSAMLHTTPAcs) {
    auto doc = idp::BuildResponse(s, acs, kSAMLEntity);
    idp::Sign(doc.get(), idp::AssertionOf(doc.get()));
    return idp::Encode(doc.get());
  }

  // The IdP's form post, with the request cookie when there is one.
  Reply Post(const std::string& saml_response, const std::string& request_id, const std::string& body_override = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!request_id.empty()) headers.emplace_back("Cookie", "zelto_saml_req=" + request_id);
    const std::string body =
        body_override.empty() ? "SAMLResponse=" + base::QueryEscape(saml_response) + "&RelayState=" : body_override;
    return RawRequest(port_, "POST", "/saml/acs", headers, body);
  }

  int64_t Count(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(sql);
    EXPECT_TRUE(row.has_value()) << sql;
    return row ? row->Int(0) : -1;
  }

  std::string Stored(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(sql);
    EXPECT_TRUE(row.has_value()) << sql;
    return row ? row->Text(0) : "";
  }

  std::string admin_;
};

TEST_F(SAMLTest, ConfigurationMakesOneKeypairAndNeverShowsIt) {
  Start();
  EXPECT_EQ(Do("GET", "/saml/config", admin_).body,
            R"({"configured":false,"enabled":false,"spEntityId":"","acsUrl":"","idpMetadataUrl":"",)"
            R"("hasIdpMetadataXml":false,"defaultRole":"","defaultProject":"","allowIdpInitiated":false,)"
            R"("hasKeypair":false})"
            "\n");
  // A certificate sent without a key is replaced by the new pair's.
  auto c = Config();
  c["spCert"] = idp::SPKey().CertPEM;
  Reply set = Send("POST", "/saml/config", admin_, c.dump());
  EXPECT_EQ(set.body, R"({"spEntityId":"https://coord.example/saml/metadata","enabled":true})"
                      "\n");
  EXPECT_TRUE(Stored("SELECT sp_key FROM saml_config").starts_with("enc:v1:"));
  const std::string cert = Stored("SELECT sp_cert FROM saml_config");
  EXPECT_NE(cert, idp::SPKey().CertPEM);
  BIO* b = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(x, nullptr);
  char name[128];
  X509_NAME_oneline(X509_get_subject_name(x), name, sizeof name);
  EXPECT_STREQ(name, "/CN=ZeltoKorva SAML SP");
  X509_free(x);
  auto first = zk::store::GetSAMLConfig(*store_, ctx_);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE((*first)->SPKey.starts_with("-----BEGIN RSA PRIVATE KEY-----"));

  // Stored again without a key: the pair stays.
  ASSERT_EQ(Send("POST", "/saml/config", admin_, Config().dump()).status, 200);
  EXPECT_EQ(Stored("SELECT sp_cert FROM saml_config"), cert);
  auto second = zk::store::GetSAMLConfig(*store_, ctx_);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->SPKey, (*first)->SPKey);
  Reply got = Do("GET", "/saml/config", admin_);
  EXPECT_EQ(got.body, R"({"configured":true,"enabled":true,"spEntityId":"https://coord.example/saml/metadata",)"
                      R"("acsUrl":"http://coord.example/saml/acs","idpMetadataUrl":"","hasIdpMetadataXml":true,)"
                      R"("defaultRole":"user","defaultProject":"web","allowIdpInitiated":false,"hasKeypair":true})"
                      "\n");
  EXPECT_THAT(got.body, Not(HasSubstr("PRIVATE")));

  Reply bad = Send("POST", "/saml/config", admin_, "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "unexpected EOF\n");
  EXPECT_EQ(Do("GET", "/saml/config").status, 401);
}

TEST_F(SAMLTest, AKeyOfAnotherPairBreaksEveryBuild) {
  Start();
  Configure(Config());
  auto c = Config();
  c["spKey"] = idp::OtherKey().KeyPEM;  // the stored certificate stays
  Configure(c);
  Reply md = Do("GET", "/saml/metadata");
  EXPECT_EQ(md.status, 500);
  EXPECT_EQ(md.body, "saml: parse SP keypair: tls: private key does not match public key\n");
  Reply login = Do("GET", "/saml/login");
  EXPECT_EQ(login.status, 502);
  EXPECT_EQ(login.body, "saml: saml: parse SP keypair: tls: private key does not match public key\n");
}

TEST_F(SAMLTest, MetadataIsPublishedEvenWhenSignOnIsOff) {
  Start();
  Reply none = Do("GET", "/saml/metadata");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "saml is not configured\n");
  auto c = Config();
  c["enabled"] = false;
  Configure(c);
  Reply md = Do("GET", "/saml/metadata");
  ASSERT_EQ(md.status, 200) << md.body;
  EXPECT_EQ(md.Header("Content-Type"), "application/samlmetadata+xml");
  EXPECT_TRUE(
      md.body.starts_with("<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
                          "entityID=\"https://coord.example/saml/metadata\">\n  <md:SPSSODescriptor"))
      << md.body;
  EXPECT_THAT(md.body, HasSubstr("AuthnRequestsSigned=\"true\" WantAssertionsSigned=\"true\""));
  EXPECT_THAT(md.body, HasSubstr("<md:AssertionConsumerService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:"
                                 "HTTP-POST\" Location=\"http://coord.example/saml/acs\" index=\"1\"/>"));
  EXPECT_EQ(Do("GET", "/saml/login").status, 404);
  Reply acs = Post("x", "");
  EXPECT_EQ(acs.status, 404);
  EXPECT_EQ(acs.body, "saml sign-on is not enabled\n");
}

TEST_F(SAMLTest, MetadataByURLAndItsFailures) {
  idp::LoopbackServer metadata([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/post-only") {
      res.set_content(idp::MetadataXML({{std::string(saml::kBindingHTTPPOST), idp::kIDPPostURL}}), "text/xml");
    } else {
      res.set_content(idp::MetadataXML(), "text/xml");
    }
  });
  Start();
  auto c = Config();
  c.erase("idpMetadataXml");
  c["idpMetadataUrl"] = metadata.URL("/metadata");
  Configure(c);
  EXPECT_EQ(Do("GET", "/saml/login").status, 302);
  EXPECT_EQ(Do("GET", "/saml/metadata").status, 200);
  EXPECT_EQ(Do("GET", "/saml/metadata").status, 200);
  EXPECT_EQ(metadata.Hits(), 1);  // kept for the requests after the first

  c["idpMetadataUrl"] = metadata.URL("/post-only");
  Configure(c);
  Reply post_only = Do("GET", "/saml/login");
  EXPECT_EQ(post_only.status, 502);
  EXPECT_EQ(post_only.body, "saml: IdP has no HTTP-Redirect SSO endpoint\n");
  EXPECT_EQ(metadata.Hits(), 2);

  // Stored again, the configuration reads its provider afresh.
  metadata.Stop();
  Configure(c);
  Reply md = Do("GET", "/saml/metadata");
  EXPECT_EQ(md.status, 500);
  const std::string build_error = "saml: idp metadata: Get \"" + metadata.URL("/post-only") + "\": connection refused";
  EXPECT_EQ(md.body, build_error + "\n");
  Reply login = Do("GET", "/saml/login");
  EXPECT_EQ(login.status, 502);
  EXPECT_EQ(login.body, "saml: " + build_error + "\n");
}

TEST_F(SAMLTest, LoginRedirectsWithASignedRequestAndItsCookie) {
  Start();
  Configure(Config());
  Reply login = Do("GET", "/saml/login");
  ASSERT_EQ(login.status, 302) << login.body;
  const auto cookies = samlSetCookies(login);
  ASSERT_EQ(cookies.size(), 1u);
  std::string id, when;
  // Plain http: no SameSite at all (a Lax cookie would miss the IdP's post).
  ASSERT_TRUE(
      RE2::FullMatch(cookies[0], "zelto_saml_req=(id-[0-9a-f]{40}); Path=/; Expires=(.*); HttpOnly", &id, &when))
      << cookies[0];
  auto expires = base::ParseHTTPTime(when);
  ASSERT_TRUE(expires.has_value());
  EXPECT_NEAR(double(*expires - base::SystemClock().NowUnix()), 600.0, 60.0);

  const std::string location = login.Header("Location");
  std::string request, sig_alg, signature;
  ASSERT_TRUE(RE2::FullMatch(
      location,
      RE2::QuoteMeta(std::string(idp::kIDPRedirectURL)) + R"(\?SAMLRequest=([^&]+)&SigAlg=([^&]+)&Signature=([^&]+))",
      &request, &sig_alg, &signature))
      << location;
  const std::string xml = samlInflate(*base::Base64Decode(*base::QueryUnescape(request)));
  EXPECT_THAT(xml, HasSubstr("ID=\"" + id + "\""));
  EXPECT_THAT(xml, HasSubstr("Destination=\"" + std::string(idp::kIDPRedirectURL) + "\""));
  EXPECT_THAT(xml, HasSubstr("AssertionConsumerServiceURL=\"http://coord.example/saml/acs\""));
  EXPECT_THAT(xml, HasSubstr("ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\""));
  EXPECT_THAT(xml, HasSubstr(">https://coord.example/saml/metadata</saml:Issuer>"));
  EXPECT_EQ(*base::QueryUnescape(sig_alg), "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");

  // Over https the cookie must cross sites: SameSite=None with Secure.
  Configure(Config(kSAMLHTTPSAcs));
  const auto secure = samlSetCookies(Do("GET", "/saml/login"));
  ASSERT_EQ(secure.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(secure[0],
                             "zelto_saml_req=id-[0-9a-f]{40}; Path=/; Expires=.*; HttpOnly; Secure; "
                             "SameSite=None"))
      << secure[0];
}

// The whole road: login, the IdP's signed answer to that request, a session
// for the person it names, and the same response refused when replayed.
TEST_F(SAMLTest, SignOnProvisionsBindsAndRefusesAReplay) {
  LogCapture log;
  Start();
  Configure(Config());
  const std::string id = Login();
  const std::string posted = Signed(Spec(id));
  Reply back = Post(posted, id);
  ASSERT_EQ(back.status, 302) << back.body;
  EXPECT_EQ(back.Header("Location"), "/app");
  const auto set = samlSetCookies(back);
  ASSERT_EQ(set.size(), 2u);
  std::string sess;
  ASSERT_TRUE(
      RE2::FullMatch(set[0], "zelto_session=(zlk_[0-9a-f]{64}); Path=/; Expires=.*; HttpOnly; SameSite=Lax", &sess))
      << set[0];
  EXPECT_EQ(set[1], "zelto_saml_req=; Path=/; Max-Age=0; HttpOnly");
  Reply who = Do("GET", "/session", "", {{"Cookie", "zelto_session=" + sess}});
  EXPECT_THAT(who.body, HasSubstr(R"("username":"kim@example.com","role":"user")"));
  EXPECT_THAT(who.body, HasSubstr(R"("project":"web")"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts WHERE username = 'kim@example.com' AND sso_only = 1 AND "
                  "display_name = 'Kim K.'"),
            1);
  EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM sso_identity WHERE provider = 'saml ") + idp::kIDPEntityID +
                  "' AND subject = 'kim@example.com'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM saml_consumed WHERE id = '_assert-1'"), 1);

  Reply replay = Post(posted, id);
  EXPECT_EQ(replay.status, 403);
  EXPECT_EQ(replay.body, "saml: invalid assertion\n");
  EXPECT_EQ(samlSetCookies(replay).size(), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_tokens WHERE account <> ''"), 1);
  EXPECT_THAT(log.Text(), HasSubstr("saml: invalid assertion: assertion already used"));

  // A later sign-on with a fresh assertion reuses the bound account.
  const std::string next = Login();
  auto spec = Spec(next);
  spec.AssertionID = "_assert-2";
  EXPECT_EQ(Post(Signed(spec), next).status, 302);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts"), 1);

  // The identity provider's form comes from another site. A session cookie
  // the browser still sends along is not used there, and does not stop it.
  const std::string third = Login();
  spec = Spec(third);
  spec.AssertionID = "_assert-3";
  Reply cross = RawRequest(port_, "POST", "/saml/acs",
                           {{"Content-Type", "application/x-www-form-urlencoded"},
                            {"Cookie", "zelto_saml_req=" + third + "; zelto_session=" + sess},
                            {"Origin", "https://idp.example"}},
                           "SAMLResponse=" + base::QueryEscape(Signed(spec)) + "&RelayState=");
  EXPECT_EQ(cross.status, 302) << cross.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_tokens WHERE account <> ''"), 3);
}

TEST_F(SAMLTest, RefusedResponsesLeaveNoSessionAndNoAccount) {
  LogCapture log;
  Start();
  Configure(Config());
  const std::string id = Login();
  auto tampered = [&] {
    auto doc = idp::BuildResponse(Spec(id), kSAMLHTTPAcs, kSAMLEntity);
    idp::Sign(doc.get(), idp::AssertionOf(doc.get()));
    xmlNodeSetContent(idp::Find(doc.get(), saml::kNSAssertion, "NameID"), BAD_CAST "root@example.com");
    return idp::Encode(doc.get());
  };
  auto wrong_audience = Spec(id);
  wrong_audience.Audience = "https://other.example/";
  struct {
    const char* name;
    std::string posted;
    std::string cookie;
  } cases[] = {
      {"tampered", tampered(), id},
      {"wrong audience", Signed(wrong_audience), id},
      {"no cookie", Signed(Spec(id)), ""},
      {"another request's id", Signed(Spec(id)), "id-0000000000000000000000000000000000000000"},
      {"not a response", base::Base64Encode("<secret-document/>"), id},
  };
  for (const auto& c : cases) {
    Reply got = Post(c.posted, c.cookie);
    EXPECT_EQ(got.status, 403) << c.name;
    EXPECT_EQ(got.body, "saml: invalid assertion\n") << c.name;
    EXPECT_EQ(samlSetCookies(got).size(), 0u) << c.name;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_tokens WHERE account <> ''"), 0);
  // Each reason is logged; the document never is.
  EXPECT_THAT(log.Text(), HasSubstr("saml: invalid assertion: assertion signature: signature does not verify"));
  EXPECT_THAT(log.Text(), HasSubstr("saml: invalid assertion: assertion audience does not name us"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("secret-document")));

  Reply bad_form = Post("", id, "SAMLResponse=a;b");
  EXPECT_EQ(bad_form.status, 400);
  EXPECT_EQ(bad_form.body, "saml: bad form\n");
}

TEST_F(SAMLTest, IdPInitiatedSignOnWhenAllowed) {
  Start();
  auto c = Config();
  c["allowIdpInitiated"] = true;
  Configure(c);
  auto spec = Spec("");
  spec.InResponseTo.reset();
  Reply got = Post(Signed(spec), "");
  EXPECT_EQ(got.status, 302) << got.body;
  // A stale cookie does not stop it either.
  spec.AssertionID = "_assert-2";
  EXPECT_EQ(Post(Signed(spec), "id-1111111111111111111111111111111111111111").status, 302);
}

TEST_F(SAMLTest, WhichExistingAccountsASignOnMayTake) {
  Start();
  Configure(Config());
  auto& st = *store_;
  ASSERT_TRUE(zk::store::CreateAccount(st, ctx_, "pat@example.com", "password1", "", "", "").has_value());
  ASSERT_TRUE(zk::store::CreateSSOAccount(st, ctx_, "sam@example.com", "password1", "", "", "", {}).has_value());
  ASSERT_TRUE(zk::store::CreateSSOAccount(st, ctx_, "root@example.com", "password1", "", "admin", "", {}).has_value());
  auto held = zk::store::CreateSSOAccount(st, ctx_, "kim@example.com", "password1", "", "", "", {"oidc x", "k"});
  ASSERT_TRUE(held.has_value());
  auto off = zk::store::CreateSSOAccount(st, ctx_, "off@example.com", "password1", "", "admin", "", {});
  ASSERT_TRUE(off.has_value());
  ASSERT_TRUE(zk::store::SetAccountDisabled(st, ctx_, off->ID, true).has_value());
  struct {
    const char* who;
    int status;
    const char* why;  // in the log, never in the answer
  } cases[] = {
      {"pat@example.com", 403, "account \"pat@example.com\" already exists and is not linked to this sign-on"},
      {"sam@example.com", 302, ""},
      {"root@example.com", 403, "account \"root@example.com\" already exists and is not linked to this sign-on"},
      {"kim@example.com", 403, "account \"kim@example.com\" is bound to another sign-on identity"},
      {"off@example.com", 403, "account is disabled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = Login();
    auto spec = Spec(id);
    spec.AssertionID = "_assert-" + std::to_string(++n);
    spec.NameID = c.who;
    spec.Attributes = {};
    testing::LogCapture log;
    Reply got = Post(Signed(spec), id);
    EXPECT_EQ(got.status, c.status) << c.who;
    if (c.status != 302) {
      EXPECT_EQ(got.body, "saml: account provisioning failed\n") << c.who;
      EXPECT_THAT(log.Text(), ::testing::HasSubstr(c.why)) << c.who;
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sso_identity"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE actor = 'sam@example.com' AND action IN "
                  "('sso.account-link', 'sso.session')"),
            2);
}

TEST_F(SAMLTest, AnAssertionWithoutAnyIdentityIsRefused) {
  Start();
  Configure(Config());
  const std::string id = Login();
  auto spec = Spec(id);
  spec.NameID = "";
  spec.Attributes = {{"email_verified", "", {"true"}}};
  Reply got = Post(Signed(spec), id);
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, "saml: no email/nameid in assertion\n");
}

saml::Assertion samlWith(std::vector<saml::Attribute> attrs, std::optional<std::string> name_id = std::nullopt) {
  saml::Assertion a;
  a.AttributeStatements = {{std::move(attrs)}};
  a.NameID = std::move(name_id);
  return a;
}

TEST(SAMLIdentityTest, EmailAndDisplayName) {
  struct {
    const char* name;
    saml::Assertion a;
    const char* email;
    const char* display;
  } cases[] = {
      {"an e-mail attribute by friendly name",
       samlWith({{"urn:oid:0.9.2342.19200300.100.1.3", "mail", {"x"}}, {"http://x/claims/EmailAddress", "", {"a@b"}}},
                "nid"),
       "a@b", ""},
      {"email_verified true is no address", samlWith({{"email_verified", "", {"true"}}, {"Email", "", {"c@d"}}}), "c@d",
       ""},
      {"no e-mail attribute: the name id", samlWith({{"uid", "", {"u1"}}}, "subject-7"), "subject-7", ""},
      {"an empty first value is skipped", samlWith({{"email", "", {"", "e@f"}}}, "nid"), "nid", ""},
      {"username never names", samlWith({{"username", "", {"kim"}}, {"urn:oid:2.5.4.42", "givenName", {"Kim"}}}), "",
       "Kim"},
      {"displayName as friendly name", samlWith({{"urn:oid:2.16.840.1.113730.3.1.241", "displayName", {"K K"}}}), "",
       "K K"},
      {"an empty first value still names", samlWith({{"fullName", "", {""}}, {"surname", "", {"Z"}}}), "", ""},
      {"a name attribute without values is passed", samlWith({{"name", "", {}}, {"sn", "surname", {"Z"}}}), "", "Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(samlEmail(c.a), c.email) << c.name;
    EXPECT_EQ(samlDisplayName(c.a), c.display) << c.name;
  }
}

}  // namespace
}  // namespace zk::api
