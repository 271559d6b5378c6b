/*
 * Turns a stored configuration into a provider in a fixed order: key pair, certificate, signing
 * ability, identity-provider metadata, then URLs. The first step that fails ends the build, with
 * that step's prefix before the error. The key is checked before the metadata, so a bad key costs
 * no network request.
 */
#include "base/format.h"
#include "saml/keys_internal.h"
#include "saml/saml.h"

namespace zk::saml {

Result<ServiceProvider> BuildServiceProvider(const base::Context& ctx, const SPConfig& c) {
  if (c.CertPEM.empty() || c.KeyPEM.empty()) return base::Fail(base::NewError("saml: SP keypair not configured"));
  auto pair = ParseKeyPair(c.CertPEM, c.KeyPEM);
  if (!pair) return base::Fail(base::Errorf("saml: parse SP keypair: %w", pair.error()));
  if (auto leaf = parseCertificate(pair->Impl().cert_der); !leaf)
    return base::Fail(base::Errorf("saml: parse SP cert: %w", leaf.error()));
  if (!pair->CanSign()) return base::Fail(base::NewError("saml: SP key is not a signer"));

  // Stands as the error when neither source is set. The XML wins over the URL even when it does
  // not parse: there is no falling back.
  Result<IDPMetadata> idp = base::Fail(base::NewError("saml: no IdP metadata (set idpMetadataUrl or idpMetadataXml)"));
  if (!c.IDPMetadataXML.empty()) {
    idp = ParseIDPMetadata(c.IDPMetadataXML);
  } else if (!c.IDPMetadataURL.empty()) {
    auto url = base::ParseURL(c.IDPMetadataURL);
    if (!url) {
      idp = base::Fail(url.error());
    } else {
      idp = c.FetchIDP ? c.FetchIDP(ctx, *url) : FetchIDPMetadata(ctx, *url);
    }
  }
  if (!idp) return base::Fail(base::Errorf("saml: idp metadata: %w", idp.error()));

  auto acs = base::ParseURL(c.AcsURL);
  if (!acs) return base::Fail(base::Errorf("saml: parse acsUrl: %w", acs.error()));
  // An entity id need not be a URL, so a failed parse is no error here.
  auto metadata_url = base::ParseURL(c.EntityID);
  // Members are initialised in order, so the fallback copies the ACS URL before AcsURL moves it
  // away.
  return ServiceProvider(SPOptions{
      .EntityID = c.EntityID,
      .Key = std::move(*pair),
      .MetadataURL = metadata_url ? std::move(*metadata_url) : *acs,
      .AcsURL = std::move(*acs),
      .IDP = std::move(*idp),
      .AllowIDPInitiated = c.AllowIDPInitiated,
  });
}

}  // namespace zk::saml
