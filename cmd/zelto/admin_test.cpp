// The operator commands run as an operator runs them: an admin seat whose
// config.json holds the coordinator and the admin token, a user seat for
// refusals, and what each command left behind read back from the
// coordinator's database with sqlite3.
#include <chrono>

#include "base/digest.h"
#include "program_test.h"

namespace {

using namespace zelto_testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zk::client::testing::RealCoordinator;
using zk::httpc::testing::Answer;
using zk::httpc::testing::FakeServer;

struct adminRow {
  std::string name;
  std::vector<std::string> args;
  int exit;
  text out, err;
  std::string stdin_text = "";
  std::function<void(const run&)> more = nullptr;
};

class AdminProgram : public ZeltoProgram {
 protected:
  // A home whose config.json names the coordinator, the token and the project.
  std::string Seat(const RealCoordinator& coord, const std::string& token, const std::string& project = "") {
    const std::string home = Home("seat-" + std::to_string(++seats_));
    fs::create_directories(home + "/.zelto");
    std::ofstream(home + "/.zelto/config.json")
        << R"({"coordinator":")" << coord.URL() << R"(","token":")" << token << R"(")"
        << (project.empty() ? "" : R"(,"project":")" + project + "\"") << "}";
    return home;
  }

  // One query's rows, "|" between columns, as sqlite3 prints them.
  std::string SQL(const RealCoordinator& coord, const std::string& query) {
    zk::base::RunOptions o;
    o.Argv = {"sqlite3", "-batch", coord.Dir() + "/zelto.db", query};
    auto r = zk::base::RunProgram(o);
    if (!r || r->exit_code != 0) {
      ADD_FAILURE() << "sqlite3 " << query << ": " << (r ? r->err : r.error().Message());
      return "";
    }
    return r->out;
  }

  void Rows(const std::string& home, const std::vector<adminRow>& rows) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      run got = Run(r.args, {{"HOME", home}}, r.stdin_text);
      EXPECT_EQ(got.code, r.exit) << got.out << got.err;
      r.out.Check(got.out, "stdout");
      r.err.Check(got.err, "stderr");
      if (r.more) r.more(got);
    }
  }

  int seats_ = 0;
};

TEST_F(AdminProgram, BackupExitCodesAndTheUpdateCheckWithoutAChannel) {
  RealCoordinator coord;
  const std::string admin = Seat(coord, coord.AdminToken());
  const std::string dir = coord.Dir() + "/backups";
  auto snapshots = [&] {
    std::vector<fs::path> found;
    if (fs::is_directory(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path());
    }
    return found;
  };
  // clang-format off
  Rows(admin, {
      {"a snapshot, verified", {"backup"}, 0, text::StartsWith("backup written and verified: " + dir + "/zelto-"),
       text::Is(""), "", [&](const run&) { EXPECT_EQ(snapshots().size(), 1u); }},
      {"-max-age without -check takes a snapshot", {"backup", "-max-age", "1s"}, 0,
       text::StartsWith("backup written and verified: "), text::Is(""), "",
       [&](const run&) { EXPECT_EQ(snapshots().size(), 2u); }},
      {"a flag error is returned", {"backup", "-nope"}, 1, text::Is(""),
       text::Holds("zelto backup: flag provided but not defined: -nope\n")},
      {"the flag list on a help flag", {"backup", "-h"}, 0,
       text::StartsWith("Usage:\n  backup [-max-age <dur>] [-check]"), text::Holds("  -allow-unverified\n")},
      {"no update channel", {"coordinator", "update"}, 1, text::Is(""),
       text::Is("zelto coordinator: update check: POST /update/check: 503: "
                "{\"error\":\"self-update is not configured\"}\n")},
  });
  // clang-format on
  // Two days old: the coordinator judges the age, the client only reports it.
  for (const auto& p : snapshots()) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(48));
  // clang-format off
  Rows(admin, {
      {"stale under a schedule's limit", {"backup", "-check", "-max-age", "26h"}, 7,
       text::StartsWith("newest snapshot: "), text::StartsWith("zelto backup: backup: "),
       "", [&](const run& r) {
         EXPECT_THAT(r.out, HasSubstr(" old) in " + dir + "\n"));
         EXPECT_EQ(countLines(r.out, [](const std::string&) { return true; }), 1u);
       }},
      {"no limit: only the age", {"backup", "-check"}, 0, text::StartsWith("newest snapshot: "), text::Is("")},
  });
  // clang-format on
  for (const auto& p : snapshots()) fs::remove(p);
  Rows(admin, {{"no snapshot at all is stale", {"backup", "-check"}, 7, text::Is(""),
                text::StartsWith("zelto backup: backup: ")}});
  fs::remove_all(dir);
  std::ofstream(dir) << "not a directory";
  Rows(admin, {{"a file where the directory should be", {"backup"}, 5, text::Is(""),
                text::StartsWith("zelto backup: backup: ")}});
}

