// Render tasks: the task's command run on the render host over ssh, input
// files staged there first (by rsync from where they came: a file of this
// machine from a copy read as the seat's commands read it; else from the
// coordinator), outputs copied back and stored as the task's files; one
// zero-token ledger row per task against the render endpoint.
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "executor/tools.h"
#include "runner/identity_internal.h"
#include "runner/prompt_internal.h"
#include "runner/records_internal.h"
#include "runner/render_internal.h"
#include "runner/reports_internal.h"

namespace zk::runner {

namespace {

constexpr std::string_view kRenderStage = "render";
constexpr std::string_view kTruncatedMark = "… [output truncated]\n";

// The last element of a stored or remote name when it can name a file in a
// directory of ours; "" when it cannot ("", ".", "..", "/").
std::string usableName(std::string_view name) {
  const std::string base = base::BasePath(name);
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos) return "";
  return base;
}

// Bounds what a report quotes to the last kRenderOutputTail bytes, plus the mark. The mark also
// goes on when the runner already dropped earlier output (cut), even if what is left fits the
// limit; without that test a trimmed output would pass for a complete one.
std::string displayOutput(const commandOutput& out) {
  if (!out.cut && out.output.size() <= kRenderOutputTail) return out.output;
  std::string_view tail = out.output;
  if (tail.size() > kRenderOutputTail) tail = tail.substr(tail.size() - kRenderOutputTail);
  return std::string(kTruncatedMark) + std::string(tail);
}

}  // namespace

// Runs one program to its end and gives back the tail of its output with an exit code. err is set
// only when RunProgram itself fails, and code is then -1. A program that ran and exited non-zero
// leaves err empty, so callers have to test both.
commandOutput execCommandRunner(const base::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args) {
  base::RunOptions opts;
  opts.Argv.push_back(program);
  opts.Argv.insert(opts.Argv.end(), args.begin(), args.end());
  // ssh, scp and rsync write their complaints to stderr; merged, they land in the output that the
  // callers' error messages quote from.
  opts.MergeStderr = true;
  opts.StdoutMode = base::OutputMode::Stream;
  // Only the end is kept while the program runs: a render may print far
  // more than it is worth holding.
  std::string tail;
  bool cut = false;
  opts.OnStdout = [&](std::string_view chunk) {
    tail.append(chunk);
    // Trimming waits until the buffer passes twice the limit, so the bytes kept are not shifted on
    // each small chunk. With a limit of N, a buffer of 2N+1 bytes loses its first N+1 and keeps N.
    if (tail.size() > 2 * kRenderOutputTail) {
      tail.erase(0, tail.size() - kRenderOutputTail);
      cut = true;
    }
  };
  // The context's deadline becomes a time span for the child. One already past would give zero or
  // a negative span, so the floor of one nanosecond keeps the timeout positive.
  if (auto deadline = ctx.Deadline()) {
    opts.Timeout =
        std::max<std::chrono::nanoseconds>(*deadline - base::Context::Clock::now(), std::chrono::nanoseconds(1));
  }
  opts.Stop = ctx.stop_token();
  commandOutput out;
  auto ran = base::RunProgram(opts);
  // The callback lets up to twice the limit stand, so the tail is cut once more here. Output that
  // ended between N and 2N bytes is marked as cut only at this point.
  if (tail.size() > kRenderOutputTail) {
    tail.erase(0, tail.size() - kRenderOutputTail);
    cut = true;
  }
  out.output = std::move(tail);
  out.cut = cut;
  // The output gathered so far is already in out, so a run that failed still shows what it
  // printed.
  if (!ran) {
    out.code = -1;
    out.err = ran.error();
    return out;
  }
  // Death by a signal has no exit code of its own; -1 makes it differ from 0, so callers count it
  // as a failure.
  out.code = ran->Signaled ? -1 : ran->ExitCode;
  return out;
}

