// What the transfer benchmarks share: bare libcurl into a file, hashed as it
// is written (the floor a verified download is held against), and the
// process's resident memory around a transfer.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "median.h"

namespace zk::bench {

// What both ends of a transfer benchmark send: one 1 MiB pattern repeated.
inline const std::string& TransferPattern() {
  static const std::string p = [] {
    std::string s(size_t{1} << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) >> 3);
    return s;
  }();
  return p;
}

namespace transfer_detail {
struct hashedFile {
  int fd;
  EVP_MD_CTX* md;
};
inline size_t writeHashed(char* data, size_t size, size_t count, void* p) {
  auto* s = static_cast<hashedFile*>(p);
  const size_t n = size * count;
  EVP_DigestUpdate(s->md, data, n);
  return ::write(s->fd, data, n) == static_cast<ssize_t>(n) ? n : 0;
}
}  // namespace transfer_detail

// Seconds for libcurl to fetch url into dest, hashing the bytes as written;
// a failure is reported on stderr.
inline double PlainHashedDownload(const std::string& url, const std::string& dest) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  transfer_detail::hashedFile s{::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644), EVP_MD_CTX_new()};
  EVP_DigestInit_ex(s.md, EVP_sha256(), nullptr);
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, transfer_detail::writeHashed);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(s.md, md, &n);
  EVP_MD_CTX_free(s.md);
  ::close(s.fd);
  if (rc != CURLE_OK) std::fprintf(stderr, "plain download: %s\n", curl_easy_strerror(rc));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in KiB; 0 when absent.
inline int64_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, len, field) == 0) return std::stoll(line.substr(len + 1));
  }
  return 0;
}

// Starts a new peak: the kernel sets the high-water mark to the present RSS.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Measured {
  double seconds = 0;
  int64_t growth_kib = 0;
  bool ok = false;
};

// Times transfer (returning whether it succeeded) and how far the peak
// resident size rose above where it started.
template <class F>
Measured MeasureTransfer(F&& transfer) {
  using Clock = std::chrono::steady_clock;
  ResetPeak();
  const int64_t before = StatusKiB("VmRSS:");
  const auto t0 = Clock::now();
  const bool ok = transfer();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), StatusKiB("VmHWM:") - before, ok};
}

// One direction's rounds, ours beside the floor: each round's rates and
// their ratio, and the largest memory growth; reported as medians.
struct TransferRounds {
  double mib = 0;
  std::vector<double> plain, ours, ratio;
  int64_t growth_kib = 0;

  explicit TransferRounds(int64_t bytes) : mib(static_cast<double>(bytes) / (1 << 20)) {}
  void Add(double floor_seconds, const Measured& m) {
    plain.push_back(mib / floor_seconds);
    ours.push_back(mib / m.seconds);
    ratio.push_back(floor_seconds / m.seconds);
    growth_kib = std::max(growth_kib, m.growth_kib);
  }
  void Report(const char* name, double want_ratio, int64_t want_growth_kib) const {
    std::printf(
        "%s %.0f MiB: %.0f MiB/s, bare libcurl %.0f MiB/s, ratio %.2f (want >= %.2f); RSS growth %.1f MiB "
        "(want < %d)\n",
        name, mib, Median(ours), Median(plain), Median(ratio), want_ratio, static_cast<double>(growth_kib) / 1024.0,
        static_cast<int>(want_growth_kib >> 10));
  }
};

}  // namespace zk::bench
