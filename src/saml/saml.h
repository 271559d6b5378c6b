// A SAML 2.0 service provider on libxml2 and xmlsec1: our metadata, signed
// authentication requests in the HTTP-Redirect binding, and responses from
// the HTTP-POST binding that are accepted only when signed by a certificate
// of the identity provider's metadata, addressed to us, in time, and in
// answer to a request we made.
//
// Every XML input is capped in size, read without network access, entity
// substitution or a DOCTYPE, and its elements are matched by namespace URI.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"

namespace zk::saml {

using base::Error;
using base::Result;

inline constexpr std::string_view kBindingHTTPRedirect = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
inline constexpr std::string_view kBindingHTTPPOST = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";

// Identity-provider metadata is an administrator's document of a few
// certificates and endpoints; 1 MiB is far above any real one.
inline constexpr size_t kMaxMetadataBytes = size_t{1} << 20;
// A decoded response holds one assertion; 512 KiB leaves room for large
// attribute sets while bounding what one anonymous POST makes us parse.
inline constexpr size_t kMaxResponseBytes = size_t{512} << 10;
// Clock difference tolerated between the identity provider and us: a
// minute and a half covers hosts kept by NTP, and is short beside the
// minutes an assertion is valid for.
inline constexpr int64_t kMaxClockSkewSeconds = 90;

// The process-wide set-up of libxml2 and xmlsec1 (XSLT forbidden). Call once
// before serving; every entry point below also makes sure of it.
void Init();

// A certificate and the RSA key that belongs to it.
class KeyPair {
 public:
  KeyPair();
  // The certificate as PEM, and its DER form in base64 (metadata's
  // X509Certificate text).
  const std::string& CertPEM() const;
  std::string CertBase64() const;
  // Whether the key signs as we sign (RSA: rsa-sha256 requests).
  bool CanSign() const;

  struct impl;
  explicit KeyPair(std::shared_ptr<const impl> p) : impl_(std::move(p)) {}
  const impl& Impl() const { return *impl_; }

 private:
  std::shared_ptr<const impl> impl_;
};

// Reads a PEM certificate and PEM private key as a pair; refusals name the
// fault ("tls: failed to find any PEM data in certificate input", "tls:
// private key does not match public key", ...).
Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem);

struct PEMPair {
  std::string CertPEM;  // "CERTIFICATE"
  std::string KeyPEM;   // PKCS #1 "RSA PRIVATE KEY"
};
// A new RSA 2048 key and a self-signed certificate over it: serial 1, CN
// "ZeltoKorva SAML SP" as subject and issuer, valid from an hour before
// now_unix to ten calendar years after it, key usage digitalSignature and
// keyEncipherment (critical), SHA-256.
Result<PEMPair> GenerateSPKeypair(int64_t now_unix);

struct Endpoint {
  std::string Binding;
  std::string Location;
};

// What we use of an identity provider's metadata.
struct IDPMetadata {
  std::string EntityID;
  // The IDPSSODescriptors in document order, each its SingleSignOnService
  // endpoints in order.
  std::vector<std::vector<Endpoint>> SSODescriptors;
  // DER certificates of KeyDescriptors with use "signing" or no use.
  std::vector<std::string> SigningCerts;

  // The location of the first endpoint whose binding is exactly binding; ""
  // when none.
  std::string FirstLocation(std::string_view binding) const;
};

// An EntityDescriptor, or the first EntityDescriptor with an
// IDPSSODescriptor inside an EntitiesDescriptor.
Result<IDPMetadata> ParseIDPMetadata(std::string_view xml);
// GET url within 10 s (ctx may end it sooner), at most kMaxMetadataBytes,
// then ParseIDPMetadata.
Result<IDPMetadata> FetchIDPMetadata(const base::Context& ctx, const base::URL& url);

struct Attribute {
  std::string Name;
  std::string FriendlyName;
  std::vector<std::string> Values;
};

struct AttributeStatement {
  std::vector<Attribute> Attributes;
};

// A validated assertion.
struct Assertion {
  std::string ID;
  std::string Issuer;
  // The subject's NameID, when the assertion has one.
  std::optional<std::string> NameID;
  std::vector<AttributeStatement> AttributeStatements;
  // Unix seconds after which no check would accept this assertion again:
  // how long its ID must be remembered against replay.
  int64_t AcceptableUntil = 0;
};

struct AuthnRequest {
  std::string ID;   // "id-" and 40 hex digits
  std::string XML;  // the request document, unsigned
  std::string Destination;
};

struct SPOptions {
  std::string EntityID;
  KeyPair Key;
  base::URL MetadataURL;
  base::URL AcsURL;
  IDPMetadata IDP;
  // Accept responses to no request of ours (no InResponseTo).
  bool AllowIDPInitiated = false;
};

class ServiceProvider {
 public:
  explicit ServiceProvider(SPOptions options);

  const SPOptions& Options() const { return options_; }
  const IDPMetadata& IDP() const { return options_.IDP; }
  // The entity id we speak as: the configured one, else the metadata URL.
  std::string EntityID() const;

  // Our EntityDescriptor, indented by two spaces, without an XML declaration.
  Result<std::string> Metadata() const;

  // A request to sso_url asking for the HTTP-POST binding back.
  Result<AuthnRequest> MakeAuthnRequest(std::string_view sso_url, int64_t now_unix) const;
  // The request's HTTP-Redirect URL: deflated, base64, signed with our key
  // over "SAMLRequest=…&SigAlg=…" (rsa-sha256); no RelayState.
  Result<std::string> RedirectURL(const AuthnRequest& req) const;

  // Validates a posted SAMLResponse (base64) at now_unix. possible_ids are
  // the request ids its InResponseTo may name ("" stands for none). Any
  // failure is an error whose text says why, never quoting the document.
  Result<Assertion> ParseResponse(std::string_view saml_response, const std::vector<std::string>& possible_ids,
                                  int64_t now_unix) const;

 private:
  SPOptions options_;
};

// The stored configuration a provider is built from.
struct SPConfig {
  std::string EntityID;
  std::string AcsURL;
  std::string IDPMetadataURL;
  std::string IDPMetadataXML;
  std::string CertPEM;
  std::string KeyPEM;
  bool AllowIDPInitiated = false;
  // How the metadata URL is fetched; none: FetchIDPMetadata.
  std::function<Result<IDPMetadata>(const base::Context&, const base::URL&)> FetchIDP{};
};

// A provider from c, built afresh: the key pair ("saml: SP keypair not
// configured", "saml: parse SP keypair: %w", "saml: parse SP cert: %w",
// "saml: SP key is not a signer"), the identity provider's metadata from the
// XML, else fetched from the URL ("saml: idp metadata: %w"), the ACS URL
// ("saml: parse acsUrl: %w"), and the metadata URL (the entity id, else the
// ACS URL).
Result<ServiceProvider> BuildServiceProvider(const base::Context& ctx, const SPConfig& c);

}  // namespace zk::saml
