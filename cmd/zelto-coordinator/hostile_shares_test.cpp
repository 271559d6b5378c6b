// A real zelto-coordinator with authentication, its shares held by callers
// it knows as an attacker would hold them: a user token's and a sign-up's
// kept-alive connections in every place, the admin's /24 filled by its
// neighbours, four sign-ups' event streams and slow uploads, readers that
// take nothing of a long listing. The admin is answered all along, and
// what the admin and a caller within its share hold stays.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "coordinator_run_test.h"
#include "httpd/rawclient_test.h"
#include "raw_request_test.h"
#include "store/store.h"
#include "store/tasks/tasks.h"
#include "tuning.h"
#include "wire/task.h"

// Named: the test files are built as one unit.
namespace hostile_shares {

using zk::coordinator::testing::AllAnswered;
using zk::coordinator::testing::kPatience;
using zk::coordinator::testing::ReadUntil;
using zk::coordinator::testing::RequestHead;
using zk::coordinator::testing::WithBody;
using zk::httpd::testing::RawClient;
using zk::httpd::testing::RawReply;

class HostileShares : public zk::coordinator::testing::HeldRun {
 protected:
  void SetUp() override {
    HeldRun::SetUp();
    user_ = Mint("carol", "user");
  }
  // A self-made account's token, signed up from `from`.
  std::string SignUp(const std::string& name, const std::string& from) {
    const RawReply r =
        Ask(WithBody("POST", "/signup", "", R"({"username":")" + name + R"(","password":"sign-up pass 1"})"), from);
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false).value("token", "");
  }

  std::string user_;
};

// A user token and a sign-up, each answered on kept-alive connections from
// nine addresses in five /24s, hold every place but the kept ones; quiet-
// looking newcomers of theirs from four /24s more take those. The admin's
// new connections are answered, and neither the admin's kept-alive
// connection nor the user's event stream is the one made to leave.
TEST_F(HostileShares, AKnownCallersKeptAliveConnectionsLeaveTheAdminAnswered) {
  if (!OwnFiles(2 * kFiles)) GTEST_SKIP() << "this test opens " << 2 * kFiles << " descriptors";
  LaunchAuth(kFiles, {"-allow-signup"});
  const std::string signed_up = SignUp("mallory", "127.0.9.1");
  ASSERT_FALSE(signed_up.empty());
  RawClient admin(port_, kPatience, "127.0.0.1");
  ASSERT_TRUE(admin.Send(RequestHead("GET", "/tasks", admin_, "")));
  ASSERT_EQ(admin.Read().status, 200);
  RawClient stream(port_, kPatience, "127.0.8.1");
  ASSERT_TRUE(stream.Send(RequestHead("GET", "/events", user_, "")));
  std::string seen;
  ASSERT_TRUE(ReadUntil(stream, ": connected", seen)) << seen;

  constexpr int kAddresses = 18;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = "127.0." + std::to_string(10 + a % 5) + "." + std::to_string(1 + a / 5);
    Send(from, (kPlaces - kKept) / kAddresses + 1, RequestHead("GET", "/healthz", a % 2 ? user_ : signed_up, ""));
  }
  for (int net = 20; net < 24; ++net) {
    for (int a = 1; a <= 5; ++a) {
      Send("127.0." + std::to_string(net) + "." + std::to_string(a), 13,
           RequestHead("GET", "/healthz", a % 2 ? user_ : signed_up, ""));
    }
  }
  ASSERT_TRUE(AllAccepted());
  ASSERT_TRUE(AllAnswered(held_));

  for (int i = 0; i < 3; ++i) {
    const RawReply tasks = Ask(RequestHead("GET", "/tasks", admin_, ""), "127.0.0." + std::to_string(20 + i));
    EXPECT_EQ(tasks.status, 200) << i << ": " << tasks.body;
  }
  ASSERT_TRUE(admin.Send(WithBody("POST", "/tasks", admin_, R"({"brief":"after the flood"})")));
  EXPECT_EQ(admin.Read().status, 200) << "the admin's kept-alive connection was made to leave";
  EXPECT_TRUE(ReadUntil(stream, "task.created", seen)) << "the user's stream was made to leave: " << seen;
}

