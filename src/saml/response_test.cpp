/*
 * Exercises ServiceProvider::ParseResponse against responses made and signed by a fake identity
 * provider. Most tests take baseSpec, a description of an acceptable response, change one thing,
 * build and sign it through signedDoc, encode it and look at the result or the refusal text. The
 * time is always passed in as kRespNow or an offset from it, so nothing depends on the real clock.
 * Edits made before signing are covered by the signature, and edits made afterwards are tampering,
 * so the order of those steps decides what a case proves.
 */
#include <gtest/gtest.h>
#include <functional>

#include "saml/fakeidp_test.h"
#include "saml/saml.h"

namespace zk::saml {
namespace {

using testing::AssertionOf;
using testing::Find;
using testing::ResponseSpec;
using testing::Root;
using testing::SignOptions;

// The fixed present, in Unix seconds. Offsets in the specs and the expected limits are relative to
// it.
constexpr int64_t kRespNow = 1750000000;
const std::string kRespACS = "https://sp.example.test/saml/acs";
const std::string kRespSP = "https://sp.example.test/saml/metadata";
// The id of the request we are supposed to have sent. It appears both in the built response and in
// the list of ids passed to ParseResponse.
const std::string kRespRequest = "id-0123456789abcdef0123456789abcdef01234567";

// A provider whose IdP settings come from the same metadata the fake identity provider publishes,
// so its signatures verify by default. Setup failures throw because the fatal gtest assertions
// cannot be used in a function that returns a value.
ServiceProvider responseSP(bool allow_idp_initiated = false) {
  auto pair = ParseKeyPair(testing::SPKey().CertPEM, testing::SPKey().KeyPEM);
  auto idp = ParseIDPMetadata(testing::MetadataXML());
  auto sp_url = base::ParseURL(kRespSP);
  auto acs = base::ParseURL(kRespACS);
  if (!pair || !idp || !sp_url || !acs) throw std::runtime_error("test provider");
  return ServiceProvider(SPOptions{.EntityID = kRespSP,
                                   .Key = *pair,
                                   .MetadataURL = *sp_url,
                                   .AcsURL = *acs,
                                   .IDP = *idp,
                                   .AllowIDPInitiated = allow_idp_initiated});
}

// The starting point must stay acceptable as it is, otherwise the refusal tests would pass for the
// wrong reason. The second attribute has no friendly name, so both forms are built.
ResponseSpec baseSpec() {
  ResponseSpec s;
  s.Now = kRespNow;
  s.InResponseTo = kRespRequest;
  s.Attributes = {{"mail", "email", {"alice@example.com"}}, {"displayName", "", {"Alice A."}}};
  return s;
}

// clang-format off
enum class SignAt { None, Assertion, Response, Both };
// clang-format on

xmlDocOwner signedDoc(const ResponseSpec& spec, SignAt at, const SignOptions& opts = {},
                      const std::function<void(xmlDoc*)>& before = nullptr) {
  // The assertion is signed before the response because the response's signature covers the
  // assertion together with the signature inside it. The other way round, adding the inner
  // signature would change content already signed. The before hook runs ahead of both, so its
  // edits are signed as genuine.
  auto doc = testing::BuildResponse(spec, kRespACS, kRespSP);
  if (before) before(doc.get());
  if (at == SignAt::Assertion || at == SignAt::Both) testing::Sign(doc.get(), AssertionOf(doc.get()), opts);
  if (at == SignAt::Response || at == SignAt::Both) testing::Sign(doc.get(), Root(doc.get()), opts);
  return doc;
}

// Makes a deep copy that belongs to parent's document, so n may come from another tree and is left
// unchanged. The new parent owns the copy, and the returned pointer is only for further edits.
xmlNode* copyInto(xmlNode* parent, xmlNode* n) {
  xmlNode* c = xmlDocCopyNode(n, parent->doc, 1);
  xmlAddChild(parent, c);
  return c;
}

// Takes n out of its document for good (an unlinked node is the caller's).
void removeNode(xmlNode* n) {
  // Unlinking has to come first, since xmlFreeNode does not detach the node and its neighbours
  // would keep pointers to freed memory. The caller must not use n afterwards.
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

xmlNode* extensions(xmlDoc* doc) {
  xmlNode* ext = testing::AddElement(Root(doc), testing::kNSSAMLp, "samlp", "Extensions");
  // Extensions come right after the Issuer.
  xmlUnlinkNode(ext);
  // Relies on the root having an Issuer as a direct child, which gives the place to insert at.
  xmlAddNextSibling(firstChild(Root(doc), kNSAssertion, "Issuer"), ext);
  return ext;
}

// Replaces all existing children of n. xmlNodeSetContent expects escaped text, so an ampersand in
// the argument would have to be written as an entity.
void setText(xmlNode* n, const char* text) { xmlNodeSetContent(n, BAD_CAST text); }

// The forged identity used throughout: any result that shows this name means the parser read
// content the identity provider did not sign.
void forgeNameID(xmlNode* assertion) { setText(Find(assertion, kNSAssertion, "NameID"), "mallory@evil.example"); }

TEST(ResponseTest, SignedAtResponseAssertionOrBothIsAccepted) {
  auto sp = responseSP();
  // All three placements must give the same Assertion, since it is read from the assertion node
  // whichever element carries the signature.
  for (SignAt at : {SignAt::Assertion, SignAt::Response, SignAt::Both}) {
    auto doc = signedDoc(baseSpec(), at);
    auto got = sp.ParseResponse(testing::Encode(doc.get()), {kRespRequest}, kRespNow);
    // The number in a failure message is the position in SignAt: 1 for Assertion, 2 for Response,
    // 3 for Both. The streamed error is evaluated only when the assertion fails, so calling
    // error() here does not touch a successful result.
    ASSERT_TRUE(got.has_value()) << static_cast<int>(at) << ": " << got.error().Message();
    EXPECT_EQ(got->ID, "_assert-1");
    EXPECT_EQ(got->Issuer, testing::kIDPEntityID);
    EXPECT_EQ(got->NameID, "alice@example.com");
    ASSERT_EQ(got->AttributeStatements.size(), 1u);
    ASSERT_EQ(got->AttributeStatements[0].Attributes.size(), 2u);
    const auto& mail = got->AttributeStatements[0].Attributes[0];
    EXPECT_EQ(mail.Name, "mail");
    EXPECT_EQ(mail.FriendlyName, "email");
    EXPECT_EQ(mail.Values, std::vector<std::string>{"alice@example.com"});
    // Remembered as long as the later of its two limits allows, plus skew.
    EXPECT_EQ(got->AcceptableUntil, kRespNow + 300 + kMaxClockSkewSeconds);
  }
}

TEST(ResponseTest, StrongerAlgorithmsAndWrappedBase64AreAccepted) {
  auto sp = responseSP();
  SignOptions o;
  o.Method = xmlSecTransformRsaSha512Id;
  o.Digest = xmlSecTransformSha512Id;
  auto doc = signedDoc(baseSpec(), SignAt::Assertion, o);
  std::string encoded = testing::Encode(doc.get());
  std::string wrapped;
  // Breaks the base64 into pieces of 76 characters and adds CR, LF and a blank after each, which
  // stripSpace has to remove before decoding.
  for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n ";
  auto got = sp.ParseResponse(wrapped, {kRespRequest}, kRespNow);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
}

TEST(ResponseTest, ClockSkewWithinNinetySecondsIsTolerated) {
  auto sp = responseSP();
  auto spec = baseSpec();
  spec.NotBeforeOffset = 80;  // the IdP's clock runs 80 s ahead of ours
  auto early = signedDoc(spec, SignAt::Assertion);
  // NotBefore lies at now + 80, and now + 90 is not below it, so the assertion already counts as
  // valid.
  EXPECT_TRUE(sp.ParseResponse(testing::Encode(early.get()), {kRespRequest}, kRespNow).has_value());
  auto late = signedDoc(baseSpec(), SignAt::Assertion);
  // The limits are at now + 300, and the skew moves the end to now + 390. At now + 380 there are
  // ten seconds left.
  EXPECT_TRUE(sp.ParseResponse(testing::Encode(late.get()), {kRespRequest}, kRespNow + 300 + 80).has_value());
  // Exactly at the end, now + 390, the response is refused because the comparison includes
  // equality. The same document is used as above, so only the time differs.
  EXPECT_FALSE(sp.ParseResponse(testing::Encode(late.get()), {kRespRequest}, kRespNow + 300 + 90).has_value());
}

TEST(ResponseTest, IdPInitiatedOnlyWhenAllowed) {
  auto spec = baseSpec();
  // Without a value the response carries no InResponseTo, which is what makes it unsolicited.
  spec.InResponseTo.reset();
  auto doc = signedDoc(spec, SignAt::Assertion);
  const std::string posted = testing::Encode(doc.get());
  // The flag alone is not enough: the caller also has to list the empty id to say that an
  // unsolicited response is acceptable for this request.
  auto allowed = responseSP(true).ParseResponse(posted, {""}, kRespNow);
  EXPECT_TRUE(allowed.has_value()) << allowed.error().Message();
  // With the flag off the library refuses an unsolicited response even when
  // the caller's list names "".
  auto refused = responseSP(false).ParseResponse(posted, {""}, kRespNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("unsolicited"), std::string::npos) << refused.error().Message();
}

TEST(ResponseTest, CommentInsideNameIDKeepsTheWholeText) {
  // Exclusive c14n drops comments, so the signature still holds; the text
  // read must be all of it, not the part before the comment.
  auto spec = baseSpec();
  // The full name is what gets signed. The steps below rebuild the same characters as text,
  // comment, text, so the canonical form stays the same.
  spec.NameID = "alice@example.com.evil.example";
  auto doc = signedDoc(spec, SignAt::Assertion);
  xmlNode* name_id = Find(doc.get(), kNSAssertion, "NameID");
  setText(name_id, "alice@example.com");
  xmlAddChild(name_id, xmlNewDocComment(doc.get(), BAD_CAST "x"));
  // The comment has to be in place first. xmlAddChild merges a text node into a text node directly
  // before it, and the split this test is about would vanish.
  xmlAddChild(name_id, xmlNewDocText(doc.get(), BAD_CAST ".evil.example"));
  auto got = responseSP().ParseResponse(testing::Encode(doc.get()), {kRespRequest}, kRespNow);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->NameID, "alice@example.com.evil.example");
}

// One way to spoil a good response. spec changes the description before the document is built,
// before edits the tree ahead of signing, and after edits it once signed. Unset hooks do nothing,
// and the remaining defaults give an acceptable response, so a case names only what it changes.
struct MutationCase {
  const char* name;
  std::function<void(ResponseSpec&)> spec = nullptr;
  SignAt at = SignAt::Assertion;
  SignOptions sign = {};
  std::function<void(xmlDoc*)> before = nullptr;  // before signing
  std::function<void(xmlDoc*)> after = nullptr;   // after signing
  std::vector<std::string> ids = {kRespRequest};
  // A fragment that must occur in the refusal. It ties the case to the check meant to catch it, as
  // a bare failure could come from anywhere.
  const char* why = "";
};

TEST(ResponseTest, MutationsOfASignedResponseAreRefused) {
  SignOptions other_key;
  // Points at the shared test key and does not own it. The metadata lists a different signing key,
  // so these signatures are well formed but made by a key we do not accept.
  other_key.Key = &testing::OtherKey();
  SignOptions sha1;
  // Only the signature method is weakened here and only the digest in the next one, so each of the
  // two checks is shown to work on its own.
  sha1.Method = xmlSecTransformRsaSha1Id;
  SignOptions sha1_digest;
  sha1_digest.Digest = xmlSecTransformSha1Id;
  SignOptions hmac;
  hmac.HMACSecret = "shared-secret-known-to-the-attacker";
  SignOptions xpath;
  xpath.Extra = testing::ExtraTransform::XPath;
  SignOptions xslt;
  xslt.Extra = testing::ExtraTransform::XSLT;
  // The offsets sit one second past the tolerance. With -91 the limit plus skew is now - 1,
  // already over, and a NotBefore of now + 91 is still ahead of now + 90. In the InResponseTo case
  // both ids are on the list, so the only thing wrong is that the response and its confirmation
  // disagree.
  const MutationCase cases[] = {
      {.name = "unsigned", .at = SignAt::None, .why = "neither the response nor its assertion is signed"},
      {.name = "signed by another key with its certificate in KeyInfo",
       .sign = other_key,
       .why = "assertion signature: signature does not verify"},
      {.name = "another key at the response",
       .at = SignAt::Response,
       .sign = other_key,
       .why = "response signature: signature does not verify"},
      {.name = "altered after signing",
       .after = [](xmlDoc* d) { forgeNameID(AssertionOf(d)); },
       .why = "signature does not verify"},
      {.name = "wrong audience",
       .spec = [](ResponseSpec& s) { s.Audience = "https://other-sp.example/"; },
       .why = "audience does not name us"},
      {.name = "no audience restriction",
       .before = [](xmlDoc* d) { removeNode(Find(d, kNSAssertion, "AudienceRestriction")); },
       .why = "no audience restriction"},
      {.name = "wrong recipient",
       .spec = [](ResponseSpec& s) { s.Recipient = "https://other-sp.example/acs"; },
       .why = "recipient is not our ACS URL"},
      {.name = "wrong destination",
       .spec = [](ResponseSpec& s) { s.Destination = "https://other-sp.example/acs"; },
       .why = "destination is not our ACS URL"},
      {.name = "wrong issuer",
       .spec = [](ResponseSpec& s) { s.Issuer = "https://evil.example/idp"; },
       .why = "issuer is not the identity provider"},
      {.name = "expired conditions",
       .spec = [](ResponseSpec& s) { s.NotOnOrAfterOffset = -91; },
       .why = "assertion has expired"},
      {.name = "expired bearer confirmation",
       .spec = [](ResponseSpec& s) { s.ConfirmationValidFor = -91; },
       .why = "bearer confirmation has expired"},
      {.name = "not yet valid", .spec = [](ResponseSpec& s) { s.NotBeforeOffset = 91; }, .why = "not yet valid"},
      {.name = "another InResponseTo",
       .spec = [](ResponseSpec& s) { s.InResponseTo = "id-ffffffffffffffffffffffffffffffffffffffff"; },
       .why = "request we did not make"},
      {.name = "no cookie with IdP-initiated off, answering our id", .ids = {}, .why = "request we did not make"},
      {.name = "no cookie with IdP-initiated off, unsolicited",
       .spec = [](ResponseSpec& s) { s.InResponseTo.reset(); },
       .ids = {},
       .why = "unsolicited"},
      {.name = "response InResponseTo disagrees with the confirmation",
       .at = SignAt::Response,
       .before = [](xmlDoc* d) { xmlSetProp(Root(d), BAD_CAST "InResponseTo", BAD_CAST "id-other"); },
       .ids = {kRespRequest, "id-other"},
       .why = "disagrees"},
      {.name = "status not Success",
       .spec = [](ResponseSpec& s) { s.Status = "urn:oasis:names:tc:SAML:2.0:status:Requester"; },
       .why = "status is not Success"},
      {.name = "two assertions",
       .after = [](xmlDoc* d) { copyInto(Root(d), AssertionOf(d)); },
       .why = "response has 2 assertions"},
      {.name = "EncryptedAssertion",
       .after = [](xmlDoc* d) { testing::AddElement(Root(d), kNSAssertion, "saml", "EncryptedAssertion"); },
       .why = "encrypted assertions are not supported"},
      {.name = "RSA-SHA1", .sign = sha1, .why = "signature method is not"},
      {.name = "SHA-1 digest", .sign = sha1_digest, .why = "digest is not"},
      {.name = "HMAC", .sign = hmac, .why = "signature method is not"},
      {.name = "XPath transform", .sign = xpath, .why = "transform is not"},
      {.name = "XSLT transform", .sign = xslt, .why = "transform is not"},
      {.name = "duplicate ID via xml:id",
       .after =
           [](xmlDoc* d) {
             // Gives Status the same ID value as the assertion. Status lies outside the signed
             // assertion, so the signed content is unchanged, and the refusal comes from the ID
             // naming two elements.
             xmlNode* status = firstChild(Root(d), testing::kNSSAMLp, "Status");
             xmlSetProp(status, BAD_CAST "xml:id", BAD_CAST "_assert-1");
           },
       .why = "already bound"},
      {.name = "response and assertion sharing one ID",
       .spec = [](ResponseSpec& s) { s.ResponseID = s.AssertionID; },
       .at = SignAt::Both,
       .why = "already bound"},
      {.name = "signature moved below the assertion's subject",
       .after =
           [](xmlDoc* d) {
             // The signature stays inside the assertion but is no longer its direct child.
             // ownSignature does not look deeper, so the response counts as unsigned and no
             // verification is attempted.
             xmlNode* sig = firstChild(AssertionOf(d), kNSDSig, "Signature");
             xmlUnlinkNode(sig);
             xmlAddChild(Find(d, kNSAssertion, "Subject"), sig);
           },
       .why = "neither the response nor its assertion is signed"},
  };
  // One provider serves all cases. ParseResponse is const and gets its time and ids as arguments,
  // so the order of the cases does not matter.
  auto sp = responseSP();
  for (const auto& c : cases) {
    auto spec = baseSpec();
    if (c.spec) c.spec(spec);
    auto doc = signedDoc(spec, c.at, c.sign, c.before);
    if (c.after) c.after(doc.get());
    auto got = sp.ParseResponse(testing::Encode(doc.get()), c.ids, kRespNow);
    ASSERT_FALSE(got.has_value()) << c.name;
    // A substring match, since the refusal may carry a prefix such as "assertion signature: " in
    // front of the reason.
    EXPECT_NE(got.error().Message().find(c.why), std::string::npos) << c.name << ": " << got.error().Message();
  }
}

// The classic signature-wrapping attacks: each keeps the IdP's signature
// intact somewhere and offers a forged identity where a careless reader
// would look.
TEST(ResponseTest, SignatureWrappingIsRefused) {
  // forge receives the properly signed document, leaves it alone and returns a rearranged one. why
  // names the check that has to stop it, and that differs from case to case.
  struct XSWCase {
    const char* name;
    SignAt at;
    std::function<xmlDocOwner(xmlDoc* signed_doc)> forge;
    const char* why;
  };
  // A deep copy with its signatures included, so each forgery starts from the genuine document and
  // the original remains available as a source of intact signed parts.
  auto forgedCopy = [](xmlDoc* d) {
    xmlDocOwner f(xmlCopyDoc(d, 1));
    return f;
  };
  const XSWCase cases[] = {
      {"XSW1: signed response copied into Extensions of a forged root", SignAt::Response,
       [&](xmlDoc* d) {
         // The forged root keeps its copy of the signature while the untouched response sits in
         // Extensions. Verification is tied to the root that gets read, and its name has changed,
         // so the intact copy further down does not help.
         auto f = forgedCopy(d);
         forgeNameID(AssertionOf(f.get()));
         copyInto(extensions(f.get()), Root(d));
         return f;
       },
       "response signature: signature does not verify"},
      {"XSW2: signed response beside a forged root, inside its signature", SignAt::Response,
       [&](xmlDoc* d) {
         auto f = forgedCopy(d);
         forgeNameID(AssertionOf(f.get()));
         // The new ID is what sets this apart from the case above. The signature still refers to
         // the old ID, which now belongs to the copy inside it, so the refusal comes from
         // comparing the reference with the element that holds the signature.
         xmlSetProp(Root(f.get()), BAD_CAST "ID", BAD_CAST "_evil");
         copyInto(firstChild(Root(f.get()), kNSDSig, "Signature"), Root(d));
         return f;
       },
       "reference does not name the signed element's ID"},
      {"XSW3: forged assertion before the signed one", SignAt::Assertion,
       [&](xmlDoc* d) {
         // The copy is created for f's document because it is to be linked into that tree. Losing
         // its signature and getting its own ID leave it as a plain unsigned assertion in front of
         // the genuine one.
         auto f = forgedCopy(d);
         xmlNode* forged = xmlDocCopyNode(AssertionOf(d), f.get(), 1);
         removeNode(firstChild(forged, kNSDSig, "Signature"));
         xmlSetProp(forged, BAD_CAST "ID", BAD_CAST "_evil");
         forgeNameID(forged);
         // Placed first, where a reader taking the first assertion would pick it up. The count of
         // two is refused before any signature is looked at.
         xmlAddPrevSibling(AssertionOf(f.get()), forged);
         return f;
       },
       "response has 2 assertions"},
      {"XSW3b: forged assertion after the signed one", SignAt::Assertion,
       [&](xmlDoc* d) {
         auto f = forgedCopy(d);
         // Appended after the genuine one, for a reader that takes the last assertion. This copy
         // keeps its signature, and the count still decides first.
         xmlNode* forged = copyInto(Root(f.get()), AssertionOf(d));
         xmlSetProp(forged, BAD_CAST "ID", BAD_CAST "_evil");
         forgeNameID(forged);
         return f;
       },
       "response has 2 assertions"},
      {"XSW4: forged assertion around the signed one", SignAt::Assertion,
       [&](xmlDoc* d) {
         auto f = forgedCopy(d);
         xmlNode* original = AssertionOf(f.get());
         xmlNode* forged = xmlDocCopyNode(original, f.get(), 1);
         removeNode(firstChild(forged, kNSDSig, "Signature"));
         forgeNameID(forged);
         // xmlReplaceNode detaches the original without freeing it, so it can be hung inside the
         // forged assertion next. The root then has one direct assertion, which has no signature
         // of its own, and the signed one is a level too deep to be found.
         xmlReplaceNode(original, forged);
         xmlAddChild(forged, original);
         return f;
       },
       "neither the response nor its assertion is signed"},
      {"XSW5: signature moved into a forged assertion, the signed one in Extensions", SignAt::Assertion,
       [&](xmlDoc* d) {
         auto f = forgedCopy(d);
         // The forged assertion keeps the signature and its ID in the usual place, so only
         // verifying the content can expose it. The genuine assertion is present in Extensions but
         // is not the element the signature sits in.
         forgeNameID(AssertionOf(f.get()));
         copyInto(extensions(f.get()), AssertionOf(d));
         return f;
       },
       "assertion signature: signature does not verify"},
      {"XSW6: signature moved into a forged assertion, the signed one inside it", SignAt::Assertion,
       [&](xmlDoc* d) {
         auto f = forgedCopy(d);
         forgeNameID(AssertionOf(f.get()));
         // The genuine assertion goes inside the signature element itself. Verification must still
         // be about the assertion around the signature, whose name was changed.
         copyInto(firstChild(AssertionOf(f.get()), kNSDSig, "Signature"), AssertionOf(d));
         return f;
       },
       "assertion signature: signature does not verify"},
      {"XSW7: signed assertion hidden in Extensions, a forged one in its place", SignAt::Assertion,
       [&](xmlDoc* d) {
         auto f = forgedCopy(d);
         xmlNode* forged = AssertionOf(f.get());
         // With its signature removed the assertion in the normal place is plainly unsigned. The
         // signed one in Extensions is not a direct child of the root, so it neither adds to the
         // count nor lends its signature.
         removeNode(firstChild(forged, kNSDSig, "Signature"));
         forgeNameID(forged);
         copyInto(extensions(f.get()), AssertionOf(d));
         return f;
       },
       "neither the response nor its assertion is signed"},
      {"XSW8: signed assertion hidden in a ds:Object of the forged one's signature", SignAt::Assertion,
       [&](xmlDoc* d) {
         auto f = forgedCopy(d);
         forgeNameID(AssertionOf(f.get()));
         xmlNode* sig = firstChild(AssertionOf(f.get()), kNSDSig, "Signature");
         xmlNode* object = testing::AddElement(sig, kNSDSig, "ds", "Object");
         xmlNode* hidden = copyInto(object, AssertionOf(d));
         // The hidden copy loses its own signature, so what remains is the content the identity
         // provider signed, held in an Object within the forged assertion's signature.
         removeNode(firstChild(hidden, kNSDSig, "Signature"));
         return f;
       },
       "assertion signature: signature does not verify"},
  };
  auto sp = responseSP();
  for (const auto& c : cases) {
    auto original = signedDoc(baseSpec(), c.at);
    // The untouched response passes: the refusal below is the wrapping's.
    ASSERT_TRUE(sp.ParseResponse(testing::Encode(original.get()), {kRespRequest}, kRespNow).has_value()) << c.name;
    // The forgery is made from the document just accepted, so the rearrangement is the only
    // difference between the two calls.
    auto forged = c.forge(original.get());
    auto got = sp.ParseResponse(testing::Encode(forged.get()), {kRespRequest}, kRespNow);
    // If a forgery gets through, the message shows whose name was accepted. NameID is optional,
    // hence the fallback.
    ASSERT_FALSE(got.has_value()) << c.name << ": accepted " << got->NameID.value_or("");
    EXPECT_NE(got.error().Message().find(c.why), std::string::npos) << c.name << ": " << got.error().Message();
  }
}

TEST(ResponseTest, DoctypeIsRefusedBeforeAnyEntityIsRead) {
  // Stands ready to serve a DTD and counts requests, so a parser that fetches external content
  // would be noticed even if it refused the document afterwards.
  testing::LoopbackServer dtd_server([](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!ENTITY e \"leaked\">", "application/xml-dtd");
  });
  const std::string dtd_url = dtd_server.URL("/x.dtd");

