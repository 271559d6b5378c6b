// The tool definitions, the registry, and the run tool.
#include "executor/tools.h"

#include "base/format.h"
#include "base/json.h"
#include "contain/contain.h"
#include "contain/run_guard.h"
#include "executor/executor_internal.h"

namespace zk::executor {

namespace {

// Builds the registry of tools a model calls and implements the one that runs shell commands.
// ToolsWithPolicy walks the definitions and pairs each with its handler by name, so a name has to
// match in both places. A run call decodes its arguments, checks the allowlist, takes the sandbox
// its context carries for the workspace, and runs the command under a watch of the shown view. The
// output is returned once that watch has reported nothing.
struct runArgs {
  std::string Command;
};
template <class Io>
void JSONFields(Io& io, runArgs& a) {
  io.Field("command", a.Command);
}

// The sandbox an attempt fixed for its workspace, carried by the context
// its tool loop runs under.
struct attemptSandbox {
  Sandbox sandbox;
};

llm::ToolDef def(std::string name, std::string description, std::string schema) {
  return llm::ToolDef{std::move(name), std::move(description), base::json::RawMessage{std::move(schema)}};
}

}  // namespace

base::Context withSandbox(const base::Context& parent, Sandbox sandbox) {
  return base::WithValue(parent, attemptSandbox{std::move(sandbox)});
}

Sandbox sandboxFor(const base::Context& ctx, const std::string& dir) {
  // The folder is compared as text: a sandbox fixed for /w is not found for /w/, which gets the
  // plain one below.
  if (const attemptSandbox* fixed = ctx.Value<attemptSandbox>(); fixed != nullptr && fixed->sandbox.Workspace == dir) {
    return fixed->sandbox;
  }
  // Outside an attempt (a loop on a folder of its caller's) nothing of a
  // seat's is known: the system's view, by name.
  Sandbox plain;
  plain.Workspace = dir;
  plain.View = contain::SystemView();
  return plain;
}

// The limits quoted in these texts (600 lines, 200 matches, 120s) are literals, so a change to the
// constants that enforce them has to be repeated here by hand.
std::vector<llm::ToolDef> toolDefs() {
  return {
      def("read_file",
          "Read a workspace file. Returns a line range with a `[path lines A-B of N]` header. For a large file, DON'T "
          "read from the top and stop \u2014 grep to find the target line, then read that slice with "
          "`offset`/`limit` (or page down using the offset the footer suggests).",
          R"j({"type":"object","properties":{"path":{"type":"string","description":"workspace-relative path"},)j"
          R"j("offset":{"type":"integer","description":"1-based start line (default 1)"},)j"
          R"j("limit":{"type":"integer","description":"max lines to return (default 600)"}},)j"
          R"j("required":["path"],"additionalProperties":false})j"),
      def("write_file", "Create/overwrite a workspace file (creates parent dirs).",
          R"j({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},)j"
          R"j("required":["path","content"],"additionalProperties":false})j"),
      def("edit", "Replace exactly one occurrence of `old` with `new` in a workspace file.",
          R"j({"type":"object","properties":{"path":{"type":"string"},"old":{"type":"string"},"new":{"type":"string"}},)j"
          R"j("required":["path","old","new"],"additionalProperties":false})j"),
      def("list", "List a workspace directory's entries (dirs end in /).",
          R"j({"type":"object","properties":{"path":{"type":"string","description":"defaults to ."}},)j"
          R"j("additionalProperties":false})j"),
      def("grep", "Regex-search files under a workspace path (up to 200 matches; skips .git).",
          R"j({"type":"object","properties":{"pattern":{"type":"string"},)j"
          R"j("path":{"type":"string","description":"defaults to ."}},)j"
          R"j("required":["pattern"],"additionalProperties":false})j"),
      def("run",
          "Run a bash command in the workspace (120s timeout). Returns combined output + exit code; a non-zero exit "
          "is a normal result.",
          R"j({"type":"object","properties":{"command":{"type":"string"}},)j"
          R"j("required":["command"],"additionalProperties":false})j"),
      def("done", "Signal the task is complete with a short summary.",
          R"j({"type":"object","properties":{"summary":{"type":"string"}},)j"
          R"j("required":["summary"],"additionalProperties":false})j"),
  };
}

Tool makeRun(const RunPolicy& policy) {
  // The settings are copied out of policy because the handler outlives this call and may outlive
  // the caller's policy.
  const std::vector<std::string> allowed = policy.Allowed;
  const size_t cap = static_cast<size_t>(policy.MaxOutputBytes > 0 ? policy.MaxOutputBytes : kDefaultMaxOutputBytes);
  const std::chrono::nanoseconds timeout = policy.Timeout > std::chrono::nanoseconds::zero()
                                               ? policy.Timeout
                                               : std::chrono::nanoseconds(kDefaultCommandTimeout);
  const std::vector<std::string> hidden = policy.Hidden;

  Tool tool;
  tool.Run = [allowed, cap, timeout, hidden](const base::Context& ctx, const std::string& work_dir,
                                             std::string_view raw) -> Result<std::string> {
    runArgs args;
    if (auto r = base::json::Unmarshal(raw, args, base::json::ReadOptions::Lenient()); !r) {
      return base::Fail(base::Errorf("invalid arguments: %w", r.error()));
    }
    if (Error refused = CommandAllowed(args.Command, allowed)) return base::Fail(refused);

    // The clock starts before the guard and the sandbox are set up, so their time counts against
    // the command's limit.
    auto [tctx, cancel] = base::WithTimeout(ctx, timeout);
    const shownGuard* guard = shownGuardOf(ctx);
    Sandbox sandbox = sandboxFor(ctx, work_dir);
    // The policy's hidden paths are added to those the attempt already hides. sandbox is this
    // call's own copy, so they do not pile up from one call to the next.
    sandbox.Hidden.insert(sandbox.Hidden.end(), hidden.begin(), hidden.end());
    OutputBuffer out;
    // not_run holds a failure to confine, when no command was started; err holds how a started
    // command ended. Keeping them apart lets the checks below report each in its own words.
    Error err, not_run;
    bool timed_out = false;
    auto appeared =
        contain::RunGuarded(tctx, guard != nullptr ? guard->Views() : nullptr, sandbox.View, "found after the command",
                            [&](const base::Context& c, const std::shared_ptr<const contain::View>& view) {
                              ContainedCommand cmd;
                              cmd.ctx = c;
                              cmd.Argv = {"bash", "-lc", args.Command};
                              cmd.Env = minimalEnv();
                              cmd.Dir = work_dir;
                              // Confine has to see the view the guard handed in, not the one the
                              // sandbox came with, so this assignment stays ahead of it.
                              sandbox.View = view;
                              if (auto confined = Confine(cmd, sandbox); !confined) {
                                not_run = confined.error();
                                return;
                              }
                              cmd.WaitDelay = ApplyProcessGroup(cmd);
                              auto ran = RunGrouped(cmd, cap);
                              out = std::move(ran.Value);
                              err = ran.Err;
                              // Read as soon as the command returns: a deadline that passes later
                              // does not turn a finished command into a timed-out one.
                              timed_out = base::Is(tctx.Err(), base::ErrDeadlineExceeded());
                            });
    cancel();
    // The checks from here on run from the gravest outcome to the mildest, and the first that
    // applies decides the answer. Withheld output comes before the time-out and the exit code, so
    // neither of those hides it.
    if (!appeared) return base::Fail(base::Errorf("command not run: %w", appeared.error()));
    if (not_run) return base::Fail(not_run);
    // A shown folder is the host's own as the command runs: what appeared
    // in it meanwhile, the command may have read.
    if (!appeared->empty()) {
      return base::Fail(base::Errorf("the command's output is withheld: %s", contain::AppearedWhileItRan(*appeared)));
    }
    // Tested before err, so that a command stopped by its deadline is reported as timed out and
    // not by the error its end left behind.
    if (timed_out) return base::Fail(base::Errorf("command timed out after %s", base::FormatDuration(timeout)));

    int code = 0;
    if (err) {
      // An ExitError means the command ran and failed by its own account, which is a normal
      // result: a grep without a match sets code to 1 and the text ends in "[exit 1]". Other
      // errors fail the call.
      const auto* exit = base::As<ExitError>(err);
      if (exit == nullptr) return base::Fail(base::Errorf("run command: %w", err));
      code = exit->ExitCode();
    }
    return base::Sprintf("$ %s\n%s%s\n[exit %d]", args.Command, out.Data,
                         out.Truncated ? "\n\u2026 [output truncated]" : "", code);
  };
  for (auto& d : toolDefs()) {
    if (d.Name == "run") tool.Def = d;
  }
  return tool;
}

Registry ToolsWithPolicy(const RunPolicy& policy) {
  using fileTool = Result<std::string> (*)(const std::string&, std::string_view);
  using readingTool = Result<std::string> (*)(const base::Context&, const std::string&, std::string_view);
  // These handlers take no context. A function pointer drops default arguments, so list, which has
  // a bounds parameter left to its default, is wrapped in a lambda.
  const std::map<std::string, fileTool> files = {
      {"write_file", writeFileTool},
      {"edit", editTool},
      {"list", [](const std::string& work_dir, std::string_view raw) { return listTool(work_dir, raw); }}};
  // These take the context because they may read for long, and an ended context stops them between
  // pieces of a file.
  const std::map<std::string, readingTool> reading = {
      {"read_file", [](const base::Context& ctx, const std::string& work_dir,
                       std::string_view raw) { return readFileTool(ctx, work_dir, raw); }},
      {"grep", [](const base::Context& ctx, const std::string& work_dir, std::string_view raw) {
         return grepTool(ctx, work_dir, raw);
       }}};
  Registry reg;
  for (auto& d : toolDefs()) {
    if (d.Name == "run") {
      reg.emplace(d.Name, makeRun(policy));
    } else if (d.Name == "done") {
      reg.emplace(d.Name, Tool{d, [](const base::Context&, const std::string&, std::string_view raw) {
                                 return doneTool(raw);
                               }});
    } else if (auto r = reading.find(d.Name); r != reading.end()) {
      reg.emplace(d.Name, Tool{d, r->second});
    } else {
      // at throws when a definition has no handler, so a tool added to toolDefs alone fails as the
      // registry is built, not at its first call. The pointer is captured by value because the map
      // is gone once this function returns.
      fileTool fn = files.at(d.Name);
      reg.emplace(d.Name, Tool{d, [fn](const base::Context&, const std::string& work_dir, std::string_view raw) {
                                 return fn(work_dir, raw);
                               }});
    }
  }
  return reg;
}

}  // namespace zk::executor