// Builds the run from three layers: built-in default, then the seat's render settings, then the
// task's own context refs. Refs are read in order, so a later "timeout=" or "workdir=" replaces an
// earlier one. An empty command is the only error.
Result<renderSpec> parseRenderSpec(const wire::Task& task, const seat::RenderConfig& rc) {
  renderSpec spec;
  spec.command = base::TrimSpace(task.Brief);
  if (spec.command.empty()) return base::Fail(base::NewError("render: empty command"));
  spec.bound = rc.TimeoutSec > 0 ? std::chrono::seconds(rc.TimeoutSec) : kDefaultRenderTimeout;
  spec.workDir = rc.WorkDir;
  for (const auto& ref : task.ContextRefs) {
    const size_t eq = ref.find('=');
    // Split at the first '=' only, so a value may itself contain one: "workdir=/srv/a=b" gives
    // "/srv/a=b". Refs without '=' or with another key, such as "file:" and "output:" entries, are
    // passed over here and read by refsAfter.
    if (eq == std::string::npos) continue;
    const std::string key = base::TrimSpace(std::string_view(ref).substr(0, eq));
    const std::string value = base::TrimSpace(std::string_view(ref).substr(eq + 1));
    if (key == "timeout") {
      // A value that is no number, zero or negative leaves the bound as it was, so a task cannot
      // switch the timeout off with "timeout=0".
      if (auto n = base::Atoi(value); n && *n > 0) spec.bound = std::chrono::seconds(*n);
    } else if (key == "workdir") {
      spec.workDir = value;
    }
  }
  return spec;
}

namespace {

// The prefix must stand at the very start of the ref; the rest is trimmed and dropped when empty.
// Order and duplicates are kept, so "file: 12" listed twice yields "12" twice.
std::vector<std::string> refsAfter(const wire::Task& task, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& ref : task.ContextRefs) {
    if (!ref.starts_with(prefix)) continue;
    std::string rest = base::TrimSpace(std::string_view(ref).substr(prefix.size()));
    if (!rest.empty()) out.push_back(std::move(rest));
  }
  return out;
}

}  // namespace

std::vector<std::string> parseOutputs(const wire::Task& task) { return refsAfter(task, "output:"); }
std::vector<std::string> parseInputs(const wire::Task& task) { return refsAfter(task, "file:"); }

// Keeps errors and log lines to a single line. Text without a newline comes back whole.
std::string firstLineOf(std::string_view text) {
  const size_t nl = text.find('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(0, nl));
}

// Makes s one literal word for a POSIX shell. Inside single quotes nothing is special but the
// quote itself, so each one closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. An empty s becomes '', still a word.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::vector<std::string> sshCommonOptions(const seat::RenderConfig& rc) {
  // BatchMode makes ssh fail rather than wait for a password nobody will type. ssh takes the first
  // value it gets for an option, so these two win over a repeat in SSHOpts. The list is shared by
  // ssh, scp and rsync's transport, so SSHOpts must hold options that ssh and scp read alike: a
  // port as "-o Port=N", because -p means something else to scp.
  std::vector<std::string> out = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};
  out.insert(out.end(), rc.SSHOpts.begin(), rc.SSHOpts.end());
  return out;
}

std::string sshTarget(const seat::RenderConfig& rc) {
  return rc.SSHUser.empty() ? rc.SSHHost : rc.SSHUser + "@" + rc.SSHHost;
}

std::vector<std::string> buildSSHArgs(const seat::RenderConfig& rc, const std::string& command,
                                      const std::string& work_dir) {
  std::vector<std::string> args = sshCommonOptions(rc);
  args.push_back(sshTarget(rc));
  // The remote shell interprets the command, so it goes unquoted, while the directory is quoted to
  // stay one word. Joined by &&, a failing cd keeps the command from starting in the wrong place.
  args.push_back(work_dir.empty() ? command : "cd " + shellQuote(work_dir) + " && " + command);
  return args;
}

// Strips the host from "host:path" when it means this machine, comparing with local_host
// regardless of case: on node7, "Node7:/data/a.exr" becomes "/data/a.exr". Another host's source
// comes back unchanged, and materializeInputs relies on that difference to recognise a local file.
std::string rsyncSource(const std::string& source, const std::string& local_host) {
  const size_t colon = source.find(':');
  if (colon == std::string::npos) return source;
  const std::string_view host = std::string_view(source).substr(0, colon);
  if (host.empty() || host == "localhost" || base::EqualFold(host, local_host)) return source.substr(colon + 1);
  return source;
}

std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  const auto whole = d / unit * unit;
  auto rest = d - whole;
  if (rest < rest.zero()) rest = -rest;
  if (rest + rest < unit) return whole;
  return d < d.zero() ? whole - unit : whole + unit;
}

// The class starts its ssh, scp and rsync processes through run_ alone, so passing another
// commandRunner replaces them all.
renderStage::renderStage(const seatIdentity& id, const stageRecords& records, taskReports& reports, commandRunner run)
    : id_(id), records_(records), reports_(reports), run_(std::move(run)) {}

