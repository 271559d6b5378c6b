/*
 * Verifies the enveloped signature of one XML element against a list of certificates.
 * verifySignature first binds the element's ID in the document, because xmlsec1 resolves the "#id"
 * reference through that table, then checks which algorithms and references the signature names,
 * and last tries the certificates in turn until one fits. The permitted algorithms are enforced
 * twice, by the shape check for a clear message and by the xmlsec1 context itself. Error reports
 * from xmlsec1 reach the final message through a per-thread string filled by the installed
 * callback.
 */
#include <libxml/valid.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/keys.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>

#include <array>
#include <string_view>

#include "base/format.h"
#include "saml/dsig_internal.h"
#include "saml/xml_internal.h"

namespace zk::saml {

namespace {

// One per thread, so that verifications running side by side do not mix their reasons.
thread_local std::string xmlsecLastError;

// Keeps the first report alone: xmlsec1 reports again from each caller as a failure unwinds, so
// the first lies nearest the cause.
void noteXMLSecError(const char*, int, const char* func, const char*, const char*, int reason, const char*) {
  if (xmlsecLastError.empty()) xmlsecLastError = base::Sprintf("%s (reason %d)", func ? func : "xmlsec", reason);
}

constexpr std::array<std::string_view, 3> kSignatureAlgs = {
    kAlgRSASHA256,
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384",
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512",
};
constexpr std::array<std::string_view, 3> kDigestAlgs = {
    "http://www.w3.org/2001/04/xmlenc#sha256",
    "http://www.w3.org/2001/04/xmldsig-more#sha384",
    "http://www.w3.org/2001/04/xmlenc#sha512",
};

// The comparison is exact, with no trimming or case folding of the algorithm URI.
template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, const std::string& v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

struct keyFree {
  void operator()(xmlSecKey* k) const { xmlSecKeyDestroy(k); }
};
struct dsigCtxFree {
  void operator()(xmlSecDSigCtx* c) const { xmlSecDSigCtxDestroy(c); }
};

// The algorithms the signature names, checked before xmlsec1 sees it so
// that the refusal says which rule it broke.
base::Result<> checkSignatureShape(xmlNode* sig, const std::string& id) {
  xmlNode* info = firstChild(sig, kNSDSig, "SignedInfo");
  if (info == nullptr) return base::Fail(base::NewError("signature has no SignedInfo"));
  xmlNode* c14n = firstChild(info, kNSDSig, "CanonicalizationMethod");
  if (c14n == nullptr || attr(c14n, "Algorithm") != kAlgExcC14N)
    return base::Fail(base::NewError("signature canonicalization is not exclusive c14n"));
  xmlNode* method = firstChild(info, kNSDSig, "SignatureMethod");
  if (method == nullptr || !oneOf(kSignatureAlgs, attr(method, "Algorithm")))
    return base::Fail(base::NewError("signature method is not RSA-SHA256, RSA-SHA384 or RSA-SHA512"));
  auto refs = childElements(info, kNSDSig, "Reference");
  // With a single reference, what was signed is exactly the element the caller asked about.
  if (refs.size() != 1) return base::Fail(base::Errorf("signature has %d references, want 1", refs.size()));
  xmlNode* ref = refs[0];
  // For the ID _assert-1 the URI must be #_assert-1. An empty URI, which stands for the whole
  // document, is refused as well.
  if (!hasAttr(ref, "URI") || attr(ref, "URI") != "#" + id)
    return base::Fail(base::NewError("signature reference does not name the signed element's ID"));
  if (xmlNode* transforms = firstChild(ref, kNSDSig, "Transforms")) {
    for (xmlNode* t = transforms->children; t != nullptr; t = t->next) {
      // Whitespace and comments between the transforms are passed over; an element that is not a
      // permitted ds:Transform is refused.
      if (t->type != XML_ELEMENT_NODE) continue;
      const std::string alg = attr(t, "Algorithm");
      if (!isElement(t, kNSDSig, "Transform") || (alg != kAlgEnveloped && alg != kAlgExcC14N))
        return base::Fail(base::NewError("signature transform is not enveloped-signature or exclusive c14n"));
    }
  }
  xmlNode* digest = firstChild(ref, kNSDSig, "DigestMethod");
  if (digest == nullptr || !oneOf(kDigestAlgs, attr(digest, "Algorithm")))
    return base::Fail(base::NewError("signature digest is not SHA-256, SHA-384 or SHA-512"));
  return {};
}

// el's ID as the document's one binding of that value.
base::Result<std::string> registerID(xmlDoc* doc, xmlNode* el) {
  // The null namespace restricts the lookup to an unprefixed ID attribute.
  xmlAttr* id_attr = xmlHasNsProp(el, BAD_CAST "ID", nullptr);
  if (id_attr == nullptr) return base::Fail(base::NewError("signed element has no ID"));
  const std::string id = attr(el, "ID");
  if (id.empty()) return base::Fail(base::NewError("signed element has an empty ID"));
  if (xmlAttr* bound = xmlGetID(doc, BAD_CAST id.c_str()); bound != nullptr) {
    // Already bound to this same attribute is fine, as when the element is checked a second time.
    // Bound to another node, the reference could resolve to content other than el.
    if (bound == id_attr) return id;
    return base::Fail(base::NewError("signed element's ID is already bound to another node"));
  }
  if (xmlAddID(nullptr, doc, BAD_CAST id.c_str(), id_attr) == nullptr)
    return base::Fail(base::NewError("signed element's ID cannot be registered"));
  return id;
}

bool verifyWith(xmlNode* sig, const std::string& der) {
  std::unique_ptr<xmlSecKey, keyFree> key(
      xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(der.data()), static_cast<xmlSecSize>(der.size()),
                                   xmlSecKeyDataFormatCertDer, nullptr, nullptr, nullptr));
  if (!key) return false;
  // No keys manager: the key is the one set here, and KeyInfo is not read.
  std::unique_ptr<xmlSecDSigCtx, dsigCtxFree> ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return false;
  // The context takes ownership of the key and destroys it with itself, hence release() and not
  // get().
  ctx->signKey = key.release();
  ctx->flags |= XMLSEC_DSIG_FLAGS_IGNORE_MANIFESTS;
  // References may point only into this document, so verification does not fetch files or network
  // addresses.
  ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
  // Enabling a transform turns the context's default of allowing all into a list of those named.
  // The digests belong in this list because xmlsec1 runs them as the last step of the reference's
  // transform chain.
  for (xmlSecTransformId t : {xmlSecTransformEnvelopedId, xmlSecTransformExclC14NId, xmlSecTransformSha256Id,
                              xmlSecTransformSha384Id, xmlSecTransformSha512Id}) {
    if (xmlSecDSigCtxEnableReferenceTransform(ctx.get(), t) < 0) return false;
  }
  for (xmlSecTransformId t : {xmlSecTransformExclC14NId, xmlSecTransformRsaSha256Id, xmlSecTransformRsaSha384Id,
                              xmlSecTransformRsaSha512Id}) {
    if (xmlSecDSigCtxEnableSignatureTransform(ctx.get(), t) < 0) return false;
  }
  // A negative result means that processing broke down. A signature that simply does not match can
  // still return success here, so the status has to be checked too.
  if (xmlSecDSigCtxVerify(ctx.get(), sig) < 0) return false;
  return ctx->status == xmlSecDSigStatusSucceeded;
}

}  // namespace

void installXMLSecErrorHook() { xmlSecErrorsSetCallback(noteXMLSecError); }

base::Result<> verifySignature(xmlDoc* doc, xmlNode* el, xmlNode* sig, const std::vector<std::string>& certs) {
  // The binding stays in doc after the call, even when a later check fails, so a different element
  // with the same ID is refused from then on.
  auto id = registerID(doc, el);
  if (!id) return base::Fail(id.error());
  if (auto shape = checkSignatureShape(sig, *id); !shape) return shape;
  if (certs.empty()) return base::Fail(base::NewError("identity provider metadata has no signing certificate"));
  // Without this, a reason left by an earlier verification on the thread would block the new one,
  // as only the first is kept.
  xmlsecLastError.clear();
  // One matching certificate is enough, so metadata may list several. Each try gets its own key
  // and context.
  for (const auto& der : certs) {
    if (verifyWith(sig, der)) return {};
  }
  std::string why = "signature does not verify with any metadata certificate";
  // The reason kept belongs to the first certificate that produced a report, not necessarily to
  // the last one tried.
  if (!xmlsecLastError.empty()) why += ": " + xmlsecLastError;
  return base::Fail(base::NewError(why));
}

}  // namespace zk::saml
