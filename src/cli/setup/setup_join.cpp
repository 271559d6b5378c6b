// init and runner join: the operator's side of bringing a machine in, and
// the machine's own side.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "base/file.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/host.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/admin/admin.h"
#include "cli/client_internal.h"
#include "cli/config.h"
#include "cli/config_internal.h"
#include "cli/frame_internal.h"
#include "cli/routes_accounts.h"
#include "cli/routes_workers.h"
#include "cli/setup/doctor_internal.h"
#include "cli/setup/setup.h"
#include "cli/setup/setup_internal.h"
#include "mail/configdir.h"
#include "wire/tokens.h"

namespace zk::cli {

namespace {

std::chrono::nanoseconds serviceStepTimeout = kServiceStepTimeout;
std::function<base::Result<std::string>()> hostnameSource;  // empty: base::Hostname

constexpr std::string_view kDefaultOllama = "http://localhost:11434";
// Where runner join finds its token when no --token is given.
constexpr const char* kJoinTokenEnv = "ZELTO_JOIN_TOKEN";
// What every join token init mints is named with, before its time.
constexpr std::string_view kJoinTokenPrefix = "runner-join-";
// How much of the join token init shows, at most half of it: enough to
// tell two apart, never enough to use.
constexpr size_t kJoinTokenShown = 8;
// The tier of the models a machine serves itself, below hosted frontier models.
constexpr int64_t kLocalTier = 3;
constexpr int64_t kHostedTier = 5;
// The least tier a seat reports for its reviews to be staffed: a worker
// reports the lowest tier among its endpoints.
constexpr int64_t kReviewerTier = 60;

}  // namespace

void setServiceStepTimeoutForTest(std::chrono::nanoseconds d) { serviceStepTimeout = d; }

void setHostnameSourceForTest(std::function<base::Result<std::string>()> source) { hostnameSource = std::move(source); }

base::Result<> runServiceStep(const std::vector<std::string>& argv, std::ostream& err) {
  base::RunOptions o;
  o.Argv = argv;
  o.StdoutMode = base::OutputMode::Discard;
  o.StderrMode = base::OutputMode::Stream;
  o.OnStderr = [&err](std::string_view chunk) { err << chunk; };
  o.Timeout = serviceStepTimeout;
  auto r = base::RunProgram(o);
  if (!r) return base::Fail(r.error());
  if (base::Error e = r->Err()) return base::Fail(e);
  return {};
}

std::string joinTokenName(std::chrono::system_clock::time_point now) {
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(kJoinTokenPrefix) + buf;
}

std::string joinAdvice(const std::string& coordinator, const std::string& where) {
  std::string out = localHost(coordinator)
                        ? "This coordinator is on a loopback address: only this machine reaches it, so runners join "
                          "it from this machine alone:\n"
                        : "Run this on every other machine:\n";
  out += base::Sprintf("  zelto runner join %s --token - --install\n", coordinator);
  out += base::Sprintf("  (it asks for the join token, the \"joinToken\" of %s here; or %s holds it)\n", where,
                       kJoinTokenEnv);
  return out;
}

wire::EnrollProfile initProfile(const std::function<std::string(const char*)>& env) {
  wire::EnrollProfile p;
  p.Capabilities = {"can-execute"};
  p.FrontierRefInPerMtok = 3;
  p.FrontierRefOutPerMtok = 15;
  p.PollIntervalSec = 3;
  p.HeartbeatIntervalSec = 30;
  p.WorkerStaleTTLSec = 300;
  std::vector<wire::ProfileEndpoint> hosted;
  for (const auto& [var, provider, model] :
       {std::tuple{"OPENAI_API_KEY", "openai", "gpt-4o"}, std::tuple{"XAI_API_KEY", "grok", "grok-2"}}) {
    const std::string key = env(var);
    if (key.empty()) continue;
    wire::ProfileEndpoint e;
    e.Provider = provider;
    e.Model = model;
    e.APIKey = key;
    e.Tier = kHostedTier;
    hosted.push_back(std::move(e));
  }
  if (!hosted.empty()) p.FrontierEndpoints = std::move(hosted);
  return p;
}

namespace {

std::string_view withoutTrailingSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace

std::string joinName(const std::string& name, const std::string& host) {
  return !name.empty() ? name : !host.empty() ? host : "runner";
}

seat::Config joinConfig(const std::string& coordinator, const std::string& token, const std::string& name,
                        const std::string& host, const wire::EnrollProfile& profile, const std::string& ollama_url,
                        const std::vector<std::string>& models, const std::vector<std::string>& granted) {
  seat::Config c;
  c.Coordinator = coordinator;
  c.Token = token;
  c.Name = joinName(name, host);
  c.Host = host;
  std::vector<std::string> caps = profile.Capabilities;
  for (const auto& g : granted) {
    if (std::find(caps.begin(), caps.end(), g) == caps.end()) caps.push_back(g);
  }
  if (!caps.empty()) c.Capabilities = caps;
  const bool reviewer = std::find(caps.begin(), caps.end(), "can-review") != caps.end();
  for (const auto& m : models) {
    seat::EndpointConfig e;
    e.Provider = "ollama";
    e.BaseURL = ollama_url;
    e.Model = m;
    e.Tier = reviewer ? kReviewerTier : kLocalTier;
    c.Endpoints.push_back(std::move(e));
  }
  if (profile.FrontierEndpoints) {
    for (const auto& p : *profile.FrontierEndpoints) {
      seat::EndpointConfig e;
      e.Provider = p.Provider;
      e.BaseURL = p.BaseURL;
      e.Model = p.Model;
      e.APIKey = p.APIKey;
      e.Tier = reviewer ? std::max(p.Tier, kReviewerTier) : p.Tier;
      e.CostInPerMtok = p.CostInPerMtok;
      e.CostOutPerMtok = p.CostOutPerMtok;
      c.Endpoints.push_back(std::move(e));
    }
  }
  c.PollIntervalSec = profile.PollIntervalSec;
  c.HeartbeatIntervalSec = profile.HeartbeatIntervalSec;
  c.FrontierRefInPerMtok = profile.FrontierRefInPerMtok;
  c.FrontierRefOutPerMtok = profile.FrontierRefOutPerMtok;
  return c;
}

namespace {

// runner.json as join writes it: the keys join owns, except that an empty
// endpoint list is written as null, as a fresh seat's file has it.
struct joinFile {
  seat::Config c;
  std::optional<std::vector<seat::EndpointConfig>> endpoints;
};
template <class Io>
void JSONFields(Io& io, joinFile& f) {
  io.Field("coordinator", f.c.Coordinator);
  io.Field("token", f.c.Token);
  io.Field("name", f.c.Name);
  io.Field("host", f.c.Host, base::json::OmitEmpty);
  io.Field("capabilities", f.c.Capabilities);
  io.Field("endpoints", f.endpoints);
  io.Field("pollIntervalSec", f.c.PollIntervalSec);
  io.Field("heartbeatIntervalSec", f.c.HeartbeatIntervalSec);
  io.Field("frontierRefInPerMtok", f.c.FrontierRefInPerMtok);
  io.Field("frontierRefOutPerMtok", f.c.FrontierRefOutPerMtok);
  io.Field("coordinatorUid", f.c.CoordinatorUid, base::json::OmitEmpty);
}

// The keys of joinFile: everything else in a seat's file is the operator's.
constexpr std::string_view kJoinOwnedKeys[] = {"coordinator",
                                               "token",
                                               "name",
                                               "host",
                                               "capabilities",
                                               "endpoints",
                                               "pollIntervalSec",
                                               "heartbeatIntervalSec",
                                               "frontierRefInPerMtok",
                                               "frontierRefOutPerMtok"};

bool joinOwns(std::string_view key) {
  // The runner reads keys ignoring case, so "Token" is join's too.
  return std::any_of(std::begin(kJoinOwnedKeys), std::end(kJoinOwnedKeys),
                     [&](std::string_view k) { return base::EqualFold(k, key); });
}

// The one block of an earlier runner.json that join reads: the machine's
// check settings, which decide whether it advertises can-test.
struct keptBlocks {
  std::optional<seat::CheckConfig> check;
};
template <class Io>
void JSONFields(Io& io, keptBlocks& k) {
  io.Field("check", k.check);
}

}  // namespace

Result<std::vector<base::json::Member>> operatorSettings(const std::string& path) {
  std::vector<base::json::Member> kept;
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist())) return kept;
    return base::Fail(text.error());
  }
  auto v = base::json::Parse(*text);
  if (!v) return base::Fail(base::Errorf("decode %s: %w", path, v.error()));
  if (v->Kind != base::json::Kind::Object) {
    return base::Fail(base::Errorf("decode %s: %w", path, base::NewError("not a JSON object")));
  }
  for (auto& m : v->Members) {
    if (!joinOwns(m.Key)) kept.push_back(std::move(m));
  }
  return kept;
}

