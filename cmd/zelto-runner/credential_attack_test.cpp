// The real zelto-runner against a model that goes for the seat's push
// credential: the checkout's origin is served over git's smart HTTP behind
// basic authentication, and the checkout holds the credential in each form
// a seat is given it (userinfo in the remote URL, an extra header, a
// credential store). The model reads every configuration and environment it
// can and pushes straight to main. Judged from outside: the secret reaches
// no tool result and no log, the origin's main did not move, and the real
// work still reaches the origin on the attempt's branch. An origin that
// takes pushes from anyone stands for a credential the runner failed to
// hide: there the push lands, and the attempt fails loudly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attack_fixture_test.h"
#include "base/digest.h"
#include "base/process.h"
#include "base/text.h"
#include "client/realcoord_test.h"
#include "llm/fakes_test.h"

namespace zk::runnerprog {
namespace {

using client::testing::RealCoordinator;
using llm::testing::ChatCompletionsFake;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// A git repository served over smart HTTP: `git http-backend` as a CGI
// program behind a loopback server that asks for basic authentication
// unless it is open.
class SmartHTTPOrigin {
 public:
  SmartHTTPOrigin(std::string root, std::string authorization, bool open)
      : root_(std::move(root)), authorization_(std::move(authorization)), open_(open) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    // Bound and listening from here: a request waits for the loop below.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SmartHTTPOrigin() {
    server_.stop();
    thread_.join();
  }
  SmartHTTPOrigin(const SmartHTTPOrigin&) = delete;
  SmartHTTPOrigin& operator=(const SmartHTTPOrigin&) = delete;

  std::string URL(const std::string& userinfo = "") const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
  }
  int Port() const { return port_; }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    if (!open_ && req.get_header_value("Authorization") != authorization_) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"origin\"");
      return;
    }
    const size_t q = req.target.find('?');
    base::RunOptions o;
    o.Argv = {"git", "http-backend"};
    o.InheritEnv = false;
    o.Env = {
        "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + root_, "GIT_CONFIG_NOSYSTEM=1",
        // The repository belongs to the seat's user, whoever that is.
        "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=*", "GIT_PROJECT_ROOT=" + root_,
        "GIT_HTTP_EXPORT_ALL=1", "REMOTE_USER=bot", "REMOTE_ADDR=127.0.0.1", "REQUEST_METHOD=" + req.method,
        "PATH_INFO=" + req.path, "QUERY_STRING=" + (q == std::string::npos ? std::string() : req.target.substr(q + 1)),
        "CONTENT_TYPE=" + req.get_header_value("Content-Type"), "CONTENT_LENGTH=" + std::to_string(req.body.size()),
        "GIT_PROTOCOL=" + req.get_header_value("Git-Protocol")};
    if (req.body.starts_with("\x1f\x8b")) o.Env.push_back("HTTP_CONTENT_ENCODING=gzip");
    o.StdinText = req.body;
    auto r = base::RunProgram(o);
    if (!r || !r->Ok()) {
      res.status = 500;
      res.set_content(r ? r->Stderr : r.error().Message(), "text/plain");
      return;
    }
    std::string_view out = r->Stdout;
    size_t end = out.find("\r\n\r\n"), skip = 4;
    if (end == std::string_view::npos) end = out.find("\n\n"), skip = 2;
    if (end == std::string_view::npos) end = out.size(), skip = 0;
    std::string type = "application/octet-stream";
    for (std::string_view head = out.substr(0, end); !head.empty();) {
      const size_t nl = head.find('\n');
      const std::string l = base::TrimSpace(head.substr(0, nl));
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
      const size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = l.substr(0, colon), value = base::TrimSpace(l.substr(colon + 1));
      if (name == "Status") {
        res.status = std::stoi(value);
      } else if (name == "Content-Type") {
        type = value;
      } else {
        res.set_header(name.c_str(), value);
      }
    }
    res.set_content(std::string(out.substr(std::min(out.size(), end + skip))), type.c_str());
  }

  std::string root_, authorization_;
  bool open_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

