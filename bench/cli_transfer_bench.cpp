// The command line's file transfers against this build's coordinator beside
// bare libcurl doing the same requests, in one run: 256 MiB uploaded with
// UploadInlineFile (streamed from disk, no time-out) and downloaded with
// DownloadFile (streamed into a file stream), and the same upload and
// download done with libcurl alone (read from the file, written to a file).
// The cases take turns over several rounds; each prints its rates, the
// median of its per-round ratios to the floor and the peak resident memory
// growth of the client's transfer in this process.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/client.h"
#include "client/realcoord_test.h"
#include "median.h"
#include "transfer_floor.h"

namespace {

using Clock = std::chrono::steady_clock;

// 268,435,456 bytes, a whole multiple of kChunk: main fills the source file with exactly 256
// chunks. Any other size would round the file up past the length plainUpload declares.
constexpr int64_t kSize = int64_t{256} << 20;
constexpr size_t kChunk = size_t{1} << 20;  // the pattern's period
// Each round stores two 256 MiB files in the coordinator's blob store:
// five rounds are 2.5 GiB of disk, and enough for a median.
constexpr int kRounds = 5;
constexpr double kWantRatio = 0.80;
// 32,768 KiB is 32 MiB, an eighth of the file, so a client that held the whole body in memory
// would go far past it.
constexpr int64_t kWantGrowthKiB = 32 << 10;

// ---- bare libcurl ----

size_t plainRead(char* buf, size_t size, size_t count, void* p) {
  // p is plainUpload's descriptor and next offset. pread leaves the descriptor's own position
  // alone, so the offset is advanced by hand, by what was really read.
  auto* s = static_cast<std::pair<int, off_t>*>(p);
  ssize_t n = ::pread(s->first, buf, size * count, s->second);
  // Returning 0 would mean end of data to libcurl; the abort code makes curl_easy_perform fail
  // instead.
  if (n < 0) return CURL_READFUNC_ABORT;
  s->second += n;
  return static_cast<size_t>(n);
}

// libcurl may hand over the answer in several pieces, hence the append. Returning any count other
// than the one received would fail the transfer.
size_t keepText(char* data, size_t size, size_t count, void* p) {
  static_cast<std::string*>(p)->append(data, size * count);
  return size * count;
}

// Seconds, and the stored file's id from the answer.
std::pair<double, std::string> plainUpload(const std::string& url, const std::string& token, const std::string& path) {
  // Opening the file, creating the handle and connecting are all inside the measured time, and
  // each call pays for them again.
  auto t0 = Clock::now();
  std::pair<int, off_t> src{::open(path.c_str(), O_RDONLY), 0};
  std::string answer;
  CURL* h = curl_easy_init();
  // A header name with nothing after the colon removes that header. libcurl would otherwise send
  // Expect: 100-continue for a large body and might wait for the server's go-ahead.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kSize));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, plainRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &src);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keepText);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  ::close(src.first);
  // Read before the answer is parsed, so the JSON work is not charged to the floor.
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != CURLE_OK) std::fprintf(stderr, "plain upload: %s\n", curl_easy_strerror(rc));
  auto v = zk::base::json::Parse(answer);
  // libcurl reports CURLE_OK for an HTTP error status too, so the id is what shows the upload was
  // stored. Without one the id returned is empty and main stops with 1.
  const zk::base::json::Value* id = v ? v->Find("id") : nullptr;
  return {took, id ? id->Text : ""};
}

size_t plainWrite(char* data, size_t size, size_t count, void* p) {
  const size_t n = size * count;
  // A short or failed write returns 0, which differs from n and makes libcurl end the transfer
  // with a write error.
  return ::write(*static_cast<int*>(p), data, n) == static_cast<ssize_t>(n) ? n : 0;
}

double plainDownload(const std::string& url, const std::string& token, const std::string& dest) {
  auto t0 = Clock::now();
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, plainWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &fd);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  ::close(fd);
  if (rc != CURLE_OK) std::fprintf(stderr, "plain download: %s\n", curl_easy_strerror(rc));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

