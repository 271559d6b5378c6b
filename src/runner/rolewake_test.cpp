#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/format.h"
#include "runner/fixture_test.h"
#include "version/version.h"

namespace zk::runner::rolewake_tests {
namespace {

using ::testing::HasSubstr;
using testing::RunnerTest;

// A payload whose converge answers as scripted.
class ScriptedWake final : public RoleWake {
 public:
  bool installed = true;
  base::Result<std::vector<wake::Result>> results = std::vector<wake::Result>{};
  mutable std::vector<wake::ConvergeOptions> asked;

  wake::ConvergeOptions DefaultOptions(const std::string& home, const std::string& version) const override {
    return wake::DefaultOptions(home, version);
  }
  bool InstalledHere(const wake::ConvergeOptions& o) const override {
    asked.push_back(o);
    return installed;
  }
  base::Result<std::vector<wake::Result>> Converge(const wake::ConvergeOptions&) const override { return results; }
  std::string Report(const std::vector<wake::Result>& rs) const override {
    std::string out;
    for (const auto& r : rs) out += "  " + r.Name + " " + std::to_string(static_cast<int>(r.Outcome)) + "\n";
    return out;
  }
};

std::vector<wake::Result> outcomes(std::initializer_list<wake::Outcome> list) {
  std::vector<wake::Result> out;
  int i = 0;
  for (wake::Outcome o : list) out.push_back({"f" + std::to_string(i++), "/p", o, ""});
  return out;
}

class RoleWakeTest : public RunnerTest {
 protected:
  // A seat with that payload; the log from here on is the converge's.
  std::shared_ptr<Runner> With(std::shared_ptr<ScriptedWake> wake) {
    auto r = Make(BaseConfig());
    r->id.setRoleWakeForTest(std::move(wake));
    mark_ = Log().size();
    return r;
  }
  std::string Converged() const { return LogSince(mark_); }
  size_t mark_ = 0;
};

TEST_F(RoleWakeTest, QuietWhenNothingIsInstalledOrEverythingIsCurrent) {
  EXPECT_FALSE(NoRoleWake()->InstalledHere({}));
  auto wake = std::make_shared<ScriptedWake>();
  wake->installed = false;
  With(wake)->id.convergeRoleWake();
  ASSERT_EQ(wake->asked.size(), 1u);
  EXPECT_EQ(wake->asked[0].BinDir, dir_ + "/home/.local/bin");
  EXPECT_EQ(wake->asked[0].Version, version::Text());

  auto current = std::make_shared<ScriptedWake>();
  current->results = outcomes({wake::Outcome::UpToDate, wake::Outcome::Absent, wake::Outcome::UpToDate});
  With(current)->id.convergeRoleWake();
  EXPECT_EQ(Converged(), "");
}

TEST_F(RoleWakeTest, CountsAndWarnings) {
  auto wake = std::make_shared<ScriptedWake>();
  wake->results =
      outcomes({wake::Outcome::Written, wake::Outcome::UpToDate, wake::Outcome::Absent, wake::Outcome::LocallyModified,
                wake::Outcome::LocallyModified, wake::Outcome::Failed, wake::Outcome::Withheld});
  With(wake)->id.convergeRoleWake();
  EXPECT_EQ(Converged(),
            base::Sprintf("role-wake converge (%s): 1 written, 1 up-to-date, 1 absent, 2 LOCALLY MODIFIED, 1 "
                          "failed, 1 WITHHELD\n  f0 2\n  f1 1\n  f2 0\n  f3 3\n  f4 3\n  f5 4\n  f6 5\n"
                          "⛔ role-wake: 2 file(s) differ from every version this build has shipped and were "
                          "LEFT ALONE. They will not receive fixes until the difference is folded in or the "
                          "file is deleted.\n"
                          "⛔ role-wake: 1 change(s) were WITHHELD — possible, and refused because making them "
                          "would break something that works. The report above says which and what to "
                          "configure.\n",
                          version::Text()));
}

TEST_F(RoleWakeTest, AProblemIsOnlyLogged) {
  auto broken = std::make_shared<ScriptedWake>();
  broken->results = base::Fail(base::NewError("version has no commit part"));
  With(broken)->id.convergeRoleWake();
  EXPECT_EQ(Converged(), "role-wake converge: version has no commit part\n");

  auto r = With(std::make_shared<ScriptedWake>());
  unsetenv("HOME");
  r->id.convergeRoleWake();
  EXPECT_THAT(Converged(), HasSubstr("role-wake converge: cannot resolve home dir: $HOME is not defined (skipping)"));
}

}  // namespace
}  // namespace zk::runner::rolewake_tests
