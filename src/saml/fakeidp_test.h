// A fake SAML identity provider for tests: its key and certificate made with
// OpenSSL, its metadata and responses built with libxml2 and signed with
// libxmlsec1, so that a test can sign a response and then alter it node by
// node.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <xmlsec/crypto.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/format.h"
#include "saml/saml.h"
#include "saml/xml_internal.h"

namespace zk::saml::testing {

// The certificate is held in two forms: the metadata and verification use the DER bytes, while
// loading a key for signing uses the PEM text.
struct TestKey {
  std::string CertPEM;
  std::string KeyPEM;
  std::string CertDER;
};

// An RSA 2048 key and a self-signed certificate naming cn.
inline TestKey MakeTestKey(const std::string& cn) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  // Valid from an hour ago for five years by the real clock, independently of the Now that a
  // ResponseSpec carries.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365 * 5);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  // Runs an OpenSSL writer against a memory BIO and returns the text. The data pointer belongs to
  // the BIO, so the bytes are copied out before it is freed.
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  TestKey out;
  out.CertPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  // The null cipher leaves the private key unencrypted, so it loads without a passphrase.
  out.KeyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  // A null pointer makes i2d_X509 allocate the buffer itself, which must then be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  out.CertDER.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Keys are slow to make: one of each for the whole test program.
inline const TestKey& IDPKey() {
  // A static in an inline function is shared by all translation units and initialised once, even
  // when threads arrive together.
  static const TestKey k = MakeTestKey("fake idp");
  return k;
}
// A key that the default metadata does not list, for signatures that are well formed but come from
// the wrong signer.
inline const TestKey& OtherKey() {
  static const TestKey k = MakeTestKey("someone else");
  return k;
}
inline const TestKey& SPKey() {
  static const TestKey k = MakeTestKey("sp under test");
  return k;
}

inline constexpr const char* kIDPEntityID = "https://idp.example.test/metadata";
inline constexpr const char* kIDPRedirectURL = "https://idp.example.test/sso/redirect";
inline constexpr const char* kIDPPostURL = "https://idp.example.test/sso/post";
inline constexpr const char* kNSSAMLp = "urn:oasis:names:tc:SAML:2.0:protocol";

// Adds a child in the given namespace, reusing a declaration in scope at the parent and declaring
// the prefix on the new element otherwise. In MetadataXML, for example, KeyInfo declares ds and
// X509Data below it finds that declaration.
inline xmlNode* AddElement(xmlNode* parent, const char* ns_uri, const char* prefix, const char* name,
                           const std::string* text = nullptr) {
  xmlNode* n = xmlNewChild(parent, nullptr, BAD_CAST name, nullptr);
  xmlNs* ns = xmlSearchNsByHref(parent->doc, parent, BAD_CAST ns_uri);
  if (ns == nullptr) ns = xmlNewNs(n, BAD_CAST ns_uri, BAD_CAST prefix);
  xmlSetNs(n, ns);
  // The content is taken as raw text, so an ampersand or angle bracket in it needs no escaping by
  // the caller.
  if (text) xmlNodeAddContent(n, BAD_CAST text->c_str());
  return n;
}

// Replaces the value when the attribute already exists, so it also serves to alter a response that
// has been signed.
inline void SetAttr(xmlNode* n, const char* name, const std::string& v) {
  xmlSetProp(n, BAD_CAST name, BAD_CAST v.c_str());
}

// The IdP's metadata: an EntityDescriptor with one IDPSSODescriptor holding
// the signing certificate and an endpoint per binding given.
inline std::string MetadataXML(const std::vector<std::pair<std::string, std::string>>& endpoints =
                                   {{std::string(kBindingHTTPPOST), kIDPPostURL},
                                    {std::string(kBindingHTTPRedirect), kIDPRedirectURL}},
                               const std::string& cert_der = IDPKey().CertDER) {
  xmlDocOwner doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNode* root = xmlNewNode(nullptr, BAD_CAST "EntityDescriptor");
  xmlDocSetRootElement(doc.get(), root);
  // Declared on the root, so the md elements below reuse this one declaration.
  xmlSetNs(root, xmlNewNs(root, BAD_CAST kNSMetadata, BAD_CAST "md"));
  SetAttr(root, "entityID", kIDPEntityID);
  xmlNode* idp = AddElement(root, kNSMetadata, "md", "IDPSSODescriptor");
  SetAttr(idp, "protocolSupportEnumeration", kNSSAMLp);
  xmlNode* kd = AddElement(idp, kNSMetadata, "md", "KeyDescriptor");
  SetAttr(kd, "use", "signing");
  xmlNode* info = AddElement(kd, kNSDSig, "ds", "KeyInfo");
  xmlNode* data = AddElement(info, kNSDSig, "ds", "X509Data");
  const std::string b64 = base::Base64Encode(cert_der);
  AddElement(data, kNSDSig, "ds", "X509Certificate", &b64);
  // Endpoints appear in the order given, and an empty list yields metadata with no sign-on service
  // at all.
  for (const auto& [binding, location] : endpoints) {
    xmlNode* sso = AddElement(idp, kNSMetadata, "md", "SingleSignOnService");
    SetAttr(sso, "Binding", binding);
    SetAttr(sso, "Location", location);
  }
  // Indented, so the metadata has whitespace text between its elements, which its reader has to
  // step over.
  auto text = serializeIndented(doc.get());
  // Thrown because a gtest ASSERT cannot be used in a function that returns a value.
  if (!text) throw std::runtime_error(text.error().Message());
  return *text;
}

// What a test may vary in a response; the defaults describe an acceptable one once Now is set.
// Times are in seconds, the offsets counted from Now.
struct ResponseSpec {
  int64_t Now = 0;
  std::string ResponseID = "_resp-1";
  std::string AssertionID = "_assert-1";
  std::string Issuer = kIDPEntityID;
  std::optional<std::string> Destination;   // the ACS URL when unset
  std::optional<std::string> InResponseTo;  // on the Response and the bearer confirmation
  std::string Recipient;                    // the ACS URL when empty
  std::string Audience;                     // the SP entity id when empty
  // The Conditions window: with Now at 1000 the defaults give 940 to 1300.
  int64_t NotBeforeOffset = -60;
  int64_t NotOnOrAfterOffset = 300;
  // The bearer confirmation expires on its own account, so a test can let it lapse while the
  // Conditions still hold.
  int64_t ConfirmationValidFor = 300;
  std::string NameID = "alice@example.com";
  std::vector<Attribute> Attributes;
  std::string Status = "urn:oasis:names:tc:SAML:2.0:status:Success";
};

// An unsigned response as spec says, to acs and sp_entity.
inline xmlDocOwner BuildResponse(const ResponseSpec& s, const std::string& acs, const std::string& sp_entity) {
  const std::string instant = base::FormatRFC3339(s.Now);
  xmlDocOwner doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNode* resp = xmlNewNode(nullptr, BAD_CAST "Response");
  xmlDocSetRootElement(doc.get(), resp);
  xmlSetNs(resp, xmlNewNs(resp, BAD_CAST kNSSAMLp, BAD_CAST "samlp"));
  // The Response element does not use this prefix itself, but declaring it here lets AddElement
  // find it for the Issuer and the whole Assertion instead of declaring it again on each.
  xmlNewNs(resp, BAD_CAST kNSAssertion, BAD_CAST "saml");
  SetAttr(resp, "ID", s.ResponseID);
  SetAttr(resp, "Version", "2.0");
  SetAttr(resp, "IssueInstant", instant);
  // An empty string that is set is written out as an empty Destination, unlike Recipient and
  // Audience, where empty selects the default.
  SetAttr(resp, "Destination", s.Destination.value_or(acs));
  // Left out altogether when unset, as in a response that the identity provider starts by itself.
  if (s.InResponseTo) SetAttr(resp, "InResponseTo", *s.InResponseTo);
  // Response and Assertion carry the same Issuer, each as the first child, which is where
  // SignatureTemplate puts a signature behind it.
  AddElement(resp, kNSAssertion, "saml", "Issuer", &s.Issuer);
  xmlNode* status = AddElement(resp, kNSSAMLp, "samlp", "Status");
  SetAttr(AddElement(status, kNSSAMLp, "samlp", "StatusCode"), "Value", s.Status);

  xmlNode* as = AddElement(resp, kNSAssertion, "saml", "Assertion");
  SetAttr(as, "ID", s.AssertionID);
  SetAttr(as, "Version", "2.0");
  SetAttr(as, "IssueInstant", instant);
  AddElement(as, kNSAssertion, "saml", "Issuer", &s.Issuer);
  xmlNode* subject = AddElement(as, kNSAssertion, "saml", "Subject");
  xmlNode* name_id = AddElement(subject, kNSAssertion, "saml", "NameID", &s.NameID);
  SetAttr(name_id, "Format", "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress");
  xmlNode* sc = AddElement(subject, kNSAssertion, "saml", "SubjectConfirmation");
  SetAttr(sc, "Method", "urn:oasis:names:tc:SAML:2.0:cm:bearer");
  xmlNode* scd = AddElement(sc, kNSAssertion, "saml", "SubjectConfirmationData");
  if (s.InResponseTo) SetAttr(scd, "InResponseTo", *s.InResponseTo);
  SetAttr(scd, "NotOnOrAfter", base::FormatRFC3339(s.Now + s.ConfirmationValidFor));
  SetAttr(scd, "Recipient", s.Recipient.empty() ? acs : s.Recipient);
  xmlNode* cond = AddElement(as, kNSAssertion, "saml", "Conditions");
  SetAttr(cond, "NotBefore", base::FormatRFC3339(s.Now + s.NotBeforeOffset));
  SetAttr(cond, "NotOnOrAfter", base::FormatRFC3339(s.Now + s.NotOnOrAfterOffset));
  xmlNode* ar = AddElement(cond, kNSAssertion, "saml", "AudienceRestriction");
  // Held in a local because AddElement takes the text by pointer.
  const std::string audience = s.Audience.empty() ? sp_entity : s.Audience;
  AddElement(ar, kNSAssertion, "saml", "Audience", &audience);
  xmlNode* authn = AddElement(as, kNSAssertion, "saml", "AuthnStatement");
  SetAttr(authn, "AuthnInstant", instant);
  xmlNode* ctx = AddElement(authn, kNSAssertion, "saml", "AuthnContext");
  const std::string class_ref = "urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport";
  AddElement(ctx, kNSAssertion, "saml", "AuthnContextClassRef", &class_ref);
  // The SAML schema does not permit an AttributeStatement without attributes, so none is written
  // for an empty list.
  if (!s.Attributes.empty()) {
    xmlNode* st = AddElement(as, kNSAssertion, "saml", "AttributeStatement");
    for (const auto& a : s.Attributes) {
      xmlNode* an = AddElement(st, kNSAssertion, "saml", "Attribute");
      SetAttr(an, "Name", a.Name);
      if (!a.FriendlyName.empty()) SetAttr(an, "FriendlyName", a.FriendlyName);
      // An attribute with several values gets one element for each, and one with no values stays
      // empty.
      for (const auto& v : a.Values) AddElement(an, kNSAssertion, "saml", "AttributeValue", &v);
    }
  }
  return doc;
}

// The first element of that namespace and name in document order.
inline xmlNode* Find(xmlNode* from, const char* ns, const char* local) {
  // Depth first: the node, then its children, then its next sibling. The search thus also covers
  // the siblings that follow from, not just what lies beneath it.
  for (xmlNode* n = from; n != nullptr; n = n->next) {
    if (isElement(n, ns, local)) return n;
    if (xmlNode* found = Find(n->children, ns, local)) return found;
  }
  return nullptr;
}
inline xmlNode* Find(xmlDoc* doc, const char* ns, const char* local) {
  return Find(xmlDocGetRootElement(doc), ns, local);
}
inline xmlNode* Root(xmlDoc* doc) { return xmlDocGetRootElement(doc); }
inline xmlNode* AssertionOf(xmlDoc* doc) { return firstChild(Root(doc), kNSAssertion, "Assertion"); }

// clang-format off
enum class ExtraTransform { None, XPath, XSLT };
// clang-format on

struct SignOptions {
  // Borrowed, so the key must outlive the options; the shared keys above live as long as the
  // program.
  const TestKey* Key = &IDPKey();
  xmlSecTransformId Method = nullptr;  // rsa-sha256 when null
  xmlSecTransformId Digest = nullptr;  // sha256 when null
  // Takes precedence over Method and Key, and leaves KeyInfo out.
  std::string HMACSecret;              // signs with HMAC-SHA256 when set
  // Adds a transform that verifySignature does not accept, for tests of that refusal.
  ExtraTransform Extra = ExtraTransform::None;
  bool KeyInfoCert = true;  // the certificate in KeyInfo, as IdPs send it
};

// An empty enveloped signature (exclusive c14n) for el, placed after el's
// Issuer as SAML has it, for a signer to fill in.
inline xmlNode* SignatureTemplate(xmlDoc* doc, xmlNode* el, const SignOptions& o = {}) {
  // The transform ids below come from xmlsec1's crypto library, which has to be set up before they
  // are used.
  saml::Init();
  xmlSecTransformId method = o.Method ? o.Method : xmlSecTransformRsaSha256Id;
  if (!o.HMACSecret.empty()) method = xmlSecTransformHmacSha256Id;
  xmlNode* sig = xmlSecTmplSignatureCreate(doc, xmlSecTransformExclC14NId, method, nullptr);
  xmlNode* issuer = firstChild(el, kNSAssertion, "Issuer");
  if (issuer) {
    // The SAML schema puts the Signature directly behind the Issuer; an element without an Issuer
    // gets it as the last child.
    xmlAddNextSibling(issuer, sig);
  } else {
    xmlAddChild(el, sig);
  }
  // Taken from the ID as it is now, so an ID changed after this no longer matches the reference.
  const std::string uri = "#" + attr(el, "ID");
  xmlNode* ref = xmlSecTmplSignatureAddReference(sig, o.Digest ? o.Digest : xmlSecTransformSha256Id, nullptr,
                                                 BAD_CAST uri.c_str(), nullptr);
  // The order matters: the signature is cut out first, an extra transform follows, and
  // canonicalization comes last because the digest needs its bytes.
  xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId);
  if (o.Extra == ExtraTransform::XPath) {
    xmlNode* t = xmlSecTmplReferenceAddTransform(ref, xmlSecTransformXPathId);
    // An expression that is true for each node filters nothing out, so the transform's presence is
    // what differs, not the signed content.
    xmlSecTmplTransformAddXPath(t, BAD_CAST "true()", nullptr);
  }
  if (o.Extra == ExtraTransform::XSLT) {
    xmlNode* t = xmlSecTmplReferenceAddTransform(ref, xmlSecTransformXsltId);
    // The stylesheet copies its input unchanged, again so that only the presence of the transform
    // differs.
    xmlSecTmplTransformAddXsltStylesheet(
        t, BAD_CAST
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:template match=\"@*|node()\"><xsl:copy><xsl:apply-templates select=\"@*|node()\"/>"
        "</xsl:copy></xsl:template></xsl:stylesheet>");
  }
  xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NId);
  // An HMAC secret has no certificate to show. Otherwise an empty X509Data is placed here, and
  // signing fills it from the certificate attached to the key.
  if (o.HMACSecret.empty() && o.KeyInfoCert)
    xmlSecTmplKeyInfoAddX509Data(xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr));
  return sig;
}

