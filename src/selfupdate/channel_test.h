// Test parts: a fake update channel served by cpp-httplib on 127.0.0.1
// (port chosen by the kernel), temporary directories, and stand-in
// executables that are /bin/sh scripts printing a version.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/digest.h"
#include "base/file.h"

namespace zk::selfupdate::testing {

struct Canned {
  int Status = 200;
  std::string Body{};
  std::chrono::milliseconds Delay{0};
  int64_t Zeros = 0;  // a streamed body of this many zero bytes instead of Body
};

class FakeChannel {
 public:
  FakeChannel() {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeChannel() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  void Set(const std::string& path, Canned c) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(c);
  }
  // base + "/manifest" naming version and sha; sha "" leaves the key out.
  void Manifest(const std::string& base, const std::string& version, const std::string& sha,
                const std::string& url = "") {
    std::string body = "{\"version\":\"" + version + "\"";
    if (!sha.empty()) body += ",\"sha256\":\"" + sha + "\"";
    if (!url.empty()) body += ",\"url\":\"" + url + "\"";
    body += ",\"extra\":1}";
    Set(base + "/manifest", {200, body});
  }
  // base + "/manifest" and base + "/binary" for these bytes.
  void Publish(const std::string& base, const std::string& version, const std::string& bytes) {
    Manifest(base, version, base::Sha256Hex(bytes));
    Set(base + "/binary", {200, bytes});
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  // Requests for path wait (counted as hits) until Release(path) or the
  // channel's end: a fill that stays running for as long as a test needs.
  void Hold(const std::string& path) {
    std::lock_guard lock(mu_);
    held_.insert(path);
  }
  void Release(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      held_.erase(path);
    }
    cv_.notify_all();
  }
  // Whether path has had n requests within a generous bound.
  bool WaitForHits(const std::string& path, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return hits_[path] >= n; });
  }
  std::string LastAuthorization() {
    std::lock_guard lock(mu_);
    return last_auth_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Canned c;
    {
      std::unique_lock lock(mu_);
      ++hits_[req.path];
      cv_.notify_all();
      cv_.wait(lock, [&] { return stopping_ || !held_.contains(req.path); });
      last_auth_ = req.get_header_value("Authorization");
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain");
        return;
      }
      c = it->second;
    }
    if (c.Delay.count() > 0) std::this_thread::sleep_for(c.Delay);
    res.status = c.Status;
    if (c.Zeros > 0) {
      const int64_t total = c.Zeros;
      res.set_content_provider("application/octet-stream",
                               [total, sent = int64_t{0}](size_t, httplib::DataSink& sink) mutable {
                                 static const std::string chunk(1 << 20, '\0');
                                 int64_t n = std::min<int64_t>(total - sent, static_cast<int64_t>(chunk.size()));
                                 if (n <= 0) {
                                   sink.done();
                                   return true;
                                 }
                                 sent += n;
                                 return sink.write(chunk.data(), static_cast<size_t>(n));
                               });
      return;
    }
    res.set_content(c.Body, "application/octet-stream");
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;  // guards answers_, hits_, last_auth_, held_ and stopping_
  std::map<std::string, Canned> answers_;
  std::map<std::string, int> hits_;
  std::string last_auth_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  bool stopping_ = false;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkupd-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A script that prints "0.1.0+<build>.abcdef12" for --version (build 0:
// prints nothing and fails); tag makes scripts of one build differ.
inline std::string StandIn(int64_t build, const std::string& tag = "") {
  std::string s = "#!/bin/sh\n# " + tag + "\n";
  if (build > 0) {
    s += "if [ \"$1\" = --version ]; then echo 0.1.0+" + std::to_string(build) + ".abcdef12; exit 0; fi\n";
  } else {
    s += "exit 3\n";
  }
  return s;
}

inline void WriteExe(const std::string& path, const std::string& content) {
  ASSERT_TRUE(base::WriteFileMode(path, content, 0755).has_value()) << path;
}

inline std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<unreadable>";
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zk::selfupdate::testing
