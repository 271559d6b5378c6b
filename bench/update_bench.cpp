// The update channel's two hot paths, each against the cheapest way to the
// same answer, served on loopback in this process:
//   - a 64 MiB verified download against a plain libcurl download into a
//     file hashed with OpenSSL as it is written;
//   - GET /update/work/manifest of an unchanged 64 MiB executable through the
//     coordinator's request chain against a bare handler on the same server
//     core answering the same 100-byte body on the same worker pool.
// The cases take turns over several rounds; each prints the median of its
// per-round ratios to its floor.
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/digest.h"
#include "base/file.h"
#include "median.h"
#include "selfupdate/selfupdate.h"
#include "served_http.h"
#include "store/store.h"
#include "transfer_floor.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kSize = int64_t{64} << 20;
constexpr int kDownloadRounds = 7;
constexpr int kRequestRounds = 10;
constexpr int kClients = 4;
constexpr auto kDuration = std::chrono::milliseconds(500);

using zk::bench::Served;

double load(int port, const std::string& path) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      while (!stop.load(std::memory_order_relaxed)) {
        auto res = c.Get(path);
        if (res && res->status == 200) done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(kDuration);
  stop = true;
  for (auto& t : clients) t.join();
  return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zkupdbench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string bytes(static_cast<size_t>(kSize), '\0');
  for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i >> 12);
  const std::string sha = zk::base::Sha256Hex(bytes);

  // ---- download ----
  Served channel;
  channel.Get("/binary", [&](zk::httpd::Request&, zk::httpd::Response& res) {
    res.SetContent(bytes, "application/octet-stream");
  });
  channel.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(channel.port) + "/binary";
  std::vector<double> download_ratios;
  for (int round = 0; round < kDownloadRounds; ++round) {
    double plain = zk::bench::PlainHashedDownload(url, (dir / "plain").string());
    auto t0 = Clock::now();
    auto r = zk::selfupdate::DownloadVerify(zk::base::Context(), url, sha, (dir / "ours").string());
    double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "download: %s\n", r.error().Message().c_str());
      return 1;
    }
    download_ratios.push_back(plain / ours);  // rate ratio
  }

  // ---- manifest ----
  const std::string work = (dir / "zelto-work").string();
  (void)zk::base::WriteFileMode(work, bytes, 0644);
  bytes.clear();
  bytes.shrink_to_fit();
  auto st = zk::store::Store::Open((dir / "zelto.db").string());
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().Message().c_str());
    return 1;
  }
  zk::api::ServerOptions options;
  options.WorkBin = work;
  zk::api::ServerParts parts;
  parts.MainStore = std::move(*st);
  auto server = std::make_unique<zk::api::Server>(std::move(options), std::move(parts));
  Served chain;
  zk::api::Mount(chain.http, server->Handler());
  chain.Start();
  const std::string body(100, 'm');
  Served bare;
  bare.Get("/update/work/manifest",
           [&](zk::httpd::Request&, zk::httpd::Response& res) { res.SetContent(body, "application/json"); });
  bare.Start();
  std::vector<double> manifest_ratios;
  for (int round = 0; round < kRequestRounds; ++round) {
    double floor = load(bare.port, "/update/work/manifest");
    double ours = load(chain.port, "/update/work/manifest");
    manifest_ratios.push_back(ours / floor);
  }
  std::printf("download 64 MiB verified / plain libcurl+OpenSSL: %.2f (want >= 0.80)\n",
              zk::bench::Median(download_ratios));
  std::printf("GET /update/work/manifest (64 MiB file) / bare handler: %.2f (want >= 0.50)\n",
              zk::bench::Median(manifest_ratios));
  chain.http.Stop();
  server.reset();  // its store closes before the directory goes
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
