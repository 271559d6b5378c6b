// The built zelto program, run as a seat runs it: in a temporary home,
// against this build's coordinator, with a chosen environment and standard
// input; shared by the program's tests, one file per family of commands.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/json.h"
#include "base/process.h"
#include "client/realcoord_test.h"
#include "httpc/fakeserver_test.h"
#include "version/version.h"

#ifdef ZK_README
#include "readme_test.h"
#endif

namespace zelto_testing {

namespace fs = std::filesystem;

struct run {
  int code = -1;
  std::string out, err;
};

// A match for a whole stream: exactly, by its start, or by a part.
struct text {
  enum { Exact, Prefix, Part, Any } how = Any;
  std::string want;
  static text Is(std::string s) { return {Exact, std::move(s)}; }
  static text StartsWith(std::string s) { return {Prefix, std::move(s)}; }
  static text Holds(std::string s) { return {Part, std::move(s)}; }
  void Check(const std::string& got, const std::string& stream) const {
    switch (how) {
      case Exact:
        EXPECT_EQ(got, want) << stream;
        break;
      case Prefix:
        EXPECT_THAT(got, ::testing::StartsWith(want)) << stream;
        break;
      case Part:
        EXPECT_THAT(got, ::testing::HasSubstr(want)) << stream;
        break;
      case Any:
        break;
    }
  }
};

inline size_t countLines(const std::string& s, const std::function<bool(const std::string&)>& keep) {
  std::istringstream in(s);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += keep(line) ? 1 : 0;
  return n;
}

class ZeltoProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zkzelto-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A fresh, empty home directory.
  std::string Home(const std::string& name) {
    std::string h = root_ + "/" + name;
    fs::create_directories(h);
    return h;
  }

  run Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& stdin_text = "") {
    zk::base::RunOptions o;
    o.Argv = {ZK_ZELTO_BIN};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.InheritEnv = false;
    for (const auto& [k, v] : env) o.Env.push_back(k + "=" + v);
    o.StdinText = stdin_text;
    o.Timeout = std::chrono::seconds(60);
    auto r = zk::base::RunProgram(o);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    return {r->ExitCode, r->Stdout, r->Stderr};
  }

  std::string root_;
};

inline std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

// The whole of a file, "" when it cannot be read.
inline std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the sqlite3 program prints for statements on the coordinator's
// database ("|" between columns), waiting out the coordinator's writes.
inline std::string sqlite3Rows(const zk::client::testing::RealCoordinator& coord, const std::string& statements) {
  zk::base::RunOptions o;
  o.Argv = {"sqlite3", "-batch", "-cmd", ".timeout 10000", coord.Dir() + "/zelto.db", statements};
  auto r = zk::base::RunProgram(o);
  if (!r || r->ExitCode != 0) {
    ADD_FAILURE() << "sqlite3 " << statements << ": " << (r ? r->Stderr : r.error().Message());
    return "";
  }
  return r->Stdout;
}

// Seats of one coordinator: each a home, a configuration directory and a
// session-capable runner token of its own.
class SeatsProgram : public ZeltoProgram {
 protected:
  struct seat {
    std::string home, dir, token;
    std::map<std::string, std::string> env;
  };
  void StartCoordinator(std::vector<std::string> extra = {}) {
    coord_ = std::make_unique<zk::client::testing::RealCoordinator>("ZK_HARNESS_DIR", std::move(extra));
    admin_ = coord_->AdminToken();
  }
  void TearDown() override {
    coord_.reset();
    ZeltoProgram::TearDown();
  }
  seat Seat(const std::string& name, const std::string& config_json = "") {
    seat s;
    s.home = Home(name);
    s.dir = s.home + "/cfg";
    fs::create_directories(s.dir);
    if (!config_json.empty()) std::ofstream(s.dir + "/config.json") << config_json;
    auto body = zk::base::json::MarshalObject([&](zk::base::json::ObjectWriter& o) {
      o.Field("name", "tok-" + name).Field("role", "runner").Field("session", true);
    });
    auto minted = coord_->Raw("POST", "/tokens", admin_, body.value_or("{}"));
    EXPECT_EQ(minted.Status, 200) << minted.Body;
    auto v = zk::base::json::Parse(minted.Body);
    const auto* secret = v ? v->Find("secret") : nullptr;
    if (secret != nullptr) s.token = secret->Text;
    s.env = {{"HOME", s.home},
             {"ZELTO_CONFIG_DIR", s.dir},
             {"ZELTO_COORDINATOR", coord_->URL()},
             {"ZELTO_TOKEN", s.token},
             {"TZ", "UTC"}};
    return s;
  }
  std::string SQL(const std::string& statements) { return sqlite3Rows(*coord_, statements); }

  std::unique_ptr<zk::client::testing::RealCoordinator> coord_;
  std::string admin_;
};

}  // namespace zelto_testing