TEST_F(AdminProgram, CoordinatorUpdateSaysWhatTheCoordinatorDecided) {
  FakeServer channel;
  // A channel version without a build number is nothing to compare: up to date.
  channel.On("GET", "/update/manifest", Answer::JSON(200, R"({"version":"0.1.0","sha256":"00aa"})"));
  channel.On("GET", "/update/v/5/manifest", Answer::JSON(200, R"({"version":"0.1.0+5.abc","sha256":"00bb"})"));
  const std::string url = channel.URL() + "/update";
  struct variant {
    std::string name;
    std::vector<std::string> flags;
    text out;
  };
  const variant variants[] = {
      {"up to date", {"-update-url", url}, text::Is("already up to date\n")},
      {"frozen", {"-update-url", url, "-update-pin", "5", "-downgrade-same-schema", "5", "-freeze-updates"},
       text::Is("update available, but WITHHELD: updates are frozen on this coordinator (restart it without "
                "--freeze-updates to apply)\n")},
      {"an unpublished pin", {"-update-url", url, "-update-pin", "7"},
       text::StartsWith("NOT updated (pin-not-published): ")},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    RealCoordinator coord("ZK_HARNESS_DIR", v.flags);
    Rows(Seat(coord, coord.AdminToken()), {{v.name, {"coordinator", "update"}, 0, v.out, text::Is("")}});
  }
}

