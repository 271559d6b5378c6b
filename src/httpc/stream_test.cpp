// Bodies that stream: a request body read from a source per send, a
// download written to its file only when whole, and the certificate
// failures told apart from other TLS failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/file.h"
#include "httpc/download.h"
#include "httpc/fakeserver_test.h"
#include "httpc/httpc_internal.h"
#include "httpc/tlsserver_test.h"

namespace zk::httpc {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeServer;
using testing::Fault;

// Sends requests through the client to servers run by the test, then compares what each side ended
// up with: the requests a FakeServer recorded for uploads, the folder's content for downloads, the
// error for failures. Upload tests build a request with streamRequest and hang a source on it, and
// the count of opens shows how many sends read the body. Download tests share a fixture with a
// private folder, so a stray file shows up in its listing. The certificate test makes one real
// handshake fail, then checks the mapping of verification codes directly.
Request streamRequest(const std::string& method, const std::string& url) {
  auto req = NewRequest(method, url);
  EXPECT_TRUE(req.has_value()) << url;
  return req.value_or(Request{});
}

// A source over a text that counts how often it was opened.
BodySource textSource(const std::string& text, int& opens) {
  // Text and counter are held by reference, so both must outlive the request and its sends;
  // passing a temporary string would leave the reader dangling.
  return [&text, &opens]() -> Result<BodyStream> {
    ++opens;
    // The position is made anew at each open, so a second send starts at byte 0, while copies of
    // one reader share it and advance together.
    auto at = std::make_shared<size_t>(0);
    return BodyStream{static_cast<int64_t>(text.size()), [&text, at](char* buf, size_t n) -> Result<size_t> {
                        // Reading past the end gives 0, the end of the body: with 300000 bytes and
                        // a buffer of 65536, four full reads are followed by one of 37856 and then
                        // 0.
                        size_t k = std::min(n, text.size() - *at);
                        std::memcpy(buf, text.data() + *at, k);
                        *at += k;
                        return k;
                      }};
  };
}

TEST(BodySource, StreamsTheBodyAndOpensItAgainForEverySend) {
  FakeServer server;
  // A 307 keeps the method and the body, so the client has to send the same bytes a second time,
  // to /b.
  server.On("POST", "/a", Answer::Redirect(307, "/b"));
  server.On("POST", "/b", Answer::Text(200, "stored"));
  const std::string body(300000, 'u');
  int opens = 0;
  Request req = streamRequest("POST", server.URL() + "/a");
  req.Body = "ignored when a source is set";
  req.Source = textSource(body, opens);
  auto resp = Client({.Redirect = Redirects::Follow}).Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  // One open for /a and one for /b; going on with the first stream would leave the second body
  // empty.
  EXPECT_EQ(opens, 2);
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.Body, body);
    EXPECT_EQ(r.Get("Content-Length"), "300000");
    // libcurl can add an Expect header to large uploads by itself and wait for the server's
    // go-ahead, so its absence is checked here.
    EXPECT_FALSE(r.Has("Expect"));
  }
}

