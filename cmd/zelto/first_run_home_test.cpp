// A home where only scripts/first-run ran: its administrator's
// configuration in ~/zelto-first-run/admin naming a real coordinator, and
// no ~/.zelto. The README's first-run lines run there as printed, and a
// bare zelto there is told the way to act as that administrator, from a
// file this user alone owns and no link leads to.
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "program_test.h"

namespace {

using namespace zelto_testing;
using ::testing::HasSubstr;
using ::testing::Not;
using zk::client::testing::RealCoordinator;

constexpr std::string_view kAsFirstRunAdmin = "ZELTO_CONFIG_DIR=~/zelto-first-run/admin zelto ";

// s with every from replaced by to.
std::string everyReplaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The README's First run section.
std::string firstRunSection() {
  const std::string readme = fileText(ZK_README);
  const size_t from = readme.find("\n## First run\n");
  if (from == std::string::npos) return "";
  return readme.substr(from, readme.find("\n## ", from + 1) - from);
}

// The inline code of text that is a zelto command: a span holding " zelto "
// or beginning with "zelto ".
std::vector<std::string> zeltoSpans(const std::string& text) {
  std::vector<std::string> spans;
  for (size_t open = 0; (open = text.find('`', open)) != std::string::npos;) {
    if (text.compare(open, 3, "```") == 0) {
      open = text.find("```", open + 3);
      if (open == std::string::npos) break;
      open += 3;
      continue;
    }
    const size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    const std::string span = everyReplaced(text.substr(open + 1, close - open - 1), "\n", " ");
    if (span.starts_with("zelto ") || span.find(" zelto ") != std::string::npos) spans.push_back(span);
    open = close + 1;
  }
  return spans;
}

class FirstRunHome : public ZeltoProgram {
 protected:
  void SetUp() override {
    ZeltoProgram::SetUp();
    coord_ = std::make_unique<RealCoordinator>();
    home_ = Home("newcomer");
    admin_ = home_ + "/zelto-first-run/admin";
    SetUpAdmin();
  }
  // first-run's administrator's configuration as first-run leaves it.
  void SetUpAdmin() {
    fs::create_directories(admin_);
    fs::permissions(home_ + "/zelto-first-run", fs::perms::owner_all);
    fs::permissions(admin_, fs::perms::owner_all);
    Write(admin_ + "/config.json",
          R"({"coordinator":")" + coord_->URL() + R"(","token":")" + coord_->AdminToken() + R"("})");
  }
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  // commands run by bash in the home, with zelto on PATH as the README has
  // it put there.
  run Typed(const std::string& commands) {
    zk::base::RunOptions o;
    o.Argv = {"bash", "-c", "set -e\n" + commands};
    o.InheritEnv = false;
    o.Env = {"HOME=" + home_, "PATH=" + fs::path(ZK_ZELTO_BIN).parent_path().string() + ":/usr/bin:/bin"};
    o.Dir = home_;
    o.Timeout = std::chrono::minutes(2);
    auto r = zk::base::RunProgram(o);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    return {r->ExitCode, r->Stdout, r->Stderr};
  }
  std::string Closed() const { return "http://127.0.0.1:" + std::to_string(zk::httpc::testing::ClosedPort()); }