// Four neighbours of the admin in its /24, each with its whole share of
// idle connections, fill the network's share while places are free: the
// admin's newcomer takes the place of one of theirs.
TEST_F(HostileShares, NeighboursFillingTheAdminsNetworkLeaveTheAdminAnswered) {
  constexpr int kMoreFiles = 6000;
  static_assert(kMoreFiles - zk::coordinator::kDescriptorsKept > zk::httpd::kMaxPerWideNetwork,
                "the network's share, not the places, must run out");
  if (!OwnFiles(2 * kMoreFiles)) GTEST_SKIP() << "this test opens " << 2 * kMoreFiles << " descriptors";
  LaunchAuth(kMoreFiles);
  for (int a = 2; a <= 5; ++a) Send("127.0.0." + std::to_string(a), zk::httpd::kMaxPerNetwork, "");
  ASSERT_TRUE(AllAccepted());
  ASSERT_EQ(Ended(), 0) << "a neighbour's connection was ended before the admin came";

  for (int i = 0; i < 3; ++i) {
    const RawReply tasks = Ask(RequestHead("GET", "/tasks", admin_, ""));
    EXPECT_EQ(tasks.status, 200) << i << ": " << tasks.body;
  }
  EXPECT_LE(Ended(), 3) << "the neighbours were ended by their deadline, not for the admin";
}

// Four sign-ups from the admin's /24 open 32 event streams each, then 32
// slow uploads each: the admin's stream and its 1 MB upload are taken.
TEST_F(HostileShares, FourSignUpsStreamsAndUploadsLeaveTheAdminsTaken) {
  LaunchAuth(0, {"-allow-signup"});
  std::vector<std::pair<std::string, std::string>> sign_ups;  // address, token
  for (int k = 0; k < 4; ++k) {
    const std::string from = "127.0.0." + std::to_string(2 + k);
    sign_ups.emplace_back(from, SignUp("flood" + std::to_string(k), from));
    ASSERT_FALSE(sign_ups.back().second.empty());
  }

  for (const auto& [from, token] : sign_ups) Send(from, 32, RequestHead("GET", "/events", token, ""));
  ASSERT_TRUE(AllAnswered(held_)) << "each stream connected or refused";
  {
    RawClient stream(port_, kPatience, "127.0.0.1");
    ASSERT_TRUE(stream.Send(RequestHead("GET", "/events", admin_, "")));
    std::string seen;
    EXPECT_TRUE(ReadUntil(stream, ": connected", seen)) << seen;
  }
  held_.clear();

  // Each upload waits for its caller's place before its body is sent, then
  // sends more than the prefetch, so that its handler runs and waits on
  // the rest.
  const std::string head =
      "POST /files?name=slow.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/octet-stream\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(64 << 20) + "\r\nAuthorization: Bearer ";
  std::vector<std::string> answers;
  for (const auto& [from, token] : sign_ups) {
    for (int i = 0; i < 32; ++i) {
      Send(from, 1, head + token + "\r\n\r\n");
      answers.emplace_back();
      ASSERT_TRUE(ReadUntil(*held_.back(), "HTTP/1.1 ", answers.back())) << answers.back();
      if (answers.back().starts_with("HTTP/1.1 100 ")) held_.back()->Send(std::string(80 * 1024, 'x'));
    }
  }
  // Each still under way keeps above the least rate while the admin asks.
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (answers[i].starts_with("HTTP/1.1 100 ")) held_[i]->Send(std::string(40 * 1024, 'x'));
  }
  const RawReply up = Ask(WithBody("POST", "/files?name=release.tar", admin_, std::string(1 << 20, 'a')));
  EXPECT_EQ(up.status, 200) << up.body;

  // The sign-ups were refused past their shares, and held the rest all
  // along: none was cut for its pace before the admin was answered.
  int refused = 0;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    char buf[64];
    const ssize_t got = ::recv(held_[i]->Fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (got > 0) answers[i].append(buf, static_cast<std::size_t>(got));
    const std::size_t last = answers[i].rfind("HTTP/1.1 ");
    refused += answers[i].compare(last, 13, "HTTP/1.1 100 ") != 0;
    EXPECT_EQ(answers[i].find("HTTP/1.1 408 "), std::string::npos) << i << " was cut for its pace";
  }
  EXPECT_GT(refused, 0);
}

