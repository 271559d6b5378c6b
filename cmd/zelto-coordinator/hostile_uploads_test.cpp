// A real zelto-coordinator with authentication, and one user's slow uploads
// from six addresses in six networks: the user holds only its share of the
// places for bodies streaming in, and the admin's upload beside them is
// taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/server.h"
#include "coordinator_run_test.h"
#include "store/access/tokens.h"
#include "store/store.h"

// Named, not anonymous: the unity build joins this file with the others.
namespace hostile_uploads {

using zk::coordinator::testing::kPatience;

class HostileUploads : public zk::coordinator::testing::CoordinatorRun {
 protected:
  void LaunchAuth() {
    {
      auto st = zk::store::Store::Open(db_);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      for (auto [name, role, token] : {std::tuple{"ops", "admin", &admin_}, {"carol", "user", &user_}}) {
        auto issued = zk::store::CreateToken(**st, zk::base::Context{}, name, role, "");
        ASSERT_TRUE(issued.has_value()) << issued.error().Message();
        *token = issued->Secret;
      }
    }
    Launch({"-auth", "-rate-limit", "0"});
  }
  void TearDown() override {
    for (auto& [fd, answer] : uploads_) close(fd);
    CoordinatorRun::TearDown();
  }
  // An upload of 64 MiB by token from the address from, of which only the
  // first bytes are sent: its handler waits on the rest.
  void StartUpload(const std::string& from, const std::string& token) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, from.c_str(), &local.sin_addr), 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port_));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0) << from;
    uploads_[fd] = "";
    const std::string head =
        "POST /files?name=slow.bin HTTP/1.1\r\nHost: " + addr_ + "\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(64 << 20) + "\r\n\r\n" +
        std::string(8 * 1024, 'x');
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  // Reads what each upload was answered so far, and keeps each one still
  // unanswered above the least rate a body must keep; how many were
  // answered.
  int Answered() {
    const std::string chunk(1024, 'x');
    int n = 0;
    for (auto& [fd, answer] : uploads_) {
      char buf[4096];
      for (ssize_t got; (got = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) answer.append(buf, got);
      if (answer.empty()) (void)send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      n += !answer.empty();
    }
    return n;
  }

  std::string admin_, user_;
  std::map<int, std::string> uploads_;  // each upload's socket and what it was answered
};

TEST_F(HostileUploads, OneUsersUploadsFromSixAddressesLeaveRoomForTheAdmins) {
  LaunchAuth();
  constexpr int kAddresses = 6, kEach = 24;
  static_assert(kAddresses * kEach > zk::api::kMaxUploads, "the uploads would take every place without a share");
  for (int a = 1; a <= kAddresses; ++a) {
    // Networks apart, as six machines would be.
    for (int i = 0; i < kEach; ++i) StartUpload("127.0." + std::to_string(a) + ".1", user_);
  }
  // Those past the user's share are refused, by its share (429) or, while
  // the burst comes in faster than handlers refuse it, for its networks
  // (503); only the share is held.
  const int refused = kAddresses * kEach - static_cast<int>(zk::api::kMaxUploadsPerCaller);
  ASSERT_TRUE(Eventually([&] { return Answered() >= refused; }, kPatience))
      << Answered() << " of " << refused << " refused\n"
      << Log();
  EXPECT_EQ(Answered(), refused) << "the user's share is held";
  int by_share = 0;
  for (const auto& [fd, answer] : uploads_) {
    if (answer.empty()) continue;
    const bool share = answer.starts_with("HTTP/1.1 429 ");
    by_share += share;
    EXPECT_TRUE(share || answer.starts_with("HTTP/1.1 503 ")) << answer;
    if (share) {
      EXPECT_NE(answer.find("too many of your uploads are in progress"), std::string::npos) << answer;
    }
  }
  EXPECT_GT(by_share, 0);

  httplib::Client admin("127.0.0.1", port_);
  admin.set_read_timeout(kPatience);
  const auto up = admin.Post("/files?name=release.tar", {{"Authorization", "Bearer " + admin_}},
                             std::string(1 << 20, 'a'), "application/octet-stream");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200) << up->body;
  EXPECT_EQ(nlohmann::json::parse(up->body, nullptr, false).value("size", 0), 1 << 20) << up->body;

  // From another address still, the user holds its share.
  const auto more = admin.Post("/files?name=more.bin", {{"Authorization", "Bearer " + user_}}, std::string(1024, 'b'),
                               "application/octet-stream");
  ASSERT_TRUE(more);
  EXPECT_EQ(more->status, 429) << more->body;
}

}  // namespace hostile_uploads
