/*
 * Runs the forge and github command families. Each entry point picks a subcommand from its first
 * argument and hands the rest to a handler, which parses its own flags, calls a server route
 * through the client and prints a short result. The two forge setters get their token from one
 * shared reader after the required flags are checked, so a refused token ends the command before a
 * route is called. The show handlers read JSON replies through two small helpers and branch on the
 * configured member. Nothing is kept between calls, and errors travel back as results.
 */
#include <ostream>

#include "base/file.h"
#include "base/format.h"
#include "cli/admin/forge_internal.h"
#include "cli/client_internal.h"
#include "cli/config.h"
#include "cli/frame_internal.h"
#include "cli/routes_integrations.h"

namespace zk::cli {

namespace {

constexpr std::string_view kForgeTokenUsage =
    "- = read the access token from STDIN (a literal value is refused: it lands on argv)";
constexpr std::string_view kForgeTokenFileUsage =
    "read the access token from this file (one trailing newline is stripped)";
constexpr std::string_view kForgeProviderUsage = "forge provider: forgejo|gitea|github|gitlab";

// Strict on purpose: a missing key (null pointer), a string "true" or a number 1 all count as
// false, so callers can pass the result of Find straight in.
bool isTrue(const base::json::Value* v) { return v != nullptr && v->Kind == base::json::Kind::Bool && v->Boolean; }

// Turns one member of a reply into text for printing. An absent key reaches GoValueText as
// whatever Find returned for it, so the fallback text is decided there and not here.
std::string field(const base::json::Value& v, std::string_view key) { return GoValueText(v.Find(key)); }

// Attaches a forge to one project. The cheap check on --repo comes before the token is read, so a
// forgotten flag does not consume standard input first.
base::Result<> forgeSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("forge set");
  std::string* repo = fs.String("repo", "", "owner/name of the repo");
  std::string* token = fs.String("token", "", kForgeTokenUsage);
  std::string* token_file = fs.String("token-file", "", kForgeTokenFileUsage);
  std::string* provider = fs.String("provider", "forgejo", kForgeProviderUsage);
  std::string* server = fs.String("server", "", "forge base URL (blank for github.com)");
  // The default is worked out while the flag is declared, so the configuration is loaded even when
  // --project is given.
  std::string* project = fs.String("project", LoadConfig(io.Err).Project, "project to attach the integration to");
  bool* generic = fs.Bool("generic-merge-title", false,
                          "keep the merge-commit title free of the internal row id (required before landing to a "
                          "public repo)");
  // The flag pointers hold the operator's values only after this call; a non-null error ends the
  // command here.
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  if (repo->empty()) return base::Fail(base::NewError("--repo is required"));
  auto secret = readForgeToken(*token, *token_file, fs, io);
  if (!secret) return base::Fail(secret.error());
  // Three states matter: with the flag left out this stays empty, while
  // --generic-merge-title=false carries an explicit false. Collapsing it to a plain bool would
  // lose the difference between "not mentioned" and "turn it off".
  std::optional<bool> merge_title;
  if (fs.IsSet("generic-merge-title")) merge_title = *generic;
  if (auto ok = SetForge(c, ctx, *project, *provider, *server, *repo, *secret, merge_title); !ok) {
    return base::Fail(ok.error());
  }
  io.Out << base::Sprintf("forge integration set for project %q -> %s %s (%s)", *project, *provider, *repo, *server)
         << "\n";
  // Tests whether the flag was given, not its value, so an explicit false is also echoed.
  if (merge_title) io.Out << base::Sprintf("  generic merge title: %v", *merge_title) << "\n";
  return {};
}

// Makes two requests: the first fetches the settings, and the second checks the token, but only
// for a project that has an integration.
base::Result<> forgeShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("forge show");
  std::string* project = fs.String("project", LoadConfig(io.Err).Project, "project");
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto got = GetForge(c, ctx, *project);
  if (!got) return base::Fail(got.Err);
  const base::json::Value& v = got.Value;
  // Having no integration is a normal answer, so the command succeeds here and skips the token
  // check.
  if (!isTrue(v.Find("configured"))) {
    io.Out << base::Sprintf("project %s: no forge integration", field(v, "project")) << "\n";
    return {};
  }
  const std::string line = base::Sprintf("project %s: %s %s @ %s", field(v, "project"), field(v, "provider"),
                                         field(v, "repo"), field(v, "serverUrl"));
  io.Out << line << (isTrue(v.Find("derived")) ? " (derived from the default forge)" : "") << "\n";
  io.Out << base::Sprintf("  generic merge title: %v", isTrue(v.Find("genericMergeTitle"))) << "\n";
  // The settings are already printed, so a failed check becomes one more output line and not an
  // error. The command also succeeds when the check reports a rejected token; scripts have to read
  // the text, not the result.
  auto health = CheckForgeToken(c, ctx, *project);
  if (!health) {
    io.Out << base::Sprintf("  token: unknown (check failed: %s)", health.error()) << "\n";
    return {};
  }
  printForgeTokenHealth(io.Out, health->Status, health->Reason, health->Project, health->Derived);
  return {};
}