  auto doc = signedDoc(baseSpec(), SignAt::Assertion);
  const std::string text = testing::Text(doc.get());
  auto withEntity = [&](const std::string& doctype) {
    std::string t = doctype + text;
    // Searching with the trailing "<" finds the name where it ends an element's text. The length
    // leaves that character out, so the closing tag survives. If the text were missing, find would
    // give npos and replace would throw, so the case cannot pass unnoticed without its entity.
    t.replace(t.find("alice@example.com<"), std::string("alice@example.com").size(), "&e;");
    return base::Base64Encode(t);
  };
  // From an entity declared inline, through a local file and a URL, to an external subset and
  // finally a bare DOCTYPE that is well formed and declares nothing. All must get the same
  // refusal, so it is the DOCTYPE itself that is rejected and not what it contains.
  const std::string cases[] = {
      withEntity("<!DOCTYPE samlp:Response [<!ENTITY e \"alice@example.com\">]>"),
      withEntity("<!DOCTYPE samlp:Response [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"),
      withEntity("<!DOCTYPE samlp:Response [<!ENTITY e SYSTEM \"" + dtd_url + "\">]>"),
      withEntity("<!DOCTYPE samlp:Response SYSTEM \"" + dtd_url + "\">"),
      base::Base64Encode("<!DOCTYPE samlp:Response>" + text),
  };
  auto sp = responseSP();
  for (const auto& posted : cases) {
    auto got = sp.ParseResponse(posted, {kRespRequest}, kRespNow);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "response: DOCTYPE not allowed");
  }
  // Checked after all cases: a refusal alone would not show that the two DTD addresses were left
  // unvisited.
  EXPECT_EQ(dtd_server.Hits(), 0);