// The task comes first because every upload names it. Each round then uploads both ways before
// downloading, since the downloads need the ids those uploads return.
int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  zk::client::testing::RealCoordinator coord;
  const std::string token = coord.AdminToken();
  auto created = coord.Raw("POST", "/tasks", token, R"({"brief":"cli transfer bench"})");
  auto task = zk::base::json::Parse(created.Body);
  const zk::base::json::Value* task_id = task ? task->Find("id") : nullptr;
  if (created.Status != 200 || task_id == nullptr) {
    std::fprintf(stderr, "create task: %d %s\n", created.Status, created.Body.c_str());
    return 1;
  }
  const std::string T = task_id->Text;

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zkclitransfer-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string source = (dir / "big.bin").string();
  {
    // The inner scope closes the stream, so everything is flushed to the file before the first
    // upload opens it.
    std::ofstream out(source, std::ios::binary);
    for (int64_t n = 0; n < kSize; n += static_cast<int64_t>(kChunk)) {
      out.write(zk::bench::TransferPattern().data(), static_cast<std::streamsize>(kChunk));
    }
  }
  zk::cli::Client client(coord.URL(), token);
  const zk::base::Context ctx;
  // The same task, name and kind that UploadInlineFile is given below.
  const std::string upload_url = coord.URL() + "/files?kind=input&name=big.bin&task=" + T;

  zk::bench::TransferRounds uploads(kSize), downloads(kSize);
  for (int round = 0; round < kRounds; ++round) {
    // Rounds 0, 2 and 4 run the floor first, 1 and 3 the client, so neither side always runs after
    // the other.
    const bool floor_first = round % 2 == 0;
    std::pair<double, std::string> up_floor;
    if (floor_first) up_floor = plainUpload(upload_url, token, source);
    std::string stored;
    zk::bench::Measured up = zk::bench::MeasureTransfer([&] {
      auto r = client.UploadInlineFile(ctx, T, "big.bin", "input", source, "");
      if (!r) std::fprintf(stderr, "UploadInlineFile: %s\n", r.error().Message().c_str());
      if (r) stored = r->ID;
      // An upload counts only if the coordinator also recorded the full size.
      return r.has_value() && r->Size == kSize;
    });
    if (!floor_first) up_floor = plainUpload(upload_url, token, source);
    // Removed outside the timed parts, so both downloads create a new file instead of truncating
    // last round's. In the first round there is nothing to remove, which is not an error.
    std::filesystem::remove(dir / "plain.bin");
    std::filesystem::remove(dir / "ours.bin");
    // Each side downloads the file it uploaded itself this round, so this URL can be built only
    // once both uploads are done.
    const std::string download_url = coord.URL() + "/files/" + up_floor.second;
    double down_floor = floor_first ? plainDownload(download_url, token, (dir / "plain.bin").string()) : 0;
    zk::bench::Measured down = zk::bench::MeasureTransfer([&] {
      std::ofstream out(dir / "ours.bin", std::ios::binary);
      auto r = client.DownloadFile(ctx, stored, out);
      // Closing inside the measured call counts the final flush in the time, and lets good() and
      // file_size see the finished file.
      out.close();
      if (!r) std::fprintf(stderr, "DownloadFile: %s\n", r.error().Message().c_str());
      return r.has_value() && out.good() && std::filesystem::file_size(dir / "ours.bin") == uint64_t(kSize);
    });
    if (!floor_first) down_floor = plainDownload(download_url, token, (dir / "plain.bin").string());
    if (!up.ok || !down.ok || up_floor.second.empty()) return 1;
    uploads.Add(up_floor.first, up);
    downloads.Add(down_floor, down);
  }
  uploads.Report("UploadInlineFile", kWantRatio, kWantGrowthKiB);
  downloads.Report("DownloadFile", kWantRatio, kWantGrowthKiB);
  // With an error code remove_all does not throw on a failed delete, so the results already
  // reported still end in 0.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
