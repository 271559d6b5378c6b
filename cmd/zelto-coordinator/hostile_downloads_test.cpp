// A real zelto-coordinator asked for the public executable download by
// callers that never read it, as an attacker would ask: what each holds is
// its socket and its open file, counted as two places, and hardly any
// memory, so the descriptors stay below the coordinator's limit and the
// admin is answered; a reader that is slow but reads gets the whole of it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coordinator_run_test.h"
#include "httpd/rawclient_test.h"
#include "raw_request_test.h"
#include "tuning.h"

// Named: the test files are built as one unit.
namespace hostile_downloads {

using namespace std::chrono_literals;
using zk::coordinator::testing::kPatience;
using zk::coordinator::testing::RequestHead;
using zk::httpd::testing::RawClient;
using zk::httpd::testing::RawReply;
using Clock = std::chrono::steady_clock;

// The coordinator's own executable, served to anyone: tens of megabytes,
// far more than a socket's buffers take.
const std::string kDownload = "GET /update/binary HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A kilobyte count of /proc/<pid>/status ("VmRSS"), in bytes.
long long residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Bytes waiting unread on fd.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

class HostileDownloads : public zk::coordinator::testing::AdminRun {
 protected:
  void SetUp() override {
    AdminRun::SetUp();
    MintAdmin();
  }
  // n downloads from `from`, never read.
  void Download(const std::string& from, int n) {
    for (int i = 0; i < n; ++i) {
      held_.push_back(std::make_unique<RawClient>(port_, kPatience, from));
      held_.back()->Send(kDownload);
    }
  }

  std::vector<std::unique_ptr<RawClient>> held_;
};

// Downloads from two /24s, more than the places hold at two descriptors
// each: the coordinator keeps below its limit, accepts every connection,
// and answers the admin.
TEST_F(HostileDownloads, UnreadDownloadsLeaveDescriptorsAndTheAdminAnswered) {
  constexpr int kFiles = 3000, kDownloads = 1600;
  if (!zk::coordinator::testing::AdminRun::OwnFiles(2 * kFiles)) GTEST_SKIP() << "needs " << 2 * kFiles << " files";
  LaunchAuth(kFiles);
  for (int i = 0; i < kDownloads; ++i) {
    Download("127.0." + std::to_string(40 + i % 2) + "." + std::to_string(1 + i / 2 % 4), 1);
  }
  EXPECT_TRUE(AllAccepted()) << "connections wait in the backlog: the coordinator ran out of descriptors";
  const std::size_t descriptors = Descriptors();
  EXPECT_LT(descriptors, static_cast<std::size_t>(kFiles));

  const RawReply tasks = Ask(RequestHead("GET", "/tasks", admin_, ""));
  EXPECT_EQ(tasks.status, 200) << tasks.body;
  std::printf("%d unread downloads: %zu descriptors open of %d\n", kDownloads, descriptors, kFiles);
}

// A thousand downloads from five addresses, each begun and never read on:
// the coordinator holds each as a socket and a file, not as answer bytes.
TEST_F(HostileDownloads, AThousandUnreadDownloadsHoldLittleMemory) {
  constexpr int kDownloads = 1000;
  constexpr long long kBound = 128LL << 20;
  if (!zk::coordinator::testing::AdminRun::OwnFiles(2 * kDownloads + 500)) GTEST_SKIP() << "needs more files";
  LaunchAuth();
  // One served and read whole first: what serving costs once (the
  // executable's hash, the threads) is not what holding many does.
  const RawReply one = Ask(RequestHead("GET", "/update/binary", "", "Range: bytes=0-65535\r\n"));
  ASSERT_EQ(one.status, 206);
  const long long before = residentBytes(pid_);

  for (int a = 1; a <= 5; ++a) Download("127.0.30." + std::to_string(a), kDownloads / 5);
  // Each answer under way: its first bytes wait at the client.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& c : held_) {
          if (unread(c->Fd()) < 16 * 1024) return false;
        }
        return true;
      },
      kPatience));
  const long long held = residentBytes(pid_);
  std::printf("coordinator RSS %lld MiB before, %lld MiB with %d unread downloads\n", before >> 20, held >> 20,
              kDownloads);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitiser keeps freed memory in quarantine and pads what is held.
  EXPECT_LT(held - before, kBound * 3 / 2);
#else
  EXPECT_LT(held - before, kBound);
#endif
}

// A reader in the same /24 as stalled downloads, slow but reading, while
// newcomers from quiet networks take places there: the stalled ones make
// room, and the slow one gets every byte.
TEST_F(HostileDownloads, ASlowButReadingDownloadCompletesBesideStalledOnes) {
  constexpr int kFiles = 3000;
  constexpr std::size_t kWant = 8 << 20;
  if (!zk::coordinator::testing::AdminRun::OwnFiles(2 * kFiles)) GTEST_SKIP() << "needs " << 2 * kFiles << " files";
  std::ifstream exe(ZK_COORDINATOR_BIN, std::ios::binary);
  std::string want(kWant, '\0');
  ASSERT_TRUE(exe.read(want.data(), static_cast<std::streamsize>(kWant)));
  LaunchAuth(kFiles);

  RawClient slow(port_, kPatience, "127.0.60.1");
  ASSERT_TRUE(
      slow.Send(RequestHead("GET", "/update/binary", "", "Range: bytes=0-" + std::to_string(kWant - 1) + "\r\n")));
  std::atomic<bool> flooded{false};
  std::string got;
  std::thread reader([&] {
    // A few kilobytes at a time, a pause between, until the flood is over.
    char buf[4096];
    for (const auto until = Clock::now() + 4 * kPatience; Clock::now() < until;) {
      pollfd p{slow.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(slow.Fd(), buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
      const std::size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos && got.size() - head - 4 >= kWant) return;
      if (!flooded.load()) std::this_thread::sleep_for(2ms);
    }
  });
  for (int a = 2; a <= 5; ++a) Download("127.0.60." + std::to_string(a), 300);
  EXPECT_TRUE(AllAccepted());
  for (int i = 1; i <= 40; ++i) {
    const RawReply quiet = Ask(RequestHead("GET", "/healthz", "", ""), "127.0.61." + std::to_string(i));
    EXPECT_EQ(quiet.status, 200) << "newcomer " << i;
  }
  flooded = true;
  reader.join();

  const std::size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << got.substr(0, 200);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 206 ")) << got.substr(0, head);
  EXPECT_EQ(got.size() - head - 4, kWant);
  EXPECT_TRUE(got.compare(head + 4, std::string::npos, want) == 0) << "the bytes differ from the executable's";
}

}  // namespace hostile_downloads
