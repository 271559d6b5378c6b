#include <string>
#include <vector>

#include "api/accounts_internal.h"
#include "api/cookies_internal.h"
#include "api/egress_rule_internal.h"
#include "api/respond_internal.h"
#include "api/saml_internal.h"
#include "api/server.h"
#include "api/signon_docs_internal.h"
#include "api/sso_internal.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "store/integrations/integrations.h"
#include "store/store.h"
#include "wire/messages.h"

namespace zk::api {

namespace json = base::json;

namespace {

// The configuration the browser routes serve: absent, unreadable or
// switched off all read as sign-on not enabled.
std::optional<zk::wire::SAMLConfig> enabledSAML(zk::store::Store& st, const base::Context& ctx) {
  auto cfg = zk::store::GetSAMLConfig(st, ctx);
  if (!cfg || !cfg->has_value() || !(*cfg)->Enabled) return std::nullopt;
  return **cfg;
}

// The request cookie has to come back with the IdP's form post, a
// cross-site POST that a Lax cookie misses: SameSite=None, which browsers
// take only with Secure, so only when the consumer is served over https.
cookie samlRequestCookie(const saml::ServiceProvider& sp, std::string value, bool clear) {
  cookie c{.name = std::string(kSAMLRequestCookie), .value = std::move(value), .path = "/", .http_only = true};
  if (clear) {
    c.expire_now = true;
  } else {
    c.expires = base::SystemClock().NowUnix() + kSAMLRequestSeconds;
  }
  c.cross_site_secure = sp.Options().AcsURL.Scheme == "https";
  return c;
}

// The posted form's fields; the query string is not part of it.
base::Result<base::Values> samlPostedForm(Request& r) {
  std::string type = base::ToLower(r.Header("Content-Type"));
  type = base::TrimSpace(type.substr(0, type.find(';')));
  if (type != "application/x-www-form-urlencoded") return base::Values{};
  auto body = r.Body();
  if (!body) return base::Fail(body.error());
  return base::ParseQuery(*body);
}

std::string attributeKey(const saml::Attribute& a) { return base::ToLower(a.Name + " " + a.FriendlyName); }

}  // namespace

base::Result<saml::ServiceProvider> buildSAMLSP(Server& s, const Request& r, const zk::wire::SAMLConfig& c) {
  auto kept = [&s, &r](const base::Context& ctx, const base::URL& url) {
    return s.SignOnDocuments().SAML.Get(ctx, signOnDocKey(r.TenantID, url.String()),
                                        [&] { return saml::FetchIDPMetadata(ctx, url); });
  };
  return saml::BuildServiceProvider(r.ctx, saml::SPConfig{.EntityID = c.SPEntityID,
                                                          .AcsURL = c.ACSURL,
                                                          .IDPMetadataURL = c.IDPMetadataURL,
                                                          .IDPMetadataXML = c.IDPMetadataXML,
                                                          .CertPEM = c.SPCert,
                                                          .KeyPEM = c.SPKey,
                                                          .AllowIDPInitiated = c.AllowIDPInitiated,
                                                          .FetchIDP = kept});
}

std::string samlEmail(const saml::Assertion& a) {
  for (const auto& st : a.AttributeStatements) {
    for (const auto& attr : st.Attributes) {
      if (attributeKey(attr).find("email") == std::string::npos || attr.Values.empty()) continue;
      // An "email_verified" of "true" is no address.
      const std::string& v = attr.Values.front();
      if (!v.empty() && v.find('@') != std::string::npos) return v;
    }
  }
  return a.NameID.value_or("");
}

std::string samlDisplayName(const saml::Assertion& a) {
  for (const auto& st : a.AttributeStatements) {
    for (const auto& attr : st.Attributes) {
      const std::string key = attributeKey(attr);
      if (key.find("name") == std::string::npos || key.find("username") != std::string::npos) continue;
      if (!attr.Values.empty()) return attr.Values.front();
    }
  }
  return "";
}

void getSAML(Server& s, Request& r, Response& w) {
  auto cfg = zk::store::GetSAMLConfig(*s.StoreFor(r), r.ctx);
  if (!cfg) return writeFailure(w, cfg.error());
  const zk::wire::SAMLConfig c = cfg->value_or(zk::wire::SAMLConfig{});
  // Neither the metadata XML, the certificate nor the key goes out.
  writeJSON(w, 200,
            zk::wire::SAMLView{cfg->has_value(), c.Enabled, c.SPEntityID, c.ACSURL, c.IDPMetadataURL,
                               !c.IDPMetadataXML.empty(), c.DefaultRole, c.DefaultProject, c.AllowIDPInitiated,
                               !c.SPKey.empty()});
}

void setSAML(Server& s, Request& r, Response& w) {
  zk::wire::SAMLConfig c;
  if (!readJSONBody(r, w, c)) return;
  if (!storableAddress(r, w, c.IDPMetadataURL)) return;
  auto st = s.StoreFor(r);
  if (c.SPKey.empty()) {
    // A stored record that cannot be read counts as none.
    auto stored = zk::store::GetSAMLConfig(*st, r.ctx);
    const bool has_key = stored && stored->has_value() && !(*stored)->SPKey.empty();
    if (!has_key) {
      auto pair = saml::GenerateSPKeypair(base::SystemClock().NowUnix());
      if (!pair) {
        writeError(w, 500, "generate SP keypair: " + pair.error().Message());
        return;
      }
      c.SPCert = std::move(pair->CertPEM);
      c.SPKey = std::move(pair->KeyPEM);
    }
  }
  if (auto done = zk::store::SetSAMLConfig(*st, r.ctx, c); !done) return writeFailure(w, done.error(), {}, {400});
  s.SignOnDocuments().Forget(r.TenantID);
  writeJSONObject(w, 200,
                  [&](json::ObjectWriter& o) { o.Field("spEntityId", c.SPEntityID).Field("enabled", c.Enabled); });
}

void samlMetadata(Server& s, Request& r, Response& w) {
  // Published whether or not sign-on is enabled: an IdP is set up first.
  auto cfg = zk::store::GetSAMLConfig(*s.StoreFor(r), r.ctx);
  if (!cfg || !cfg->has_value()) {
    writeError(w, 404, "saml is not configured");
    return;
  }
  auto sp = buildSAMLSP(s, r, **cfg);
  if (!sp) return writeFailure(w, sp.error());
  auto xml = sp->Metadata();
  if (!xml) return writeFailure(w, xml.error());
  w.SetStatus(200);
  w.SetContent(std::move(*xml), "application/samlmetadata+xml");
}

void samlLogin(Server& s, Request& r, Response& w) {
  auto cfg = enabledSAML(*s.StoreFor(r), r.ctx);
  if (!cfg) {
    writeError(w, 404, "saml sign-on is not enabled");
    return;
  }
  auto sp = buildSAMLSP(s, r, *cfg);
  if (!sp) {
    writeError(w, 502, "saml: " + sp.error().Message());
    return;
  }
  const std::string sso = sp->IDP().FirstLocation(saml::kBindingHTTPRedirect);
  if (sso.empty()) {
    writeError(w, 502, "saml: IdP has no HTTP-Redirect SSO endpoint");
    return;
  }
  auto req = sp->MakeAuthnRequest(sso, base::SystemClock().NowUnix());
  if (!req) {
    writeError(w, 500, "saml: build authn request: " + req.error().Message());
    return;
  }
  setCookie(w, samlRequestCookie(*sp, req->ID, false));
  auto url = sp->RedirectURL(*req);
  if (!url) {
    writeError(w, 500, "saml: redirect: " + url.error().Message());
    return;
  }
  redirectFound(w, *url);
}

void samlACS(Server& s, Request& r, Response& w) {
  auto st = s.StoreFor(r);
  auto cfg = enabledSAML(*st, r.ctx);
  if (!cfg) {
    writeError(w, 404, "saml sign-on is not enabled");
    return;
  }
  auto sp = buildSAMLSP(s, r, *cfg);
  if (!sp) {
    writeError(w, 502, "saml: " + sp.error().Message());
    return;
  }
  auto form = samlPostedForm(r);
  if (!form) {
    writeError(w, 400, "saml: bad form");
    return;
  }
  std::vector<std::string> ids;
  if (std::string id = cookieValue(r, kSAMLRequestCookie); !id.empty()) ids.push_back(std::move(id));
  if (cfg->AllowIDPInitiated) ids.emplace_back();
  // Why a response was refused goes to the log alone, never the document.
  auto refuse = [&](const std::string& why) {
    base::Logf("saml: invalid assertion: %s", why);
    writeError(w, 403, "saml: invalid assertion");
  };
  auto assertion = sp->ParseResponse(form->Get("SAMLResponse"), ids, base::SystemClock().NowUnix());
  if (!assertion) {
    refuse(assertion.error().Message());
    return;
  }
  auto first_use = zk::store::ConsumeSAMLAssertion(*st, r.ctx, assertion->ID, assertion->AcceptableUntil);
  if (!first_use) return writeFailure(w, first_use.error());
  if (!*first_use) {
    refuse("assertion already used");
    return;
  }
  const std::string identity = samlEmail(*assertion);
  if (identity.empty()) {
    writeError(w, 403, "saml: no email/nameid in assertion");
    return;
  }
  // The identity provider signed the name: it may take an account nobody
  // knows the password of (one that SCIM made), never a password account.
  ssoIdentity who{.key = {"saml " + sp->IDP().EntityID, identity}, .name = identity, .link = ssoLink::sso_only};
  auto account =
      provisionSSOAccount(*st, r.ctx, who, samlDisplayName(*assertion), cfg->DefaultRole, cfg->DefaultProject);
  if (!account) {
    // Why goes to the log alone: the answer must not tell whether the
    // account exists or is disabled.
    base::Logf("saml: account provisioning failed for %q: %v", identity, account.error());
    // Save that the person's own name is held: they are told so, and what to
    // do.
    writeError(w, base::Is(account.error(), zk::wire::ErrReservedName()) ? 409 : 403,
               base::Is(account.error(), errSignOnNameHeld())
                   ? "saml: account provisioning failed: " + account.error().Message()
                   : std::string("saml: account provisioning failed"));
    return;
  }
  if (auto sess = issueSession(*st, r.ctx, *account, w); !sess) {
    base::Logf("saml: session for %q: %v", identity, sess.error());
    writeError(w, 500, "saml: sign-on failed");
    return;
  }
  auditSSO(*st, r.ctx, "sso.session", *account, who);
  setCookie(w, samlRequestCookie(*sp, "", true));
  redirectFound(w, "/app");
}

}  // namespace zk::api
