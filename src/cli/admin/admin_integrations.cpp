// tracker and notify: a project's issue tracker and its alert channels.
// Secrets are sent once and never shown: the coordinator answers only
// whether one is set.
#include <ostream>

#include "base/flag.h"
#include "base/format.h"
#include "base/url.h"
#include "cli/admin/admin.h"
#include "cli/admin/admin_internal.h"
#include "cli/config.h"
#include "cli/frame_internal.h"
#include "cli/routes_integrations.h"
#include "httpc/httpc.h"

namespace zk::cli {

namespace {

// The tracker belongs to the default project unless told otherwise, not to
// the configured one.
constexpr std::string_view kTrackerProject = "default";
// Stands in for a blank channel and for a missing token in notify show, so that an absent value is
// visible in the row instead of leaving a gap after the equals sign.
constexpr std::string_view kEmptyMark = "—";

// Drops the subcommand word so the flag sets see only what follows it: {"set", "--project", "p"}
// becomes {"--project", "p"}. The empty case must be caught first, because begin() + 1 on an empty
// vector is past its end.
std::vector<std::string> wordsAfterSub(const std::vector<std::string>& args) {
  return args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
}

std::string orMark(const std::string& s) { return s.empty() ? std::string(kEmptyMark) : s; }

// Both outcomes come from one GetTracker answer: Configured picks between the settings and the
// setup hint, and Supported fills the hint's provider choices.
Result<> trackerShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("tracker show");
  auto* project = fs.String("project", kTrackerProject, "project");
  // The pointers returned by the flag set hold defaults until this parse, so they are read only
  // after it. A stop value ends the command before any request is sent.
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto got = GetTracker(c, ctx, *project);
  if (!got) return base::Fail(got.error());
  // An unconfigured project is a normal answer, not an error: the command prints the hint and
  // succeeds.
  if (!got->Configured) {
    io.Out << base::Sprintf("tracker: not configured for project %q", *project) << "\n"
           << base::Sprintf("         configure with: zelto tracker set --provider <%s> --base-url <url> --token <tok>",
                            base::JoinStrings(got->Supported, "|"))
           << "\n";
    return {};
  }
  // The base URL is stripped before printing, since a URL can carry credentials in itself. The
  // token line is fixed text that reads no field; trackerSet refuses an empty token, so a tracker
  // configured through it has one.
  io.Out << base::Sprintf("tracker (%s)", got->Project) << "\n"
         << "  provider:    " << got->Provider << "\n"
         << "  baseUrl:     " << httpc::URLWithoutSecrets(got->BaseURL) << "\n"
         << "  email:       " << got->Email << "\n"
         << "  query:       " << got->Query << "\n"
         << "  label:       " << got->Label << "\n"
         << "  statusStart: " << got->StatusStart << "\n"
         << "  statusDone:  " << got->StatusDone << "\n"
         << "  token:       (set, encrypted at rest — not shown)\n";
  return {};
}

// Builds a whole TrackerConfig from the flags and sends it in one call. An optional flag left out
// travels as an empty string, so the request does not tell it apart from one given as empty.
Result<> trackerSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("tracker set");
  auto* project = fs.String("project", kTrackerProject, "project");
  auto* provider = fs.String("provider", "", "provider (required)");
  auto* base_url = fs.String("base-url", "", "instance base URL (required)");
  auto* email = fs.String("email", "", "email/username or API key (provider-specific)");
  auto* token = fs.String("token", "", "API token/secret (required, encrypted at rest)");
  auto* query = fs.String("query", "", "search scope (JQL, board/list/project/db id, owner/repo, …)");
  auto* label = fs.String("label", "", "label/filter that marks items for Zelto");
  auto* start = fs.String("status-start", "", "status set when a task is picked up (default provider-specific)");
  auto* done = fs.String("status-done", "", "status set when a task completes (default provider-specific)");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  // Runs before the token is resolved, so a missing provider or URL fails at once instead of first
  // waiting on standard input. A token of "-" counts as present here.
  if (provider->empty() || base_url->empty() || token->empty()) {
    return base::Fail(base::NewError("--provider, --base-url and --token are required"));
  }
  auto secret = secretFromFlag(*token, io.In);
  if (!secret) return base::Fail(secret.error());
  // Needed as well as the check above: with --token - the flag is not empty, but the line read
  // from standard input can be. Without it an empty token would be sent.
  if (secret->empty()) return base::Fail(base::NewError("--provider, --base-url and --token are required"));
  wire::TrackerConfig t;
  t.Project = *project;
  t.Provider = *provider;
  t.BaseURL = *base_url;
  t.Email = *email;
  // Takes the resolved secret, not the flag: with --token - the flag still holds the dash itself.
  t.Token = *secret;
  t.Query = *query;
  t.Label = *label;
  t.StatusStart = *start;
  t.StatusDone = *done;
  if (auto r = SetTracker(c, ctx, t); !r) return base::Fail(r.error());
  // Echoes the project, provider and stripped URL only; the token must stay out of the output.
  io.Out << base::Sprintf("tracker configured: project %q → %s (%s)", *project, *provider,
                          httpc::URLWithoutSecrets(*base_url))
         << "\n";
  return {};
}