TEST(BodySource, AFailureToOpenOrReadFailsTheCall) {
  FakeServer server;
  server.On("POST", "/up", Answer::Text(200));
  const Error gone = base::NewError("no such file");
  Request req = streamRequest("POST", server.URL() + "/up");
  req.Source = [&]() -> Result<BodyStream> { return base::Fail(gone); };
  auto resp = Client().Do(base::Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  // An error from opening comes back as it was, without the method and address around it, and no
  // request has reached the server.
  EXPECT_EQ(resp.error(), gone);
  EXPECT_EQ(server.Requests().size(), 0u);

  const Error broken = base::NewError("disk read failed");
  req.Source = [&]() -> Result<BodyStream> {
    // The stream promises 100 bytes and fails on its first read, after the open has succeeded.
    return BodyStream{100, [&](char*, size_t) -> Result<size_t> { return base::Fail(broken); }};
  };
  resp = Client().Do(base::Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  // A read error is wrapped, unlike one from opening, so it is looked for inside the chain and the
  // whole text is compared separately.
  EXPECT_TRUE(base::Is(resp.error(), broken));
  EXPECT_EQ(resp.error().Message(),
            "Post " + base::Quote(server.URL() + "/up") + ": reading the request body: disk read failed");
}

TEST(BodySource, A303TurnsThePostIntoAGetWithoutTheBody) {
  FakeServer server;
  server.On("POST", "/a", Answer::Redirect(303, "/b"));
  server.On("GET", "/b", Answer::Text(200));
  int opens = 0;
  const std::string body = "bytes";
  Request req = streamRequest("POST", server.URL() + "/a");
  req.Source = textSource(body, opens);
  auto resp = Client({.Redirect = Redirects::Follow}).Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  // The 303 is followed with a GET, so the source is opened for /a alone and not again for /b.
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(server.Requests().at(1).Body, "");
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkdownload-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so dir_ can be set only after it.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Names are sorted because directory order is unspecified. A folder that cannot be listed gives
  // an empty result instead of throwing; sub starts with a slash, as in "/a/b".
  std::vector<std::string> Entries(const std::string& sub = "") const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + sub, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  Result<Downloaded> Get(FakeServer& server, const std::string& path, const std::string& dest) {
    return DownloadToFile(base::Context::Background(), SharedClient(10s), streamRequest("GET", server.URL() + path),
                          dest, "download", {.DigestHeader = "X-File-Sha256"});
  }
  std::string dir_;
};

TEST_F(DownloadTest, AWholeBodyTakesTheNameWithTheUsualMode) {
  FakeServer server;
  const std::string body(200000, 'd');
  server.On("GET", "/f", Answer::Text(200, body).With("X-File-Sha256", base::Sha256Hex(body)));
  server.On("GET", "/unsigned", Answer::Text(200, "plain"));
  server.On("GET", "/empty", Answer::Text(200, ""));
  // Neither a nor b exists yet, so the download has to make both folders.
  const std::string dest = dir_ + "/a/b/out.bin";
  auto got = Get(server, "/f", dest);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Bytes, 200000);
  EXPECT_EQ(got->SHA256, base::Sha256Hex(body));
  EXPECT_EQ(base::ReadFile(dest).value_or(""), body);
  // The exact list also shows that no temporary file stays beside the finished one.
  EXPECT_EQ(Entries("/a/b"), std::vector<std::string>{"out.bin"});
  // The umask can be read only by setting it, and it belongs to the whole process, so it is put
  // back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // With a umask of 022 this expects 0644 for the file and 0755 for the folder below; with 077,
  // 0600 and 0700.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  // No digest header is sent here, which is accepted, and the file already at the destination is
  // replaced.
  ASSERT_TRUE(Get(server, "/unsigned", dest).has_value());
  EXPECT_EQ(base::ReadFile(dest).value_or(""), "plain");
  ASSERT_TRUE(Get(server, "/empty", dest).has_value());
  // The fallback differs from the expected empty text, so a file that cannot be read does not pass
  // for an empty one.
  EXPECT_EQ(base::ReadFile(dest).value_or("x"), "");
}

TEST_F(DownloadTest, ARefusedCutOrMismatchedDownloadLeavesNothing) {
  FakeServer server;
  const std::string body = "the real bytes";
  // Has the length and letters of a SHA-256 in hex, so it gets as far as the comparison and fails
  // there.
  server.On("GET", "/bad", Answer::Text(200, body).With("X-File-Sha256", std::string(64, 'a')));
  server.On("GET", "/cut", Answer::Fail(Fault::CutBody));
  server.On("GET", "/gone", Answer::Text(404, "no such file"));
  const std::string dest = dir_ + "/out.bin";

  auto bad = Get(server, "/bad", dest);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "sha256 mismatch (got " + base::Sha256Hex(body) + ", want " + std::string(64, 'a') + ")");
  const auto* mismatch = base::As<DigestMismatchError>(bad.error());
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Got(), base::Sha256Hex(body));
  EXPECT_TRUE(Entries().empty());

  // An earlier file at the destination stays as it was.
  ASSERT_TRUE(base::WriteFileAtomic(dest, "earlier", 0644).has_value());
  auto cut = Get(server, "/cut", dest);
  ASSERT_FALSE(cut.has_value());
  // A body cut midway counts as a transport failure, not as a digest mismatch.
  EXPECT_NE(base::As<TransportError>(cut.error()), nullptr) << cut.error().Message();
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(base::ReadFile(dest).value_or(""), "earlier");

  // The destination's folder does not exist, so the listing below tells whether a refused status
  // still created it.
  auto gone = Get(server, "/gone", dir_ + "/sub/out.bin");
  ASSERT_FALSE(gone.has_value());
  const auto* refused = base::As<StatusError>(gone.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Status(), 404);
  EXPECT_EQ(refused->Snippet(), "no such file");
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.bin"});  // no sub/ either
}