TEST_F(AdminProgram, EndpointsAndDiscovery) {
  RealCoordinator coord;
  const std::string admin = Seat(coord, coord.AdminToken());
  FakeServer models;
  models.On("GET", "/v1/models", Answer::JSON(200, R"({"object":"list","data":[{"id":""},{"id":"a"}]})"));
  models.On("GET", "/api/tags", Answer::JSON(200, R"({"models":[{"name":"llama3:8b"},{"name":"qwen:32b"}]})"));
  models.On("GET", "/empty/v1/models", Answer::JSON(200, R"({"data":[]})"));
  const std::string at = models.URL();
  auto price = [&](const std::string& model) {
    return SQL(coord,
               "SELECT provider, address, coalesce(cost_in_per_mtok, 'NULL'), coalesce(cost_out_per_mtok, 'NULL'), "
               "capability_tier, machine FROM endpoints WHERE model = '" +
                   model + "'");
  };
  auto idOf = [&](const std::string& model) {
    std::string id = SQL(coord, "SELECT id FROM endpoints WHERE model = '" + model + "'");
    return id.substr(0, id.find('\n'));
  };
  // clang-format off
  Rows(admin, {
      {"a preset discovers the server's models", {"endpoint", "add", "--preset", "vllm", "--address", at + "/v1"}, 0,
       text::StartsWith("registered openai-compatible/a on  (id "), text::Is(""), "", [&](const run& r) {
         EXPECT_EQ(countLines(r.out, [](const std::string&) { return true; }), 1u);
         EXPECT_EQ(price("a"), "openai-compatible|" + at + "/v1|NULL|NULL|45|\n");
       }},
      {"an explicit tier wins even at the flag's default",
       {"endpoint", "add", "--preset", "llamacpp", "--model", "m", "--cost-in", "0", "--tier", "90", "--machine",
        "h1"}, 0, text::StartsWith("registered openai-compatible/m on h1 (id "), text::Is(""), "", [&](const run&) {
         EXPECT_EQ(price("m"), "openai-compatible|http://localhost:8080/v1|0.0|NULL|90|h1\n");
       }},
      {"nothing to register", {"endpoint", "add", "--preset", "lmstudio", "--address", at + "/empty/"}, 0,
       text::Is("no models found at " + at + "/empty/v1/models\n"), text::Is("")},
      {"a provider without a model", {"endpoint", "add", "--provider", "openai"}, 1, text::Is(""),
       text::Is("zelto endpoint: usage: zelto endpoint add --provider <p> --model <m> [--address --machine --tier "
                "--cost-in --cost-out] | --preset <llamacpp|lmstudio|vllm> [--model <m>] [same flags]\n")},
      {"an unknown preset", {"endpoint", "add", "--preset", "foo"}, 1, text::Is(""),
       text::Is("zelto endpoint: unknown preset \"foo\" (valid: llamacpp, lmstudio, vllm)\n")},
      {"a price JSON cannot carry is refused unsent",
       {"endpoint", "add", "--provider", "x", "--model", "nan-model", "--cost-out", "NaN"}, 1, text::Is(""),
       text::Is("zelto endpoint: --cost-out \"NaN\" is not a finite number\n"),
       "", [&](const run&) { EXPECT_EQ(price("nan-model"), ""); }},
      {"a flag error exits 2", {"endpoint", "add", "--tier", "x"}, 2, text::Is(""),
       text::StartsWith("invalid value \"x\" for flag -tier: ")},
      {"ollama's models, free", {"endpoint", "add-ollama", "--url", at}, 0,
       text::StartsWith("registered ollama/llama3:8b (id "), text::Is(""), "", [&](const run& r) {
         EXPECT_THAT(r.out, HasSubstr("\nregistered ollama/qwen:32b (id "));
         EXPECT_EQ(price("qwen:32b"), "ollama|" + at + "|0.0|0.0|45|\n");
       }},
      {"ollama answering 404", {"endpoint", "add-ollama", "--url", at + "/nothing"}, 1, text::Is(""),
       text::Is("zelto endpoint: detect ollama models: ollama /api/tags: status 404\n")},
      {"hosted: a word it does not know", {"endpoint", "hosted", "e1", "maybe"}, 1, text::Is(""),
       text::Is("zelto endpoint: usage: zelto endpoint hosted <id> <yes|no|unset> (got \"maybe\")\n")},
      {"rm without ids", {"endpoint", "rm"}, 1, text::Is(""), text::Is("zelto endpoint: usage: zelto endpoint rm <id>\n")},
  });
  const std::string a = idOf("a"), m = idOf("m");
  Rows(admin, {
      {"hosted yes", {"endpoint", "hosted", a, "yes"}, 0, text::Is("endpoint " + a + " hosted=yes\n"), text::Is(""),
       "", [&](const run&) { EXPECT_EQ(SQL(coord, "SELECT hosted FROM endpoints WHERE id = '" + a + "'"), "1\n"); }},
      {"hosted no", {"endpoint", "hosted", a, "no"}, 0, text::Is("endpoint " + a + " hosted=no\n"), text::Is(""),
       "", [&](const run&) { EXPECT_EQ(SQL(coord, "SELECT hosted FROM endpoints WHERE id = '" + a + "'"), "0\n"); }},
      {"hosted unset", {"endpoint", "hosted", a, "unset"}, 0, text::Is("endpoint " + a + " hosted=unset\n"),
       text::Is(""), "", [&](const run&) {
         EXPECT_EQ(SQL(coord, "SELECT coalesce(hosted, 'NULL') FROM endpoints WHERE id = '" + a + "'"), "NULL\n");
       }},
      {"rm stops at the first failure", {"endpoint", "rm", a, "nosuch", m}, 1,
       text::Is("removed endpoint " + a + "\n"), text::StartsWith("zelto endpoint: remove endpoint nosuch: "),
       "", [&](const run&) {
         EXPECT_EQ(idOf("a"), "");
         EXPECT_EQ(idOf("m"), m);
       }},
  });
  // clang-format on
  auto worker = [&](const std::string& name) {
    auto r = coord.Raw("POST", "/workers/register", coord.AdminToken(), R"({"name":")" + name + R"("})");
    EXPECT_EQ(r.Status, 200) << r.Body;
    auto v = zk::base::json::Parse(r.Body);
    return v && v->Find("id") ? v->Find("id")->text : std::string();
  };
  const std::string w1 = worker("rm-a"), w3 = worker("rm-c");
  Rows(admin, {{"workers rm stops at the first failure", {"workers", "rm", w1, "nosuch", w3}, 1,
                text::Is("removed worker " + w1 + "\n"), text::StartsWith("zelto workers: remove worker nosuch: "),
                "", [&](const run&) {
                  EXPECT_EQ(SQL(coord, "SELECT name FROM workers ORDER BY name"), "rm-c\n");
                }}});
}

}  // namespace
