// The verb table: which handler each verb, and each sub-verb the frame
// dispatches, reaches.
#include "base/format.h"
#include "cli/deliver_verbs_internal.h"
#include "cli/frame_internal.h"
#include "cli/seat_cmds_internal.h"
#include "cli/work_internal.h"

namespace zk::cli {

base::Result<> notBuiltCommand::operator()(const base::Context&, Client&, const std::vector<std::string>&,
                                           const Streams&) const {
  return base::Fail(base::Errorf("%s is not built into this zelto yet", Path));
}

Handler notBuilt(std::string path) { return notBuiltCommand{std::move(path)}; }

void installHandlers(std::vector<verbRoute>& table, const std::map<std::string, Handler>& handlers) {
  for (auto& route : table) {
    if (auto it = handlers.find(route.Verb); it != handlers.end()) route.Run = it->second;
    for (auto& sub : route.Subs) {
      if (auto it = handlers.find(route.Verb + " " + sub.Word); it != handlers.end()) sub.Run = it->second;
    }
  }
}

bool isNotBuilt(const Handler& h) { return h.target<notBuiltCommand>() != nullptr; }

namespace {

verbRoute plain(std::string verb) {
  verbRoute r;
  r.Verb = verb;
  r.Run = notBuilt(std::move(verb));
  return r;
}

// A verb whose sub-verbs the frame dispatches.
verbRoute withSubs(std::string verb, const std::vector<std::string>& words, std::string missing, std::string unknown) {
  verbRoute r;
  r.Verb = verb;
  for (const auto& w : words) r.Subs.push_back({w, notBuilt(verb + " " + w)});
  r.Missing = std::move(missing);
  r.Unknown = std::move(unknown);
  return r;
}

// A verb with its own handler and one sub-verb taken only on its word.
verbRoute exactSub(std::string verb, std::string word) {
  verbRoute r = plain(verb);
  r.Subs.push_back({word, notBuilt(verb + " " + word)});
  r.ExactOnly = true;
  return r;
}

std::vector<verbRoute> buildTable() {
  const std::string endpoint_usage =
      "usage: zelto endpoint <add --provider <p> --model <m> [...] | add --preset <llamacpp|vllm|lmstudio> "
      "[--model <m>] [...] | add-ollama [--url] [--tier] | rm <id...> | hosted <id> <yes|no|unset>>";
  const std::string runner_usage =
      "usage: zelto runner <join <coordinator> --token <t> [--name] [--ollama] [--install] | update [--restart] "
      "[--runner-bin]>";
  std::vector<verbRoute> t;
  t.push_back(withSubs(
      "task", {"add", "done", "show", "claim", "cancel", "project", "revalidate", "repair-ref", "recover-stalled"},
      "usage: zelto task <add|show|revalidate|done|cancel|claim|project> ...",
      "unknown task subcommand %q (want add|show|revalidate|done|cancel|claim|project)"));
  t.push_back(plain("board"));
  t.push_back(exactSub("land", "deny-identity"));
  for (const char* v : {"approve", "review", "check", "bundle", "forge", "github", "token", "account", "capability",
                        "file", "render", "image", "report", "reports", "audit", "cost", "runs", "endpoints"}) {
    t.push_back(plain(v));
  }
  t.push_back(exactSub("workers", "rm"));
  t.push_back(withSubs("session", {"register", "heartbeat"}, "usage: zelto session <register|heartbeat> ...",
                       "unknown session subcommand %q (want register|heartbeat)"));
  for (const char* v : {"sessions", "addresses", "myview", "claim", "claims", "unclaim"}) t.push_back(plain(v));
  t.push_back(
      withSubs("fact", {"set", "get"}, "usage: zelto fact <set|get> ...", "unknown fact subcommand %q (want set|get)"));
  for (const char* v : {"facts", "jobs", "wakes"}) t.push_back(plain(v));
  t.push_back(
      withSubs("job", {"set", "rm"}, "usage: zelto job <set|rm> ...", "unknown job subcommand %q (want set|rm)"));
  for (const char* v : {"tags", "lessons", "roadmap"}) t.push_back(plain(v));
  t.push_back(withSubs("msg", {"send", "show", "ack", "read", "unread", "status"},
                       "usage: zelto msg <send|show|ack|read|unread|status> ...",
                       "unknown msg subcommand %q (want send|show|ack|read|unread|status)"));
  for (const char* v : {"inbox", "role-wake", "doctor", "self-update", "diag", "stats", "backup"}) {
    t.push_back(plain(v));
  }
  t.push_back(
      withSubs("coordinator", {"update"}, "usage: zelto coordinator <update>", "usage: zelto coordinator <update>"));
  t.push_back(withSubs("endpoint", {"add", "add-ollama", "rm", "hosted"}, endpoint_usage, endpoint_usage));
  for (const char* v : {"budget", "policy", "land-policy", "land-capability", "frontier", "pipeline"}) {
    t.push_back(plain(v));
  }
  t.push_back(withSubs("project", {"use", "create", "retire", "reactivate", "delete", "set", "show"},
                       "usage: zelto project <use|create> <name>",
                       "usage: zelto project <use|create|retire|reactivate|delete|set|show> <name>"));
  t.push_back(plain("projects"));
  t.push_back(exactSub("protocol", "set"));
  for (const char* v : {"tracker", "notify", "sso", "saml", "init"}) t.push_back(plain(v));
  t.push_back(withSubs("runner", {"join", "update"}, runner_usage, runner_usage));
  installDeliverCommands(t);
  installSeatCommands(t);
  installAdminHandlers(t);
  installCoordinationCommands(t);
  installSetupHandlers(t);
  installWorkCommands(t);
  installDoctorCommands(t);
  return t;
}

}  // namespace

const std::vector<verbRoute>& verbTable() {
  static const std::vector<verbRoute> table = buildTable();
  return table;
}

const verbRoute* findVerb(std::string_view verb) {
  for (const auto& r : verbTable()) {
    if (r.Verb == verb) return &r;
  }
  return nullptr;
}

}  // namespace zk::cli