// A digest known beforehand is checked like a named one, and both must hold.
TEST_F(DownloadTest, ADigestKnownBeforehandKeepsOnlyThatBody) {
  FakeServer server;
  const std::string body = "record bytes";
  server.On("GET", "/plain", Answer::Text(200, body));
  server.On("GET", "/named", Answer::Text(200, body).With("X-File-Sha256", base::Sha256Hex(body)));
  const std::string dest = dir_ + "/out.bin";
  ASSERT_TRUE(base::WriteFileAtomic(dest, "earlier", 0644).has_value());
  auto get = [&](const std::string& path, const std::string& want) {
    return DownloadToFile(base::Context::Background(), SharedClient(10s), streamRequest("GET", server.URL() + path),
                          dest, "download", {.DigestHeader = "X-File-Sha256", .WantSHA256 = want});
  };
  // The header of /named matches its body, so that path fails on the caller's digest alone; /plain
  // has no header to compare.
  for (const std::string path : {"/plain", "/named"}) {
    auto wrong = get(path, std::string(64, 'b'));
    ASSERT_FALSE(wrong.has_value()) << path;
    EXPECT_EQ(wrong.error().Message(),
              "sha256 mismatch (got " + base::Sha256Hex(body) + ", want " + std::string(64, 'b') + ")");
    EXPECT_EQ(base::ReadFile(dest).value_or(""), "earlier");
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.bin"});
  }
  // Follows the refusals on the same destination, so the earlier file is replaced only once the
  // digest agrees.
  auto right = get("/plain", base::Sha256Hex(body));
  ASSERT_TRUE(right.has_value()) << right.error().Message();
  EXPECT_EQ(base::ReadFile(dest).value_or(""), body);
}

TEST(Certificates, VerificationFailuresAreToldApartFromOtherTLSFailures) {
  testing::TLSServer server;
  auto resp = Client().Do(base::Context::Background(), streamRequest("GET", server.URL() + "/x"));
  ASSERT_FALSE(resp.has_value());
  const auto* te = base::As<TransportError>(resp.error());
  ASSERT_NE(te, nullptr);
  // The server's certificate is signed by its own key, and its name and dates fit, which leaves
  // the unknown signer as the reason.
  EXPECT_EQ(te->Why(), Reason::UnknownAuthority);
  EXPECT_TRUE(IsCertificateFailure(te->Why()));
  EXPECT_EQ(resp.error().Message(),
            "Get " + base::Quote(server.URL() + "/x") + ": certificate signed by unknown authority");

  // clang-format off
  const std::vector<std::pair<long, Reason>> cases = {
      {X509_V_OK, Reason::HostMismatch},  // libcurl's own host-name check
      {X509_V_ERR_HOSTNAME_MISMATCH, Reason::HostMismatch},
      {X509_V_ERR_IP_ADDRESS_MISMATCH, Reason::HostMismatch},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, Reason::UnknownAuthority},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, Reason::UnknownAuthority},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, Reason::UnknownAuthority},
      {X509_V_ERR_CERT_HAS_EXPIRED, Reason::InvalidCertificate},
      {X509_V_ERR_CERT_NOT_YET_VALID, Reason::InvalidCertificate},
      {X509_V_ERR_CERT_REVOKED, Reason::InvalidCertificate},
  };
  // clang-format on
  for (const auto& [verify, want] : cases) EXPECT_EQ(certificateReason(verify), want) << verify;
  // Failures of the connection, and TLS failures without a certificate cause, must not be taken
  // for certificate ones.
  for (Reason r : {Reason::TLS, Reason::ConnectionRefused, Reason::Timeout, Reason::Other}) {
    EXPECT_FALSE(IsCertificateFailure(r));
  }
}

}  // namespace
}  // namespace zk::httpc
