#include <chrono>

#include "base/digest.h"
#include "base/format.h"
#include "httpc/call.h"
#include "httpc/httpc.h"
#include "saml/keys_internal.h"
#include "saml/saml.h"
#include "saml/xml_internal.h"

namespace zk::saml {

namespace {

// A metadata URL that does not answer must not hold a sign-on request (and
// its server thread) for long; real metadata arrives well within this.
constexpr std::chrono::seconds kMetadataFetchTimeout{10};

std::string withoutSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// The first EntityDescriptor with an IDPSSODescriptor, depth first through
// nested EntitiesDescriptors.
xmlNode* findIDPEntity(xmlNode* entities) {
  for (xmlNode* c = entities->children; c != nullptr; c = c->next) {
    if (isElement(c, kNSMetadata, "EntityDescriptor") && firstChild(c, kNSMetadata, "IDPSSODescriptor") != nullptr)
      return c;
    if (isElement(c, kNSMetadata, "EntitiesDescriptor")) {
      if (xmlNode* found = findIDPEntity(c)) return found;
    }
  }
  return nullptr;
}

Result<> readSigningCerts(xmlNode* descriptor, std::vector<std::string>& out) {
  for (xmlNode* kd : childElements(descriptor, kNSMetadata, "KeyDescriptor")) {
    if (hasAttr(kd, "use") && attr(kd, "use") != "signing") continue;
    xmlNode* info = firstChild(kd, kNSDSig, "KeyInfo");
    if (info == nullptr) continue;
    for (xmlNode* data : childElements(info, kNSDSig, "X509Data")) {
      for (xmlNode* cert : childElements(data, kNSDSig, "X509Certificate")) {
        auto der = base::Base64Decode(withoutSpace(elementText(cert)));
        if (!der) return base::Fail(base::Errorf("metadata: signing certificate: %w", der.error()));
        if (auto parsed = parseCertificate(*der); !parsed)
          return base::Fail(base::Errorf("metadata: signing certificate: %w", parsed.error()));
        out.push_back(std::move(*der));
      }
    }
  }
  return {};
}

xmlNode* addChild(xmlNode* parent, xmlNs* ns, const char* name) {
  return xmlNewChild(parent, ns, BAD_CAST name, nullptr);
}

void setAttr(xmlNode* n, const char* name, std::string_view value) {
  xmlSetProp(n, BAD_CAST name, BAD_CAST std::string(value).c_str());
}

}  // namespace

std::string IDPMetadata::FirstLocation(std::string_view binding) const {
  for (const auto& descriptor : SSODescriptors) {
    for (const auto& e : descriptor) {
      if (e.Binding == binding) return e.Location;
    }
  }
  return {};
}

Result<IDPMetadata> ParseIDPMetadata(std::string_view xml) {
  auto doc = parseXML(xml, kMaxMetadataBytes, "metadata");
  if (!doc) return base::Fail(doc.error());
  xmlNode* root = xmlDocGetRootElement(doc->get());
  xmlNode* entity = nullptr;
  if (isElement(root, kNSMetadata, "EntityDescriptor")) {
    entity = root;
  } else if (isElement(root, kNSMetadata, "EntitiesDescriptor")) {
    entity = findIDPEntity(root);
    if (entity == nullptr) return base::Fail(base::NewError("metadata: no EntityDescriptor with an IDPSSODescriptor"));
  } else {
    return base::Fail(base::NewError("metadata: root is not an EntityDescriptor or EntitiesDescriptor"));
  }
  IDPMetadata out;
  out.EntityID = attr(entity, "entityID");
  if (out.EntityID.empty()) return base::Fail(base::NewError("metadata: EntityDescriptor has no entityID"));
  auto descriptors = childElements(entity, kNSMetadata, "IDPSSODescriptor");
  if (descriptors.empty()) return base::Fail(base::NewError("metadata: no IDPSSODescriptor"));
  for (xmlNode* d : descriptors) {
    std::vector<Endpoint> endpoints;
    for (xmlNode* sso : childElements(d, kNSMetadata, "SingleSignOnService")) {
      endpoints.push_back({attr(sso, "Binding"), attr(sso, "Location")});
    }
    out.SSODescriptors.push_back(std::move(endpoints));
    if (auto certs = readSigningCerts(d, out.SigningCerts); !certs) return base::Fail(certs.error());
  }
  return out;
}

Result<IDPMetadata> FetchIDPMetadata(const base::Context& ctx, const base::URL& url) {
  auto req = httpc::NewRequest("GET", url.String());
  if (!req) return base::Fail(req.error());
  req->MaxBody = static_cast<int64_t>(kMaxMetadataBytes);
  auto body = httpc::Call(ctx, httpc::SharedClient(kMetadataFetchTimeout), *req, "", {.Body = httpc::BodyRule::Whole});
  if (!body) return base::Fail(body.error());
  return ParseIDPMetadata(*body);
}

ServiceProvider::ServiceProvider(SPOptions options) : options_(std::move(options)) {}

std::string ServiceProvider::EntityID() const {
  return options_.EntityID.empty() ? options_.MetadataURL.String() : options_.EntityID;
}

Result<std::string> ServiceProvider::Metadata() const {
  ensureInit();
  xmlDocOwner doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNode* root = xmlNewNode(nullptr, BAD_CAST "EntityDescriptor");
  xmlDocSetRootElement(doc.get(), root);
  xmlNs* md = xmlNewNs(root, BAD_CAST kNSMetadata, BAD_CAST "md");
  xmlSetNs(root, md);
  setAttr(root, "entityID", EntityID());
  xmlNode* sp = addChild(root, md, "SPSSODescriptor");
  setAttr(sp, "AuthnRequestsSigned", "true");
  setAttr(sp, "WantAssertionsSigned", "true");
  setAttr(sp, "protocolSupportEnumeration", kNSProtocol);
  // Signing only: no identity provider encrypts to us.
  xmlNode* kd = addChild(sp, md, "KeyDescriptor");
  setAttr(kd, "use", "signing");
  xmlNode* info = xmlNewChild(kd, nullptr, BAD_CAST "KeyInfo", nullptr);
  xmlNs* ds = xmlNewNs(info, BAD_CAST kNSDSig, BAD_CAST "ds");
  xmlSetNs(info, ds);
  xmlNode* data = addChild(info, ds, "X509Data");
  xmlNewTextChild(data, ds, BAD_CAST "X509Certificate", BAD_CAST options_.Key.CertBase64().c_str());
  xmlNode* acs = addChild(sp, md, "AssertionConsumerService");
  setAttr(acs, "Binding", kBindingHTTPPOST);
  setAttr(acs, "Location", options_.AcsURL.String());
  setAttr(acs, "index", "1");
  return serializeIndented(doc.get());
}

}  // namespace zk::saml
