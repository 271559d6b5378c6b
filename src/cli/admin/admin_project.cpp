// project, projects and protocol: creating, selecting, retiring and
// deleting projects, their repository settings and their protocol text.
// No flag sets: the few options are found by scanning the words.
#include <iterator>
#include <optional>
#include <ostream>

#include "base/file.h"
#include "base/format.h"
#include "cli/admin/admin.h"
#include "cli/client_internal.h"
#include "cli/config.h"
#include "cli/frame_internal.h"
#include "cli/routes_projects.h"

namespace zk::cli {

namespace {

// The configuration saved again with only the project changed, after the
// coordinator accepted the project.
Result<> switchProject(const std::string& name, const Streams& io) {
  // The saved configuration is read back first because SaveCLIConfigFull takes all five values at
  // once. Coordinator, token, worker and worker name are handed over as loaded, and the project is
  // the one value that differs.
  const Config cfg = LoadConfig(io.Err);
  // The confirmation below is printed after a successful save, so "now on project" is not shown
  // when the save failed.
  if (auto r = SaveCLIConfigFull(cfg.Coordinator, cfg.Token, cfg.Worker, cfg.WorkerName, name); !r) {
    return base::Fail(base::Errorf("save config: %w", r.error()));
  }
  io.Out << "now on project " << name << "\n";
  return {};
}

// The first word, for the verbs that take a name and nothing else.
std::string firstWord(const std::vector<std::string>& args) { return args.empty() ? std::string() : args[0]; }

}  // namespace

// Runs in three steps: refuse a name the coordinator lists as retired, call CreateProject for it,
// then store it through switchProject. The local configuration is written last, so a refusal or an
// error on the way leaves the previously selected project in place.
Result<> CmdProjectUse(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (inHelpMode()) return {};
  const std::string name = firstWord(args);
  if (name.empty()) return base::Fail(base::NewError("usage: zelto project use <name>"));
  // A failed listing is not an error here. The retired check is skipped and CreateProject below
  // gives the final answer.
  if (auto list = ListProjects(c, ctx)) {
    for (const auto& p : *list) {
      // The compare is on the exact name, and the message repeats it as the word to pass to
      // reactivate.
      if (p.Name == name && p.Status == "retired") {
        return base::Fail(
            base::Errorf("project %q is retired — reactivate it first with: zelto project reactivate %s", name, name));
      }
    }
  }
  // Called for listed and unlisted names alike, so selecting a project that is not on the list
  // asks the coordinator to create it.
  if (auto r = CreateProject(c, ctx, name); !r) return base::Fail(r.error());
  return switchProject(name, io);
}

// Scans the words by hand, so the flag may stand before or after the name. The project is created
// on the coordinator first, and the local configuration changes only when the flag was given.
Result<> CmdProjectCreate(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  if (inHelpMode()) return {};
  bool use = false;
  std::string name;
  for (const auto& a : args) {
    if (a == "-use" || a == "--use") {
      use = true;
    } else if (a.starts_with("-")) {
      // A word with a leading dash is taken for a flag and can't be a project name. It stops the
      // command before the coordinator has been asked for anything.
      return base::Fail(base::Errorf("unknown flag %q (usage: zelto project create <name> [--use])", a));
    } else if (name.empty()) {
      // The first plain word is the name and later plain words are passed over: "a b --use" gives
      // name a with use set.
      name = a;
    }
  }
  if (name.empty()) return base::Fail(base::NewError("usage: zelto project create <name> [--use]"));
  // Looked up before the create, since afterwards the name would be listed in either case. The
  // result only picks the wording of the message; CreateProject is called both ways.
  bool existed = false;
  if (auto list = ListProjects(c, ctx)) {
    for (const auto& p : *list) existed = existed || p.Name == name;
  }
  if (auto r = CreateProject(c, ctx, name); !r) return base::Fail(r.error());
  io.Out << (existed ? base::Sprintf("project %q already exists", name) : base::Sprintf("created project %q", name))
         << "\n";
  // Creating and selecting are separate steps: if saving the configuration fails here, the project
  // already exists on the coordinator and the message above has been printed.
  if (use) return switchProject(name, io);
  return {};
}

// Changes the project on the coordinator and leaves the local configuration alone, so a client
// that has this project selected keeps it selected.
Result<> CmdProjectRetire(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  if (inHelpMode()) return {};
  const std::string name = firstWord(args);
  if (name.empty()) return base::Fail(base::NewError("usage: zelto project retire <name>"));
  if (auto r = RetireProject(c, ctx, name); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("retired project %q (reactivate with: zelto project reactivate %s)", name, name) << "\n";
  return {};
}

// The counterpart of retire. It does not select the project; that takes a separate "project use",
// which refuses the name while it is listed as retired.
Result<> CmdProjectReactivate(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io) {
  if (inHelpMode()) return {};
  const std::string name = firstWord(args);
  if (name.empty()) return base::Fail(base::NewError("usage: zelto project reactivate <name>"));
  if (auto r = ReactivateProject(c, ctx, name); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("reactivated project %q", name) << "\n";
  return {};
}

// Needs both a name and a confirming flag. All words are scanned before either is judged, so
// "--yes" counts before or after the name.
Result<> CmdProjectDelete(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  if (inHelpMode()) return {};
  bool confirmed = false;
  std::string name;
  for (const auto& a : args) {
    if (a == "-y" || a == "-yes" || a == "--yes") {
      confirmed = true;
    } else if (a.starts_with("-")) {
      return base::Fail(base::Errorf("unknown flag %q (usage: zelto project delete <name> --yes)", a));
    } else if (name.empty()) {
      name = a;
    }
  }
  // The name is checked before the confirmation because the refusal below quotes it.
  if (name.empty()) return base::Fail(base::NewError("usage: zelto project delete <name> --yes"));
  // No request has been sent at this point, so a call without the flag changes nothing.
  if (!confirmed) {
    return base::Fail(base::Errorf(
        "refusing to delete %q without --yes: this permanently removes the project and ALL its data (board tasks, "
        "facts, protocol, integrations, policies). Retire it first if you haven't",
        name));
  }
  if (auto r = DeleteProject(c, ctx, name); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("deleted project %q and all of its data", name) << "\n";
  return {};
}

// Sends only the settings that were named. Each option has its own optional: one left unset means
// the option was not given, while an empty string is a value in its own right, as "--delivery
// push" shows.
Result<> CmdProjectSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (inHelpMode()) return {};
  constexpr std::string_view usage =
      "zelto project set <name> [--repo URL] [--base REF] [--build CMD] [--delivery push|bundle]";
  std::optional<std::string> repo, base_ref, build, delivery;
  std::string name;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Points at the optional that belongs to this word, or stays null when the word is not one of
    // the four options. The value handling below is then shared by all four.
    std::optional<std::string>* slot = nullptr;
    if (a == "--repo") slot = &repo;
    if (a == "--base") slot = &base_ref;
    if (a == "--build") slot = &build;
    if (a == "--delivery") slot = &delivery;
    if (slot != nullptr) {
      // Tested before the index is moved on, so an option standing last is reported instead of
      // read past the end of the words.
      if (i + 1 == args.size()) return base::Fail(base::Errorf("%s requires a value", a));
      const std::string& v = args[++i];
      // Catches a forgotten value: in "--repo --base main" the word after --repo is --base, which
      // would otherwise be stored as the repository. A value with a single dash, such as "-x", is
      // accepted.
      if (v.starts_with("--")) {
        return base::Fail(
            base::Errorf("%s requires a value, got %q (which looks like a flag — did you omit the value?)", a, v));
      }
      // Checked against the word as typed, before push is turned into an empty string. Only this
      // option has a fixed set of values; the other three are passed on as given.
      if (slot == &delivery && v != "push" && v != "bundle") {
        return base::Fail(base::Errorf("--delivery must be push or bundle, got %q", v));
      }
      // push is the coordinator's default route, stored as no route.
      *slot = slot == &delivery && v == "push" ? std::string() : v;
      continue;
    }
    // Option and value must be two words. "--repo=URL" matches none of the four names and ends
    // here as an unknown flag.
    if (a.starts_with("-")) return base::Fail(base::Errorf("unknown flag %q (usage: %s)", a, usage));
    if (name.empty()) name = a;
  }
  if (name.empty()) return base::Fail(base::Errorf("usage: %s", usage));
  // A name with no options passes the checks too, and goes out with all four optionals unset.
  if (auto r = SetProjectConfig(c, ctx, name, repo, base_ref, build, delivery); !r) return base::Fail(r.error());
  io.Out << base::Sprintf("updated config for project %q", name) << "\n";
  return {};
}

// The reading side of "project set". An empty delivery is shown as push, the reverse of what set
// does when it stores push as an empty string. The other fields are printed as they come, so an
// unset one leaves a blank after its label.
Result<> CmdProjectShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (inHelpMode()) return {};
  const std::string name = firstWord(args);
  if (name.empty()) return base::Fail(base::NewError("usage: zelto project show <name>"));
  auto got = GetProjectConfig(c, ctx, name);
  if (!got) return base::Fail(got.error());
  io.Out << "project " << name << ":\n"
         << "  repo:    " << got->RepoURL << "\n"
         << "  base:    " << got->BaseRef << "\n"
         << "  build:   " << got->BuildTest << "\n"
         << "  delivery: " << (got->Delivery.empty() ? std::string("push") : got->Delivery) << "\n";
  return {};
}

// Joins two sources: the list comes from the coordinator, the star from the project in the local
// configuration. If that project is not in the list, no line is starred. Unlike in use and create,
// a failed listing ends the command.
Result<> CmdProjects(const base::Context& ctx, Client& c, const std::vector<std::string>&, const Streams& io) {
  if (inHelpMode()) return {};
  const Config cfg = LoadConfig(io.Err);
  auto list = ListProjects(c, ctx);
  if (!list) return base::Fail(list.error());
  for (const auto& p : *list) {
    io.Out << base::Sprintf("%s %s%s", p.Name == cfg.Project ? "*" : " ", p.Name,
                            p.Status == "retired" ? "  (retired)" : "")
           << "\n";
  }
  return {};
}

// Works on the project selected in the local configuration; the words after the command are not
// looked at.
Result<> CmdProtocol(const base::Context& ctx, Client& c, const std::vector<std::string>&, const Streams& io) {
  if (inHelpMode()) return {};
  const Config cfg = LoadConfig(io.Err);
  auto text = GetProtocol(c, ctx, cfg.Project);
  if (!text) return base::Fail(text.error());
  // An empty protocol counts as none set and gets a hint with success, not an error.
  if (text->empty()) {
    io.Out << base::Sprintf("(no protocol set for project %q — set one with: zelto protocol set <file>)", cfg.Project)
           << "\n";
    return {};
  }
  io.Out << *text << "\n";
  return {};
}

// Reads the whole text from a file or, for "-", from standard input, and stores it for the
// selected project. The text is complete before anything is sent, so a read error leaves the
// stored protocol as it was.
Result<> CmdProtocolSet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (inHelpMode()) return {};
  if (args.empty()) return base::Fail(base::NewError("usage: zelto protocol set <file>|-"));
  std::string content;
  if (args[0] == "-") {
    // Stream buffer iterators copy the characters as they are; formatted reading with >> would
    // drop blanks and line breaks.
    content.assign(std::istreambuf_iterator<char>(io.In), std::istreambuf_iterator<char>());
    // Only bad() is a failure. Running into the end of input is how a normal read finishes.
    if (io.In.bad()) return base::Fail(base::Errorf("read protocol: %w", base::NewError("read error")));
  } else {
    auto bytes = base::ReadFile(args[0]);
    if (!bytes) return base::Fail(base::Errorf("read protocol: %w", bytes.error()));
    content = std::move(*bytes);
  }
  const Config cfg = LoadConfig(io.Err);
  if (auto r = SetProtocol(c, ctx, cfg.Project, content); !r) return base::Fail(r.error());
  // The figure is the size of the string in bytes, so a character outside ASCII counts more than
  // once in UTF-8.
  io.Out << base::Sprintf("protocol set for project %q (%d bytes)", cfg.Project, content.size()) << "\n";
  return {};
}

}  // namespace zk::cli
