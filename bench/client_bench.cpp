// The coordinator client's file transfers against bare libcurl, on loopback
// in this process: 256 MiB uploaded with UploadFile (streamed from disk) and
// downloaded with DownloadFile (streamed to a temporary file, hashed, then
// renamed) beside the same transfers done with libcurl alone (the upload read
// from the file, the download written and hashed as it arrives). The server
// discards what it receives and sends its body from one buffer, so memory
// growth is the transfers' own. The cases take turns over several rounds;
// each prints its rates, the median of its per-round ratios to the floor and
// the peak resident memory growth of the client's transfer.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "client/client.h"
#include "median.h"
#include "transfer_floor.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kSize = int64_t{256} << 20;
constexpr size_t kChunk = size_t{1} << 20;  // the server's send buffer and the pattern's period
constexpr int kRounds = 9;
constexpr double kWantRatio = 0.80;
constexpr int64_t kWantGrowthKiB = 32 << 10;

// A loopback HTTP/1.1 server with two answers: any POST is read to its end
// and answered with a file record; GET /files/F1 streams kSize bytes with
// their digest. One request per connection.
class streamServer {
 public:
  explicit streamServer(std::string sha) : sha_(std::move(sha)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~streamServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static void sendAll(int c, const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::send(c, p, n, MSG_NOSIGNAL);
      if (k <= 0) return;
      p += k;
      n -= static_cast<size_t>(k);
    }
  }

  void serve(int c) {
    std::string head;
    char buf[65536];
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    int64_t left = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos && at < end) {
      left = std::stoll(head.substr(at + 16));
    }
    left -= static_cast<int64_t>(head.size() - end - 4);
    if (head.starts_with("POST ")) {
      while (left > 0) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        left -= n;
      }
      const std::string body = R"({"id":"F1","name":"big.bin","size":)" + std::to_string(kSize) + "}";
      const std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      sendAll(c, out.data(), out.size());
    } else {
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-File-Sha256: " + sha_ +
                              "\r\nContent-Length: " + std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
      sendAll(c, out.data(), out.size());
      for (int64_t sent = 0; sent < kSize; sent += static_cast<int64_t>(kChunk)) {
        sendAll(c, zk::bench::TransferPattern().data(), kChunk);
      }
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  std::string sha_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// ---- bare libcurl ----

size_t plainRead(char* buf, size_t size, size_t count, void* p) {
  auto* s = static_cast<std::pair<int, off_t>*>(p);
  ssize_t n = ::pread(s->first, buf, size * count, s->second);
  if (n < 0) return CURL_READFUNC_ABORT;
  s->second += n;
  return static_cast<size_t>(n);
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

double plainUpload(const std::string& url, const std::string& path) {
  auto t0 = Clock::now();
  std::pair<int, off_t> src{::open(path.c_str(), O_RDONLY), 0};
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kSize));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, plainRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &src);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  ::close(src.first);
  if (rc != CURLE_OK) std::fprintf(stderr, "plain upload: %s\n", curl_easy_strerror(rc));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zkclientbench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string source = (dir / "big.bin").string();
  zk::base::Sha256 hash;
  {
    std::ofstream out(source, std::ios::binary);
    for (int64_t n = 0; n < kSize; n += static_cast<int64_t>(kChunk)) {
      out.write(zk::bench::TransferPattern().data(), static_cast<std::streamsize>(kChunk));
      hash.Update(zk::bench::TransferPattern());
    }
  }
  streamServer server(hash.HexFinal());
  zk::client::Client client(server.URL(), "bench-token");
  const zk::base::Context ctx;
  const std::string upload_url = server.URL() + "/files?kind=output&name=big.bin&task=T1";

  zk::bench::TransferRounds uploads(kSize), downloads(kSize);
  for (int round = 0; round < kRounds; ++round) {
    // Which side goes first alternates, so that neither always meets the
    // other's dirty pages.
    const bool floor_first = round % 2 == 0;
    double up_floor = floor_first ? plainUpload(upload_url, source) : 0;
    zk::bench::Measured up = zk::bench::MeasureTransfer([&] {
      auto r = client.UploadFile(ctx, "T1", "big.bin", "output", source);
      if (!r) std::fprintf(stderr, "UploadFile: %s\n", r.error().Message().c_str());
      return r.has_value();
    });
    if (!floor_first) up_floor = plainUpload(upload_url, source);
    // Both download to a new file: replacing an existing one is another
    // cost (ext4 starts writing the new file back when a rename replaces
    // one), the same for both but large enough to drown the comparison.
    std::filesystem::remove(dir / "plain.bin");
    std::filesystem::remove(dir / "ours.bin");
    double down_floor =
        floor_first ? zk::bench::PlainHashedDownload(server.URL() + "/files/F1", (dir / "plain.bin").string()) : 0;
    zk::bench::Measured down = zk::bench::MeasureTransfer([&] {
      auto r = client.DownloadFile(ctx, "F1", (dir / "ours.bin").string());
      if (!r) std::fprintf(stderr, "DownloadFile: %s\n", r.error().Message().c_str());
      return r.has_value();
    });
    if (!floor_first)
      down_floor = zk::bench::PlainHashedDownload(server.URL() + "/files/F1", (dir / "plain.bin").string());
    if (!up.ok || !down.ok) return 1;
    uploads.Add(up_floor, up);
    downloads.Add(down_floor, down);
  }
  uploads.Report("UploadFile", kWantRatio, kWantGrowthKiB);
  downloads.Report("DownloadFile", kWantRatio, kWantGrowthKiB);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
