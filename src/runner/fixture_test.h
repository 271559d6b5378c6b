// A seat's surroundings for the runner's tests: the scripted coordinator,
// a fake Ollama server, a home directory of its own, a fixed accelerator
// and memory, and the process log captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "client/fakecoord_test.h"
#include "llm/fakes_test.h"
#include "runner/detect_internal.h"
#include "runner/runner_internal.h"

namespace zk::runner::testing {

inline constexpr uint64_t kGiB = uint64_t{1} << 30;

// The parts' private helpers, for the tests that drive one alone: each
// forwards to the part it is handed.
struct partsAccess {
  template <class... A>
  static auto cachedProvider(modelEndpoints& m, A&&... a) {
    return m.cachedProvider(std::forward<A>(a)...);
  }
  template <class... A>
  static auto noCachedProvider(modelEndpoints& m, A&&... a) {
    return m.noCachedProvider(std::forward<A>(a)...);
  }
  template <class... A>
  static auto pickedModelFrom(const modelEndpoints& m, A&&... a) {
    return m.pickedModelFrom(std::forward<A>(a)...);
  }
  template <class... A>
  static auto heartbeatStatus(const claimLoop& c, A&&... a) {
    return c.heartbeatStatus(std::forward<A>(a)...);
  }
  template <class... A>
  static auto localOllamaURLs(const claimLoop& c, A&&... a) {
    return c.localOllamaURLs(std::forward<A>(a)...);
  }
  template <class... A>
  static auto setEndpointsAvailable(claimLoop& c, A&&... a) {
    return c.setEndpointsAvailable(std::forward<A>(a)...);
  }
  template <class... A>
  static auto check(selfUpdater& u, A&&... a) {
    return u.check(std::forward<A>(a)...);
  }
  template <class... A>
  static auto loop(selfUpdater& u, A&&... a) {
    return u.loop(std::forward<A>(a)...);
  }
  template <class... A>
  static auto once(selfUpdater& u, A&&... a) {
    return u.once(std::forward<A>(a)...);
  }
};

// Configuration blocks the tests switch on.
inline seat::RenderConfig RenderTo(const std::string& host) {
  seat::RenderConfig r;
  r.SSHHost = host;
  return r;
}
inline seat::SDConfig SDAt(const std::string& endpoint, bool shared_gpu = false) {
  seat::SDConfig s;
  s.Endpoint = endpoint;
  s.SharedGPU = shared_gpu;
  return s;
}
inline seat::SessionConfig SessionWith(std::shared_ptr<seat::SessionTransport> transport) {
  seat::SessionConfig s;
  s.Transport = std::move(transport);
  return s;
}

// The log as the seat's threads write it, readable while they run.
class SharedLog : public std::streambuf {
 public:
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mu_;  // guards text_
  std::string text_;
};

// How many times needle occurs in text.
inline int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A final report given up after 100 ms, its back-off 10 ms to 40 ms.
inline void ShortenReports(taskReports& reports) {
  reports.setReportRetryBoundForTest(std::chrono::milliseconds(100));
  reports.setReportBackoffInitForTest(std::chrono::milliseconds(10));
  reports.setReportBackoffMaxForTest(std::chrono::milliseconds(40));
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkrunner-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/home/.zelto");
    if (const char* h = getenv("HOME")) saved_home_ = h;
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    base::SetLogOutput(&log_stream_);
    base::SetLogTimestamps(false);
    setAccelDetectorForTest([this] { return accel_; });
  }
  void TearDown() override {
    base::SetLogOutput(nullptr);
    base::SetLogTimestamps(true);
    setAccelDetectorForTest({});
    setMemBudgetForTest(nullptr);
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A seat with one Ollama endpoint on the fake whose context size is
  // pinned, so that nothing is calibrated unless a test asks.
  seat::Config BaseConfig() const {
    seat::Config cfg;
    cfg.Coordinator = coord_.URL();
    cfg.Token = "worker-token";
    cfg.Name = "seat";
    seat::EndpointConfig e;
    e.Provider = "ollama";
    e.BaseURL = ollama_.BaseURL();
    e.Model = "qwen:7b";
    e.Tier = 1;
    e.NumCtx = 8192;
    cfg.Endpoints.push_back(e);
    cfg.AutoDetectModels = false;
    return cfg;
  }

  // NewRunner's seat with short waits: 10 ms back-off and poll interval, and
  // a final report given up after 100 ms.
  std::shared_ptr<Runner> Make(const seat::Config& cfg) {
    auto r = NewRunner(cfg);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r) return nullptr;
    (*r)->id.setRegisterBackoffInitForTest(std::chrono::milliseconds(10));
    (*r)->id.setRegisterBackoffMaxForTest(std::chrono::milliseconds(40));
    (*r)->claims.setPollIntervalForTest(std::chrono::milliseconds(10));
    ShortenReports((*r)->reports);
    return *r;
  }

  std::string Log() const { return log_.Text(); }
  // What was logged after the mark (Log().size() when it was taken).
  std::string LogSince(size_t mark) const { return Log().substr(mark); }

  // Waits for what the test then asserts, up to a bound that only ends a
  // wait that would never end.
  template <class F>
  static bool Eventually(F done) {
    // Far past what it takes: under a sanitizer, beside the rest of the
    // suite on two cores, a whole checked pipeline took over 90 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // The coordinator's answer to an endpoint registration.
  static client::testing::Answer EndpointStored(const std::string& id, const std::string& worker = "w1") {
    return client::testing::Answer::JSON(200, R"({"id":")" + id + R"(","workerId":")" + worker + R"("})");
  }

  std::string dir_;
  AccelInfo accel_{"cpu", 32 * kGiB, 16 * kGiB};
  client::testing::FakeCoordinator coord_;
  llm::testing::OllamaFake ollama_;

 private:
  SharedLog log_;
  std::ostream log_stream_{&log_};
  std::optional<std::string> saved_home_;
};

// What a stage is made from, each part made on its own from cfg as start-up
// makes it (the base provider built, Make's short report waits), without a
// dispatcher, a claim loop or a self-update: a stage's test hands the stage
// the parts it takes. The worker is w1.
struct StageParts {
  explicit StageParts(seat::Config cfg) : id(std::move(cfg)) {
    id.setWorkerID("w1");
    if (auto built = models.buildBaseProvider(); !built) ADD_FAILURE() << built.error().Message();
    ShortenReports(reports);
  }

  seatIdentity id;
  modelEndpoints models{id};
  stageRecords records{id, models};
  taskReports reports{id};
  readingLists lists{id.client()};
  base::Group background;
};

// Runs a seat on a thread until Stop, which cancels it and waits for Run's
// answer.
class RunningSeat {
 public:
  explicit RunningSeat(Runner& r) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, &r, ctx] {
      if (auto ran = runner::Run(r, ctx); !ran) err_ = ran.error();
    });
  }
  ~RunningSeat() { (void)Stop(); }
  base::Error Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error err_;
};

}  // namespace zk::runner::testing
