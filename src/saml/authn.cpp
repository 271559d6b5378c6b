/*
 * Builds the SAML request that starts a login and turns it into the URL the browser is sent to.
 * MakeAuthnRequest writes the XML under a fresh random ID and returns ID, XML and destination
 * together; RedirectURL takes that value, compresses and encodes the XML, and signs the query with
 * the service provider's key. The XML itself carries no signature, as the redirect form signs the
 * query string instead.
 */
#include <openssl/rand.h>
#include <zlib.h>

#include "base/digest.h"
#include "base/format.h"
#include "saml/dsig_internal.h"
#include "saml/keys_internal.h"
#include "saml/saml.h"
#include "saml/xml_internal.h"

namespace zk::saml {

namespace {

// 160 random bits: the request id is what ties the answer to this browser.
constexpr int kRequestIDBytes = 20;

// The 20 bytes become 40 hex digits, 43 characters with the prefix. The prefix is needed because
// an XML ID may not begin with a digit.
Result<std::string> newRequestID() {
  unsigned char b[kRequestIDBytes];
  if (RAND_bytes(b, sizeof b) != 1) return base::Fail(base::NewError("random source failed"));
  return "id-" + base::LowerHex(b, sizeof b);
}

// Raw DEFLATE (RFC 1951), as the HTTP-Redirect binding carries it.
Result<std::string> deflateRaw(std::string_view in) {
  z_stream z{};
  constexpr int kRawWindowBits = -15;  // negative: no zlib header or trailer
  constexpr int kMemLevel = 8;
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail(base::NewError("deflate init failed"));
  // deflateBound gives the worst-case size, so one call with Z_FINISH can take the whole input; a
  // result other than Z_STREAM_END is therefore an error, not a request for more room.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail(base::NewError("deflate failed"));
  return out;
}

}  // namespace

Result<AuthnRequest> ServiceProvider::MakeAuthnRequest(std::string_view sso_url, int64_t now_unix) const {
  ensureInit();
  auto id = newRequestID();
  if (!id) return base::Fail(id.error());
  xmlDocOwner doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNode* root = xmlNewNode(nullptr, BAD_CAST "AuthnRequest");
  // From here doc owns the tree, so the early return below frees it.
  xmlDocSetRootElement(doc.get(), root);
  xmlNs* samlp = xmlNewNs(root, BAD_CAST kNSProtocol, BAD_CAST "samlp");
  xmlNs* saml = xmlNewNs(root, BAD_CAST kNSAssertion, BAD_CAST "saml");
  xmlSetNs(root, samlp);
  const std::string dest(sso_url);
  const std::string instant = base::FormatRFC3339(now_unix);
  const std::string acs = options_.AcsURL.String();
  xmlSetProp(root, BAD_CAST "ID", BAD_CAST id->c_str());
  xmlSetProp(root, BAD_CAST "Version", BAD_CAST "2.0");
  xmlSetProp(root, BAD_CAST "IssueInstant", BAD_CAST instant.c_str());
  xmlSetProp(root, BAD_CAST "Destination", BAD_CAST dest.c_str());
  xmlSetProp(root, BAD_CAST "AssertionConsumerServiceURL", BAD_CAST acs.c_str());
  xmlSetProp(root, BAD_CAST "ProtocolBinding", BAD_CAST std::string(kBindingHTTPPOST).c_str());
  // xmlNewTextChild escapes an ampersand in the entity id, where xmlNewChild would read it as the
  // start of an entity reference.
  xmlNode* issuer = xmlNewTextChild(root, saml, BAD_CAST "Issuer", BAD_CAST EntityID().c_str());
  xmlSetProp(issuer, BAD_CAST "Format", BAD_CAST "urn:oasis:names:tc:SAML:2.0:nameid-format:entity");
  auto text = serialize(doc.get());
  if (!text) return base::Fail(text.error());
  return AuthnRequest{.ID = std::move(*id), .XML = std::move(*text), .Destination = dest};
}

Result<std::string> ServiceProvider::RedirectURL(const AuthnRequest& req) const {
  // The parsed value only serves to refuse a malformed destination; the URL is built from the
  // original text.
  auto dest = base::ParseURL(req.Destination);
  if (!dest) return base::Fail(dest.error());
  auto deflated = deflateRaw(req.XML);
  if (!deflated) return base::Fail(deflated.error());
  // The signature covers these octets exactly as they go on the wire.
  const std::string signed_part =
      "SAMLRequest=" + base::QueryEscape(base::Base64Encode(*deflated)) + "&SigAlg=" + base::QueryEscape(kAlgRSASHA256);
  auto sig = signRSASHA256(options_.Key, signed_part);
  if (!sig) return base::Fail(sig.error());
  const char sep = req.Destination.find('?') == std::string::npos ? '?' : '&';
  return req.Destination + sep + signed_part + "&Signature=" + base::QueryEscape(base::Base64Encode(*sig));
}

}  // namespace zk::saml
