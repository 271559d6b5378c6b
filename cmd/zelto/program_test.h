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

#include "base/process.h"
#include "client/realcoord_test.h"
#include "httpc/fakeserver_test.h"
#include "version/version.h"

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
    return {r->exit_code, r->out, r->err};
  }

  std::string root_;
};

inline std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

}  // namespace zelto_testing
