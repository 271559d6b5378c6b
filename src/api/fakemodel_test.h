// Test helper: a fake OpenAI-compatible model server on cpp-httplib, on
// 127.0.0.2 by default (127.0.0.1 and localhost are outside the gateway's
// pool). What it answers depends on the model the request names, so one
// fake serves every endpoint a test registers:
//   "whole-*"  a whole completion with usage 11 in, 7 out
//   "sse-*"    a stream of three chunks, two usage lines (the last 11/7), [DONE]
//   "nousage"  a stream without usage
//   "missing"  404 with a plain-text error, streamed or not
//   "held"     line 1, then line 2 only once the test calls Release()
//   "idle"     line 1, then nothing until the caller hangs up
//   "long"     a line over 1 MiB, then a short one
// POST /v1/images/generations answers 200 with a JSON image list, or 400
// with a JSON error when the prompt holds "reject". Every request is
// recorded.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace zk::api::testing {

// The body of a chunked answer, its framing removed.
inline std::string Dechunk(const std::string& raw) {
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const std::size_t n = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out += raw.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

class FakeModel {
 public:
  struct Seen {
    std::string Path;
    httplib::Headers Header;
    std::string Body;
  };

  explicit FakeModel(const std::string& host = "127.0.0.2") : host_(host) {
    http_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) { chat(req, res); });
    http_.Post("/v1/images/generations", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.body.find("reject") != std::string::npos) {
        res.status = 400;
        res.set_content(R"({"error":{"message":"prompt rejected"}})", "application/json");
        return;
      }
      res.set_content(R"({"created":1,"data":[{"b64_json":"aW1n"}]})", "application/json");
    });
    port_ = http_.bind_to_any_port(host_);
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeModel() {
    Release();
    stop_ = true;
    http_.stop();
    thread_.join();
  }
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://" + host_ + ":" + std::to_string(port_); }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Lets the "held" stream send its second line.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits (a bounded while) until the "idle" stream's caller has hung up.
  bool WaitForHangup() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return hung_up_; });
  }

  static constexpr const char* kWholeBody =
      R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"hello from the fleet"}}],"usage":{"prompt_tokens":11,"completion_tokens":7}})";

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.path, req.headers, req.body});
  }

  static std::string chunkLine(const std::string& content) {
    return R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" + content +
           R"("}}]})";
  }

  void chat(const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::string model;
    bool stream = false;
    if (auto doc = base::json::Parse(req.body)) {
      if (const auto* m = doc->Find("model")) model = m->Text;
      if (const auto* s = doc->Find("stream")) stream = s->Kind == base::json::Kind::Bool && s->Boolean;
    }
    if (model == "missing") {
      res.status = 404;
      res.set_content("model \"missing\" not found\ntry another\n", "text/plain");
      return;
    }
    if (!stream) {
      res.set_content(kWholeBody, "application/json");
      return;
    }
    std::vector<std::string> lines;
    if (model == "long") {
      lines = {"data: " + std::string((1 << 20) + 10, 'x'), "data: after the long line"};
    } else if (model == "nousage") {
      lines = {chunkLine("one"), "", chunkLine("two"), "", "data: [DONE]", ""};
    } else {
      lines = {
          chunkLine("hello"),  "", R"(data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})",  "",
          chunkLine(" world"), "", R"(data: {"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7}})", "",
          "data: [DONE]",      ""};
    }
    res.set_chunked_content_provider("text/event-stream", [this, model, lines](size_t, httplib::DataSink& sink) {
      if (model == "held" || model == "idle") {
        const std::string first = chunkLine("first") + "\r\n\r\n";
        sink.write(first.data(), first.size());
        if (model == "held") {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
          lock.unlock();
          const std::string second = chunkLine("second") + "\n\ndata: [DONE]\n\n";
          sink.write(second.data(), second.size());
        } else {
          while (!stop_ && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          {
            std::lock_guard lock(mu_);
            hung_up_ = !stop_;
          }
          cv_.notify_all();
          return false;
        }
      } else {
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        sink.write(all.data(), all.size());
      }
      sink.done();
      return true;
    });
  }

  std::string host_;
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // guards seen_, released_ and hung_up_
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool released_ = false;
  bool hung_up_ = false;
};

}  // namespace zk::api::testing
