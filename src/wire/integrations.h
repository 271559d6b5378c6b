// Settings of the coordinator's outward integrations: notification targets,
// work trackers with their item links, and the two single sign-on setups.
// Secret fields travel opened; the store seals them at rest.
#pragma once

#include <string>

#include "wire/common.h"

namespace zk::wire {

// One notification channel of a project; at most one per kind (Target).
struct NotifyTarget {
  std::string Project;
  std::string Target;  // slack, teams, webhook, ...
  std::string URL;
  std::string Token;  // secret
  std::string Channel;
  std::string Recipients;
  std::string MinSeverity;  // "info", "warn" or "error"
};

template <class Io>
void JSONFields(Io& io, NotifyTarget& t) {
  io.Field("project", t.Project);
  io.Field("target", t.Target);
  io.Field("url", t.URL);
  io.Field("token", t.Token);
  io.Field("channel", t.Channel);
  io.Field("recipients", t.Recipients);
  io.Field("minSeverity", t.MinSeverity);
}

// A project's work-tracker connection; one per project.
struct TrackerConfig {
  std::string Project;
  std::string Provider;
  std::string BaseURL;
  std::string Email;
  std::string Token;  // secret
  std::string Query;
  std::string Label;
  std::string StatusStart;
  std::string StatusDone;
};

template <class Io>
void JSONFields(Io& io, TrackerConfig& c) {
  io.Field("project", c.Project);
  io.Field("provider", c.Provider);
  io.Field("baseUrl", c.BaseURL);
  io.Field("email", c.Email);
  io.Field("token", c.Token);
  io.Field("query", c.Query);
  io.Field("label", c.Label);
  io.Field("statusStart", c.StatusStart);
  io.Field("statusDone", c.StatusDone);
}

// A tracker item of a project and the task made from it, with the task
// status last reported back. Never sent over the API.
struct ItemLink {
  std::string ItemID;
  std::string Project;
  std::string Task;
  std::string LastStatus;
};

// The coordinator's one OpenID Connect setup.
struct SSOConfig {
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;  // secret
  std::string RedirectURL;
  std::string DefaultRole;
  std::string DefaultProject;
  bool Enabled = false;
};

template <class Io>
void JSONFields(Io& io, SSOConfig& c) {
  io.Field("issuer", c.Issuer);
  io.Field("clientId", c.ClientID);
  io.Field("clientSecret", c.ClientSecret);
  io.Field("redirectUrl", c.RedirectURL);
  io.Field("defaultRole", c.DefaultRole);
  io.Field("defaultProject", c.DefaultProject);
  io.Field("enabled", c.Enabled);
}

// The coordinator's one SAML 2.0 service-provider setup.
struct SAMLConfig {
  std::string SPEntityID;
  std::string ACSURL;
  std::string IDPMetadataURL;
  std::string IDPMetadataXML;
  std::string SPCert;  // PEM
  std::string SPKey;   // PEM, secret
  std::string DefaultRole;
  std::string DefaultProject;
  bool AllowIDPInitiated = false;
  bool Enabled = false;
};

template <class Io>
void JSONFields(Io& io, SAMLConfig& c) {
  io.Field("spEntityId", c.SPEntityID);
  io.Field("acsUrl", c.ACSURL);
  io.Field("idpMetadataUrl", c.IDPMetadataURL);
  io.Field("idpMetadataXml", c.IDPMetadataXML);
  io.Field("spCert", c.SPCert);
  io.Field("spKey", c.SPKey);
  io.Field("defaultRole", c.DefaultRole);
  io.Field("defaultProject", c.DefaultProject);
  io.Field("allowIdpInitiated", c.AllowIDPInitiated);
  io.Field("enabled", c.Enabled);
}

// The body that stores a project's GitHub settings.
struct GitHubSettingsPost {
  std::string Project;
  std::string Repo;
  std::string Token;
};

template <class Io>
void JSONFields(Io& io, GitHubSettingsPost& b) {
  io.Field("project", b.Project);
  io.Field("repo", b.Repo);
  io.Field("token", b.Token);
}
// Decode errors name each record as the side that reads it always has.
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const GitHubSettingsPost*) { return "api.(anonymous namespace).gitHubSettingsBody"; }

// Whether a project's forge token works; the reason is left out when there
// is none.
struct ForgeTokenHealth {
  std::string Status;
  std::string Reason;
  std::string Project;
  bool Derived = false;
};

template <class Io>
void JSONFields(Io& io, ForgeTokenHealth& h) {
  io.Field("status", h.Status);
  io.Field("reason", h.Reason, json::OmitEmpty);
  io.Field("project", h.Project);
  io.Field("derived", h.Derived);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const ForgeTokenHealth*) { return "cli.ForgeTokenHealth"; }

// The single sign-on settings as GET /sso/config shows them: the client
// secret only as whether one is stored.
struct SSOView {
  bool Configured = false;
  bool Enabled = false;
  std::string Issuer;
  std::string ClientID;
  std::string RedirectURL;
  std::string DefaultRole;
  std::string DefaultProject;
  bool HasSecret = false;
};

template <class Io>
void JSONFields(Io& io, SSOView& v) {
  io.Field("configured", v.Configured);
  io.Field("enabled", v.Enabled);
  io.Field("issuer", v.Issuer);
  io.Field("clientId", v.ClientID);
  io.Field("redirectUrl", v.RedirectURL);
  io.Field("defaultRole", v.DefaultRole);
  io.Field("defaultProject", v.DefaultProject);
  io.Field("hasSecret", v.HasSecret);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const SSOView*) { return "cli.SSOInfo"; }

// The SAML settings as GET /saml/config shows them: the metadata document
// and the key pair only as whether they are stored.
struct SAMLView {
  bool Configured = false;
  bool Enabled = false;
  std::string SPEntityID;
  std::string ACSURL;
  std::string IDPMetadataURL;
  bool HasIDPMetadataXML = false;
  std::string DefaultRole;
  std::string DefaultProject;
  bool AllowIDPInitiated = false;
  bool HasKeypair = false;
};

template <class Io>
void JSONFields(Io& io, SAMLView& v) {
  io.Field("configured", v.Configured);
  io.Field("enabled", v.Enabled);
  io.Field("spEntityId", v.SPEntityID);
  io.Field("acsUrl", v.ACSURL);
  io.Field("idpMetadataUrl", v.IDPMetadataURL);
  io.Field("hasIdpMetadataXml", v.HasIDPMetadataXML);
  io.Field("defaultRole", v.DefaultRole);
  io.Field("defaultProject", v.DefaultProject);
  io.Field("allowIdpInitiated", v.AllowIDPInitiated);
  io.Field("hasKeypair", v.HasKeypair);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const SAMLView*) { return "cli.SAMLInfo"; }

}  // namespace zk::wire
