// pipeline: the definitions the coordinator's reactor runs. A file is
// loaded with the coordinator's own strict loader before anything is sent,
// and what is sent is the loaded definition, never the file's bytes.
#include <iterator>
#include <ostream>
#include <sstream>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "cli/admin/admin.h"
#include "cli/frame_internal.h"
#include "cli/routes_pipelines.h"
#include "config/definition.h"

namespace zk::cli {

namespace {

// Lets an operator list, show, store, check and remove pipeline definitions. CmdPipeline picks a
// handler by the first word, and each handler makes one coordinator call and prints the answer.
// Storing and checking share one path: the text is read from a file or standard input, parsed
// locally, and only then sent, so a malformed file never reaches the coordinator. Results go to
// standard output, while warnings, refusals and help after a usage mistake go to the error stream.
// No state is kept between calls.
Result<std::string> readDefinitionFile(const std::string& path, std::istream& in) {
  if (path == "-") {
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of input is the normal way out of the read above, so only bad() is an
    // error. Empty input is returned as an empty string and left for the loader to judge.
    if (in.bad()) return base::Fail(base::Errorf("read stdin: %w", base::NewError("read error")));
    return all;
  }
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(base::Errorf("read %s: %w", path, bytes.error()));
  return *bytes;
}

Result<> pipelineList(const base::Context& ctx, Client& c, const Streams& io) {
  auto defs = ListPipelineDefinitions(c, ctx);
  if (!defs) return base::Fail(defs.error());
  // The column widths here must match those of the row format below, or the headings drift away
  // from their values. LANDS shows a boolean.
  io.Out << base::Sprintf("%-24s %-9s %-7s %s", "NAME", "SOURCE", "LANDS", "STAGES") << "\n";
  for (const auto& d : *defs) {
    io.Out << base::Sprintf("%-24s %-9s %-7v %s", d.Name, d.Source, d.ParentLands, base::JoinStrings(d.Stages, " -> "))
           << "\n";
  }
  return {};
}

// Scans the words by hand, so --json may stand before or after the name. The first non-empty word
// that is not the JSON flag becomes the name, and later words are ignored.
Result<> pipelineShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  bool as_json = false;
  std::string name;
  for (const auto& a : args) {
    if (a == "--json" || a == "-json") {
      as_json = true;
    } else if (name.empty() && !a.empty()) {
      name = a;
    }
  }
  if (name.empty())
    return base::Fail(base::NewError("pipeline show: a name is required: zelto pipeline show <name> [--json]"));
  auto got = GetPipelineDefinition(c, ctx, name);
  if (!got) return base::Fail(got.error());
  // The JSON form prints the definition alone, without the source, so the output is a single
  // document.
  if (as_json) {
    auto text = base::json::MarshalIndent(got->Definition, "", "  ");
    if (!text) return base::Fail(base::Errorf("render %q: %w", name, text.error()));
    io.Out << *text << "\n";
    return {};
  }
  io.Out << base::Sprintf("name:   %s\nsource: %s\nlands:  %v\nstages:\n", got->Name, got->Source,
                          got->Definition.ParentLands);
  for (size_t i = 0; i < got->Definition.Stages.size(); ++i) {
    const auto& s = got->Definition.Stages[i];
    // RequiredCaps is optional; an unset list is printed like an empty one. Use --json to look at
    // the definition itself.
    const std::vector<std::string> caps = s.RequiredCaps.value_or(std::vector<std::string>{});
    io.Out << base::Sprintf("  %d %-8s minComplexity=%d caps=%v", i, s.Name, s.MinimumComplexity, caps) << "\n";
  }
  return {};
}

// One body serves both subcommands, so a file goes through the same reading and parsing whether it
// is stored or only checked. The flag decides which coordinator call follows and the name used in
// error texts.
Result<> pipelineSetOrValidate(const base::Context& ctx, Client& c, const std::vector<std::string>& args, bool validate,
                               const Streams& io) {
  const std::string sub = validate ? "validate" : "set";
  std::string path;
  for (size_t i = 0; i < args.size(); ++i) {
    // Words other than the file flag are skipped. If the flag is repeated, the last path wins.
    if (args[i] != "--file" && args[i] != "-file") continue;
    // Must come before the increment below, which would otherwise read past the last word.
    if (i + 1 == args.size()) return base::Fail(base::Errorf("pipeline %s: --file needs a path (or - for stdin)", sub));
    path = args[++i];
  }
  if (path.empty())
    return base::Fail(base::Errorf("pipeline %s: --file <path>|- is required\n%s", sub, pipelineHelpText()));
  auto bytes = readDefinitionFile(path, io.In);
  if (!bytes) return base::Fail(base::Errorf("pipeline %s: %w", sub, bytes.error()));
  // The local parse is the gate for both modes: on failure the command returns before any request.
  auto def = config::Load(*bytes);
  if (!def) return base::Fail(base::Errorf("pipeline %s: %s is not a valid definition: %w", sub, path, def.error()));
  if (!validate) {
    auto stored = SetPipelineDefinition(c, ctx, *def);
    if (!stored) return base::Fail(stored.error());
    io.Out << base::Sprintf("%s: stored", def->Name) << "\n";
    // Stored and runnable are separate answers. The definition has been written at this point, so
    // this is a warning on the error stream and the command still succeeds.
    if (!stored->Dispatchable) {
      io.Err << base::Sprintf(
          "⛔ WARNING: %s is stored but NOT DISPATCHABLE — no task can run it until its shape is one v1 "
          "supports:\n   %s\n",
          def->Name, stored->Warning);
    }
    return {};
  }
  auto checked = ValidatePipelineDefinition(c, ctx, *def);
  if (!checked) return base::Fail(checked.error());
  // A refusal lists each broken rule on the error stream and then fails the command, so a script
  // can rely on the exit status. Three errors give "3 rule(s) refused".
  if (!checked->OK) {
    io.Err << base::Sprintf("%s: would be REFUSED (nothing was written)", def->Name) << "\n";
    for (const auto& e : checked->Errors) io.Err << "  " << e << "\n";
    return base::Fail(base::Errorf("pipeline validate: %d rule(s) refused %q", checked->Errors.size(), def->Name));
  }
  io.Out << base::Sprintf("%s: would be accepted (nothing was written)", def->Name) << "\n";
  // Being accepted does not mean tasks can run it; as with set, that is reported as a warning and
  // not as a failure.
  if (!checked->Dispatchable) {
    io.Err << base::Sprintf("⛔ WARNING: %s would be stored but NOT DISPATCHABLE — no task could run it:\n   %s\n",
                            def->Name, checked->Warning);
  }
  return {};
}

// Tells apart an override that uncovered a shipped definition, a plain removal, and nothing
// removed. All three succeed, so removing a name twice is not an error.
Result<> pipelineRemove(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (args.empty() || args[0].empty()) {
    return base::Fail(base::NewError("pipeline rm: a name is required: zelto pipeline rm <name>"));
  }
  const std::string& name = args[0];
  auto got = DeletePipelineDefinition(c, ctx, name);
  if (!got) return base::Fail(got.error());
  if (got->Removed && got->ShippedRestored) {
    io.Out << base::Sprintf("%s: override removed; the shipped definition is in effect again", name) << "\n";
  } else if (got->Removed) {
    io.Out << base::Sprintf("%s: removed", name) << "\n";
  } else {
    bool shipped = false;
    // The answer does not say why nothing was removed, so the name is compared with the
    // definitions built into this program to choose the message.
    for (const auto& d : config::DefaultDefinitions()) shipped = shipped || d.Name == name;
    io.Out << (shipped ? base::Sprintf("%s: nothing to remove; the shipped definition was already in effect", name)
                       : base::Sprintf("%s: nothing to remove; no definition by that name is stored", name))
           << "\n";
  }
  return {};
}

}  // namespace

Result<> CmdPipeline(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  // Help mode ends here, before the missing-subcommand error and before any request.
  if (inHelpMode()) return {};
  if (args.empty()) {
    io.Err << pipelineHelpText();
    return base::Fail(base::NewError("pipeline: a subcommand is required"));
  }
  const std::string& sub = args[0];
  // Safe to skip one word without a further check, because an empty list has already returned
  // above.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "list") return pipelineList(ctx, c, io);
  if (sub == "show") return pipelineShow(ctx, c, rest, io);
  if (sub == "set") return pipelineSetOrValidate(ctx, c, rest, false, io);
  if (sub == "validate") return pipelineSetOrValidate(ctx, c, rest, true, io);
  if (sub == "rm") return pipelineRemove(ctx, c, rest, io);
  io.Err << pipelineHelpText();
  return base::Fail(base::Errorf("pipeline: unknown subcommand %q", sub));
}

}  // namespace zk::cli
