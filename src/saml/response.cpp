/*
 * Turns a posted base64 SAML response into an Assertion or refuses it with a reason. ParseResponse
 * drives the helpers in a fixed order: decode and check the document's shape, verify signatures,
 * then check issuer, destination, conditions and subject confirmation, and last copy out the name
 * and attributes. The first failed check ends the work, so a caller gets either a full Assertion
 * or one error. The helpers share the parsed tree through responseDoc and pass bare node pointers
 * into it, which are valid only while that object lives.
 */
#include <algorithm>

#include "base/digest.h"
#include "base/format.h"
#include "saml/dsig_internal.h"
#include "saml/keys_internal.h"
#include "saml/saml.h"
#include "saml/xml_internal.h"

namespace zk::saml {

namespace {

constexpr const char* kStatusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
constexpr const char* kMethodBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";

base::Error refused(std::string why) { return base::NewError(std::move(why)); }

// Senders may wrap base64 into lines, so blanks, tabs and line ends are dropped wherever they
// occur. Any other stray character stays in and is left for the decoder to refuse.
std::string stripSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// An optional time attribute: nullopt when absent, an error when unreadable.
Result<std::optional<int64_t>> timeAttr(const xmlNode* n, const char* name, std::string_view where) {
  // There are two levels to test for callers: the Result fails on an unreadable time, and the
  // optional inside it is empty when the attribute is absent. Treating the two alike would let a
  // garbled limit pass as no limit.
  if (!hasAttr(n, name)) return std::optional<int64_t>{};
  auto t = base::ParseRFC3339(attr(n, name));
  if (!t) return base::Fail(refused(base::Sprintf("%s %s is not a time", where, name)));
  return std::optional<int64_t>(*t);
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The one signature directly under el, if any.
Result<xmlNode*> ownSignature(const xmlNode* el, std::string_view what) {
  // childElements gives direct children only, so a Signature deeper in the tree does not count as
  // this element's own.
  auto sigs = childElements(el, kNSDSig, "Signature");
  // With two signatures it would be unclear which one vouches for the element, so the count is
  // refused before either is verified.
  if (sigs.size() > 1) return base::Fail(refused(base::Sprintf("%s has %d signatures", what, sigs.size())));
  // A null pointer inside a successful Result means unsigned. That is not an error here, since the
  // other element may carry the signature.
  return sigs.empty() ? nullptr : sigs[0];
}

// What confirmBearer hands back from the confirmation it accepted. in_response_to is empty for an
// unsolicited response, and not_on_or_after is the raw limit in Unix seconds, without clock skew.
struct confirmation {
  std::string in_response_to;
  int64_t not_on_or_after = 0;
};

// The parsed response, its root and its one assertion.
struct responseDoc {
  // Owns the tree that resp and as point into. Moving the struct hands over ownership without
  // moving the nodes, so both pointers stay good after readDocument returns.
  xmlDocOwner doc;
  xmlNode* resp = nullptr;
  xmlNode* as = nullptr;
};

// The document: a successful 2.0 response with one plain assertion.
Result<responseDoc> readDocument(std::string_view saml_response) {
  const std::string encoded = stripSpace(saml_response);
  // Four base64 characters carry at most three bytes, so the size is bounded before anything is
  // decoded. With the cap of 524288, an input of 699052 characters counts as 174763 * 3 = 524289
  // and is refused.
  if (encoded.size() / 4 * 3 > kMaxResponseBytes)
    return base::Fail(refused(base::Sprintf("response exceeds %d bytes", kMaxResponseBytes)));
  auto raw = base::Base64Decode(encoded);
  if (!raw) return base::Fail(refused("response is not base64"));
  auto doc = parseXML(*raw, kMaxResponseBytes, "response");
  if (!doc) return base::Fail(doc.error());
  responseDoc d;
  d.doc = std::move(*doc);
  xmlNode* resp = xmlDocGetRootElement(d.doc.get());
  // The match is on namespace URI and local name. A samlp prefix bound to some other namespace
  // does not pass.
  if (!isElement(resp, kNSProtocol, "Response")) return base::Fail(refused("root is not a samlp:Response"));
  if (attr(resp, "Version") != "2.0") return base::Fail(refused("response version is not 2.0"));
  xmlNode* status = firstChild(resp, kNSProtocol, "Status");
  // A missing Status falls through as a null code, so it gets the same refusal as a missing
  // StatusCode or a wrong value.
  xmlNode* code = status ? firstChild(status, kNSProtocol, "StatusCode") : nullptr;
  if (code == nullptr || attr(code, "Value") != kStatusSuccess)
    return base::Fail(refused("response status is not Success"));
  // Refused even when a plain assertion stands beside it, so that no part of the response is
  // silently ignored.
  if (firstChild(resp, kNSAssertion, "EncryptedAssertion") != nullptr)
    return base::Fail(refused("encrypted assertions are not supported"));
  // Exactly one direct child is required. Everything later reads this node, so there is no second
  // assertion that could be verified in place of the one being read. Assertions nested elsewhere,
  // for example in Extensions, are neither counted nor read.
  auto assertions = childElements(resp, kNSAssertion, "Assertion");
  if (assertions.size() != 1)
    return base::Fail(refused(base::Sprintf("response has %d assertions, want 1", assertions.size())));
  d.resp = resp;
  d.as = assertions[0];
  return d;
}

// Signatures: the response's, the assertion's, or both; each present
// one must verify.
Result<> checkSignatures(const responseDoc& d, const std::vector<std::string>& certs) {
  // Both signatures are looked up before either is verified, so a doubled signature on one element
  // is refused whatever the other one is worth.
  auto resp_sig = ownSignature(d.resp, "response");
  if (!resp_sig) return base::Fail(resp_sig.error());
  auto as_sig = ownSignature(d.as, "assertion");
  if (!as_sig) return base::Fail(as_sig.error());
  if (*resp_sig == nullptr && *as_sig == nullptr)
    return base::Fail(refused("neither the response nor its assertion is signed"));
  if (*resp_sig != nullptr) {
    // Each signature is verified against the very element it sits in. A bad one ends the check at
    // once: a good signature on the assertion does not make up for a broken one on the response.
    if (auto ok = verifySignature(d.doc.get(), d.resp, *resp_sig, certs); !ok)
      return base::Fail(base::Errorf("response signature: %w", ok.error()));
  }
  if (*as_sig != nullptr) {
    if (auto ok = verifySignature(d.doc.get(), d.as, *as_sig, certs); !ok)
      return base::Fail(base::Errorf("assertion signature: %w", ok.error()));
  }
  return {};
}

// The assertion's conditions: its validity window at now_unix, and an
// audience restriction that names us. Returns its NotOnOrAfter.
Result<std::optional<int64_t>> checkConditions(const xmlNode* as, const std::string& me, int64_t now_unix) {
  xmlNode* conditions = firstChild(as, kNSAssertion, "Conditions");
  if (conditions == nullptr) return base::Fail(refused("assertion has no conditions"));
  auto not_before = timeAttr(conditions, "NotBefore", "conditions");
  if (!not_before) return base::Fail(not_before.error());
  auto not_after = timeAttr(conditions, "NotOnOrAfter", "conditions");
  if (!not_after) return base::Fail(not_after.error());
  // Skew widens the window at both ends. With 90 seconds, a NotBefore of now + 90 is still
  // accepted and now + 91 is not.
  if (*not_before && now_unix + kMaxClockSkewSeconds < **not_before)
    return base::Fail(refused("assertion is not yet valid"));
  // The limit itself is already outside: with NotOnOrAfter at T, T + 89 passes and T + 90 is
  // refused.
  if (*not_after && now_unix >= **not_after + kMaxClockSkewSeconds) return base::Fail(refused("assertion has expired"));
  // A bearer assertion must be meant for us: at least one restriction, and
  // every one of them names us.
  auto restrictions = childElements(conditions, kNSAssertion, "AudienceRestriction");
  if (restrictions.empty()) return base::Fail(refused("assertion has no audience restriction"));
  for (xmlNode* r : restrictions) {
    bool named = false;
    // Within one restriction a single matching Audience is enough, while across restrictions all
    // must match. The comparison is on the exact string, so a trailing slash makes a different
    // audience.
    for (xmlNode* a : childElements(r, kNSAssertion, "Audience")) named = named || elementText(a) == me;
    if (!named) return base::Fail(refused("assertion audience does not name us"));
  }
  // Still empty when the conditions set no end. The caller has to allow for that.
  return *not_after;
}

// The first bearer confirmation of the subject that is addressed to our ACS
// URL, current at now_unix, and answers a request of ours; the refusal
// names why the last one that came closest was not.
Result<confirmation> confirmBearer(const xmlNode* subject, const std::string& acs,
                                   const std::vector<std::string>& possible_ids, bool allow_idp_initiated,
                                   int64_t now_unix) {
  // Each rejected bearer confirmation overwrites this, so the final refusal speaks for the last
  // one tried. Confirmations with other methods are skipped without touching it.
  std::string why = "assertion has no bearer subject confirmation";
  for (xmlNode* sc : childElements(subject, kNSAssertion, "SubjectConfirmation")) {
    if (attr(sc, "Method") != kMethodBearer) continue;
    xmlNode* data = firstChild(sc, kNSAssertion, "SubjectConfirmationData");
    if (data == nullptr) {
      why = "bearer confirmation has no data";
      continue;
    }
    if (attr(data, "Recipient") != acs) {
      why = "bearer confirmation recipient is not our ACS URL";
      continue;
    }
    auto until = timeAttr(data, "NotOnOrAfter", "bearer confirmation");
    // An unreadable time ends the whole search, even if a later confirmation would have been
    // acceptable. The other failures only move on to the next one.
    if (!until) return base::Fail(until.error());
    if (!*until) {
      why = "bearer confirmation has no NotOnOrAfter";
      continue;
    }
    if (now_unix >= **until + kMaxClockSkewSeconds) {
      why = "bearer confirmation has expired";
      continue;
    }
    auto since = timeAttr(data, "NotBefore", "bearer confirmation");
    if (!since) return base::Fail(since.error());
    if (*since && now_unix + kMaxClockSkewSeconds < **since) {
      why = "bearer confirmation is not yet valid";
      continue;
    }
    const std::string irt = attr(data, "InResponseTo");
    // An unsolicited response needs both consents: "" in possible_ids and the flag. With the list
    // {""} and the flag off, contains is true but the second half still refuses.
    if (!contains(possible_ids, irt) || (irt.empty() && !allow_idp_initiated)) {
      why = irt.empty() ? "unsolicited response and IdP-initiated sign-on is off"
                        : "bearer confirmation answers a request we did not make";
      continue;
    }
    return confirmation{irt, **until};
  }
  return base::Fail(refused(why));
}

// Runs after all checks and cannot fail. Statements, attributes and values keep document order,
// repeated names stay separate entries, and an attribute without values gets an empty list.
void readAttributes(const xmlNode* as, Assertion& out) {
  for (xmlNode* st : childElements(as, kNSAssertion, "AttributeStatement")) {
    AttributeStatement statement;
    for (xmlNode* a : childElements(st, kNSAssertion, "Attribute")) {
      Attribute attribute{attr(a, "Name"), attr(a, "FriendlyName"), {}};
      for (xmlNode* v : childElements(a, kNSAssertion, "AttributeValue")) attribute.Values.push_back(elementText(v));
      statement.Attributes.push_back(std::move(attribute));
    }
    out.AttributeStatements.push_back(std::move(statement));
  }
}

}  // namespace

Result<Assertion> ServiceProvider::ParseResponse(std::string_view saml_response,
                                                 const std::vector<std::string>& possible_ids, int64_t now_unix) const {
  auto d = readDocument(saml_response);
  if (!d) return base::Fail(d.error());
  // Must come before any field of the assertion is read into the result, because all the checks
  // below rely on the content having been verified.
  if (auto ok = checkSignatures(*d, options_.IDP.SigningCerts); !ok) return base::Fail(ok.error());
  xmlNode* resp = d->resp;
  xmlNode* as = d->as;

  // What the trusted assertion says, read from that node alone.
  Assertion out;
  out.ID = attr(as, "ID");
  if (out.ID.empty()) return base::Fail(refused("assertion has no ID"));
  if (attr(as, "Version") != "2.0") return base::Fail(refused("assertion version is not 2.0"));
  xmlNode* issuer = firstChild(as, kNSAssertion, "Issuer");
  if (issuer == nullptr || elementText(issuer) != options_.IDP.EntityID)
    return base::Fail(refused("assertion issuer is not the identity provider"));
  out.Issuer = elementText(issuer);
  // The response's own Issuer may be absent, but if it is there it has to agree with the
  // assertion's.
  if (xmlNode* ri = firstChild(resp, kNSAssertion, "Issuer"); ri != nullptr && elementText(ri) != out.Issuer)
    return base::Fail(refused("response issuer is not the identity provider"));
  // One string serves both the optional Destination here and the bearer Recipient below, and both
  // are compared exactly.
  const std::string acs = options_.AcsURL.String();
  if (hasAttr(resp, "Destination") && attr(resp, "Destination") != acs)
    return base::Fail(refused("response destination is not our ACS URL"));

  auto not_after = checkConditions(as, EntityID(), now_unix);
  if (!not_after) return base::Fail(not_after.error());
  xmlNode* subject = firstChild(as, kNSAssertion, "Subject");
  if (subject == nullptr) return base::Fail(refused("assertion has no subject"));
  auto confirmed = confirmBearer(subject, acs, possible_ids, options_.AllowIDPInitiated, now_unix);
  if (!confirmed) return base::Fail(confirmed.error());
  // Both ids may be on the caller's list and still differ from each other, for instance when two
  // sign-ons are in progress. The response and its assertion must answer the same request.
  if (hasAttr(resp, "InResponseTo") && attr(resp, "InResponseTo") != confirmed->in_response_to)
    return base::Fail(refused("response InResponseTo disagrees with the assertion's"));
  // The later limit is used so that a record kept until then outlasts every moment at which this
  // assertion could pass. With both limits at T + 300 and 90 seconds of skew the result is T +
  // 390. A missing condition limit counts as 0 and the confirmation's wins.
  out.AcceptableUntil = std::max(confirmed->not_on_or_after, not_after->value_or(0)) + kMaxClockSkewSeconds;

  // NameID is optional, and its absence leaves the field unset instead of refusing the assertion.
  if (xmlNode* name_id = firstChild(subject, kNSAssertion, "NameID")) out.NameID = elementText(name_id);
  readAttributes(as, out);
  return out;
}

}  // namespace zk::saml