const seat::RenderConfig& renderStage::rc() const {
  // Static because a reference is returned: a seat without render settings gets an empty
  // configuration that outlives the call.
  static const seat::RenderConfig none;
  return id_.cfg().Render ? *id_.cfg().Render : none;
}

// Returns an Error when the run could not be made, and a renderResult when it was, passed or not.
// The summary line comes first in the text, because handle quotes only the first line of a render
// that did not pass.
Result<renderResult> renderStage::runRender(const base::Context& ctx, const wire::Task& task) {
  auto spec = parseRenderSpec(task, rc());
  if (!spec) return base::Fail(spec.error());
  const std::vector<std::string>& allowed = rc().AllowedCmds.empty() ? defaultRenderCommands() : rc().AllowedCmds;
  // The check comes before any ssh process starts, on the trimmed command without the "cd" that
  // buildSSHArgs puts in front.
  if (Error refused = executor::CommandAllowed(spec->command, allowed)) {
    return base::Fail(base::Errorf("render: %w", refused));
  }
  // Read before the bound is set, so that a run ended by it is never found
  // to have taken less than the bound.
  const auto start = base::Context::Clock::now();
  auto [bounded, cancel] = base::WithTimeout(ctx, spec->bound);
  commandOutput out = run_(bounded, "ssh", buildSSHArgs(rc(), spec->command, spec->workDir));
  const auto now = base::Context::Clock::now();
  // Only the bound's own deadline times a render out: a runner stopping
  // ends it as a failed run.
  const bool timed_out = base::Is(bounded.Err(), base::ErrDeadlineExceeded()) && now >= start + spec->bound;
  // timed_out is settled before this call, so ending the context here has no part in that
  // decision.
  cancel();
  const std::string elapsed = base::FormatDuration(roundDuration(now - start, std::chrono::seconds(1)));
  if (timed_out) {
    return renderResult{base::Sprintf("host=%s TIMED OUT after %s\n\n%s", rc().SSHHost, elapsed, displayOutput(out)),
                        false};
  }
  // Tested after the timeout, since a run stopped at its bound may carry an error too and should
  // read as timed out. ssh passes on the remote command's exit code and uses 255 for its own
  // failures, so an unreachable host shows up below as exit=255, not as an error.
  if (out.err) return base::Fail(base::Errorf("render: ssh exec: %w", out.err));
  const bool passed = out.code == 0;
  return renderResult{base::Sprintf("host=%s exit=%d passed=%v dur=%s\n\n%s", rc().SSHHost, out.code, passed, elapsed,
                                    displayOutput(out)),
                      passed};
}

base::Result<> renderStage::scpTo(const base::Context& ctx, const std::string& local, const std::string& remote) {
  std::vector<std::string> args = sshCommonOptions(rc());
  args.push_back(local);
  args.push_back(sshTarget(rc()) + ":" + remote);
  commandOutput out = run_(ctx, "scp", args);
  if (out.err) return base::Fail(base::Errorf("scp push: %w", out.err));
  if (out.code != 0) return base::Fail(base::Errorf("scp push exit %d: %s", out.code, firstLineOf(out.output)));
  return {};
}

base::Result<> renderStage::scpFrom(const base::Context& ctx, const std::string& remote, const std::string& local) {
  std::vector<std::string> args = sshCommonOptions(rc());
  args.push_back(sshTarget(rc()) + ":" + remote);
  args.push_back(local);
  commandOutput out = run_(ctx, "scp", args);
  if (out.err) return base::Fail(base::Errorf("scp pull: %w", out.err));
  if (out.code != 0) return base::Fail(base::Errorf("scp pull exit %d: %s", out.code, firstLineOf(out.output)));
  return {};
}

base::Result<> renderStage::rsyncTo(const base::Context& ctx, const std::string& source, const std::string& remote) {
  std::vector<std::string> ssh = {"ssh"};
  for (auto& o : sshCommonOptions(rc())) ssh.push_back(std::move(o));
  // rsync takes its transport as one string and splits it at spaces, so the elements of SSHOpts
  // must hold none themselves.
  std::vector<std::string> args = {"-az", "-e", base::JoinStrings(ssh, " "), source, sshTarget(rc()) + ":" + remote};
  commandOutput out = run_(ctx, "rsync", args);
  if (out.err) return base::Fail(base::Errorf("rsync: %w", out.err));
  if (out.code != 0) return base::Fail(base::Errorf("rsync exit %d: %s", out.code, firstLineOf(out.output)));
  return {};
}