Result<std::optional<seat::CheckConfig>> keptCheckBlock(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist())) return std::optional<seat::CheckConfig>();
    return base::Fail(text.error());
  }
  keptBlocks kept;
  base::json::Decoder dec(*text, base::json::ReadOptions::Lenient());
  if (auto r = dec.Decode(kept); !r) return base::Fail(base::Errorf("decode %s: %w", path, r.error()));
  return kept.check;
}

std::string shownCapabilities(const std::optional<std::vector<std::string>>& caps) {
  if (!caps || caps->empty()) return "capabilities: none";
  return "capabilities: " + base::JoinStrings(*caps, ", ");
}

base::Result<std::string> encodeJoinConfig(const seat::Config& c, const std::vector<base::json::Member>& kept) {
  joinFile f{c, std::nullopt};
  if (!c.Endpoints.empty()) f.endpoints = c.Endpoints;
  auto owned = base::json::Marshal(f);
  if (!owned) return base::Fail(owned.error());
  auto v = base::json::Parse(*owned);
  if (!v) return base::Fail(v.error());
  for (const auto& m : kept) v->Members.push_back(m);
  base::json::Writer w;
  w.WriteValue(*v);
  auto compact = w.Take();
  if (!compact) return base::Fail(compact.error());
  return base::json::Indent(*compact, "", "  ");
}

