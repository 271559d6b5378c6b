// policy, land-policy, land-capability, land deny-identity and frontier:
// the rules under which the coordinator dispatches and lands work.
#include <ostream>

#include "base/flag.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/admin/admin.h"
#include "cli/admin/admin_internal.h"
#include "cli/config.h"
#include "cli/frame_internal.h"
#include "cli/routes_policy.h"

namespace zk::cli {

namespace {

// Reads and changes the rules for dispatching and landing work: data egress, who may land and how,
// the land capability, denied identities and the frontier mode. Each Cmd function picks a
// subcommand, with show or status when no word is given, and most hand over to a handler that
// parses flags, makes one coordinator call and prints the outcome. The project-scoped commands
// load the configuration first for their --project default; land capability and frontier take no
// project. The rules themselves live in the coordinator, and nothing is kept here between calls.
constexpr std::string_view kLocalOnlyHelp =
    "refuse any dispatch whose data would leave the configured network (settings local_networks; empty = this host "
    "only) or reach a HOSTED model. An endpoint an operator marked hosted (zelto endpoint hosted <id> yes) is egress "
    "whatever its address. An Ollama cloud model (a model tag \":cloud\" or \"-cloud\") counts as hosted unless "
    "marked otherwise (zelto endpoint hosted <id> no); a task whose model reference names such a cloud model is "
    "refused unless every endpoint of the claiming worker is marked not hosted, and a runner never sends such a name "
    "to a local daemon unless it is pinned on an endpoint of that runner's configuration. A local address that "
    "proxies to a hosted model under a local-looking name counts as local until an operator marks that endpoint "
    "hosted. Set local-only only on a coordinator that carries this hosted check. No command or route sets "
    "local_networks: it is the local_networks row of the coordinator database's settings table, written by hand as "
    "comma-separated CIDRs.";

// Returns the words after the subcommand. The empty case is handled apart because begin() + 1 is
// not valid on an empty vector, and subOf accepts an empty list too.
std::vector<std::string> restOf(const std::vector<std::string>& args) {
  return args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
}

// Names the subcommand, or the fallback when no word was typed. An empty word that was typed is
// kept, and ends as an unknown subcommand.
std::string subOf(const std::vector<std::string>& args, std::string_view fallback) {
  return args.empty() ? std::string(fallback) : args[0];
}

// Prints the egress rule of one project. The note on proxied models appears only under local-only,
// the one mode where mistaking a hosted model for a local one matters.
Result<> policyShow(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                    const Streams& io) {
  base::FlagSet fs("policy show");
  auto* project = fs.String("project", cfg.Project, "project");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto got = GetPolicy(c, ctx, *project);
  if (!got) return base::Fail(got.error());
  io.Out << base::Sprintf("policy (%s)\n  data egress: %s\n", *project,
                          got->LocalOnly ? "LOCAL-ONLY (dispatch refused unless the worker's data stays on the "
                                           "configured network)"
                                         : "standard (frontier permitted)");
  if (got->LocalOnly) {
    io.Out << "  limit: a local address that proxies to a hosted model under a local-looking name (e.g. LiteLLM) "
              "counts as LOCAL until an operator marks the endpoint hosted (zelto endpoint hosted <id> yes)\n";
  }
  return {};
}

Result<> policySet(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                   const Streams& io) {
  base::FlagSet fs("policy set");
  auto* project = fs.String("project", cfg.Project, "project");
  // The default is true, so a bare policy set turns local-only on; going back to standard takes an
  // explicit false value.
  auto* local_only = fs.Bool("local-only", true, kLocalOnlyHelp);
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  // The coordinator stores the whole row, so the command mode goes back to
  // permissive: GET /policy does not show it to keep.
  wire::ProjectPolicy p;
  p.Project = *project;
  p.LocalOnly = *local_only;
  if (auto r = SetPolicy(c, ctx, p); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("policy set: project %q local-only=%v", *project, *local_only) << "\n";
  return {};
}

Result<> policyRm(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                  const Streams& io) {
  base::FlagSet fs("policy rm");
  auto* project = fs.String("project", cfg.Project, "project");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  if (auto r = DeletePolicy(c, ctx, *project); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("policy removed for project %q", *project) << "\n";
  return {};
}

// Without a policy the command still succeeds, and says that approvals may be required by a
// pipeline definition instead.
Result<> landPolicyShow(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                        const Streams& io) {
  base::FlagSet fs("land-policy show");
  auto* project = fs.String("project", cfg.Project, "project");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto got = GetLandPolicy(c, ctx, *project);
  if (!got) return base::Fail(got.error());
  if (!got->Configured) {
    io.Out << base::Sprintf(
                  "land-policy: none for project %q (no project policy: any admin may land; a pipeline definition's "
                  "land_config may still require approvals)",
                  *project)
           << "\n";
    return {};
  }
  // AllowedLanders is optional; unset and empty both read as "any admin". The dereference is
  // reached only for a non-empty list, so the optional is known to hold a value there.
  const std::string landers = got->AllowedLanders.value_or(wire::StrList{}).empty()
                                  ? std::string("any admin")
                                  : base::JoinStrings(*got->AllowedLanders, ", ");
  // Only the exact word "manual" selects the manual text; any other value, the empty one included,
  // is shown as a forge merge. This matches landPolicyEffect, which sends forge as an empty
  // string.
  const std::string effect = got->Effect == "manual"
                                 ? "MANUAL — an operator merges by hand; land records the external merge"
                                 : "forge merge (the coordinator merges through the project's forge)";
  io.Out << base::Sprintf("land-policy (%s)\n  min approvers: %d\n  may land:      %s\n  land effect:   %s\n",
                          got->Project, got->MinApprovers, landers, effect);
  return {};
}

// Replaces approvers and landers together: a flag left out sends its default, so setting only
// --landers also sends one approver, and setting only --min-approvers sends an empty lander list.
Result<> landPolicySet(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                       const Streams& io) {
  base::FlagSet fs("land-policy set");
  auto* project = fs.String("project", cfg.Project, "project");
  auto* min = fs.Int("min-approvers", 1, "distinct approvals required before land");
  auto* landers = fs.String("landers", "", "comma list of principal names or roles allowed to land ('' = any admin)");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  std::vector<std::string> list;
  size_t start = 0;
  // Splits on commas, trims each piece and drops empty ones. For "ops,,qa" the start moves 0, 4,
  // 5, 8 and the list is {ops, qa}. The bound is <= so that the empty tail after a closing comma
  // is still a valid substr; an empty flag runs once and gives an empty list.
  while (start <= landers->size()) {
    size_t comma = landers->find(',', start);
    // The last piece has no comma after it, so the end of the string acts as one; the start then
    // moves past the size and ends the loop.
    if (comma == std::string::npos) comma = landers->size();
    std::string piece = base::TrimSpace(std::string_view(*landers).substr(start, comma - start));
    if (!piece.empty()) list.push_back(std::move(piece));
    start = comma + 1;
  }
  // An empty effect leaves the stored one alone.
  wire::LandPolicy p;
  p.Project = *project;
  p.MinApprovers = *min;
  p.AllowedLanders = list;
  if (auto r = SetLandPolicy(c, ctx, p); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("land-policy set: project %q → %d approver(s), landers=%v (land effect unchanged)", *project,
                          *min, list)
         << "\n";
  return {};
}

// Changes only how a land is carried out, through its own call, so approvers and landers stay as
// they are.
Result<> landPolicyEffect(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                          const Streams& io) {
  base::FlagSet fs("land-policy effect");
  auto* project = fs.String("project", cfg.Project, "project");
  // The word and --project come in either order: parse, take a word, parse again.
  std::vector<std::string> words;
  std::vector<std::string> left = args;
  // For "manual --project p" the first pass stops at manual, which is taken as a word; the second
  // parses --project p and leaves nothing, which ends the loop. Each pass that goes on removes at
  // least one word, so it finishes. The same flag set is used throughout, so a project found in
  // any pass is kept.
  while (true) {
    if (auto stop = parseOrExit(fs, left, io)) return base::Fail(stop);
    if (fs.NArg() == 0) break;
    words.push_back(fs.Arg(0));
    left.assign(fs.Args().begin() + 1, fs.Args().end());
  }
  // Checked after all passes, so the count covers words on both sides of the flag. None or two
  // words both give the usage error and nothing is sent.
  if (words.size() != 1) {
    return base::Fail(
        base::Errorf("usage: zelto land-policy effect <manual|forge> [--project p] (the effect and --project may "
                     "appear in either order; got %d positional arguments)",
                     words.size()));
  }
  const std::string& word = words[0];
  std::string effect;
  // "manual" is the only effect sent by name. "forge" and an empty word both leave the effect
  // empty, which is the form this call uses for a forge merge. In landPolicySet an empty effect
  // means something else: leave the stored one alone.
  if (word == "manual") {
    effect = "manual";
  } else if (word != "forge" && !word.empty()) {
    return base::Fail(base::Errorf("unknown effect %q (want \"manual\" or \"forge\")", word));
  }
  if (auto r = SetLandEffect(c, ctx, *project, effect); !r) return base::Fail(r.error());
  if (effect == "manual") {
    io.Out << base::Sprintf(
                  "land effect for %q → MANUAL: an operator merges by hand and land records the external merge. "
                  "Approvers and landers are unchanged.",
                  *project)
           << "\n";
  } else {
    io.Out << base::Sprintf("land effect for %q → forge merge. Approvers and landers are unchanged.", *project) << "\n";
  }
  return {};
}

Result<> landPolicyRm(const base::Context& ctx, Client& c, const Config& cfg, const std::vector<std::string>& args,
                      const Streams& io) {
  base::FlagSet fs("land-policy rm");
  auto* project = fs.String("project", cfg.Project, "project");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  if (auto r = DeleteLandPolicy(c, ctx, *project); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("land-policy removed for project %q", *project) << "\n";
  return {};
}

// Explanations for the modes printFrontier knows. The map is built on the first call and the same
// object is returned by reference afterwards.
const std::map<std::string, std::string>& frontierModes() {
  static const std::map<std::string, std::string> modes = {
      {"off", "paused — no frontier (paid) tasks are dispatched"},
      {"on", "on — frontier tasks dispatch whenever a frontier worker is free"},
      {"auto", "auto — frontier tasks dispatch only when queued (idle = no spend)"},
  };
  return modes;
}

}  // namespace

void printFrontier(std::ostream& out, const std::string& mode) {
  out << base::Sprintf("frontier: %s", mode) << "\n";
  // The iterator and end() come from two separate calls, which is valid only because frontierModes
  // returns the same map each time. A mode without an entry prints just its name, so an unfamiliar
  // answer is still shown.
  if (auto it = frontierModes().find(mode); it != frontierModes().end()) {
    out << base::Sprintf("          %s", it->second) << "\n";
  }
}

// An empty capability is a state of its own, meaning land tasks are off, so it gets its own text
// and returns early.
void printLandCapability(std::ostream& out, const std::string& capability) {
  if (capability.empty()) {
    out << "land-capability: (unset)\n"
        << "                 no land task is emitted — the reactor behaves as it did\n"
        << "                 before land tasks existed\n";
    return;
  }
  out << base::Sprintf("land-capability: %s", capability) << "\n"
      << base::Sprintf("                 an approved pipeline emits a `land` task requiring %q", capability) << "\n"
      << "                 ⚠ POST /tasks/{id}/land is admin-pinned, so the holder of\n"
      << "                   this capability must also hold an admin token\n";
}

// The subcommand is settled before any flags are parsed, since each handler owns its flag set; an
// unknown word fails without a request.
Result<> CmdPolicy(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  const Config cfg = LoadConfig(io.Err);
  const std::string sub = subOf(args, "show");
  if (sub == "show") return policyShow(ctx, c, cfg, restOf(args), io);
  if (sub == "set") return policySet(ctx, c, cfg, restOf(args), io);
  if (sub == "rm") return policyRm(ctx, c, cfg, restOf(args), io);
  return base::Fail(base::Errorf("unknown policy subcommand %q (want show|set|rm)", sub));
}

Result<> CmdLandPolicy(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  const Config cfg = LoadConfig(io.Err);
  const std::string sub = subOf(args, "show");
  if (sub == "show") return landPolicyShow(ctx, c, cfg, restOf(args), io);
  if (sub == "set") return landPolicySet(ctx, c, cfg, restOf(args), io);
  if (sub == "effect") return landPolicyEffect(ctx, c, cfg, restOf(args), io);
  if (sub == "rm") return landPolicyRm(ctx, c, cfg, restOf(args), io);
  return base::Fail(base::Errorf("unknown land-policy subcommand %q (want show|set|effect|rm)", sub));
}

// Each valid subcommand fills the same result, and what is printed is the capability the
// coordinator answered with, not the word that was typed.
Result<> CmdLandCapability(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io) {
  // Returns before a subcommand is chosen, because the default, show, would send a request.
  if (inHelpMode()) return {};
  const std::string sub = subOf(args, "show");
  Result<wire::LandCapability> got;
  if (sub == "show") {
    got = GetLandCapability(c, ctx);
  } else if (sub == "off") {
    // Off is the empty capability; set refuses an empty one, so land tasks cannot be switched off
    // by a forgotten or blank argument.
    got = SetLandCapability(c, ctx, "");
  } else if (sub == "set") {
    // The capability is trimmed before the check, so a word of blanks counts as missing. Words
    // after it are ignored.
    const std::string cap = args.size() > 1 ? base::TrimSpace(args[1]) : std::string();
    if (cap.empty()) {
      return base::Fail(base::NewError("land-capability set: needs a capability (use `off` to emit no land task)"));
    }
    got = SetLandCapability(c, ctx, cap);
  } else {
    return base::Fail(base::Errorf("unknown land-capability subcommand %q (want show|set|off)", sub));
  }
  if (!got) return base::Fail(got.error());
  printLandCapability(io.Out, got->Capability);
  return {};
}

// The three subcommands share one flag set, parsed before the subcommand is checked, so a bad flag
// is reported ahead of an unknown word. An address is handled as plain text and passed on without
// a check of its form.
Result<> CmdLandDenyIdentity(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                             const Streams& io) {
  const Config cfg = LoadConfig(io.Err);
  const std::string sub = subOf(args, "show");
  base::FlagSet fs("land deny-identity " + sub);
  auto* project = fs.String("project", cfg.Project, "project");
  if (auto stop = parseOrExit(fs, restOf(args), io)) return base::Fail(stop);
  if (sub == "show") {
    auto got = DeniedIdentities(c, ctx, *project);
    if (!got) return base::Fail(got.error());
    // The empty list is spelled out below because it is not neutral: it can cause merges to be
    // refused, so the output says so and shows the command that adds an address.
    if (!got->empty()) {
      io.Out << base::Sprintf("deny-identity (%s): %d address(es) that may never be merged", *project, got->size())
             << "\n";
      for (const auto& a : *got) io.Out << "  " << a << "\n";
      return {};
    }
    io.Out << base::Sprintf("deny-identity (%s): none configured", *project) << "\n"
           << "  ⛔ a merge-land on a repo that is public, or whose visibility cannot be\n"
           << "     determined, is REFUSED until at least one address is set (DNL 39).\n"
           << base::Sprintf("     add one: zelto land deny-identity add --project %s <address>", *project) << "\n";
    return {};
  }
  if (sub == "add" || sub == "remove") {
    // Exactly one address per call. Two addresses give the usage error rather than a partly
    // applied change.
    if (fs.NArg() != 1)
      return base::Fail(base::Errorf("usage: zelto land deny-identity %s --project <p> <address>", sub));
    const std::string& address = fs.Arg(0);
    auto done =
        sub == "add" ? AddDeniedIdentity(c, ctx, *project, address) : RemoveDeniedIdentity(c, ctx, *project, address);
    if (!done) return base::Fail(done.error());
    // Confirms the action without repeating the address.
    io.Out << base::Sprintf("deny-identity (%s): %s", *project, sub == "add" ? "added" : "removed") << "\n";
    return {};
  }
  return base::Fail(base::Errorf("unknown subcommand %q: want add, remove or show", sub));
}

// Reads or sets the frontier mode; the setting words are also the mode names, so sub is sent as it
// is. Both paths print the mode in the coordinator's answer.
Result<> CmdFrontier(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (inHelpMode()) return {};
  const std::string sub = subOf(args, "status");
  Result<wire::FrontierInfo> got;
  // A new mode has to be added here, in the error text below and in frontierModes; without the map
  // entry it would print with no explanation.
  if (sub == "on" || sub == "off" || sub == "auto") {
    got = SetFrontier(c, ctx, sub);
  } else if (sub == "status") {
    got = GetFrontier(c, ctx);
  } else {
    return base::Fail(base::Errorf("unknown frontier subcommand %q (want status|off|on|auto)", sub));
  }
  if (!got) return base::Fail(got.error());
  printFrontier(io.Out, got->Mode);
  return {};
}

}  // namespace zk::cli
