// The hand-back: everything git does on an attempt's tree after its last
// command runs as one more command of the attempt, in its sandbox, as its
// user and without the network. This process never opens with its own
// rights a file a command could have written: it takes back two byte
// streams through descriptors it opened itself (a short report and a pack
// of the new objects), checks the pack with git's strict object checks into
// the checkout (which no command could write), and reads nothing else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "executor/executor_internal.h"
#include "executor/worktree_internal.h"

namespace zk::executor {

namespace {

// The report is a few lines; the error output only says what failed.
constexpr size_t kMaxReportBytes = size_t{1} << 20;
constexpr size_t kMaxStepErrBytes = size_t{64} << 10;
// New objects of one attempt: far above any change a model makes, far
// below what would fill the runner's disk.
constexpr off_t kMaxPackBytes = off_t{4} << 30;

// Arguments: branch, start commit, message, then the bases' commits. The
// report goes to descriptor 3, one item a line; the pack to standard
// output. A tree holding a pipe, socket or device (or a link to one) is
// refused before git opens anything in it: git would wait on a pipe for
// as long as the step may run. The index is a fresh one in the step's own
// /tmp, so nothing the commands left there is read.
constexpr const char* kScript = R"SH(set -u
branch=$1 start=$2 msg=$3
shift 3
g() { git --literal-pathspecs -c core.hooksPath=/dev/null -c core.fsmonitor=false -c commit.gpgSign=false \
  -c gc.auto=0 -c maintenance.auto=false -c core.pager=cat "$@"; }
say() { printf '%s\n' "$*" >&3; }
if [ -L .git ] || [ ! -d .git ]; then say "refused .git is no longer the folder the attempt was given"; exit 0; fi
odd=$(find . \( -type p -o -type s -o -type c -o -type b -o -xtype p -o -xtype s -o -xtype c -o -xtype b \) \
  -print -quit 2>/dev/null)
if [ -n "$odd" ]; then
  say "refused ${odd#./} is a pipe, socket or device, or a link to one"
  exit 0
fi
export GIT_INDEX_FILE=/tmp/zelto-hand-back.index
cur=$(g rev-parse --abbrev-ref HEAD 2>/dev/null) || cur=
head=$(g rev-parse --verify -q 'HEAD^{commit}') || { say "refused HEAD names no commit"; exit 0; }
g read-tree "$head" || exit 4
g add -A || exit 5
g diff --cached --numstat -z --no-renames "$head" | while IFS= read -r -d '' rec; do
  a=${rec%%$'\t'*}; rest=${rec#*$'\t'}; d=${rest%%$'\t'*}; p=${rest#*$'\t'}
  case "$p" in
    *.bak|*.orig|*.rej) g reset -q "$head" -- "$p" ;;
    *) if [ "$a" = - ] && [ "$d" = - ]; then g reset -q "$head" -- "$p"; fi ;;
  esac
done
staged=yes
g diff --cached --quiet "$head" && staged=no
say "branch $cur"
pack() {
  tip=$1
  shift
  { printf '%s\n' "$tip"; printf '^%s\n' "$start" "$@"; } | g pack-objects --revs --stdout -q
}
if [ "$cur" != "$branch" ]; then
  if [ $staged = yes ]; then
    stash=$(g commit-tree "$(g write-tree)" -p "$head" -m "rescued work of $branch") || exit 6
    say "stash $stash"
    g status --porcelain -z | tr '\0' '\n' | sed -n 's/^?? /untracked /p' >&3
    pack "$stash" "$@" || exit 8
  fi
  exit 0
fi
new=$head
if [ $staged = yes ]; then
  new=$(g commit-tree "$(g write-tree)" -p "$head" -m "$msg") || exit 7
  say committed
fi
say "head $new"
[ "$new" = "$start" ] || pack "$new" "$@" || exit 8
)SH";

// A file of this process's own, in a folder of its own.
Result<int> ownFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::MakePathError("open", path, errno));
  return fd;
}

std::string lastLine(std::string_view text) {
  std::string t = base::TrimSpace(text);
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

base::Result<> parseReport(std::string_view report, handedBack& back) {
  for (const auto& line : base::TextLines(report)) {
    const size_t sp = line.find(' ');
    const std::string word = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (word == "refused") {
      back.refused = rest;
    } else if (word == "branch") {
      back.branch = rest;
    } else if (word == "committed") {
      back.committed = true;
    } else if (word == "untracked") {
      back.untracked.push_back(rest);
    } else if (word == "head" || word == "stash") {
      if (!isObjectID(rest)) return base::Fail(base::Errorf("the %s %q is not an object id", word, rest));
      (word == "head" ? back.head : back.stash) = rest;
    }
  }
  return {};
}

}  // namespace

Error refusedTree(const std::string& branch, const std::string& what) {
  return base::Errorf(
      "ExecuteTask: the attempt on %s left its tree in a state the runner refuses: %s; nothing of the attempt is "
      "committed or pushed",
      branch, what);
}