// An omitted --project means the configured one, so a bare "forge rm" acts on that project.
base::Result<> forgeRm(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("forge rm");
  std::string* project = fs.String("project", LoadConfig(io.Err).Project, "project whose forge integration to remove");
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  if (auto ok = DeleteForge(c, ctx, *project); !ok) return base::Fail(ok.error());
  io.Out << base::Sprintf("removed forge integration for project %q", *project) << "\n";
  return {};
}

// Handles the forge used for projects without their own entry. Here args still starts with the
// inner subcommand, and an empty list means show.
base::Result<> cmdForgeDefault(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                               const Streams& io) {
  // The emptiness test must come first, since args[0] does not exist for an empty list. Words
  // after "show" are ignored, as this branch parses no flags.
  if (args.empty() || args[0] == "show") {
    auto got = GetForgeDefault(c, ctx);
    if (!got) return base::Fail(got.error());
    const base::json::Value& v = *got;
    if (!isTrue(v.Find("configured"))) {
      io.Out << "no default forge configured\n";
      return {};
    }
    // Printed twice: an owner "acme" gives "(owner acme)" and then the pattern "acme/<project>".
    const std::string owner = field(v, "owner");
    io.Out << base::Sprintf("default forge: %s @ %s (owner %s) — new projects map to %s/<project>",
                            field(v, "provider"), field(v, "serverUrl"), owner, owner)
           << "\n";
    return {};
  }
  // args[0] can be read here because the empty list was handled by the branch above.
  if (args[0] != "set") {
    return base::Fail(base::NewError(
        "usage: zelto forge default <set --server URL --owner O [--token-file F | --token -] [--provider P] | show>"));
  }
  base::FlagSet fs("forge default set");
  std::string* provider = fs.String("provider", "forgejo", kForgeProviderUsage);
  std::string* server = fs.String("server", "", "forge base URL (required)");
  std::string* owner = fs.String("owner", "", "org/user that owns the repos (required)");
  std::string* token = fs.String("token", "", kForgeTokenUsage);
  std::string* token_file = fs.String("token-file", "", kForgeTokenFileUsage);
  // Drops the word "set" so that parsing starts at the first flag.
  if (base::Error stop = parseOrExit(fs, {args.begin() + 1, args.end()}, io)) return base::Fail(stop);
  // Unlike forge set, which accepts a blank --server, the default needs both values before the
  // token is read.
  if (server->empty() || owner->empty()) return base::Fail(base::NewError("--server and --owner are required"));
  auto secret = readForgeToken(*token, *token_file, fs, io);
  if (!secret) return base::Fail(secret.error());
  if (auto ok = SetForgeDefault(c, ctx, *provider, *server, *owner, *secret); !ok) return base::Fail(ok.error());
  io.Out << base::Sprintf("default forge set -> %s @ %s (owner %s)", *provider, *server, *owner) << "\n";
  return {};
}

base::Result<> githubSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("github set");
  std::string* repo = fs.String("repo", "", "owner/name of the GitHub repo");
  std::string* token = fs.String("token", "", "PAT with issues:write scope");
  std::string* project = fs.String("project", LoadConfig(io.Err).Project, "project to attach the integration to");
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  // A "-" is not empty and passes this test, so standard input is read only once both flags are
  // known to be present.
  if (repo->empty() || token->empty()) return base::Fail(base::NewError("--repo and --token are required"));
  std::string secret = *token;
  // "-" reads the token from standard input, as forge set does, so that it
  // need not stand on the command line.
  if (secret == "-") {
    auto read = readStdinToken(io.In, io.Err);
    if (!read) return base::Fail(read.error());
    secret = std::move(*read);
  }
  // Sends secret and not *token, which would still be the bare "-" when the token came from
  // standard input.
  if (auto ok = SetGitHub(c, ctx, *project, *repo, secret); !ok) return base::Fail(ok.error());
  io.Out << base::Sprintf("github integration set for project %q -> %s", *project, *repo) << "\n";
  return {};
}