// Signs el with libxmlsec1 as SignatureTemplate lays the signature out.
inline void Sign(xmlDoc* doc, xmlNode* el, const SignOptions& o = {}) {
  xmlNode* sig = SignatureTemplate(doc, el, o);
  const std::string id = attr(el, "ID");
  xmlSecKeyPtr key = nullptr;
  if (!o.HMACSecret.empty()) {
    // The secret's bytes are the key itself, with no encoding around them.
    key = xmlSecKeyReadMemory(xmlSecKeyDataHmacId, reinterpret_cast<const xmlSecByte*>(o.HMACSecret.data()),
                              o.HMACSecret.size());
  } else {
    key = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(o.Key->KeyPEM.data()), o.Key->KeyPEM.size(),
                                       xmlSecKeyDataFormatPem, nullptr, nullptr, nullptr);
    if (o.KeyInfoCert) {
      // Attached to the key so that xmlsec1 has a certificate to write into X509Data.
      xmlSecCryptoAppKeyCertLoadMemory(key, reinterpret_cast<const xmlSecByte*>(o.Key->CertPEM.data()),
                                       o.Key->CertPEM.size(), xmlSecKeyDataFormatPem);
    }
  }
  if (key == nullptr) throw std::runtime_error("fake idp: key load failed");
  // The reference resolves to el, whatever else was signed under that ID.
  xmlAttr* id_attr = xmlHasNsProp(el, BAD_CAST "ID", nullptr);
  // Two elements may share an ID in a test. The other's binding is removed first, since a value
  // can be bound only once and the reference would otherwise resolve to that element.
  if (xmlAttr* bound = xmlGetID(doc, BAD_CAST id.c_str()); bound != nullptr && bound != id_attr)
    xmlRemoveID(doc, bound);
  // Skipped when the ID is already bound to el, as adding it twice fails.
  if (xmlGetID(doc, BAD_CAST id.c_str()) == nullptr) xmlAddID(nullptr, doc, BAD_CAST id.c_str(), id_attr);
  xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
  // The context owns the key from here and frees it when destroyed.
  ctx->signKey = key;
  // The result is kept so that the context is destroyed before the throw.
  const int rc = xmlSecDSigCtxSign(ctx, sig);
  xmlSecDSigCtxDestroy(ctx);
  if (rc < 0) throw std::runtime_error("fake idp: signing failed");
}

