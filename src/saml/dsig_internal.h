// Enveloped XML signatures as SAML uses them, checked with xmlsec1 against
// the identity provider's certificates only.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace zk::saml {

inline constexpr const char* kAlgExcC14N = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr const char* kAlgEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
inline constexpr const char* kAlgRSASHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

// Sends xmlsec1's error reports to a per-thread note instead of stderr.
void installXMLSecErrorHook();

// Checks sig, a ds:Signature child of el, as el's one enveloped signature:
// registers el's ID attribute as the document's only binding of that value
// (refused when the value is already bound, e.g. by an xml:id), requires
// exactly one Reference to "#" + that ID, transforms only enveloped-signature
// and exclusive c14n, RSA-SHA256/384/512 over SHA-256/384/512 digests, and a
// signature by one of certs (DER). KeyInfo in the message is never read.
base::Result<> verifySignature(xmlDoc* doc, xmlNode* el, xmlNode* sig, const std::vector<std::string>& certs);

}  // namespace zk::saml