// Without --project this removes the tracker of the default project, even when the configuration
// names another one.
Result<> trackerRm(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("tracker rm");
  auto* project = fs.String("project", kTrackerProject, "project");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  if (auto r = DeleteTracker(c, ctx, *project); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("tracker removed for project %q", *project) << "\n";
  return {};
}

// Unlike the tracker commands, the notify commands fall back to the configured project, which is
// why they take cfg.
Result<> notifyShow(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                    const Streams& io) {
  base::FlagSet fs("notify show");
  auto* project = fs.String("project", cfg.Project, "project");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto got = GetNotify(c, ctx, *project);
  if (!got) return base::Fail(got.error());
  // Having no channels is a successful answer. The hint lists the target names the coordinator
  // reports as supported, not a list kept here.
  if (got->Targets.empty()) {
    io.Out << base::Sprintf("notify: no channels for project %q", *project) << "\n"
           << base::Sprintf("        add one: zelto notify set --target <%s> --url <webhook-url>",
                            base::JoinStrings(got->Supported, "|"))
           << "\n";
    return {};
  }
  io.Out << base::Sprintf("notify channels (%s)", *project) << "\n";
  // One row per target. The answer says only whether a token exists, so the last column is "set"
  // or the empty mark, while the severity is printed as received.
  for (const auto& t : got->Targets) {
    // A webhook's path and query can carry its secret.
    io.Out << base::Sprintf("  %-8s  url=%s  channel=%s  min=%s  token=%s", t.Target, base::ShowURL(t.URL),
                            orMark(t.Channel), t.MinSeverity, t.HasToken ? "set" : kEmptyMark)
           << "\n";
  }
  return {};
}

// Only the presence of target and URL is checked here; the target name and the severity are sent
// as typed, so judging them is left to the coordinator.
Result<> notifySet(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                   const Streams& io) {
  base::FlagSet fs("notify set");
  auto* project = fs.String("project", cfg.Project, "project");
  auto* target = fs.String("target", "", "channel: slack|teams|webhook (required)");
  auto* url = fs.String("url", "", "incoming-webhook URL (required)");
  auto* token = fs.String("token", "", "optional bearer secret (webhook), encrypted at rest");
  auto* channel = fs.String("channel", "", "optional channel override (e.g. #builds)");
  auto* recipients = fs.String("recipients", "", "optional recipient list (channel-specific)");
  auto* severity = fs.String("min-severity", "info", "minimum severity: info|warn|error");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  if (target->empty() || url->empty()) return base::Fail(base::NewError("--target and --url are required"));
  // The token is optional, so no empty check follows as it does in trackerSet. A flag left out
  // gives an empty secret without touching standard input; only "-" reads a line.
  auto secret = secretFromFlag(*token, io.In);
  if (!secret) return base::Fail(secret.error());
  wire::NotifyTarget t;
  t.Project = *project;
  t.Target = *target;
  t.URL = *url;
  t.Token = *secret;
  t.Channel = *channel;
  t.Recipients = *recipients;
  t.MinSeverity = *severity;
  if (auto r = SetNotify(c, ctx, t); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("notify channel set: project %q → %s", *project, *target) << "\n";
  return {};
}

// Asks the coordinator to send a test alert and reads the reply as loose JSON, looking each field
// up by name. A channel that failed shows up as a ✗ line and does not turn the command's own
// result into an error.
Result<> notifyTest(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                    const Streams& io) {
  base::FlagSet fs("notify test");
  auto* project = fs.String("project", cfg.Project, "project");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto got = TestNotify(c, ctx, *project);
  if (!got) return base::Fail(got.error());
  io.Out << base::Sprintf("sent test alert to %s channel(s)", GoValueText(got->Find("sent"))) << "\n";
  const base::json::Value* results = got->Find("results");
  // The per-channel list is optional: if it is missing or not an array, the count line above is
  // the whole output.
  if (results == nullptr || results->Kind != base::json::Kind::Array) return {};
  for (const auto& r : results->Items) {
    const base::json::Value* status = r.Find("status");
    // Only a string status of exactly "ok" counts as delivered. A missing status, another type or
    // any other text falls to the ✗ branch, which adds the entry's error field. The null test has
    // to come first, as Find can return no value.
    if (status != nullptr && status->Kind == base::json::Kind::String && status->Text == "ok") {
      io.Out << "  ✓ " << GoValueText(r.Find("target")) << "\n";
    } else {
      io.Out << "  ✗ " << GoValueText(r.Find("target")) << " — " << GoValueText(r.Find("error")) << "\n";
    }
  }
  return {};
}

// An omitted --target is passed on as an empty string, which stands for all channels of the
// project; the message below follows the same test.
Result<> notifyRm(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                  const Streams& io) {
  base::FlagSet fs("notify rm");
  auto* project = fs.String("project", cfg.Project, "project");
  auto* target = fs.String("target", "", "channel to remove (omit to remove all)");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  if (auto r = DeleteNotify(c, ctx, *project, *target); !r) return base::Fail(r.error());
  if (target->empty()) {
    io.Out << base::Sprintf("removed all notify channels for project %q", *project) << "\n";
  } else {
    io.Out << base::Sprintf("removed notify channel %q for project %q", *target, *project) << "\n";
  }
  return {};
}

}  // namespace

// Shared by trackerSet and notifySet. Any value but a lone "-" is returned untouched, even an
// empty one, so each caller decides whether empty is allowed.
Result<std::string> secretFromFlag(const std::string& value, std::istream& in) {
  if (value != "-") return value;
  std::string line;
  std::getline(in, line);
  // Only a real read error fails. End of input sets other stream bits, so a closed or empty input
  // gives an empty string, which trackerSet then refuses and notifySet accepts.
  if (in.bad()) return base::Fail(base::Errorf("read token from stdin: %w", base::NewError("read error")));
  // getline drops the newline but keeps a carriage return before it: "abc\r\n" arrives as "abc\r"
  // and leaves as "abc". Other white space is kept as part of the secret.
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Without a word this acts as show. The chosen handler gets the remaining words and parses its own
// flags.
Result<> CmdTracker(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  const std::string sub = args.empty() ? "show" : args[0];
  const auto rest = wordsAfterSub(args);
  // The supported list comes with any GetTracker answer, so the default project is queried just to
  // obtain it; whether that project has a tracker does not matter.
  if (sub == "providers") {
    auto got = GetTracker(c, ctx, std::string(kTrackerProject));
    if (!got) return base::Fail(got.error());
    io.Out << "supported tracker providers:\n";
    for (const auto& p : got->Supported) io.Out << "  " << p << "\n";
    return {};
  }
  if (sub == "show") return trackerShow(ctx, c, rest, io);
  if (sub == "set") return trackerSet(ctx, c, rest, io);
  if (sub == "rm") return trackerRm(ctx, c, rest, io);
  return base::Fail(base::Errorf("unknown tracker subcommand %q (want providers|show|set|rm)", sub));
}

// Loads the configuration once and hands it to the handlers for their --project default.
Result<> CmdNotify(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  const Config cfg = LoadConfig(io.Err);
  const std::string sub = args.empty() ? "show" : args[0];
  const auto rest = wordsAfterSub(args);
  // Queries the fixed default project rather than the configured one, since only the Supported
  // list is used and the targets in the answer are ignored.
  if (sub == "targets") {
    auto got = GetNotify(c, ctx, std::string(kDefaultProject));
    if (!got) return base::Fail(got.error());
    io.Out << "supported notify channels:\n";
    for (const auto& k : got->Supported) io.Out << "  " << k << "\n";
    return {};
  }
  if (sub == "show") return notifyShow(ctx, c, cfg, rest, io);
  if (sub == "set") return notifySet(ctx, c, cfg, rest, io);
  if (sub == "test") return notifyTest(ctx, c, cfg, rest, io);
  if (sub == "rm") return notifyRm(ctx, c, cfg, rest, io);
  return base::Fail(base::Errorf("unknown notify subcommand %q (want targets|show|set|test|rm)", sub));
}

}  // namespace zk::cli