base::Result<> githubShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  base::FlagSet fs("github show");
  std::string* project = fs.String("project", LoadConfig(io.Err).Project, "project");
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto got = GetGitHub(c, ctx, *project);
  if (!got) return base::Fail(got.Err);
  const base::json::Value& v = got.Value;
  // Both outcomes are successes; only a failed request returns an error. No token check is made
  // here, unlike in forge show.
  if (isTrue(v.Find("configured"))) {
    io.Out << base::Sprintf("project %s: repo %s", field(v, "project"), field(v, "repo")) << "\n";
  } else {
    io.Out << base::Sprintf("project %s: no GitHub integration", field(v, "project")) << "\n";
  }
  return {};
}

}  // namespace

// Every refusal based on the flags comes before any reading, so a conflicting call touches neither
// the file nor standard input. Traced: both flags are refused, "--token -" reads standard input,
// "--token abc" is refused, neither flag is reported as missing, and "--token-file p" alone reads
// p.
base::Result<std::string> readForgeToken(const std::string& token, const std::string& token_file,
                                         const base::FlagSet& fs, const Streams& io) {
  // Asks whether the flag was given, not whether its value is empty. An empty --token therefore
  // gets the literal-value refusal below, not the message for a missing token.
  const bool has_token = fs.IsSet("token");
  const bool has_file = fs.IsSet("token-file");
  if (has_token && has_file) {
    return base::Fail(
        base::NewError("refused: --token - and --token-file <path> were both given, so the token has two sources.\n"
                       "  pass exactly one: --token-file <path>, or --token - (STDIN)"));
  }
  if (has_token && token == "-") return readStdinToken(io.In, io.Err);
  // Reached for any given value other than "-". The message does not echo the value, which would
  // put the secret into the output as well.
  if (has_token) {
    return base::Fail(base::NewError(
        "refused: a literal --token value puts the secret on the command line (process list, shell history).\n"
        "  use --token-file <path>  (read the token from a file), or\n"
        "  --token -               (read the token from STDIN, e.g. printf 'T\\n' | zelto forge set …)"));
  }
  // Past this test --token-file is known to be the only source given.
  if (!has_file) {
    return base::Fail(base::NewError(
        "--token is required, from one of the two safe forms: --token-file <path> or --token - (STDIN); a literal "
        "--token <value> is refused because it puts the secret on the command line"));
  }
  auto read = base::ReadFile(token_file);
  // Adds context while wrapping the cause, so the reason for the failed read stays in the message.
  if (!read) return base::Fail(base::Errorf("read token file: %w", read.error()));
  return finishToken(std::move(*read));
}

// Prints one line per status. The reason appears only for "rejected" and "unreachable"; project
// and derived do not affect the output.
void printForgeTokenHealth(std::ostream& out, const std::string& status, const std::string& reason,
                           const std::string& project, bool derived) {
  (void)project;
  (void)derived;
  if (status == "ok") {
    out << "  token: ok\n";
  } else if (status == "none") {
    out << "  token: none\n";
  } else if (status == "rejected") {
    out << base::Sprintf("  token: REJECTED by forge (%s)", reason) << "\n";
  } else if (status == "unreachable") {
    out << base::Sprintf("  token: unreachable (%s)", reason) << "\n";
  } else {
    // A status not listed above is shown quoted, so a new server value stays visible.
    out << base::Sprintf("  token: unknown status %q", status) << "\n";
  }
}

base::Result<> CmdForge(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (args.empty()) {
    return base::Fail(
        base::NewError("usage: zelto forge <set ... | show [--project P] | rm [--project P] | default set|show>"));
  }
  // The subtraction of the first word relies on the empty check above. For "default set --server
  // U" the handler receives {set, --server, U}, so its inner subcommand is still in front.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "set") return forgeSet(ctx, c, rest, io);
  if (args[0] == "show") return forgeShow(ctx, c, rest, io);
  if (args[0] == "rm") return forgeRm(ctx, c, rest, io);
  if (args[0] == "default") return cmdForgeDefault(ctx, c, rest, io);
  return base::Fail(base::Errorf("unknown forge subcommand %q (want set|show)", args[0]));
}

// Same dispatch as CmdForge, but through the separate GitHub routes and with only set and show.
base::Result<> CmdGitHub(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (args.empty()) {
    return base::Fail(
        base::NewError("usage: zelto github <set --repo owner/name --token <t> [--project P] | show [--project P]>"));
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "set") return githubSet(ctx, c, rest, io);
  if (args[0] == "show") return githubShow(ctx, c, rest, io);
  return base::Fail(base::Errorf("unknown github subcommand %q (want set|show)", args[0]));
}

}  // namespace zk::cli