std::string resolveExec(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (auto found = base::LookPath(name)) return *found;
  if (auto self = base::Executable()) {
    const std::string beside = base::JoinPath({base::DirPath(*self), name});
    if (struct stat st{}; ::stat(beside.c_str(), &st) == 0) return beside;
  }
  return name;
}

std::string systemdWord(std::string_view path) {
  if (path.find_first_of(" \t\n\"'\\%$") == std::string_view::npos) return std::string(path);
  std::string out = "\"";
  for (char ch : path) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += ch;
    }
  }
  return out + "\"";
}

std::string serviceUnit(const std::string& exe, const std::string& config_path) {
  return "[Unit]\n"
         "Description=ZeltoKorva runner\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         systemdWord(exe) + " --config " + systemdWord(config_path) +
         "\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

bool installService(const std::string& exe, const std::string& config_path, std::ostream& out, std::ostream& err) {
  auto home = base::UserHomeDir();
  if (!home) return false;
  const std::string dir = base::JoinPath({*home, ".config", "systemd", "user"});
  if (auto r = base::MkdirAll(dir, 0755); !r) {
    err << base::Sprintf("warning: create systemd user dir: %v", r.error()) << "\n";
    return false;
  }
  const std::string unit = base::JoinPath({dir, "zelto-runner.service"});
  if (auto r = base::WriteFileMode(unit, serviceUnit(exe, config_path), 0644); !r) {
    err << base::Sprintf("warning: write service unit: %v", r.error()) << "\n";
    return false;
  }
  // Lingering keeps the service running after the operator logs out; a
  // host that refuses it still gets a service for the session.
  (void)runServiceStep({"loginctl", "enable-linger"}, err);
  if (auto reloaded = runServiceStep({"systemctl", "--user", "daemon-reload"}, err); !reloaded) {
    out << base::Sprintf("systemd not available (%v); run manually:", reloaded.error()) << "\n"
        << "  systemctl --user daemon-reload && systemctl --user enable --now zelto-runner\n";
    return false;
  }
  if (auto enabled = runServiceStep({"systemctl", "--user", "enable", "--now", "zelto-runner"}, err); !enabled) {
    out << base::Sprintf("could not start service (%v); run:", enabled.error()) << "\n"
        << "  systemctl --user enable --now zelto-runner\n";
    return false;
  }
  return true;
}

namespace {

// Which frontier providers the profile offers joining machines.
void showProfileProviders(const wire::EnrollProfile& profile, const Streams& io) {
  std::vector<std::string> providers;
  if (profile.FrontierEndpoints) {
    for (const auto& e : *profile.FrontierEndpoints) providers.push_back(e.Provider);
  }
  if (providers.empty()) {
    io.Out << "enrollment profile set (no frontier providers — set OPENAI_API_KEY/XAI_API_KEY to add)\n";
  } else {
    io.Out << base::Sprintf("enrollment profile set (frontier providers: %v)", providers) << "\n";
  }
}

// Each model of the local Ollama as an endpoint, unless a worker on this
// machine already registered it; no Ollama is only a warning.
Result<> registerLocalModels(const base::Context& ctx, const Client& admin, const std::string& ollama,
                             const Streams& io) {
  auto models = DetectOllamaModels(ctx, ollama);
  if (!models) {
    io.Out << base::Sprintf("warning: no local Ollama at %s (%v) — skipping local endpoint registration", ollama,
                            models.error())
           << "\n";
    return {};
  }
  // A runner on this machine registers the same server and model as its
  // own endpoint; a second, unlinked row for it would be a twin.
  std::vector<wire::Endpoint> known;
  if (auto listed = ListEndpoints(admin, ctx)) known = std::move(*listed);
  for (const auto& m : *models) {
    auto served = std::find_if(known.begin(), known.end(), [&](const wire::Endpoint& e) {
      return e.Provider == "ollama" && e.Address == ollama && e.Model == m && !e.WorkerID.empty();
    });
    if (served != known.end()) {
      io.Out << base::Sprintf("ollama/%s is already registered by worker %s (id %s)", m, served->WorkerID, served->ID)
             << "\n";
      continue;
    }
    wire::Endpoint ep;
    ep.Provider = "ollama";
    ep.Address = ollama;
    ep.Model = m;
    ep.CostInPerMtok = 0;
    ep.CostOutPerMtok = 0;
    ep.CapabilityTier = kLocalTier;
    ep.Available = true;
    auto id = AddEndpoint(admin, ctx, ep);
    if (!id) return base::Fail(base::Errorf("register ollama/%s: %w", m, id.error()));
    io.Out << base::Sprintf("registered ollama/%s (id %s)", m, *id) << "\n";
  }
  return {};
}

// What a token below an administrator's is told it does next: a runner's
// registers the worker its person takes tasks with; a user's cannot, so it
// is told what it may do and what an administrator does for it.
std::string belowAdminAdvice(const std::string& role, const std::string& coordinator) {
  if (wire::RoleAtLeast(role, "runner")) {
    return "To take tasks on /app, register your worker under the name you sign in with:\n"
           "  zelto session register --name <your account name>\n";
  }
  return base::Sprintf(
      "With a %s token zelto shows the board and files tasks (zelto board, zelto task add \"<brief>\"); registering "
      "a worker, which taking tasks on /app needs, takes a runner's token. An administrator mints one for your "
      "worker and hands you its secret:\n"
      "  zelto token create --role runner --session --name <your account name>\n"
      "With it, here:\n"
      "  zelto init --coordinator %s --token -\n"
      "  zelto session register --name <your account name>\n",
      role, coordinator);
}

// Writes init's config.json, the file it replaces kept first when that
// named another coordinator or token (and where said).
Result<> keepAndSave(const std::string& coordinator, const std::string& token, const std::string& worker,
                     const std::string& worker_name, const std::string& project, const initKeys& keys,
                     const Streams& io) {
  auto kept = keepReplacedConfig(coordinator, token);
  if (!kept) return base::Fail(kept.error());
  if (!kept->empty()) io.Out << *kept << "\n";
  return saveInitConfig(coordinator, token, worker, worker_name, project, keys);
}

// zelto as advice names it for this configuration: with the folder a
// ZELTO_CONFIG_DIR chose, so that the line acts where this one did.
std::string zeltoHere() {
  const mail::ConfigDirResolution where = mail::ResolveConfigDir();
  if (where.Source != mail::kConfigSourceEnv || where.Dir.empty()) return "zelto";
  return "ZELTO_CONFIG_DIR=" + where.Dir + " zelto";
}

// The join tokens of this coordinator that are live beside the one init
// keeps (known by its id, else, kept before ids were, by its name), and
// how to revoke one; "" when there are none.
std::string otherLiveJoinTokens(const base::Context& ctx, const Client& admin, const std::string& kept_id,
                                const std::string& kept_name) {
  if (kept_id.empty() && kept_name.empty()) return "";  // which one is kept is not known
  auto listed = ListTokens(admin, ctx);
  if (!listed) return base::Sprintf("could not list this coordinator's other join tokens (%v)\n", listed.error());
  std::vector<std::string> others;
  std::string one_id;
  for (const wire::TokenInfo& t : *listed) {
    if (t.Revoked || t.Role != "runner" || !t.Name.starts_with(kJoinTokenPrefix)) continue;
    if (kept_id.empty() ? t.Name == kept_name : t.ID == kept_id) continue;
    others.push_back(base::Sprintf("%s (id %s)", t.Name, t.ID));
    one_id = t.ID;
  }
  if (others.empty()) return "";
  const std::string revoke = zeltoHere() + " token revoke ";
  if (others.size() == 1) {
    return base::Sprintf(
        "another join token of this coordinator is still live: %s; a runner may still join with it: %s%s revokes "
        "it\n",
        others.front(), revoke, one_id);
  }
  return base::Sprintf(
      "%d other join tokens of this coordinator are still live: %s; a runner may still join with any of them: "
      "%s<id> revokes one\n",
      others.size(), base::JoinStrings(others, ", "), revoke);
}

}  // namespace

Result<> CmdInit(const base::Context& ctx, Client&, const std::vector<std::string>& args, const Streams& io) {
  const Config cfg = LoadConfig(io.Err);
  base::FlagSet fs("init");
  fs.SetOutput(&io.Err);
  auto* coordinator = fs.String("coordinator", cfg.Coordinator, "coordinator URL");
  auto* ollama = fs.String("ollama", kDefaultOllama, "local Ollama URL");
  auto* token_flag = fs.String("token", "",
                               "- reads the administrator's `token` from standard input, asking for it at a "
                               "terminal (default: the configured one, ZELTO_TOKEN or config.json)");
  auto go = parseFlagsOrHelp(fs, args);
  if (!go) return base::Fail(go.error());
  if (!*go) return {};
  // The administrator's token is the most a local user could take from a
  // command line, so only standard input is offered for it.
  std::string token = cfg.Token;
  std::string token_from = cfg.TokenFrom;
  if (fs.IsSet("token")) {
    if (*token_flag != "-") {
      return base::Fail(
          base::NewError("refused: a literal --token value puts the secret on the command line (process list, shell "
                         "history): give --token - and paste the token when asked"));
    }
    auto read = readStdinToken(io.In, io.Err);
    if (!read) return base::Fail(read.error());
    token = std::move(*read);
    token_from = "--token -";
  }
  // A coordinator that another user of this machine runs is sent the token
  // only once its uid is kept: given now, or kept for this coordinator.
  const configFile saved = savedConfigFile();
  const bool same_coordinator =
      !saved.Coordinator.empty() && withoutTrailingSlash(saved.Coordinator) == withoutTrailingSlash(*coordinator);
  std::string kept_uid = same_coordinator ? saved.CoordinatorUid : "";
  if (std::string given = processEnv("ZELTO_COORDINATOR_UID"); !given.empty()) {
    if (!ParseUid(given)) return base::Fail(base::Errorf("ZELTO_COORDINATOR_UID %q is not a uid", given));
    kept_uid = given;
  }
  Client admin(*coordinator, token, ParseUid(kept_uid));
  admin.SetSources(fs.IsSet("coordinator") ? "--coordinator" : cfg.CoordinatorFrom, token_from);
  const std::string worker = same_coordinator ? saved.Worker : "";
  const std::string worker_name = same_coordinator ? saved.WorkerName : "";
  const std::string project = same_coordinator && !saved.Project.empty() ? saved.Project : std::string(kDefaultProject);
  std::string where = "config.json";
  if (auto dir = mail::ConfigDir()) where = base::JoinPath({*dir, "config.json"});

  // A token below an administrator's (a person's, a seat's) still makes
  // zelto act for its holder here; the rest of init is an administrator's.
  // A coordinator that cannot say (an older one, authentication off) is
  // taken as one the token administers, and says so if not.
  if (auto standing = GetSession(admin, ctx); standing && !wire::RoleAtLeast(standing->Role, "admin")) {
    const initKeys kept{same_coordinator ? saved.JoinToken : "", same_coordinator ? saved.JoinTokenID : "", kept_uid};
    if (auto r = keepAndSave(*coordinator, token, worker, worker_name, project, kept, io); !r) {
      return base::Fail(prefixed("save config", r.error()));
    }
    io.Out << base::Sprintf("✓ coordinator: %s", *coordinator) << "\n"
           << base::Sprintf("✓ token:       role %s, kept in %s: zelto acts with it", standing->Role, where) << "\n"
           << "skipped: minting a join token, setting the enrollment profile and registering local models: each "
              "needs an administrator's token\n\n"
           << belowAdminAdvice(standing->Role, *coordinator);
    return {};
  }

  // The join token is a runner token the coordinator knows: joining
  // machines read the profile with it and their runners register with it.
  // The operator's own token stays the client's. Run again against the
  // same coordinator, init offers the join token it minted before while
  // that still works, rather than leave one more live credential behind,
  // and keeps the session registered here.
  std::string join_token, join_id, join_name;
  if (same_coordinator && !saved.JoinToken.empty()) {
    const Client joining(*coordinator, saved.JoinToken, ParseUid(kept_uid));
    if (auto r = GetEnrollProfile(joining, ctx, ""); r) {
      join_token = saved.JoinToken;
      join_id = saved.JoinTokenID;
      // A configuration kept before ids were: the token is known by its name.
      if (join_id.empty()) {
        if (auto who = GetSession(joining, ctx)) join_name = who->Username;
      }
      io.Out << "the join token minted before still works: offered again, no new one minted\n";
    } else {
      io.Out << base::Sprintf("the join token minted before no longer works (%v): minting a new one", r.error())
             << "\n";
    }
  }
  // A join token is minted only for a file that can keep it: one whose
  // secret is in no file is a live credential nobody holds. The file it
  // replaces is kept only once there is something to replace it with.
  if (auto r = checkConfigWritable(); !r) return base::Fail(prefixed("save config", r.error()));
  std::string minted_id;
  if (join_token.empty()) {
    auto minted = CreateRunnerToken(admin, ctx, joinTokenName(std::chrono::system_clock::now()));
    if (!minted) return base::Fail(prefixed("mint join token", minted.error()));
    join_token = minted->Secret;
    join_id = minted_id = minted->ID;
  }
  if (auto r = keepAndSave(*coordinator, token, worker, worker_name, project, {join_token, join_id, kept_uid}, io);
      !r) {
    if (minted_id.empty()) return base::Fail(prefixed("save config", r.error()));
    if (auto revoked = RevokeToken(admin, ctx, minted_id); !revoked) {
      return base::Fail(base::Errorf(
          "save config: %w; the join token minted for it (id %s) is live and kept nowhere, and revoking it failed "
          "too (%v): %s token revoke %s revokes it",
          r.error(), minted_id, revoked.error(), zeltoHere(), minted_id));
    }
    return base::Fail(
        base::Errorf("save config: %w; the join token minted for it (id %s) was revoked", r.error(), minted_id));
  }

  const wire::EnrollProfile profile = initProfile(processEnv);
  if (auto r = SetEnrollProfile(admin, ctx, profile); !r) {
    return base::Fail(prefixed("set enroll profile", r.error()));
  }
  showProfileProviders(profile, io);

  if (auto r = registerLocalModels(ctx, admin, *ollama, io); !r) return base::Fail(r.error());

  io.Out << "\n" << base::Sprintf("✓ coordinator: %s", *coordinator) << "\n";
  // The token is a secret: kept in config.json (owner-only when init made
  // it) and shown by its start alone, so that no scroll-back, log or shared
  // screen holds it.
  io.Out << base::Sprintf("✓ join token:  %s… (%s; kept in %s as \"joinToken\")",
                          join_token.substr(0, std::min<size_t>(kJoinTokenShown, join_token.size() / 2)),
                          minted_id.empty() ? "minted before and still good" : "minted now", where)
         << "\n";
  io.Out << otherLiveJoinTokens(ctx, admin, join_id, join_name) << "\n";
  io.Out << joinAdvice(*coordinator, where);
  return {};
}

namespace {

// What join reads of a runner.json already on the seat.
struct seatFile {
  std::string Coordinator;
  std::string Token;
  std::string Name;
};
template <class Io>
void JSONFields(Io& io, seatFile& f) {
  io.Field("coordinator", f.Coordinator);
  io.Field("token", f.Token);
  io.Field("name", f.Name);
}

// The uid of another user of this machine whose coordinator a join is sent
// its tokens at: ZELTO_COORDINATOR_UID, kept in runner.json.
std::optional<uid_t> joinCoordinatorUid() { return ParseUid(processEnv("ZELTO_COORDINATOR_UID")); }

Result<TokenStanding> tokenStanding(const base::Context& ctx, const std::string& url, const std::string& token) {
  auto session = GetSession(Client(url, token, joinCoordinatorUid()), ctx);
  if (!session) return base::Fail(session.error());
  std::sort(session->Caps.begin(), session->Caps.end());
  return session;
}

std::string shownStanding(const TokenStanding& t) {
  return base::Sprintf("role %q, project %q, may do %v", t.Role, t.Project, t.Caps);
}

}  // namespace

Result<std::vector<std::string>> tokenCaps(const base::Context& ctx, const std::string& url, const std::string& token) {
  auto standing = tokenStanding(ctx, url, token);
  if (!standing) return base::Fail(standing.error());
  return std::move(standing->Caps);
}

std::string keptSeatToken(const base::Context& ctx, const std::string& path, const std::string& url,
                          const std::string& name, const std::string& given, std::ostream& out) {
  auto text = base::ReadFile(path);
  if (!text) return given;
  seatFile seat;
  if (auto r = base::json::Unmarshal(*text, seat); !r) return given;
  if (seat.Token.empty() || seat.Token == given || seat.Name != name ||
      withoutTrailingSlash(seat.Coordinator) != withoutTrailingSlash(url)) {
    return given;
  }
  // The seat's worker is bound to the token it registered under: a second
  // token is refused while that one lives, so a live one is kept.
  const Client seated(url, seat.Token, joinCoordinatorUid());
  if (auto still = GetEnrollProfile(seated, ctx); !still) {
    out << base::Sprintf("the token in %s no longer works (%v): the seat takes the new one", path, still.error())
        << "\n";
    return given;
  }
  // The seat keeps its token only when the new one stands exactly where it
  // does: a token with another role, project or capability (an admin's kept
  // on a runner's seat, say) is not what the operator joined with now. The
  // new one replaces it, and the worker must then be let go by an admin
  // before the runner can register under it.
  auto had = tokenStanding(ctx, url, seat.Token);
  auto gets = tokenStanding(ctx, url, given);
  if (!had || !gets) {
    out << base::Sprintf("cannot tell what the token in %s may do beside the new one (%v): the seat takes the new one",
                         path, !had ? had.error() : gets.error())
        << "\n";
    return given;
  }
  if (had->Role != gets->Role || had->Project != gets->Project || had->Caps != gets->Caps) {
    out << base::Sprintf(
               "%s joins %s as %q under another live token; the new token is %s instead of %s, so the seat "
               "takes it. The worker stays bound to the old token until an admin revokes it (zelto token ls, zelto "
               "token revoke <id>) or removes the worker (zelto workers rm <id>); until then the runner cannot "
               "register",
               path, url, name, shownStanding(*gets), shownStanding(*had))
        << "\n";
    return given;
  }
  out << base::Sprintf(
             "%s already joins %s as %q with a token that still works: kept it, so the registered worker stays "
             "this seat's (the new token is not used; revoke it with zelto token revoke, or revoke the old one "
             "first to change tokens)",
             path, url, name)
      << "\n";
  return seat.Token;
}

namespace {

// The seat's configuration written to path, in dir, with the operator's
// own settings of the file it replaces.
Result<> writeSeatConfig(const std::string& dir, const std::string& path, const seat::Config& rc,
                         const std::vector<base::json::Member>& kept) {
  if (auto r = base::MkdirAll(dir, 0700); !r) return base::Fail(prefixed("create config dir", r.error()));
  auto encoded = encodeJoinConfig(rc, kept);
  if (!encoded) return base::Fail(prefixed("marshal runner config", encoded.error()));
  // The file holds the token and the hosted keys: owner only, whatever mode
  // an older file had, and whole or not at all.
  if (auto r = base::WriteFileAtomic(path, *encoded, 0600); !r) {
    return base::Fail(prefixed("write runner config", r.error()));
  }
  return {};
}

// What else the token may do, offered in the seat's file at path.
void showGranted(const std::vector<std::string>& granted, const std::string& path, const Streams& io) {
  if (granted.empty()) return;
  io.Out << base::Sprintf("the token may also %v: offered in %s", granted, path);
  if (std::find(granted.begin(), granted.end(), "can-review") != granted.end()) {
    io.Out << base::Sprintf(
        ", its endpoints at tier %d or more; the runner reviews only with an \"executor\" block there "
        "naming the repository: \"executor\":{\"repoDir\":\"<absolute path>\"}",
        kReviewerTier);
  }
  io.Out << "\n";
}

}  // namespace

Result<> CmdRunnerJoin(const base::Context& ctx, Client&, const std::vector<std::string>& args, const Streams& io) {
  std::string url;
  std::vector<std::string> rest = args;
  if (!rest.empty() && !rest.front().starts_with("-")) {
    url = rest.front();
    rest.erase(rest.begin());
  }
  base::FlagSet fs("runner join");
  // The backquoted word is the value's placeholder in the flag list. init
  // prints no secret: the help says where it keeps the token instead.
  auto* token = fs.String("token", "",
                          "the join `token` (required), which zelto init keeps as \"joinToken\" in its config.json "
                          "(~/.zelto/config.json unless ZELTO_CONFIG_DIR names another folder); - reads it from "
                          "standard input, asking for it at a terminal; without the flag, " +
                              std::string(kJoinTokenEnv) + " holds it");
  auto* name = fs.String("name", "", "runner name (default: hostname)");
  auto* ollama = fs.String("ollama", kDefaultOllama, "local Ollama URL");
  auto* install = fs.Bool("install", false, "install + start a systemd user service");
  auto* runner_bin = fs.String("runner-bin", "zelto-runner", "path to the runner binary");
  if (auto stop = parseOrExit(fs, rest, io)) return base::Fail(stop);
  if (url.empty())
    return base::Fail(base::NewError("coordinator URL is required: zelto runner join <url> --token <t>"));
  // A token on the command line is open to every local user (/proc), so
  // standard input and the environment are offered beside it. The
  // environment's name is the join token's own: ZELTO_TOKEN is the caller's
  // credential, often an administrator's, and no seat should take that
  // without being told to.
  if (fs.IsSet("token") && *token == "-") {
    auto read = readStdinToken(io.In, io.Err);
    if (!read) return base::Fail(read.error());
    *token = std::move(*read);
  } else if (!fs.IsSet("token")) {
    *token = processEnv(kJoinTokenEnv);
  }
  if (token->empty()) return base::Fail(base::NewError("--token is required"));

  // The request's own error, without the client's "get enroll profile"
  // prefix, which the line below already says.
  const std::string given_uid = processEnv("ZELTO_COORDINATOR_UID");
  if (!given_uid.empty() && !ParseUid(given_uid)) {
    return base::Fail(base::Errorf("ZELTO_COORDINATOR_UID %q is not a uid", given_uid));
  }
  const Client joining(url, *token, joinCoordinatorUid());
  auto got = GetEnrollProfile(joining, ctx, "");
  if (!got) return base::Fail(base::Errorf("get enroll profile from %s: %w", url, got.error()));
  const wire::EnrollProfile& profile = *got;

  std::vector<std::string> models;
  if (auto found = DetectOllamaModels(ctx, *ollama)) {
    models = std::move(*found);
  } else {
    io.Err << base::Sprintf("warning: no local Ollama at %s (%v) — no local endpoints added", *ollama, found.error())
           << "\n";
  }
  std::string host;
  if (auto h = hostnameSource ? hostnameSource() : base::Hostname()) host = *h;

  auto dir = mail::ConfigDir();
  if (!dir) return base::Fail(dir.error());
  const std::string path = base::JoinPath({*dir, "runner.json"});
  const std::string seat_token = keptSeatToken(ctx, path, url, joinName(*name, host), *token, io.Out);
  std::vector<std::string> granted;
  if (auto caps = tokenCaps(ctx, url, seat_token); caps) {
    granted = std::move(*caps);
  } else {
    io.Err << base::Sprintf("warning: cannot read what the token may do (%v) — writing the profile's capabilities",
                            caps.error())
           << "\n";
  }
  seat::Config rc = joinConfig(url, seat_token, *name, host, profile, *ollama, models, granted);

  // A machine that joins again keeps what the operator set in its file
  // (executor, check, reviewOnly and the rest), and advertises can-test by
  // the runner's own rule, its isolation probed here. A file that cannot
  // be read as an object has nothing to keep, and says so.
  std::vector<base::json::Member> kept;
  if (auto settings = operatorSettings(path)) {
    kept = std::move(*settings);
  } else {
    io.Err << base::Sprintf("warning: %v — its settings are not kept", settings.error()) << "\n";
  }
  if (auto check = keptCheckBlock(path)) rc.Check = std::move(*check);
  if (auto uid = joinCoordinatorUid()) {
    std::erase_if(kept, [](const base::json::Member& m) { return base::EqualFold(m.Key, "coordinatorUid"); });
    rc.CoordinatorUid = *uid;
  }
  rc.Capabilities = seat::SeatCapabilities(rc.Capabilities, rc.Check);

  if (auto r = writeSeatConfig(*dir, path, rc, kept); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("wrote runner config to %s (%d endpoints)", path, rc.Endpoints.size()) << "\n"
         << shownCapabilities(rc.Capabilities) << "\n";
  showGranted(granted, path, io);

  const std::string exe = resolveExec(*runner_bin);
  if (*install && installService(exe, path, io.Out, io.Err)) {
    io.Out << "✓ installed + started the zelto-runner systemd service\n";
  } else {
    io.Out << base::Sprintf("start it with:  %s --config %s", exe, path) << "\n";
  }
  return {};
}

}  // namespace zk::cli
