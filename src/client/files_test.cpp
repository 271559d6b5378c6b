/*
 * Runs the client's file transfers against a scripted fake coordinator and real files in a
 * temporary directory. Each test scripts answers for exact targets, makes the calls, then checks
 * the returned values or error texts and, where it matters, the requests the fake recorded. The
 * uploads cover the fallback from a task token to the worker token and the wording of failures.
 * The download test also looks at what is left on disk, which is why the fixture gives each test
 * an empty directory of its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/digest.h"
#include "base/file.h"
#include "client/client.h"
#include "client/fakecoord_test.h"

namespace zk::client {
namespace {

using testing::Answer;
using testing::FakeCoordinator;
using testing::Fault;
using ::testing::HasSubstr;

const base::Context fileCtx;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkclientfiles-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl in place, so dir_ is set only after it succeeds.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  // Lists directories as well as files, relative to dir_. Sorted, because the iterator's order is
  // unspecified.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      out.push_back(std::filesystem::relative(e.path(), dir_));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(FilesTest, AnUploadIsSentWholeAgainAfterARefusedTaskToken) {
  FakeCoordinator fake;
  const std::string target = "/files?kind=render&name=out.png&task=T1";
  // Two answers for one target are given out in the order scripted: the 401 meets the first
  // attempt, the 200 the second.
  fake.Refuses("POST", target, 401, "unauthorized: task token no longer valid");
  fake.On("POST", target, Answer::JSON(200, R"({"id":"F9","taskId":"T1","name":"out.png","size":250000})"));
  const std::string local = dir_ + "/out.png";
  std::string content(250000, '\0');
  // Since 7 and 256 share no factor, the bytes run through all 256 values before repeating (0, 7,
  // 14, ... with i = 37 giving 259 - 256 = 3). Zero bytes and line breaks are included, and a lost
  // or shifted piece shows in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(base::WriteFileAtomic(local, content, 0644).has_value());
  auto c = fake.NewClient("wt");
  c->setTaskToken("T1", "tt");
  auto stored = c->UploadFile(fileCtx, "T1", "out.png", "render", local);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->ID, "F9");
  EXPECT_EQ(stored->Size, 250000);
  auto sent = fake.To("POST", target);
  ASSERT_EQ(sent.size(), 2u);
  // The task's token goes first; after the 401 the same upload is repeated with the worker's
  // token.
  EXPECT_EQ(sent[0].Get("Authorization"), "Bearer tt");
  EXPECT_EQ(sent[1].Get("Authorization"), "Bearer wt");
  for (const auto& r : sent) {
    EXPECT_EQ(r.Body, content);
    EXPECT_EQ(r.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.Get("Content-Length"), "250000");
  }
}

TEST_F(FilesTest, UploadFailures) {
  FakeCoordinator fake;
  fake.Refuses("POST", "/files?kind=k&name=n&task=T", 500, "store failed");
  auto c = fake.NewClient();
  // The open fails while the request is being built, so the fake must have recorded nothing.
  auto missing = c->UploadFile(fileCtx, "T", "n", "k", dir_ + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "upload file: open " + dir_ + "/absent: no such file or directory");
  EXPECT_TRUE(fake.Requests().empty());
  auto refused = c->UploadFileBytes(fileCtx, "T", "n", "k", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "upload file: status 500");
  Client closed("http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort()), "wt");
  auto unreachable = closed.UploadFileBytes(fileCtx, "T", "n", "k", "x");
  ASSERT_FALSE(unreachable.has_value());
  // The message also holds the URL with a port that varies, so only its fixed parts are matched.
  EXPECT_THAT(unreachable.error().Message(), HasSubstr("upload file: Post \""));
  EXPECT_THAT(unreachable.error().Message(), HasSubstr(": connection refused"));
}

TEST_F(FilesTest, ADownloadIsWrittenOnlyWhenWholeAndMatching) {
  FakeCoordinator fake;
  const std::string body(100000, 'r');
  // F1 has a matching digest, F2 a whole body under a wrong digest, and F3 a body that breaks off.
  fake.On("GET", "/files/F1", Answer::Text(200, body).With("X-File-Sha256", base::Sha256Hex(body)));
  fake.On("GET", "/files/F2", Answer::Text(200, body).With("X-File-Sha256", std::string(64, '0')));
  fake.On("GET", "/files/F3", Answer::Fail(Fault::CutBody).With("X-File-Sha256", std::string(64, '0')));
  fake.Refuses("GET", "/files/F4", 404, "no such file");
  auto c = fake.NewClient("wt");
  // A task token filed under the file's own id would show up in the request if downloads looked
  // one up.
  c->setTaskToken("F1", "never a file's");

  ASSERT_TRUE(c->DownloadFile(fileCtx, "F1", dir_ + "/in/a.bin").has_value());
  EXPECT_EQ(base::ReadFile(dir_ + "/in/a.bin").value_or(""), body);
  EXPECT_EQ(fake.To("GET", "/files/F1").at(0).Get("Authorization"), "Bearer wt");

  auto mismatch = c->DownloadFile(fileCtx, "F2", dir_ + "/in/b.bin");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(),
            "download file F2: sha256 mismatch (got " + base::Sha256Hex(body) + ", want " + std::string(64, '0') + ")");
  auto cut = c->DownloadFile(fileCtx, "F3", dir_ + "/in/c.bin");
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().Message(), HasSubstr("download file F3: "));
  auto gone = c->DownloadFile(fileCtx, "F4", dir_ + "/out/d.bin");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "download file F4: status 404");
  // The failed downloads leave neither a partial file nor, for F4, the "out" directory its
  // destination named.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in", "in/a.bin"}));
}

}  // namespace
}  // namespace zk::client