// Puts each "file:" input into the remote work directory before the command runs. The direct copy
// by rsync is only a shortcut: its failure is logged and the coordinator's copy is used. A failure
// in the metadata, the name, the download or the scp push ends the whole staging.
base::Result<> renderStage::materializeInputs(const base::Context& ctx, const wire::Task& task,
                                              const std::string& work_dir) {
  const std::vector<std::string> ids = parseInputs(task);
  if (ids.empty()) return {};
  // "." is the login directory on the render host, which is also where a command without a work
  // directory runs.
  const std::string remote_dir = work_dir.empty() ? "." : work_dir;
  std::vector<std::string> mkdir = sshCommonOptions(rc());
  mkdir.push_back(sshTarget(rc()));
  mkdir.push_back("mkdir -p " + shellQuote(remote_dir));
  commandOutput made = run_(ctx, "ssh", mkdir);
  if (made.err || made.code != 0) {
    return base::Fail(
        base::Errorf("prepare remote workdir: err=%v code=%d", made.err ? made.err.Message() : "<nil>", made.code));
  }
  base::TempDir staging;
  if (auto dir = staging.Make("zelto-stage-"); !dir) return base::Fail(dir.error());
  std::string local_host = id_.cfg().Host;
  // If the machine's name cannot be found either, local_host stays empty, and only "localhost" or
  // an empty host part counts as this machine.
  if (local_host.empty()) {
    if (auto h = base::Hostname()) local_host = *h;
  }
  // Shared by all the inputs: its view is made on the first local file and reused. A failure to
  // make it is remembered as well, so later local files go straight to the coordinator's copy.
  localFiles files(id_.cfg());
  int copies = 0;
  for (const auto& id : ids) {
    // One input at a time: each copy goes once it is sent or refused, so the
    // folder never holds more than the largest input (a file named three
    // times is copied three times, never held thrice).
    std::vector<std::string> held;
    const base::ScopeGuard drop([&held] {
      for (const auto& f : held) ::unlink(f.c_str());
    });
    auto meta = id_.client().GetFileMeta(ctx, id);
    if (!meta) return base::Fail(base::Errorf("file %s meta: %w", id, meta.error()));
    // The stored name is the uploader's: only its last element may name a
    // file here or there.
    const std::string name = usableName(meta->Name);
    if (name.empty()) return base::Fail(base::Errorf("file %s has no usable name (%q)", id, meta->Name));
    const std::string remote = remote_dir + "/" + name;
    std::string via = "server";
    if (!meta->Src.empty()) {
      Error fast;
      std::string source = rsyncSource(meta->Src, local_host);
      // Tested after the host part is gone, since a source like "localhost:-x" begins with a dash
      // only then.
      if (source.starts_with('-')) {
        fast = base::Errorf("source %q would read as an rsync option", source);
      } else if (source != meta->Src || !source.contains(':')) {
        // A file of this machine leaves it only as a context file would:
        // copied as the seat's commands read it, and sent from the copy.
        const std::string copy = base::Sprintf("%s/copy-%d", staging.Path(), ++copies);
        // Listed before the copy is made, so that it is removed on every way out. The running
        // number gives each copy a fresh path, which stage needs because it opens its destination
        // with O_EXCL.
        held.push_back(copy);
        if (auto staged = files.stage(ctx, source, copy); staged) {
          source = copy;
        } else {
          fast = staged.error();
        }
      }
      if (!fast) {
        if (auto synced = rsyncTo(ctx, source, remote); !synced) fast = synced.error();
      }
      // Gone before the coordinator's copy comes.
      for (const auto& f : held) ::unlink(f.c_str());
      held.clear();
      if (fast) {
        base::Logf("fast-path rsync for %s failed (%v); falling back to server", meta->Name, fast);
      } else {
        via = "rsync";
      }
    }
    if (via == "server") {
      const std::string local = staging.Path() + "/" + name;
      held.push_back(local);
      if (auto got = id_.client().DownloadFile(ctx, id, local); !got) {
        return base::Fail(base::Errorf("download %s: %w", meta->Name, got.error()));
      }
      if (auto res = scpTo(ctx, local, remote); !res) return res;
    }
    base::Logf("staged input %s (via %s) -> %s:%s", meta->Name, via, rc().SSHHost, remote);
  }
  return {};
}