base::Result<handedBack> handBack(const base::Context& ctx, const std::string& repo, const attemptGit& g,
                                  const Sandbox& sandbox, const std::string& branch, const std::string& message,
                                  const attemptStart& start) {
  auto dir = base::MakeTempDir(base::TempDirectory(), "zelto-hand-back-");
  if (!dir) return base::Fail(dir.error());
  const base::ScopeGuard remove([&] { (void)removeTreeNoFollow(*dir); });
  auto pack_fd = ownFile(*dir + "/pack");
  if (!pack_fd) return base::Fail(pack_fd.error());
  const base::ScopeGuard close_pack([fd = *pack_fd] { ::close(fd); });
  auto report_fd = ownFile(*dir + "/report");
  if (!report_fd) return base::Fail(report_fd.error());
  const base::ScopeGuard close_report([fd = *report_fd] { ::close(fd); });

  ContainedCommand cmd;
  cmd.ctx = ctx;
  cmd.Argv = {"bash", "-c", kScript, "zelto-hand-back", branch, g.startTip, message};
  for (const auto& [name, id] : start.bases) cmd.Argv.push_back(id);
  cmd.Env = minimalEnv();
  cmd.Env.insert(cmd.Env.end(),
                 {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0", "LC_ALL=C"});
  // The identity the checkout commits with, not one a command wrote into
  // the attempt's configuration.
  if (!start.name.empty()) {
    cmd.Env.insert(cmd.Env.end(), {"GIT_AUTHOR_NAME=" + start.name, "GIT_COMMITTER_NAME=" + start.name});
  }
  if (!start.email.empty()) {
    cmd.Env.insert(cmd.Env.end(), {"GIT_AUTHOR_EMAIL=" + start.email, "GIT_COMMITTER_EMAIL=" + start.email});
  }
  cmd.Dir = g.worktree;
  cmd.Sandbox = sandbox;
  cmd.Sandbox->UnshareNet = NamespacesOn();
  cmd.Bounded = true;
  cmd.StdoutFd = *pack_fd;
  OutputBuffer errs(kMaxStepErrBytes);
  cmd.Stderr = &errs;
  cmd.ExtraFds = {*report_fd};
  cmd.WaitDelay = ApplyProcessGroup(cmd);
  auto ran = cmd.Run();
  // Never the context's own error: a step cut at the bound is the
  // attempt's failure, not a slow model's.
  if (ctx.Err()) {
    return base::Fail(base::Errorf(
        "ExecuteTask: the attempt's last step on its tree (staging, commit, packing) did not end within the "
        "post-loop bound; something the attempt left in its tree holds git up: %s",
        lastLine(errs.Data)));
  }
  if (!ran) {
    return base::Fail(base::Errorf("ExecuteTask: the attempt's last step on its tree failed (%v): %s",
                                   ran.error().Message(), lastLine(errs.Data)));
  }

  std::string report(kMaxReportBytes, '\0');
  const ssize_t n = ::pread(*report_fd, report.data(), report.size(), 0);
  if (n < 0) return base::Fail(base::MakePathError("read", *dir + "/report", errno));
  report.resize(static_cast<size_t>(n));
  handedBack back;
  if (auto parsed = parseReport(report, back); !parsed) {
    return base::Fail(base::Errorf("ExecuteTask: the attempt's hand-back: %v", parsed.error().Message()));
  }
  if (!back.refused.empty()) return back;
  if (back.head.empty() && back.stash.empty() && back.branch == branch) {
    return base::Fail(base::NewError("ExecuteTask: the attempt's hand-back named no commit"));
  }

  struct stat st;
  if (::fstat(*pack_fd, &st) != 0) return base::Fail(base::MakePathError("stat", *dir + "/pack", errno));
  if (st.st_size > kMaxPackBytes) {
    back.refused = base::Sprintf("its new objects take %d bytes, more than the %d an attempt may hand back", st.st_size,
                                 kMaxPackBytes);
    return back;
  }
  if (st.st_size > 0) {
    auto env = checkoutGitEnv(ctx, repo);
    if (!env) return base::Fail(env.error());
    base::RunOptions o;
    o.Argv = {"git", "index-pack", "--strict", "--stdin"};
    o.Dir = repo;
    o.InheritEnv = false;
    o.Env = std::move(*env);
    o.StdinFile = *dir + "/pack";
    o.Stop = ctx.stop_token();
    auto r = base::RunProgram(o);
    if (!r) return base::Fail(base::Errorf("ExecuteTask: git index-pack: %v", r.error().Message()));
    if (!r->Ok()) {
      back.refused =
          base::Sprintf("its new objects fail git's object checks (%v: %s)", r->Err().Message(), lastLine(r->Stderr));
      return back;
    }
  }
  for (const std::string* id : {&back.head, &back.stash}) {
    if (id->empty() || *id == g.startTip) continue;
    auto [kind, err] = gitOut(ctx, repo, {"cat-file", "-t", *id});
    if (err || kind != "commit") {
      back.refused = base::Sprintf("the commit %s it names is not among the objects it handed back", *id);
      return back;
    }
  }
  return back;
}

}  // namespace zk::executor
