/*
 * Drives the file endpoints over HTTP and checks what they leave behind: the answer, the record
 * and the blobs on disk. The fixture gives the store a blob directory under dir_; a test sets its
 * options before Start(), then takes ids and hashes out of one answer to build or check the next.
 * The header cleaning is also tested directly, without a server. The broken-off upload goes
 * through a raw socket, because it must declare more bytes than it sends.
 */
#include "store/tasks/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "api/files_internal.h"
#include "api/testserver_test.h"
#include "store/access/tokens.h"
#include "store/claim/claim.h"
#include "store/fleet/workers.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

constexpr const char* kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class FileEndpointsTest : public ServerTest {
 protected:
  // The base SetUp runs first because store_ and dir_, used on the next line, are inherited from
  // it.
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(store_->SetBlobDir(dir_ + "/blobs").has_value());
  }

  // The value of a string key in a flat JSON object.
  static std::string Key(const std::string& body, const std::string& key) {
    // Matches the exact text "key":" with no spaces, so a number or a missing key gives "". In
    // {"id":"f1"} the match for id is at 1, the value starts at 7 and ends before the quote at 9.
    // Escapes are not undone: a value holding an escaped quote would be cut there.
    std::string open = "\"" + key + "\":\"";
    auto at = body.find(open);
    if (at == std::string::npos) return "";
    at += open.size();
    return body.substr(at, body.find('"', at) - at);
  }

  // Lists every entry directly in the directory, so a leftover temporary file there counts as well
  // as a finished blob. The order is unspecified; callers compare with one name or with none.
  std::vector<std::string> Blobs() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/blobs")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