// The document as the IdP posts it: serialised and in base64.
inline std::string Encode(xmlDoc* doc) {
  // Written without indentation, because whitespace added after signing would change the signed
  // content.
  auto text = serialize(doc);
  if (!text) throw std::runtime_error(text.error().Message());
  return base::Base64Encode(*text);
}

// The same text as Encode before base64, for tests that edit or parse the XML itself.
inline std::string Text(xmlDoc* doc) {
  auto text = serialize(doc);
  if (!text) throw std::runtime_error(text.error().Message());
  return *text;
}

// An HTTP server on 127.0.0.1 (a kernel-chosen port) answering every GET
// with answer and counting the requests; stopped and joined on destruction.
class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit LoopbackServer(Handler answer) : answer_(std::move(answer)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the handler runs, so a request is included even if its answer fails. The
      // server calls this on its own threads, so answer_ must cope with being called from them.
      ++hits_;
      answer_(req, res);
    });
    // Binding happens here and not in the thread, so port_ is settled before the constructor
    // returns. The constructor then waits until the server runs, which also keeps a prompt Stop
    // from arriving before the listening has begun.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() { Stop(); }
  // Can be called more than once: after the join the thread is no longer joinable, so the
  // destructor's call does nothing following an explicit Stop.
  void Stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  // The path follows the port directly, so it has to begin with a slash.
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Hits() const { return hits_.load(); }

 private:
  Handler answer_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
};

}  // namespace zk::saml::testing