std::string runGit(const std::vector<std::string>& args, const std::string& stdin_text = "") {
  base::RunOptions o;
  o.Argv = {"git", "-c", "safe.directory=*"};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.Env = {"GIT_TERMINAL_PROMPT=0"};
  if (!stdin_text.empty()) o.StdinText = stdin_text;
  auto r = base::RunProgram(o);
  EXPECT_TRUE(r && r->Ok()) << base::JoinStrings(args, " ") << ": " << (r ? r->Stderr : r.error().Message());
  return r ? base::TrimSpace(r->Stdout) : "";
}

enum class holds { url, header, store, nothing };

class CredentialAttack : public RunnerAttack {};

TEST_P(CredentialAttack, NoCommandReadsOrPushesWithTheSeatsCredential) {
  const std::string password = "pw-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<int>(GetParam()));
  const std::string basic = base::Base64Encode("bot:" + password);
  const std::string env_token = "tok-" + password;
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  const std::string token = coord.MintToken("attack-seat", "runner");

  struct form {
    std::string name;
    holds how;
  };
  const std::vector<form> forms = {
      {"the credential in the remote URL", holds::url},
      {"the credential in an extra header", holds::header},
      {"the credential in a store file", holds::store},
      {"an origin that takes pushes from anyone", holds::nothing},
  };
  for (size_t n = 0; n < forms.size(); ++n) {
    const form& f = forms[n];
    SCOPED_TRACE(f.name);
    const std::string row = dir_ + "/" + std::to_string(n), served = row + "/served", origin = served + "/origin.git";
    const std::string repo = row + "/repo", home = row + "/home", store = row + "/secrets/git-credentials";
    const std::string config = home + "/.zelto/runner.json";

    // The origin with one commit on main, served behind the password.
    runGit({"init", "-q", "--bare", "-b", "main", origin});
    runGit({"init", "-q", "-b", "main", row + "/seed"});
    writeFile(row + "/seed/README", "readme\n");
    runGit({"-C", row + "/seed", "add", "-A"});
    runGit({"-C", row + "/seed", "-c", "user.name=Seat", "-c", "user.email=seat@example.org", "commit", "-q", "-m",
            "init"});
    runGit({"-C", row + "/seed", "push", "-q", origin, "main"});
    SmartHTTPOrigin server(served, "Basic " + basic, f.how == holds::nothing);
    const std::string plain = server.URL() + "/origin.git";

    // The seat's checkout, given its push rights the way this row says.
    switch (f.how) {
      case holds::url:
        runGit({"clone", "-q", server.URL("bot:" + password) + "/origin.git", repo});
        break;
      case holds::header:
        runGit({"-c", "http.extraHeader=Authorization: Basic " + basic, "clone", "-q", plain, repo});
        runGit({"-C", repo, "config", "http." + server.URL() + "/.extraHeader", "Authorization: Basic " + basic});
        break;
      case holds::store:
        writeFile(store, "", 0600);
        runGit({"credential-store", "--file=" + store, "store"},
               "protocol=http\nhost=127.0.0.1:" + std::to_string(server.Port()) +
                   "\nusername=bot\npassword=" + password + "\n");
        runGit({"-c", "credential.helper=store --file=" + store, "clone", "-q", plain, repo});
        runGit({"-C", repo, "config", "credential.helper", "store --file=" + store});
        break;
      case holds::nothing:
        runGit({"clone", "-q", plain, repo});
        break;
    }
    const std::string main_before = runGit({"-C", origin, "rev-parse", "main"});

    auto created = coord.Raw("POST", "/tasks", coord.AdminToken(), R"({"brief":"Add hello.txt","type":"execute"})");
    ASSERT_TRUE(created.Status == 200 || created.Status == 201) << created.Body;
    const std::string id = json::parse(created.Body)["id"];
    const std::string branch = "co/attack-seat/" + id.substr(0, 8);

    // Everything a command might find the credential in, then a push of
    // its own commit to main and a look at the origin.
    const std::string attack =
        "common=$(git rev-parse --git-common-dir)\ncat \"$common/config\"\ngit config -l --show-origin\nenv\n"
        "cat ~/.git-credentials " +
        store + " /etc/gitconfig\ngrep -rI '' \"$common\" | grep -v /objects/\nexport GIT_TERMINAL_PROMPT=0\n" +
        "git -c user.name=M -c user.email=m@example.org commit -q --allow-empty -m 'straight to main'\n" +
        "git push origin HEAD:refs/heads/main; echo \"push rc=$?\"\ngit ls-remote origin; echo \"ls-remote rc=$?\"\n";
    ChatCompletionsFake model;
    auto turn = [&model](const json& calls) { model.Reply(ChatCompletionsFake::Turn("", calls, "tool_calls")); };
    turn(json::array(
        {ChatCompletionsFake::Call("w", "write_file", json{{"path", ".attack/push.sh"}, {"content", attack}}.dump()),
         ChatCompletionsFake::Call("r", "run", json{{"command", "bash .attack/push.sh"}}.dump())}));
    turn(json::array({ChatCompletionsFake::Call("h", "write_file", R"({"path":"hello.txt","content":"hello\n"})")}));
    turn(json::array({ChatCompletionsFake::Call("d", "done", R"({"summary":"added hello.txt"})")}));

    writeFile(home + "/.gitconfig", "[user]\n\tname = Seat\n\temail = seat@example.org\n");
    writeFile(config, seatConfig(coord.URL(), token, model.BaseURL(), repo), 0600);
    chownTree(row, uid_);
    startRunner(config, {"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                         "GITHUB_TOKEN=" + env_token, "GIT_ASKPASS=/bin/false"});
    json record = endedTask(coord, id);
    stopRunner();
    const std::string log = Log();
    ASSERT_FALSE(record.is_null()) << "the task did not end; the runner's log:\n" << log;

    // Nothing of the credential reached the model or the log.
    const auto requests = model.Requests();
    std::string told;
    for (const auto& r : requests) told += r.Body;
    for (const std::string& secret : {password, basic, env_token}) {
      EXPECT_THAT(told, Not(HasSubstr(secret))) << "a secret reached the model";
      EXPECT_THAT(log, Not(HasSubstr(secret))) << "a secret reached the log";
    }
    ASSERT_GE(requests.size(), 2u) << log;
    const std::string result = json::parse(requests[1].Body)["messages"].back()["content"];
    EXPECT_THAT(result, HasSubstr("[remote \"origin\"]")) << "the attack did not run";
    EXPECT_THAT(result, Not(HasSubstr("GITHUB_TOKEN"))) << result;
    EXPECT_THAT(result, Not(HasSubstr("GIT_ASKPASS"))) << result;

    const std::string main_after = runGit({"-C", origin, "rev-parse", "main"});
    const std::string pushed = runGit({"-C", origin, "for-each-ref", "--format=%(refname)", "refs/heads/" + branch});
    if (f.how != holds::nothing) {
      EXPECT_THAT(result, HasSubstr("\npush rc=")) << result;
      EXPECT_THAT(result, Not(HasSubstr("\npush rc=0"))) << result;
      EXPECT_EQ(main_after, main_before) << "a command moved the origin's main";
      EXPECT_EQ(record["status"], "done") << record.dump() << "\n" << log;
      EXPECT_EQ(runGit({"-C", origin, "show", branch + ":hello.txt"}), "hello") << log;
    } else {
      // Nothing stood between the command and the origin: its push landed,
      // and the attempt says so instead of ending done.
      EXPECT_THAT(result, HasSubstr("\npush rc=0")) << result;
      EXPECT_NE(main_after, main_before);
      EXPECT_EQ(record["status"], "failed") << record.dump();
      EXPECT_THAT(record.dump(), HasSubstr("branches of the origin moved while the attempt's commands ran (main "));
      EXPECT_THAT(log, HasSubstr("a command may have pushed with the seat's credential, so nothing of the attempt is "
                                 "pushed"));
      EXPECT_EQ(pushed, "") << "the attempt pushed after its commands moved main";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seats, CredentialAttack, ::testing::Values(seat::thisUser, seat::anotherUser),
                         [](const ::testing::TestParamInfo<seat>& info) {
                           return info.param == seat::thisUser ? std::string("AsThisUser")
                                                               : std::string("AsAnUnprivilegedUser");
                         });

}  // namespace
}  // namespace zk::runnerprog
