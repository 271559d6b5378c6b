// What answers hold while their readers take them: a file answer is sent
// from its file, holding its descriptor as a connection place of its own
// and no copy of the bytes; whole answers waiting for their readers are
// held of the answer budget, and one past its network's share is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/fd.h"
#include "httpd/rawclient_test.h"
#include "httpd/server.h"

namespace zk::httpd {
namespace {

using testing::Eventually;
using testing::kPatience;
using testing::Patient;
using testing::RawClient;
using testing::RawReply;

// A file of its own in the temporary folder, removed with it.
class TempFile {
 public:
  explicit TempFile(const std::string& content, std::uint64_t size = 0) {
    std::string path = (std::filesystem::temp_directory_path() / "zkanswer-XXXXXX").string();
    base::UniqueFd fd(::mkstemp(path.data()));
    path_ = path;
    EXPECT_EQ(::write(fd.Get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    if (size > content.size()) {
      EXPECT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(size)), 0);  // sparse
    }
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // A descriptor of it, open for reading, and what holds it open.
  std::shared_ptr<base::UniqueFd> Open() const {
    return std::make_shared<base::UniqueFd>(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  }

 private:
  std::string path_;
};

class Answers : public ::testing::Test {
 protected:
  void Start(Limits l, Handler h, Nonblocking inline_check = nullptr) {
    server_ = std::make_unique<Server>(l);
    server_->Handle(std::move(h));
    if (inline_check) server_->AnswerInline(std::move(inline_check));
    port_ = server_->Listen("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(Answers, AFileIsSentWholeInRangesAndToHeadAndAShortOneEndsTheConnection) {
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  const TempFile file(content);
  std::weak_ptr<base::UniqueFd> last;
  Start(Patient(), [&](Request& r, Response& w) {
    auto fd = file.Open();
    last = fd;
    const int raw = fd->Get();
    if (r.Target == "/window") {
      w.SetFile(20, "application/octet-stream", raw, 10, std::move(fd));
    } else if (r.Target == "/short") {
      w.SetFile(content.size() + 100, "application/octet-stream", raw, 0, std::move(fd));
    } else {
      w.SetFile(content.size(), "application/octet-stream", raw, 0, std::move(fd));
    }
  });
  struct Case {
    std::string name, request;
    int status;
    std::string body, range;
  };
  const std::vector<Case> cases = {
      {"whole", "GET /f HTTP/1.1\r\nHost: x\r\n\r\n", 200, content, ""},
      {"a range", "GET /f HTTP/1.1\r\nHost: x\r\nRange: bytes=2-5\r\n\r\n", 206, content.substr(2, 4),
       "bytes 2-5/" + std::to_string(content.size())},
      {"a window into the file", "GET /window HTTP/1.1\r\nHost: x\r\n\r\n", 200, content.substr(10, 20), ""},
  };
  RawClient client(port_, kPatience);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.Send(c.request));
    const RawReply r = client.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
    EXPECT_EQ(r.Header("Content-Range"), c.range);
  }
  ASSERT_TRUE(client.Send("HEAD /f HTTP/1.1\r\nHost: x\r\n\r\n"));
  const RawReply head = client.Read(true);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(Eventually([&] { return last.expired(); })) << "the file is closed once its answer has gone";

  RawClient shorter(port_, kPatience);
  ASSERT_TRUE(shorter.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string got = shorter.ReadAll();
  EXPECT_NE(got.find("Content-Length: " + std::to_string(content.size() + 100)), std::string::npos);
  EXPECT_LT(got.size() - got.find("\r\n\r\n") - 4, content.size() + 100) << "the connection ends short";
  EXPECT_TRUE(Eventually([&] { return last.expired(); }));
}

// A reader that takes nothing of a large file: its connection holds two
// places (the socket, the file) and no answer bytes, and gives all back
// when it leaves.
TEST_F(Answers, AnUnreadFileHoldsAPlaceForItsDescriptorAndNoAnswerBytes) {
  const TempFile file("head", std::uint64_t{256} << 20);
  std::weak_ptr<base::UniqueFd> held;
  Start(Patient(), [&](Request&, Response& w) {
    auto fd = file.Open();
    held = fd;
    const int raw = fd->Get();
    w.SetFile(std::uint64_t{256} << 20, "application/octet-stream", raw, 0, std::move(fd));
  });
  {
    RawClient reader(port_, kPatience);
    ASSERT_TRUE(reader.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return server_->Count().Connections == 2; }));
    EXPECT_EQ(server_->Count().AnswerBytes, 0u);
  }
  EXPECT_TRUE(Eventually([&] { return server_->Count().Connections == 0 && held.expired(); }));
}

// Whole answers that wait for their readers hold the answer budget: one
// past the network's share is told to come back, and what a reader takes
// is given back.
TEST_F(Answers, AWholeAnswerPastItsNetworksShareIsRefused) {
  Limits l = Patient();
  l.AnswerBytes = 4 << 20;
  l.AnswerBytesPerClient = 1 << 20;
  l.AnswerBytesKept = 0;
  const std::string mid(512 << 10, 'm'), big(3 << 20, 'b');
  // Answered on the loop, so that nothing of an answer is sent before it
  // is counted.
  Start(
      l, [&](Request& r, Response& w) { w.SetContent(r.Target == "/big" ? big : mid, "text/plain"); },
      [](const Request&) { return true; });
  RawClient slow(port_, kPatience);
  ASSERT_TRUE(slow.Send("GET /mid HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return server_->Count().AnswerBytes > 0; }));

  RawClient greedy(port_, kPatience);
  ASSERT_TRUE(greedy.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  const RawReply refused = greedy.Read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many answer bytes held; retry later\n");
  EXPECT_EQ(refused.Header("Retry-After"), "1");

  EXPECT_EQ(slow.Read().body.size(), mid.size());
  EXPECT_TRUE(Eventually([&] { return server_->Count().AnswerBytes == 0; }));
  RawClient again(port_, kPatience);
  ASSERT_TRUE(again.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(again.Read().body.size(), big.size()) << "larger than the share, from a client holding nothing else";
}

// Answers larger than a client's share, made by handlers on workers: the
// first, left unread, is held at its whole size; the next, from another
// client, finds no room and is refused before its status line, as is what
// a handler would build beside them; once read, both have room again.
TEST_F(Answers, AnAnswerLargerThanAShareIsCountedWholeAndRefusedBeforeItsStatusLine) {
  Limits l = Patient();
  l.AnswerBytes = 4 << 20;
  l.AnswerBytesPerClient = 1 << 20;
  l.AnswerBytesKept = 0;
  const std::string big(3 << 20, 'b');
  Start(l, [&](Request& r, Response& w) {
    if (r.Target == "/build" && !r.ReserveAnswer(2 << 20)) {
      w.Status = 503;
      w.SetContent("no room to build\n", "text/plain");
      return;
    }
    w.SetContent(big, "text/plain");
  });
  RawClient stalled(port_, kPatience, "127.0.0.1");
  ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return server_->Count().AnswerBytes >= big.size() - l.UncountedBytes - (1 << 20); }))
      << server_->Count().AnswerBytes << " bytes held: counted as a share, not at its size";

  for (const std::string target : {"/big", "/build"}) {
    SCOPED_TRACE(target);
    RawClient next(port_, kPatience, "127.0.0.2");
    ASSERT_TRUE(next.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const RawReply refused = next.Read();
    EXPECT_EQ(refused.status, 503) << "announced and cut, or served past the budget";
    EXPECT_EQ(refused.Header("Retry-After").empty(), target == "/build");
  }

  EXPECT_EQ(stalled.Read().body.size(), big.size());
  EXPECT_TRUE(Eventually([&] { return server_->Count().AnswerBytes == 0; }));
  RawClient built(port_, kPatience, "127.0.0.2");
  ASSERT_TRUE(built.Send("GET /build HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(built.Read().body.size(), big.size());
  EXPECT_TRUE(Eventually([&] { return server_->Count().AnswerBytes == 0; })) << "what building held is given back";
}

}  // namespace
}  // namespace zk::httpd