// A user's 150 tasks of a mebibyte each make a listing of 150 MiB: three
// readers of it that take nothing hold at most what the answer budget
// holds, the rest refused before a status line, and the admin's listing is
// whole or refused, never announced and cut; whole once they have gone.
TEST_F(HostileShares, StalledReadersOfALongListingStayWithinTheAnswerBudget) {
  constexpr int kTasks = 150;
  {
    auto st = zk::store::Store::Open(db_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    zk::wire::Task task;
    task.Brief = std::string(1 << 20, 'b');
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(zk::store::CreateTask(**st, zk::base::Context{}, task).has_value());
  }
  LaunchAuth();
  // The whole briefs in a listing, read as text: parsing 150 MiB of JSON
  // costs the test more than serving it costs the coordinator.
  const std::string brief = "\"brief\":\"";
  auto briefs = [&](const std::string& body) {
    if (!body.starts_with("[{") || !body.ends_with("}]\n") || body.size() < std::size_t{kTasks} << 20) return -1;
    int n = 0;
    for (std::size_t at = 0; (at = body.find(brief, at)) != std::string::npos; at += brief.size()) ++n;
    return n;
  };
  for (int a = 1; a <= 3; ++a)
    Send("127.0." + std::to_string(30 + a) + ".1", 1, RequestHead("GET", "/tasks", user_, ""));
  ASSERT_TRUE(AllAnswered(held_));
  int whole = 0;
  for (const auto& c : held_) {
    char buf[32];
    const ssize_t got = ::recv(c->Fd(), buf, sizeof buf, MSG_PEEK);
    const std::string line(buf, got > 0 ? static_cast<std::size_t>(got) : 0);
    whole += line.starts_with("HTTP/1.1 200 ") ? 1 : 0;
    EXPECT_TRUE(line.starts_with("HTTP/1.1 200 ") || line.starts_with("HTTP/1.1 503 ")) << line;
  }
  EXPECT_LE(whole, static_cast<int>(zk::httpd::kAnswerBytes / (std::size_t{kTasks} << 20)))
      << "more listings under way than the answer budget holds";

  const RawReply mine = Ask(RequestHead("GET", "/tasks", admin_, ""));
  std::printf("%d of 3 stalled readers announced a listing; the admin's: %d, %zu bytes\n", whole, mine.status,
              mine.body.size());
  if (mine.status == 503) {
    EXPECT_FALSE(mine.Header("Retry-After").empty());
  } else {
    ASSERT_EQ(mine.status, 200) << mine.body.substr(0, 200);
    EXPECT_EQ(mine.Header("Content-Length"), std::to_string(mine.body.size()));
    EXPECT_EQ(briefs(mine.body), kTasks) << "not whole: " << mine.body.size() << " bytes";
  }

  // Once the readers have gone, what their answers held is free again and
  // the listing is served whole.
  held_.clear();
  RawReply listing;
  ASSERT_TRUE(Eventually(
      [&] {
        listing = Ask(RequestHead("GET", "/tasks", admin_, ""));
        return listing.status == 200;
      },
      kPatience))
      << listing.status << ": " << listing.body.substr(0, 200);
  EXPECT_EQ(briefs(listing.body), kTasks) << listing.body.size() << " bytes";
}

}  // namespace hostile_shares
