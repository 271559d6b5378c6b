/*
 * Sets up the XML libraries once per process, parses untrusted text into an owned tree, and offers
 * the lookups and serialisers used on such trees. A parse runs the set-up first, checks the size,
 * and then lets a per-parse flag, reached through the parser context, record a DOCTYPE. Lookups
 * borrow nodes, so their results last only as long as the document's owner. Text and attribute
 * values come back as copies.
 */
#include <libxml/parser.h>
#include <libxml/xmlsave.h>
#include <libxslt/security.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmlsec.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "saml/dsig_internal.h"
#include "saml/saml.h"
#include "saml/xml_internal.h"

namespace zk::saml {

namespace {

// One per parse, on the stack of parseXML. The SAX callback has no other way to report back, so
// the parser context's _private points here.
struct parseGuard {
  bool doctype = false;
};

// Called when "<!DOCTYPE name" has been read and before anything of its
// internal subset: nothing declared there is ever looked at.
void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<parseGuard*>(ctxt->_private)->doctype = true;
  xmlStopParser(ctxt);
}

// The parser's complaints stay out of the process's output; its last error
// is read from the context instead.
void quietXMLError(void*, xmlErrorPtr) {}

struct parserCtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// Frees the buffer on every return path of save.
struct saveBuffer {
  xmlBufferPtr buf = xmlBufferCreate();
  ~saveBuffer() { xmlBufferFree(buf); }
};

base::Result<std::string> save(xmlDoc* doc, int options) {
  saveBuffer out;
  if (out.buf == nullptr) return base::Fail(base::NewError("xml: out of memory"));
  xmlSaveCtxtPtr save = xmlSaveToBuffer(out.buf, "UTF-8", options);
  if (save == nullptr) return base::Fail(base::NewError("xml: cannot serialise"));
  const long wrote = xmlSaveDoc(save, doc);
  // Closing flushes the output and frees the save context, so it is tested first: it must run even
  // when writing failed, and the buffer may be read only after it.
  if (xmlSaveClose(save) < 0 || wrote < 0) return base::Fail(base::NewError("xml: cannot serialise"));
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(out.buf)), xmlBufferLength(out.buf));
}

}  // namespace

// Later callers return at once, and callers racing the first one wait until it has finished.
void ensureInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    // No XSLT stylesheet may read or write a file or the network, should a
    // transform ever get past the per-signature allow-list.
    xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
    for (xsltSecurityOption opt : {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
                                   XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK}) {
      xsltSetSecurityPrefs(prefs, opt, xsltSecurityForbid);
    }
    // libxslt keeps this pointer rather than a copy, so prefs must not be freed here.
    xsltSetDefaultSecurityPrefs(prefs);
    // Without a working xmlsec1 no signature could be checked, so the process stops rather than
    // serve.
    if (xmlSecInit() < 0 || xmlSecCheckVersion() != 1 || xmlSecCryptoAppInit(nullptr) < 0 || xmlSecCryptoInit() < 0) {
      std::fputs("saml: xmlsec1 initialisation failed\n", stderr);
      std::abort();
    }
    // xmlsec1 holds XSLT preferences of its own, which xmlSecInit sets up; ours can replace them
    // only after that call.
    xmlSecTransformXsltSetDefaultSecurityPrefs(prefs);
    installXMLSecErrorHook();
  });
}

void Init() { ensureInit(); }

base::Result<xmlDocOwner> parseXML(std::string_view text, size_t max_bytes, std::string_view what) {
  ensureInit();
  // Refused before the parser sees a byte. The cap also keeps the int cast below in range, so
  // max_bytes must not exceed what an int holds.
  if (text.size() > max_bytes) return base::Fail(base::Errorf("%s exceeds %d bytes", what, max_bytes));
  std::unique_ptr<xmlParserCtxt, parserCtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return base::Fail(base::Errorf("%s: out of memory", what));
  parseGuard guard;
  ctxt->_private = &guard;
  ctxt->sax->internalSubset = refuseDoctype;
  ctxt->sax->serror = quietXMLError;
  // XML_PARSE_NOENT is left out on purpose: despite its name, it turns entity substitution on.
  // Without XML_PARSE_HUGE, libxml2's own limits, such as on nesting depth, stay in force.
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr, kOptions);
  xmlDocOwner owner(doc);
  // Tested before the missing document, since a stopped parse would otherwise be reported as
  // malformed XML.
  if (guard.doctype) return base::Fail(base::Errorf("%s: DOCTYPE not allowed", what));
  if (!owner) {
    // The code and line, never the message: libxml2 quotes the input.
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    return base::Fail(
        base::Errorf("%s: malformed XML (libxml2 error %d at line %d)", what, e ? e->code : 0, e ? e->line : 0));
  }
  if (xmlDocGetRootElement(owner.get()) == nullptr) return base::Fail(base::Errorf("%s: no root element", what));
  return owner;
}

// The prefix plays no part, and an element in no namespace never matches.
bool isElement(const xmlNode* n, const char* ns, const char* local) {
  if (n == nullptr || n->type != XML_ELEMENT_NODE || n->ns == nullptr || n->ns->href == nullptr) return false;
  return xmlStrEqual(n->name, BAD_CAST local) && xmlStrEqual(n->ns->href, BAD_CAST ns);
}

std::vector<xmlNode*> childElements(const xmlNode* n, const char* ns, const char* local) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (isElement(c, ns, local)) out.push_back(c);
  }
  return out;
}

// Looks at direct children only; a match deeper in the tree is not found.
xmlNode* firstChild(const xmlNode* n, const char* ns, const char* local) {
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (isElement(c, ns, local)) return c;
  }
  return nullptr;
}

// Tells an absent attribute from an empty one, which attr returns alike as an empty string.
bool hasAttr(const xmlNode* n, const char* name) {
  return xmlHasNsProp(const_cast<xmlNode*>(n), BAD_CAST name, nullptr) != nullptr;
}

std::string attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetNoNsProp(n, BAD_CAST name);
  if (v == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// A comment splits text into separate nodes: "ab", a comment, then "cd" gives "abcd", where
// reading the first node alone would give "ab". Text inside child elements is left out.
std::string elementText(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

// Indenting adds white space, which canonical XML keeps and a digest would count, so indent before
// signing, not after.
base::Result<std::string> serializeIndented(xmlDoc* doc) { return save(doc, XML_SAVE_FORMAT | XML_SAVE_NO_DECL); }

base::Result<std::string> serialize(xmlDoc* doc) { return save(doc, XML_SAVE_NO_DECL); }

}  // namespace zk::saml