  // Without a DOCTYPE an entity is undeclared: malformed, not resolved.
  std::string t = text;
  // The same replacement as in withEntity, but with no DOCTYPE in front, so the reference has no
  // declaration behind it.
  t.replace(t.find("alice@example.com<"), std::string("alice@example.com").size(), "&e;");
  auto got = sp.ParseResponse(base::Base64Encode(t), {kRespRequest}, kRespNow);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("malformed XML"), std::string::npos) << got.error().Message();
}

TEST(ResponseTest, SizeCapAndBrokenInputs) {
  auto sp = responseSP();
  // The tags add 7 bytes to a body that already fills the cap, 524295 in all. The estimate made
  // from the encoded length is over the limit, so this is refused before decoding.
  const std::string big = base::Base64Encode("<x>" + std::string(kMaxResponseBytes, 'a') + "</x>");
  auto over = sp.ParseResponse(big, {kRespRequest}, kRespNow);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "response exceeds 524288 bytes");
  // Each input gets a little further than the one before: it fails at the base64 decoder, then at
  // the XML parser, then at the check of the root element.
  struct {
    std::string posted;
    const char* why;
  } cases[] = {
      {"not base64!", "response is not base64"},
      {base::Base64Encode("<unclosed"), "malformed XML"},
      {base::Base64Encode("<Response xmlns=\"urn:wrong\"/>"), "root is not a samlp:Response"},
      // The right local name under a prefix bound to another namespace.
      {base::Base64Encode("<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:assertion\" Version=\"2.0\"/>"),
       "root is not a samlp:Response"},
  };
  for (const auto& c : cases) {
    auto got = sp.ParseResponse(c.posted, {kRespRequest}, kRespNow);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_NE(got.error().Message().find(c.why), std::string::npos) << got.error().Message();
  }
}

}  // namespace
}  // namespace zk::saml
