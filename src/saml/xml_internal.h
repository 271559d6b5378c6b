// The package's libxml2 reading and writing: one guarded parser, lookups by
// namespace URI, and an element's text as canonical XML sees it.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zk::saml {

inline constexpr const char* kNSProtocol = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr const char* kNSAssertion = "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr const char* kNSMetadata = "urn:oasis:names:tc:SAML:2.0:metadata";
inline constexpr const char* kNSDSig = "http://www.w3.org/2000/09/xmldsig#";

struct xmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using xmlDocOwner = std::unique_ptr<xmlDoc, xmlDocFree>;

// Parses text of at most max_bytes ("<what> exceeds %d bytes") without
// network, entity substitution or DTD loading. A DOCTYPE is refused as soon
// as it starts, before its internal subset (and any entity declared there)
// is read: "<what>: DOCTYPE not allowed".
base::Result<xmlDocOwner> parseXML(std::string_view text, size_t max_bytes, std::string_view what);

// Whether n is an element with that namespace URI and local name.
bool isElement(const xmlNode* n, const char* ns, const char* local);
// The element children of n with that namespace and name, in order.
std::vector<xmlNode*> childElements(const xmlNode* n, const char* ns, const char* local);
// The first such child, or nullptr.
xmlNode* firstChild(const xmlNode* n, const char* ns, const char* local);
// An attribute without namespace; "" when absent.
std::string attr(const xmlNode* n, const char* name);
bool hasAttr(const xmlNode* n, const char* name);
// The element's own text and CDATA children joined; comments and
// processing instructions drop out, as in canonical XML without comments.
std::string elementText(const xmlNode* n);

// The document without an XML declaration, indented by two spaces.
base::Result<std::string> serializeIndented(xmlDoc* doc);
// The document without an XML declaration, unindented.
base::Result<std::string> serialize(xmlDoc* doc);

// Process-wide libxml2 and xmlsec1 set-up (the public Init).
void ensureInit();

}  // namespace zk::saml