  std::unique_ptr<RealCoordinator> coord_;
  std::string home_, admin_;
};

// What first-run runs, as the README shows it, and every zelto line of its
// prose, each as printed: the seats' tokens kept where first-run keeps them.
TEST_F(FirstRunHome, TheReadmesLinesRunAsPrinted) {
  for (const char* seat : {"drafter", "reviewer"}) {
    Write(home_ + "/zelto-first-run/" + seat + ".token", coord_->MintToken(std::string("first-run-") + seat, "runner"));
  }
  const std::string block = readmeBlock("first-run-runs");
  ASSERT_THAT(block, HasSubstr(" runner join "));
  run ran = Typed(
      everyReplaced(everyReplaced(block, "http://127.0.0.1:7000", coord_->URL()), "http://localhost:11434", Closed()));
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  for (const char* seat : {"drafter", "reviewer"}) {
    EXPECT_TRUE(fs::exists(home_ + "/zelto-first-run/" + seat + "/runner.json")) << seat;
  }
  const std::string id = zk::base::TrimSpace(ran.out.substr(ran.out.rfind('\n', ran.out.size() - 2) + 1));
  ASSERT_FALSE(id.empty()) << ran.out;

  const std::vector<std::string> spans = zeltoSpans(firstRunSection());
  ASSERT_GE(spans.size(), 3u);
  std::vector<std::string> typed;
  for (const std::string& span : spans) {
    SCOPED_TRACE(span);
    EXPECT_TRUE(span.starts_with(kAsFirstRunAdmin)) << "a zelto line of the First run section that acts as no one";
    if (std::find(typed.begin(), typed.end(), span) != typed.end()) continue;
    typed.push_back(span);
    run got = Typed(everyReplaced(span, "<id>", id));
    EXPECT_EQ(got.code, 0) << got.out << got.err;
  }
  EXPECT_FALSE(fs::exists(home_ + "/.zelto"));
}

// A bare zelto finds no configuration of its own: its refusal names
// first-run's administrator and that configuration's coordinator, and the
// line it gives works. A file reached through a link, or not this user's,
// or past the bound on its read, names nothing; nor does a home with a
// configuration of its own.
TEST_F(FirstRunHome, ABareZeltoIsToldTheWayToActAsFirstRunsAdministrator) {
  const std::string hint =
      "this home has no zelto configuration of its own, but first-run keeps its administrator's in "
      "~/zelto-first-run/admin, for the coordinator at " +
      coord_->URL() +
      ": ZELTO_CONFIG_DIR=~/zelto-first-run/admin zelto … (the same command with the variable "
      "before it) acts as that administrator";
  const std::string config = admin_ + "/config.json", elsewhere = root_ + "/elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    std::string what;
    std::function<void()> arrange;
    bool named;
  };
  const std::vector<Case> cases = {
      {"as first-run leaves it", [] {}, true},
      {"the file a link",
       [&] {
         fs::rename(config, elsewhere + "/config.json");
         fs::create_symlink(elsewhere + "/config.json", config);
       },
       false},
      {"the folder a link",
       [&] {
         fs::rename(admin_, elsewhere + "/admin");
         fs::create_directory_symlink(elsewhere + "/admin", admin_);
       },
       false},
      {"the file another user's", [&] { ASSERT_EQ(::chown(config.c_str(), ::geteuid() + 1, -1), 0); }, false},
      {"the file past its bound",
       [&] {
         Write(config, R"({"coordinator":")" + coord_->URL() + R"(","pad":")" + std::string(70000, 'x') + R"("})");
       },
       false},
      {"a configuration of its own",
       [&] {
         fs::create_directories(home_ + "/.zelto");
         Write(home_ + "/.zelto/config.json", "{}");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(elsewhere);
    fs::remove_all(home_ + "/.zelto");
    fs::remove_all(home_ + "/zelto-first-run");
    SetUpAdmin();
    fs::create_directories(elsewhere);
    c.arrange();
    // At a coordinator that refuses it, and where none answers.
    for (const std::string& at : {coord_->URL(), Closed()}) {
      run bare = Run({"board"}, {{"HOME", home_}, {"ZELTO_COORDINATOR", at}});
      EXPECT_EQ(bare.code, 1) << bare.out;
      if (c.named) {
        EXPECT_THAT(bare.err, HasSubstr(hint + "\n"));
        EXPECT_THAT(bare.err, Not(HasSubstr("zelto init")));
      } else {
        EXPECT_THAT(bare.err, Not(HasSubstr("first-run")));
      }
    }
  }

  // The line as given.
  fs::remove_all(home_ + "/zelto-first-run");
  SetUpAdmin();
  run board = Typed(std::string(kAsFirstRunAdmin) + "board");
  EXPECT_EQ(board.code, 0) << board.err;
}

}  // namespace
