// A response signed by the xmlsec1 program, not by our own use of the
// library: what an IdP built on other code sends must verify too.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "saml/fakeidp_test.h"
#include "saml/saml.h"

namespace zk::saml {
namespace {

// The temporary stream closes at the end of the statement, so the file is complete before another
// program opens it.
void writeFile(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(XMLSec1ProgramTest, ResponseSignedByTheProgramIsAccepted) {
  // The program is optional on a host: when it is absent or fails to run, the test is skipped, not
  // failed.
  auto probe = base::RunProgram({.Argv = {"xmlsec1", "--version"}});
  if (!probe || !probe->Ok()) GTEST_SKIP() << "xmlsec1 is not installed";

  // A writable array, because mkdtemp replaces the six X characters in place with the name it
  // chose.
  char tmpl[] = "/tmp/zk-saml-xmlsec1-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  const std::string acs = "https://sp.example/saml/acs";
  const std::string sp_entity = "https://sp.example/saml/metadata";
  testing::ResponseSpec spec;
  // The same fixed time builds the response and later validates it, so the result does not depend
  // on the clock.
  spec.Now = 1750000000;
  spec.InResponseTo = "id-00112233445566778899aabbccddeeff00112233";
  auto doc = testing::BuildResponse(spec, acs, sp_entity);
  // The template must be in the document before it is written out: xmlsec1 fills in the digest and
  // signature values of a template it finds.
  testing::SignatureTemplate(doc.get(), testing::AssertionOf(doc.get()));
  writeFile(dir / "template.xml", testing::Text(doc.get()));
  writeFile(dir / "key.pem", testing::IDPKey().KeyPEM);
  writeFile(dir / "cert.pem", testing::IDPKey().CertPEM);

  // The certificate after the comma is loaded along with the key. The --id-attr option names ID as
  // the identifier of Assertion elements; with no DTD to say so, xmlsec1 could not resolve a
  // reference to the assertion by its ID.
  auto run = base::RunProgram(
      {.Argv = {"xmlsec1", "--sign", "--privkey-pem", (dir / "key.pem").string() + "," + (dir / "cert.pem").string(),
                "--id-attr:ID", "urn:oasis:names:tc:SAML:2.0:assertion:Assertion", "--output",
                (dir / "signed.xml").string(), (dir / "template.xml").string()}});
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_TRUE(run->Ok()) << run->Stderr;
  // Read before the directory is removed; all later steps work from memory.
  const std::string signed_xml = readFile(dir / "signed.xml");
  std::filesystem::remove_all(dir);

  auto sp = BuildServiceProvider(base::Context::Background(), SPConfig{.EntityID = sp_entity,
                                                                       .AcsURL = acs,
                                                                       .IDPMetadataURL = "",
                                                                       .IDPMetadataXML = testing::MetadataXML(),
                                                                       .CertPEM = testing::SPKey().CertPEM,
                                                                       .KeyPEM = testing::SPKey().KeyPEM,
                                                                       .AllowIDPInitiated = false});
  ASSERT_TRUE(sp.has_value()) << sp.error().Message();
  auto got = sp->ParseResponse(base::Base64Encode(signed_xml), {*spec.InResponseTo}, spec.Now);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->NameID, "alice@example.com");

  // And the same document altered after the program signed it is not.
  std::string altered = signed_xml;
  altered.replace(altered.find("alice@example.com"), 5, "mallo");
  EXPECT_FALSE(sp->ParseResponse(base::Base64Encode(altered), {*spec.InResponseTo}, spec.Now).has_value());
}

}  // namespace
}  // namespace zk::saml