// CR and LF each become their own space, hence the two spaces after "a". The case with a NUL
// passes its length, 5, since a plain literal would end at that byte. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 names whole.
TEST(FileNameHeader, EveryControlByteBecomesASpace) {
  struct Case {
    std::string in, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a.txt", "a.txt"},  {"a\r\nX-Evil: 1", "a  X-Evil: 1"}, {std::string("t\tb\0c", 5), "t b c"},
      {"del\x7f", "del "}, {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(fileNameHeader(c.in), c.want) << c.in;
}

TEST_F(FileEndpointsTest, UploadDownloadAndRecords) {
  Start();
  Reply no_name = Send("POST", "/files?task=t1", "", "content");
  EXPECT_EQ(no_name.status, 400);
  EXPECT_EQ(no_name.body, "name is required\n");

  // Both uploads carry the same bytes: they get two records with different ids but share one blob,
  // named by its SHA-256. The first names no kind and is recorded as "input".
  Reply a = Send("POST", "/files?name=a.txt&task=t1", "", "hello");
  Reply b = Send("POST", "/files?name=b.txt&task=t1&kind=output&src=h:/x", "", "hello");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_NE(Key(a.body, "id"), Key(b.body, "id"));
  EXPECT_EQ(Key(a.body, "sha256"), Key(b.body, "sha256"));
  EXPECT_EQ(Key(a.body, "kind"), "input");
  EXPECT_EQ(Key(a.body, "mode"), "inline");
  EXPECT_THAT(a.body, HasSubstr("\"size\":5"));
  EXPECT_EQ(Key(b.body, "src"), "h:/x");
  EXPECT_EQ(Blobs(), std::vector<std::string>{Key(a.body, "sha256")});

  // An empty body is a valid upload, not a broken one: it gets a record of size 0 and later
  // downloads as a 200 with nothing in it.
  Reply empty = Send("POST", "/files?name=e&task=t2", "", "");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(Key(empty.body, "sha256"), kEmptySHA256);
  EXPECT_THAT(empty.body, HasSubstr("\"size\":0"));

  const std::string id = Key(a.body, "id");
  Reply got = Send("GET", "/files/" + id, "", "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.Header("Content-Length"), "5");
  EXPECT_EQ(got.Header("X-File-Name"), "a.txt");
  Reply meta = Send("GET", "/files/" + id + "/meta", "", "");
  EXPECT_EQ(meta.status, 200);
  EXPECT_EQ(meta.body, a.body);  // the upload answers the record as stored
  EXPECT_EQ(Key(meta.body, "sha256"), got.Header("X-File-Sha256"));
  EXPECT_EQ(Key(meta.body, "name"), got.Header("X-File-Name"));
  Reply empty_got = Send("GET", "/files/" + Key(empty.body, "id"), "", "");
  EXPECT_EQ(empty_got.status, 200);
  EXPECT_EQ(empty_got.body, "");

  // The request claims mode "inline", but a reference is recorded as "direct" whatever it says.
  // Its sha256 is kept as sent, as no content comes with it to hash.
  Reply direct = Send("POST", "/files/ref", "", R"({"name":"big","taskId":"t1","src":"h:/big","mode":"inline",
                                                 "sha256":"abc","size":7})");
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(Key(direct.body, "mode"), "direct");
  EXPECT_EQ(Key(direct.body, "sha256"), "abc");
  const std::string direct_id = Key(direct.body, "id");
  EXPECT_EQ(Send("GET", "/files/" + direct_id + "/meta", "", "").body, direct.body);

  // A direct file has a record but no content here, so its download is a 409, while an unknown id
  // is a 404. A listing that matches nothing is an empty array with status 200, even for a task
  // that was never created.
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string want;  // the whole body
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"ref without src", "POST", "/files/ref", R"({"name":"x"})", 400, "direct file requires src\n"},
      {"ref body", "POST", "/files/ref", "[", 400, "unexpected EOF\n"},
      {"download of a direct file", "GET", "/files/" + direct_id, "", 409,
       "file " + direct_id + " is direct, not inline\n"},
      {"download of nothing", "GET", "/files/nope", "", 404, "no such file\n"},
      {"meta of nothing", "GET", "/files/nope/meta", "", 404, "no such file\n"},
      {"no files", "GET", "/tasks/t9/files", "", 200, "[]\n"},
      {"a kind no file has", "GET", "/tasks/t1/files?kind=log", "", 200, "[]\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Reply r = Send(c.method, c.target, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
  // The kind filter must keep b, uploaded as output, and drop a; without it the listing holds
  // inline and direct files alike.
  Reply outputs = Send("GET", "/tasks/t1/files?kind=output", "", "");
  EXPECT_EQ(outputs.status, 200);
  EXPECT_THAT(outputs.body, HasSubstr(Key(b.body, "id")));
  EXPECT_THAT(outputs.body, ::testing::Not(HasSubstr(id)));
  Reply all = Send("GET", "/tasks/t1/files", "", "");
  EXPECT_THAT(all.body, HasSubstr(id));
  EXPECT_THAT(all.body, HasSubstr(direct_id));
}

// The %0D%0A in the query is decoded to a real CR LF before the name is stored, so the cleaning
// has to happen when the download writes the header.
TEST_F(FileEndpointsTest, AStoredNameCannotSplitTheHeader) {
  Start();
  Reply up = Send("POST", "/files?name=a%0D%0AX-Evil:%201&task=t", "", "x");
  ASSERT_EQ(up.status, 200) << up.body;
  Reply got = Send("GET", "/files/" + Key(up.body, "id"), "", "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("X-File-Name"), "a  X-Evil: 1");
  EXPECT_EQ(got.Header("X-Evil"), "");
}

// A body that ends before its length leaves no blob, no temporary file and
// no record.
TEST_F(FileEndpointsTest, ABodyThatBreaksOffStoresNothing) {
  Start();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Declares 100000 bytes and sends 4000, so the server is still waiting for 96000 when the input
  // ends.
  std::string req =
      "POST /files?name=cut&task=t1 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(4000, 'z');
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Closes only the sending side: the server sees the end of the body, while this side can still
  // read until the server hangs up.
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  // The client is gone, so whatever answer there is cannot matter; the store
  // must be as before.
  for (int i = 0; i < 3000 && !Blobs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above allows the server up to 30 s (3000 waits of 10 ms) to remove what it had
  // written, since pieces go to disk as they arrive.
  EXPECT_TRUE(Blobs().empty());
  EXPECT_EQ(Send("GET", "/tasks/t1/files", "", "").body, "[]\n");
}

// The task depends on dep and has no link to outside, so the same requests against each show where
// the token's reach ends.
TEST_F(FileEndpointsTest, ATaskTokenReachesOnlyItsTaskAndDependencies) {
  options_.AuthEnabled = true;
  options_.TaskTokens = true;
  auto& st = *store_;
  auto w = zk::store::RegisterWorker(st, ctx_, "w1", {});
  ASSERT_TRUE(w.has_value());
  auto dep = zk::store::CreateTask(st, ctx_, testing::NewTask("dep"));
  auto outside = zk::store::CreateTask(st, ctx_, testing::NewTask("outside"));
  ASSERT_TRUE(dep && outside);
  auto task = zk::store::CreateTask(st, ctx_, testing::NewTask("t", 0, {*dep}));
  ASSERT_TRUE(task.has_value());
  ASSERT_TRUE(zk::store::ClaimTaskAsWithTier(st, ctx_, *task, w->ID, 0).has_value());
  auto token = zk::store::CreateTaskToken(st, ctx_, *task, w->ID);
  ASSERT_TRUE(token.has_value());
  std::string admin = Token("admin");
  Start();
  // The admin token uploads both files, so the cases below test the task token on files it did not
  // store itself.
  Reply dep_file = Send("POST", "/files?name=d&task=" + *dep, admin, "d");
  Reply outside_file = Send("POST", "/files?name=o&task=" + *outside, admin, "o");
  ASSERT_EQ(dep_file.status, 200);
  ASSERT_EQ(outside_file.status, 200);

  // Naming the task twice is refused even though both values are the token's own task. A direct
  // file is refused too; its body names no task.
  struct Case {
    std::string name, method, target, body;
    int status;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"upload to its task", "POST", "/files?name=x&task=" + *task, "x", 200},
      {"upload to another task", "POST", "/files?name=x&task=" + *outside, "x", 403},
      {"upload naming two tasks", "POST", "/files?name=x&task=" + *task + "&task=" + *task, "x", 403},
      {"a dependency's file", "GET", "/files/" + Key(dep_file.body, "id"), "", 200},
      {"a dependency's record", "GET", "/files/" + Key(dep_file.body, "id") + "/meta", "", 200},
      {"a file outside", "GET", "/files/" + Key(outside_file.body, "id"), "", 403},
      {"a record outside", "GET", "/files/" + Key(outside_file.body, "id") + "/meta", "", 403},
      {"listing outside", "GET", "/tasks/" + *outside + "/files", "", 403},
      {"a direct file", "POST", "/files/ref", R"({"name":"x","src":"h:/x"})", 403},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(Send(c.method, c.target, *token, c.body).status, c.status) << c.name;
  }
}

}  // namespace
}  // namespace zk::api