// Fetches the outputs in the order named and uploads each as a file of the task. It stops at the
// first failure and sets err; the ids returned beside it cover only the files stored before, so
// the caller must look at err first.
std::vector<std::string> renderStage::captureOutputs(const base::Context& ctx, const wire::Task& task,
                                                     const std::string& work_dir, Error& err) {
  std::vector<std::string> ids;
  const std::vector<std::string> outputs = parseOutputs(task);
  if (outputs.empty()) return ids;
  base::TempDir fetched;
  if (auto made = fetched.Make("zelto-out-"); !made) {
    err = made.error();
    return ids;
  }
  for (const auto& path : outputs) {
    // With work directory "/srv/job", "out/a.png" is fetched from "/srv/job/out/a.png" and stored
    // as "a.png"; an absolute path is taken as it stands.
    const std::string remote = work_dir.empty() || path.starts_with('/') ? path : work_dir + "/" + path;
    const std::string name = usableName(path);
    if (name.empty()) {
      err = base::Errorf("fetch output %s: no usable file name", path);
      return ids;
    }
    const std::string local = fetched.Path() + "/" + name;
    if (auto pulled = scpFrom(ctx, remote, local); !pulled) {
      err = base::Errorf("fetch output %s: %w", path, pulled.error());
      return ids;
    }
    auto stored = id_.client().UploadFile(ctx, task.ID, name, "output", local);
    if (!stored) {
      err = base::Errorf("upload output %s: %w", path, stored.error());
      return ids;
    }
    ids.push_back(stored->ID);
    base::Logf("captured output %s -> file %s", path, stored->ID);
  }
  return ids;
}

void renderStage::ledger(const base::Context& ctx, const wire::Task& task) {
  // The tokens are zero because no model was called; the row records that the task ran against the
  // render endpoint.
  records_.ledgerTokens(ctx, task.ID, id_.renderEndpointID(), 0, 0, std::string(kRenderStage));
}

// Takes one render task from staging to its report: inputs, command, outputs, completion. The
// order matters, as the command reads the staged files and outputs are collected only from a
// render that passed.
void renderStage::handle(const base::Context& ctx, const wire::Task& task) {
  // Each exit before the completion is posted goes through here, so a failed task is booked in the
  // ledger as well as reported.
  auto fail = [&](const Error& err) {
    ledger(ctx, task);
    reports_.reportFail(ctx, task.ID, err);
  };
  auto spec = parseRenderSpec(task, rc());
  if (!spec) return fail(spec.error());
  if (auto staged = materializeInputs(ctx, task, spec->workDir); !staged) {
    return fail(base::Errorf("render: stage inputs: %w", staged.error()));
  }
  auto result = runRender(ctx, task);
  if (!result) return fail(result.error());
  if (!result->passed) return fail(base::Errorf("render job did not pass: %s", firstLineOf(result->text)));
  Error captured;
  const std::vector<std::string> ids = captureOutputs(ctx, task, spec->workDir, captured);
  if (captured) return fail(base::Errorf("render: %w", captured));
  std::string ref = result->text;
  if (!ids.empty()) ref += "\n\noutputs: " + base::JoinStrings(ids, ", ");
  // The plain completion: {"resultRef", "lessons"}.
  auto sent = reports_.postFinalReport(ctx, task.ID, "completion",
                                       [&] { return id_.client().Complete(ctx, task.ID, ref, "none"); });
  // When the completion cannot be posted, the task is not reported as failed instead, and no
  // ledger row is booked on this path.
  if (!sent) {
    base::Logf("report render for %s: %v", task.ID, sent.error());
    return;
  }
  ledger(ctx, task);
  base::Logf("rendered task %s on %s (%s; %d output(s))", task.ID, rc().SSHHost, firstLineOf(result->text), ids.size());
}

// Registers the render host as an endpoint and returns its id. "" means either that no render
// target is configured or that the coordinator refused; the refusal is only logged, so the caller
// carries on.
std::string seatIdentity::registerRenderEndpoint(const base::Context& ctx, const std::string& machine) const {
  if (!cfg_.Render) return "";
  const seat::RenderConfig& rc = *cfg_.Render;
  // The label takes the place of a model name in the record; without a GPULabel, host "farm1" is
  // registered as "gpu:farm1".
  const std::string label = rc.GPULabel.empty() ? "gpu:" + rc.SSHHost : rc.GPULabel;
  seat::EndpointConfig e;
  e.Provider = "render";
  e.BaseURL = "ssh://" + rc.SSHHost;
  e.Model = label;
  auto id = client_->RegisterEndpoint(ctx, seat::EndpointRecord(e, machine, workerID(), 0));
  if (!id) {
    base::Logf("register render endpoint %s: %v", rc.SSHHost, id.error());
    return "";
  }
  base::Logf("registered render target %s (%s)", rc.SSHHost, label);
  return *id;
}

}  // namespace zk::runner
