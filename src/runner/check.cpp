// The pre-review check stage: a check task's brief verified against the
// task's refs, its gate run check by check against exactly the draft's
// commits, and one evidence report posted with the checks' logs.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope.h"
#include "base/text.h"
#include "contain/disk_usage.h"
#include "contain/disk_verdict.h"
#include "re2/re2.h"
#include "runner/check_internal.h"
#include "runner/config_internal.h"
#include "runner/identity_internal.h"
#include "runner/reports_internal.h"
#include "version/version.h"
#include "wire/evidence.h"

namespace zk::runner {

namespace {

// The markers are matched byte for byte, newlines included. The closing marker takes its own
// newline and the draft heading begins with another, so a blank line has to stand between them.
constexpr std::string_view kGateOpen = "\n## Gate\n\n```json\n";
constexpr std::string_view kGateClose = "\n```\n";
constexpr std::string_view kDraftOpen = "\n## Draft brief\n\n";

// No check may start whose bound would end later than this before the
// deadline: the report must still reach the coordinator in time.
constexpr std::chrono::seconds kDeadlineMargin{60};

// The rank sets the order in which kinds run, lowest first. A kind with runs set to false is known
// but reported as skipped.
struct checkKind {
  std::string_view name;
  int rank;
  bool runs;
  std::string_view command;  // when the item names none
};

// The make kind has no command here because checkCommand builds it from the item's target.
constexpr checkKind kCheckKinds[] = {
    {"fmt", 0, true, "make fmt-check"},
    {"files", 1, false, ""},
    {"secrets", 2, false, ""},
    {"vet", 3, true, "make vet"},
    {"build", 4, true, "go build ./..."},
    {"test", 5, true, "go test -timeout 15m ./..."},
    {"make", 6, true, ""},
    {"red-green", 7, false, ""},
    {"mutants", 8, false, ""},
};

// The result points into the constant table, so it stays valid; an unknown kind gives nullptr,
// which callers must test.
const checkKind* findCheckKind(std::string_view kind) {
  for (const auto& k : kCheckKinds) {
    if (k.name == kind) return &k;
  }
  return nullptr;
}

// Capital letters are refused as well as short forms.
bool isLowerHex40(std::string_view s) {
  return s.size() == 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The lines are views into the text, which must outlive them. The loop also runs when at equals
// the size, so "a\n" gives "a" and an empty line, and empty text gives one empty line.
std::vector<std::string_view> headerLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The first non-space run after "key: " on the first line that has one.
std::string headerValue(std::string_view header, std::string_view key) {
  for (std::string_view line : headerLines(header)) {
    // The length is tested before the two characters are read, so the indexes stay in range. The
    // colon must follow the key directly, so "head" does not match a line that starts with
    // "header:".
    if (!line.starts_with(key) || line.size() <= key.size() + 1 || line[key.size()] != ':' ||
        line[key.size() + 1] != ' ') {
      continue;
    }
    std::string_view rest = line.substr(key.size() + 2);
    // Without a space after the word, end is npos and substr takes the rest of the line. A second
    // space after the colon gives an empty word, and the search goes on to the next line.
    const size_t end = rest.find_first_of(" \t\r\n\v\f");
    std::string_view word = rest.substr(0, end);
    if (!word.empty()) return std::string(word);
  }
  return "";
}

// The first ref with the prefix decides, even when its value is empty. An absent ref also gives
// "", so callers cannot tell the two apart.
std::string firstRefValue(const std::vector<std::string>& refs, std::string_view prefix) {
  for (const auto& ref : refs) {
    if (ref.starts_with(prefix)) return base::TrimSpace(std::string_view(ref).substr(prefix.size()));
  }
  return "";
}

std::string listText(const std::vector<std::string>& items) { return "[" + base::JoinStrings(items, " ") + "]"; }

std::string nowRFC3339() {
  return base::FormatRFC3339(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// ---- kinds and the plan ----

int checkKindRank(std::string_view kind) {
  // An unknown kind gets rank 0, the same as fmt. It sorts to the front but is not run, since
  // checkKindRunsHere refuses it.
  const checkKind* k = findCheckKind(kind);
  return k != nullptr ? k->rank : 0;
}

// The route matters to the plan too: only a required check routed to the executor stops the ones
// after it.
std::string checkKindRoutes(std::string_view kind) {
  return kind == "red-green" || kind == "mutants" ? "reviewer" : "executor";
}

bool checkKindRunsHere(std::string_view kind) {
  const checkKind* k = findCheckKind(kind);
  return k != nullptr && k->runs;
}

// For make the item's own command is ignored. For other kinds a command of blanks counts as none
// and the table's default is used; a test item without one runs "go test -timeout 15m ./...".
std::string checkCommand(const config::CheckItem& item) {
  if (item.Kind == "make") return "make " + item.Target;
  if (!base::TrimSpace(item.Command).empty()) return item.Command;
  const checkKind* k = findCheckKind(item.Kind);
  return k != nullptr ? std::string(k->command) : "";
}

// Build and test items become one check per toolchain, the others one each. With toolchains A and
// B, the items fmt and build give fmt, build@A and build@B. An empty toolchain list leaves build
// and test with no checks.
std::vector<checkSpec> expandGate(const config::CheckGate& gate) {
  std::vector<checkSpec> out;
  for (const auto& item : gate.Items) {
    if (item.Kind == "build" || item.Kind == "test") {
      for (const auto& tc : gate.Toolchains) out.push_back({item.Kind + "@" + tc, item, tc});
    } else if (item.Kind == "make") {
      out.push_back({"make:" + item.Target, item, ""});
    } else {
      out.push_back({item.Kind, item, ""});
    }
  }
  return out;
}

// The result as it stands before anything has run. The log digest is that of empty text, so a
// check that never starts still carries a digest that fits its missing output. The state is left
// for the plan to set.
wire::CheckResult initialCheckResult(const checkSpec& spec) {
  wire::CheckResult r;
  r.ID = spec.id;
  r.Kind = spec.item.Kind;
  r.Required = config::IsRequired(spec.item);
  r.Routes = checkKindRoutes(spec.item.Kind);
  r.Toolchain = spec.toolchain;
  r.TimeoutS = config::Timeout(spec.item).count();
  r.LogSHA256 = base::Sha256Hex("");
  r.Detail = base::json::RawMessage{"{}"};
  return r;
}

// ---- the brief ----

Result<checkBrief> parseCheckBrief(const wire::Task& task) {
  const std::string_view brief = task.Brief;
  const size_t open = brief.find(kGateOpen);
  if (open == std::string_view::npos) return base::Fail(base::NewError("brief carries no ## Gate json block"));
  // Header fields are read only from the text before the gate, so similar lines inside the quoted
  // draft brief cannot be taken for them.
  const std::string_view header = brief.substr(0, open);
  const size_t gate_at = open + kGateOpen.size();
  const size_t close = brief.find(kGateClose, gate_at);
  if (close == std::string_view::npos) return base::Fail(base::NewError("the ## Gate json block is not closed"));
  const std::string_view gate_json = brief.substr(gate_at, close - gate_at);
  // The search starts after the closed gate block, so a draft heading that stands earlier in the
  // brief does not count.
  const size_t draft = brief.find(kDraftOpen, close + kGateClose.size());
  if (draft == std::string_view::npos) return base::Fail(base::NewError("brief carries no ## Draft brief section"));
  std::string_view quoted = brief.substr(draft + kDraftOpen.size());
  // One final newline is dropped and no more: a draft brief that ends in two keeps one, and that
  // one is part of the digest below.
  if (quoted.ends_with("\n")) quoted.remove_suffix(1);

  checkBrief b;
  // The (?m) flag lets ^ and $ match at each line, so the title need not be the first line. The
  // pattern is compiled once and kept.
  static const RE2 title(R"((?m)^# Pre-review checks: task ([0-9a-f]+), draft ([0-9a-f]+), attempt ([0-9]+)$)");
  std::string attempt;
  if (!RE2::PartialMatch(header, title, &b.ParentTask, &b.DraftTask, &attempt)) {
    return base::Fail(base::NewError("brief has no `# Pre-review checks: task …, draft …, attempt …` line"));
  }
  auto n = base::Atoi(attempt);
  // The pattern lets only digits through, so what can still fail here is a number too large for
  // the type.
  if (!n) return base::Fail(base::Errorf("attempt %q: %w", attempt, n.error()));
  b.Attempt = *n;
  b.HeadSHA = headerValue(header, "head");
  b.BaseSHA = headerValue(header, "base");
  b.Deadline = headerValue(header, "deadline");
  b.Branch = headerValue(header, "branch");
  constexpr std::string_view kIDsLine = "expected check ids, in order: ";
  for (std::string_view line : headerLines(header)) {
    if (!line.starts_with(kIDsLine)) continue;
    for (std::string_view id : base::Fields(line.substr(kIDsLine.size()))) b.IDs.emplace_back(id);
    // Only the first such line counts. If there is none the list stays empty and is compared with
    // the gate's ids further down.
    break;
  }

  base::json::Decoder dec(gate_json, base::json::ReadOptions::Strict());
  if (auto decoded = dec.Decode(b.Gate); !decoded) {
    return base::Fail(base::Errorf("the ## Gate block: %w", decoded.error()));
  }
  // The coordinator's own encoding of the gate, so that both digests agree.
  auto compact = base::json::Marshal(b.Gate);
  if (!compact) return base::Fail(base::Errorf("the ## Gate block: %w", compact.error()));
  // The digest covers the gate as encoded again, not the bytes in the brief, so different
  // indentation in the block gives the same value.
  b.GateSHA256 = base::Sha256Hex(*compact);
  b.BriefSHA256 = base::Sha256Hex(quoted);

  // The brief and the task's refs must name the same draft, head and base. The values are
  // references into b and are read while b is still in place.
  const struct {
    std::string_view word, prefix;
    const std::string& value;
  } bound[] = {
      {"draft", "check-draft=", b.DraftTask}, {"head", "check-head=", b.HeadSHA}, {"base", "check-base=", b.BaseSHA}};
  for (const auto& f : bound) {
    const std::string ref = firstRefValue(task.ContextRefs, f.prefix);
    // The empty test is needed because a ref and a header line that are both missing would
    // otherwise compare as equal.
    if (ref.empty() || ref != f.value) {
      return base::Fail(base::Errorf("the brief's %s %q differs from the task's ref %q", f.word, f.value, ref));
    }
  }
  // Only full shas go on to the fetch and the ancestor test, not branch names or shortened forms.
  if (!isLowerHex40(b.HeadSHA) || !isLowerHex40(b.BaseSHA)) {
    return base::Fail(base::NewError("head and base must be 40-hex shas"));
  }
  // The ids are worked out again from the gate and must match the brief's list in content and
  // order, so a list with two ids swapped is refused. The count is tested before that.
  const std::vector<std::string> derived = config::CheckIDs(b.Gate);
  if (derived.size() > kMaxChecksPerTask) {
    return base::Fail(base::Errorf("the gate expands to %d checks, more than the %d one check task may run",
                                   derived.size(), kMaxChecksPerTask));
  }
  if (derived != b.IDs) {
    return base::Fail(base::Errorf("the brief's ids %s are not the gate's %s", listText(b.IDs), listText(derived)));
  }
  const std::string digest = wire::CheckIDsSHA256(b.IDs);
  const std::string ref = firstRefValue(task.ContextRefs, "check-ids-sha256=");
  // A missing ref reads as "" and can never equal a digest, so it is refused here as well.
  if (digest != ref) return base::Fail(base::Errorf("the ids hash to %s, the task's ref says %q", digest, ref));
  // The deadline is tested here because runCheckPlan turns one it cannot parse into 0, which would
  // skip the checks as too late.
  if (!base::ParseRFC3339(b.Deadline)) return base::Fail(base::Errorf("deadline %q is not RFC 3339", b.Deadline));
  return b;
}

// ---- running the plan ----

Result<std::string> checkSource(const seat::Config& cfg, const std::string& project) {
  // The check block's own entry for the project wins over the executor's repoDir. An empty entry
  // counts as none and falls through to the executor.
  if (cfg.Check) {
    if (auto it = cfg.Check->Repos.find(project); it != cfg.Check->Repos.end() && !it->second.empty()) {
      return it->second;
    }
  }
  if (cfg.Executor) {
    if (auto exec = seat::For(cfg.Executor, project); exec && !exec->RepoDir.empty()) return exec->RepoDir;
  }
  return base::Fail(base::Errorf(
      "no fetch source for project %q: the check block has no repos entry and no executor repoDir", project));
}

namespace {

// The report's fixed fields; Started is now.
wire::CheckReportBody checkReportHead(const seat::Config& cfg, const std::string& worker_id, const wire::Task& task,
                                      const checkBrief& brief) {
  wire::CheckReportBody rep;
  rep.ReportVersion = 1;
  rep.CheckTask = task.ID;
  rep.ParentTask = brief.ParentTask;
  rep.Attempt = brief.Attempt;
  rep.DraftTask = brief.DraftTask;
  rep.Branch = brief.Branch;
  rep.BaseSHA = brief.BaseSHA;
  rep.HeadSHA = brief.HeadSHA;
  rep.BriefSHA256 = brief.BriefSHA256;
  rep.GateSHA256 = brief.GateSHA256;
  // The definition is not part of the parsed brief: handle fills it in from the pipeline, and it
  // stays empty when that lookup failed.
  rep.Definition = brief.Definition;
  rep.Deadline = brief.Deadline;
  rep.Worker = {worker_id, cfg.Name, version::Text()};
  rep.Started = nowRFC3339();
  return rep;
}

// The task's scratch directory and, in it, the fetched repository with
// base an ancestor of head: the reason every check errs when one of those
// fails, else "". task_dir is set as soon as it exists.
std::string prepareCheckRepo(const base::Context& ctx, const seat::Config& cfg, const wire::Task& task,
                             const checkBrief& brief, std::string& task_dir, std::string& repo) {
  // The check block must be present; handle turns a task away before this point when it is not.
  const seat::CheckConfig& c = *cfg.Check;
  if (auto made = base::MkdirAll(c.Scratch, 0700); !made) {
    return "scratch dir unusable: " + made.error().Message();
  }
  auto made = base::MakeTempDir(c.Scratch, "check-" + task.ID + "-");
  if (!made) return "scratch dir unusable: " + made.error().Message();
  // This is set before the remaining steps can fail, so that the caller can remove the directory
  // after an early return too.
  task_dir = *made;
  // Free space that cannot be read is treated like too little.
  if (auto free = freeSpace(task_dir); !free || *free < minFreeBytes(c)) {
    return "scratch below min_free_gb";
  }
  auto source = checkSource(cfg, task.Project);
  if (!source) {
    return source.error().Message();
  }
  repo = base::JoinPath({task_dir, "repo.git"});
  if (auto fetched = fetchBySHA(ctx, repo, *source, brief.BaseSHA, brief.HeadSHA); !fetched) {
    return "fetch failed: " + fetched.error().Message();
  }
  // Git counts a commit as its own ancestor, so a head equal to base passes. A git call that fails
  // for another reason ends in the same message.
  if (!isolatedGit(ctx, repo, {"merge-base", "--is-ancestor", brief.BaseSHA, brief.HeadSHA})) {
    return "base is not an ancestor of head";
  }
  return "";
}

// The worktree of the check at pos, made as it starts and counted against
// the task's scratch limit: the task never holds more than one check's
// worktree, and one that alone puts the scratch past its limit is not run.
Result<checkWorktree> worktreeAsItStarts(const base::Context& ctx, const seat::CheckConfig& c, const std::string& repo,
                                         const std::string& task_dir, const std::string& head, size_t pos,
                                         const std::string& id) {
  auto w = makeCheckWorktree(ctx, repo, task_dir, head, static_cast<int>(pos));
  if (!w) return w;
  // The measure covers the whole task directory, so the fetched repository counts toward the limit
  // along with the new worktree.
  const contain::DiskUsage use = contain::MeasureDisk({task_dir}, contain::kDiskMaxEntries, contain::kDiskMaxDepth);
  const int64_t limit = maxScratchBytes(c);
  std::string over;
  // The order of these tests matters: a measure that missed something or stopped at its bounds may
  // hold too small a byte count, so that count is compared only after both are ruled out.
  if (!use.Unseen.empty()) {
    // What the measure could not see is not taken for empty.
    over = base::Sprintf("not run: the measure of the task's scratch could not read %s (%s)", use.Unseen,
                         base::ErrnoText(use.UnseenErr));
  } else if (use.Entries > contain::kDiskMaxEntries || use.TooDeep) {
    over = base::Sprintf(
        "not run: with its worktree the task's scratch holds more than the %d entries or %d nested folders its "
        "measure reads",
        contain::kDiskMaxEntries, contain::kDiskMaxDepth);
  } else if (use.Bytes > static_cast<uint64_t>(limit)) {
    over = base::Sprintf(
        "not run: with its worktree the task's scratch holds %d bytes, past its %d-byte limit (max_scratch_gb)",
        use.Bytes, limit);
  }
  if (over.empty()) return w;
  // The worktree is removed here because the caller gets only an error and has no path to clean
  // up. Left in place, it would also count against the next check.
  base::RemoveTree(w->dir);
  base::Logf("check %s: %s", id, over);
  return base::Fail(base::NewError(over));
}

// The checks in kind order, each on its own worktree, made as it starts;
// each result is set by the first rule that applies to it.
void runCheckPlan(const base::Context& ctx, const seat::Config& cfg, const checkBrief& brief,
                  const std::vector<checkSpec>& specs, const std::string& repo, checkRun& run,
                  std::vector<wire::CheckResult>& results) {
  const seat::CheckConfig& c = *cfg.Check;
  const int64_t deadline = base::ParseRFC3339(brief.Deadline).value_or(0);

  // Positions are sorted instead of the specs, so results keeps the order of the gate while the
  // checks run by rank. For a gate of test then fmt the order is 1, 0, and the report still lists
  // test first.
  std::vector<size_t> order(specs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort is stable, so checks of one kind, such as a build for each toolchain, run in the
  // order the gate gives them.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return checkKindRank(specs[a].item.Kind) < checkKindRank(specs[b].item.Kind);
  });
  checkHost host;
  if (auto home = base::UserHomeDir(); home) host.home = *home;
  host.configPath = cfg.Path;
  host.view = viewSettings(cfg);
  // This holds the id of the first required check that failed. Once it is set, the checks after it
  // are skipped with that id in their reason.
  std::string failed_required;
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const size_t i = order[pos];
    const checkSpec& spec = specs[i];
    wire::CheckResult& r = results[i];
    // The clock is read again for each check, since the ones before it have used up part of the
    // time.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The tests that cost little come first, so no worktree is made for a check that will not
    // start. A failed requirement is named before a missing implementation, a stopping runner or
    // the deadline.
    if (!failed_required.empty()) {
      r.State = "skipped";
      r.Reason = "not started: required executor-routed check " + failed_required + " failed";
    } else if (!checkKindRunsHere(spec.item.Kind)) {
      r.State = "skipped";
      r.Reason = "kind " + spec.item.Kind + " is not implemented by this runner";
    } else if (Error e = ctx.Err()) {
      r.State = "error";
      r.Reason = "runner stopping: " + e.Message();
    } else if (now + config::Timeout(spec.item).count() > deadline - kDeadlineMargin.count()) {
      r.State = "skipped";
      r.Reason = "deadline";
    } else if (auto tree = worktreeAsItStarts(ctx, c, repo, run.taskDir, brief.HeadSHA, pos, spec.id)) {
      // The check's repository is read-only to it: each worktree is made
      // from what was fetched, whatever an earlier check did.
      runOneCheck(ctx,
                  {.config = c,
                   .host = host,
                   .gateToolchains = brief.Gate.Toolchains,
                   .taskDir = run.taskDir,
                   .repo = repo,
                   .spec = spec,
                   .worktree = *tree},
                  r, run.logs);
    } else {
      r.State = "error";
      r.Reason = tree.error().Message();
    }
    // Only the state "fail" stops the plan. A check that ended in "error" or was skipped does not,
    // and neither does one that is optional or routed to the reviewer.
    if (r.State == "fail" && r.Required && r.Routes == "executor" && failed_required.empty()) failed_required = r.ID;
  }
}

}  // namespace

// Returns a report with one result per check even when the setup failed. The task directory is
// left in place, and the caller has to remove it once the logs are no longer needed.
checkRun runCheckTask(const base::Context& ctx, const seat::Config& cfg, const std::string& worker_id,
                      const wire::Task& task, const checkBrief& brief) {
  checkRun run;
  const std::vector<checkSpec> specs = expandGate(brief.Gate);
  std::vector<wire::CheckResult> results;
  for (const auto& s : specs) results.push_back(initialCheckResult(s));
  run.report = checkReportHead(cfg, worker_id, task, brief);
  wire::CheckReportBody& rep = run.report;

  // This moves the results and the run out, so it may be called once only and nothing may use them
  // afterwards. The rep reference points into run and is filled before the move.
  auto close = [&] {
    rep.Finished = nowRFC3339();
    rep.Checks = std::move(results);
    return std::move(run);
  };
  auto all_error = [&](const std::string& reason) {
    for (auto& r : results) {
      r.State = "error";
      r.Reason = reason;
    }
  };

  std::string repo;
  // A failed setup is still a normal report: each check gets the state "error" with the same
  // reason, and no check starts.
  if (const std::string reason = prepareCheckRepo(ctx, cfg, task, brief, run.taskDir, repo); !reason.empty()) {
    all_error(reason);
    return close();
  }
  runCheckPlan(ctx, cfg, brief, specs, repo, run, results);
  return close();
}

// ---- the stage ----

checkStage::checkStage(const seatIdentity& id, taskReports& reports)
    : reports_(reports), id_(id), cfg_(id.cfg()), client_(id.client()) {}

// What goes wrong before the checks run, such as a missing check block or a brief that does not
// hold together, fails the task. Once they have run, a failed check is a result in the posted
// report and not a failure of the task.
void checkStage::handle(const base::Context& ctx, const wire::Task& task) {
  if (!cfg_.Check) {
    reports_.reportFail(
        ctx, task.ID,
        base::Errorf("check task requires a check block; this runner has none: %w", seat::ErrRunnerConfigRefuses()));
    return;
  }
  auto brief = parseCheckBrief(task);
  if (!brief) {
    reports_.reportFail(ctx, task.ID, base::Errorf("check task %s: %w", task.ID, brief.error()));
    return;
  }
  // The lookup only adds the definition to the report, so its failure is logged and the checks go
  // ahead.
  if (auto info = client_.PipelineByTaskID(ctx, brief->ParentTask)) {
    brief->Definition = info->Template;
  } else {
    base::Logf("check task %s: pipeline of %s: %v (definition left empty)", task.ID, brief->ParentTask, info.error());
  }
  checkRun run = runCheckTask(ctx, cfg_, id_.workerID(), task, *brief);
  // The guard stands before the encoding and the post, so the directory is removed on each return
  // below, but only after the post has finished with the logs. It keeps its own copy of the path,
  // which is empty when no directory was made. The error code form of remove_all is used because a
  // filesystem error must not throw out of a guard.
  const base::ScopeGuard on_exit([dir = run.taskDir] {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  // The report is encoded once outside the callback, so each call of the callback sends the same
  // bytes.
  auto body = base::json::Marshal(run.report);
  if (!body) {
    reports_.reportFail(ctx, task.ID, base::Errorf("check task %s: encode report: %w", task.ID, body.error()));
    return;
  }
  ::zk::client::CheckReportResult accepted;
  auto posted = reports_.postFinalReport(ctx, task.ID, "check report", [&]() -> Result<> {
    auto r = client_.PostCheckReport(ctx, task.ID, cfg_.Name, *body, run.logs);
    if (!r) return base::Fail(r.error());
    // The answer is kept outside the callback for the log line at the end, which is reached only
    // when the post succeeded.
    accepted = std::move(*r);
    return {};
  });
  // A post that failed is only logged here; this function makes no further report for the task.
  if (!posted) {
    base::Logf("check task %s: post report: %v", task.ID, posted.error());
    return;
  }
  base::Logf("check task %s: report %s posted, overall=%s", task.ID, accepted.ReportID, accepted.Overall);
}

}  // namespace zk::runner
