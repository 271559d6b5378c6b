// The hand-back: everything git does on an attempt's tree after its last
// command runs as one more command of the attempt, in its sandbox, as its
// user and without the network. This process never opens with its own
// rights a file a command could have written: it takes back two byte
// streams through descriptors it opened itself (a short report and a pack
// of the new objects), checks the pack in a quarantine of its own under
// bounds, moves it into the checkout (which no command could write) only
// once every check passed, and reads nothing else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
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
// What the checks read back: an object's line is some 60 bytes, and a
// change with a million objects is no model's.
constexpr size_t kMaxCheckOutputBytes = size_t{64} << 20;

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

// The git the runner runs on what a command handed back: under the bounds
// the start line states, one thread, small pack windows and delta cache,
// large blobs streamed; in the checkout with the quarantine as its object
// folder (and the checkout's objects as an alternate unless alone). Its
// standard input is the file input when given.
struct checkedGit {
  const base::Context& ctx;
  const std::string& repo;
  std::vector<std::string> env;  // the hardened environment of the checkout
  std::string quarantine, objects;
  HandBackBounds bounds;
  int64_t peakKiB = 0;  // the most any of them held

  base::WithError<std::string> run(const std::vector<std::string>& args, bool alone = false,
                                   const std::string& input = "", std::string* err_out = nullptr) {
    ContainedCommand cmd;
    cmd.ctx = ctx;
    cmd.Argv = {"sh",
                "-c",
                "exec \"$@\" 0<&3 3<&-",
                "zelto-hand-back-check",
                "git",
                "-c",
                "core.bigFileThreshold=" + std::to_string(bounds.Object),
                "-c",
                "core.deltaBaseCacheLimit=16m",
                "-c",
                "core.packedGitWindowSize=32m",
                "-c",
                "core.packedGitLimit=128m",
                "-c",
                "pack.threads=1"};
    cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
    cmd.Env = env;
    cmd.Env.push_back("GIT_OBJECT_DIRECTORY=" + quarantine);
    if (!alone) cmd.Env.push_back("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + objects);
    cmd.Dir = repo;
    cmd.Bounded = true;
    cmd.MaxAddressSpace = bounds.Memory;
    cmd.MaxMemory = bounds.Memory;
    const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return {"", base::MakePathError("open", input, errno)};
    const base::ScopeGuard close_in([in] { ::close(in); });
    cmd.ExtraFds = {in};
    OutputBuffer out(kMaxCheckOutputBytes), errs(kMaxStepErrBytes);
    cmd.Stdout = &out;
    cmd.Stderr = &errs;
    cmd.WaitDelay = ApplyProcessGroup(cmd);
    auto ran = cmd.Run();
    peakKiB = std::max(peakKiB, cmd.State().MaxRSSKiB);
    if (err_out != nullptr) *err_out = errs.Data;
    if (out.Truncated)
      return {"", base::Errorf("git %s printed more than %d bytes", args.front(), kMaxCheckOutputBytes)};
    if (!ran) return {out.Data, base::Errorf("git %s: %w: %s", args.front(), ran.error(), lastLine(errs.Data))};
    return {out.Data, Error()};
  }
};

// Whether git stopped for want of memory: a failed allocation under the
// address-space bound, or killed at the memory cgroup's.
bool outOfMemory(const Error& err, const std::string& errs) {
  const auto* exit = base::As<ExitError>(err);
  if (exit != nullptr && exit->State.Signaled) return true;
  for (const char* said : {"Out of memory", "out of memory", "Cannot allocate memory"}) {
    if (errs.find(said) != std::string::npos) return true;
  }
  return false;
}

// Copies the file at from (this process's own) to a new file at to.
Error copyNew(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return base::MakePathError("open", from, errno);
  const base::ScopeGuard close_in([in] { ::close(in); });
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (out < 0) return base::MakePathError("open", to, errno);
  const base::ScopeGuard close_out([out] { ::close(out); });
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::MakePathError("read", from, errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::MakePathError("write", to, errno);
      done += w;
    }
  }
  if (::fsync(out) != 0) return base::MakePathError("fsync", to, errno);
  return Error();
}

// The quarantine's pack moved into the checkout's objects: each file under
// a temporary name first, the index last, so that git sees the pack whole
// or not at all.
Error moveIn(const std::string& quarantine, const std::string& objects) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(quarantine + "/pack", ec)) {
    files.push_back(e.path().filename().string());
  }
  if (ec) return base::MakePathError("open", quarantine + "/pack", ec.value());
  std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return !a.ends_with(".idx") && b.ends_with(".idx");
  });
  for (const auto& name : files) {
    if (!name.starts_with("pack-")) continue;
    const std::string to = objects + "/pack/" + name;
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) continue;  // the same pack is there already
    const std::string tmp = objects + "/pack/tmp_zelto_" + name;
    (void)::unlink(tmp.c_str());
    if (Error e = copyNew(quarantine + "/pack/" + name, tmp)) {
      (void)::unlink(tmp.c_str());
      return e;
    }
    if (::rename(tmp.c_str(), to.c_str()) != 0) {
      const int saved = errno;
      (void)::unlink(tmp.c_str());
      return base::MakePathError("rename", to, saved);
    }
  }
  return Error();
}

// Why the commit id may not be handed back ("" when it may): it must be a
// commit among the objects, descend from one of from (the start, or for a
// rescue the start and its bases), and bring no commit the checkout had
// before but was not given (a commit of the operator's found through the
// alternates).
base::Result<std::string> commitProblem(checkedGit& git, const std::string& dir, const std::string& id,
                                        const std::vector<std::string>& from, const std::string& what) {
  auto [kind, kind_err] = git.run({"cat-file", "-t", id});
  if (kind_err || base::TrimSpace(kind) != "commit") {
    return base::Sprintf("the commit %s it names is not among the objects it handed back", id);
  }
  bool descends = false;
  for (const auto& f : from) {
    auto [out, err] = git.run({"merge-base", "--is-ancestor", f, id});
    if (!err) {
      descends = true;
      break;
    }
    if (auto* exit = base::As<ExitError>(err); exit == nullptr || exit->ExitCode() != 1) return base::Fail(err);
  }
  if (!descends) {
    return base::Sprintf("%s %s does not descend from the commit %s the attempt started at", what, id, from.front());
  }
  std::vector<std::string> args = {"rev-list", id};
  for (const auto& f : from) args.push_back("^" + f);
  auto [listed, list_err] = git.run(args);
  if (list_err) return base::Fail(list_err);
  if (base::TrimSpace(listed).empty()) return std::string();
  const std::string list = dir + "/commits";
  if (auto w = base::WriteFileMode(list, listed, 0600); !w) return base::Fail(w.error());
  // What the checkout held before: its own objects, without the quarantine.
  checkedGit before{git.ctx, git.repo, git.env, git.objects, "", git.bounds};
  auto [known, known_err] = before.run({"cat-file", "--batch-check=%(objectname)"}, true, list);
  git.peakKiB = std::max(git.peakKiB, before.peakKiB);
  if (known_err) return base::Fail(known_err);
  for (const auto& line : base::TextLines(known)) {
    if (!line.empty() && !line.ends_with(" missing")) {
      return base::Sprintf(
          "its history holds the commit %s, which the checkout had before the attempt and the "
          "attempt was not given",
          base::TrimSpace(line));
    }
  }
  return std::string();
}

}  // namespace

HandBackBounds HandBackBoundsInForce() {
  HandBackBounds b{kHandBackMaxObjectBytes, kHandBackGitMemory};
  // Tests make them smaller, never larger: "<object bytes>,<memory bytes>".
  if (const char* v = std::getenv("ZELTO_HAND_BACK_BOUNDS"); v != nullptr) {
    unsigned long long object = 0, memory = 0;
    if (std::sscanf(v, "%llu,%llu", &object, &memory) == 2) {
      if (object > 0) b.Object = std::min<uint64_t>(b.Object, object);
      if (memory > 0) b.Memory = std::min<uint64_t>(b.Memory, memory);
    }
  }
  return b;
}

std::string HandBackLine() {
  const HandBackBounds b = HandBackBoundsInForce();
  return base::Sprintf(
      "hand-back: what an attempt hands back is checked in a quarantine before it enters the checkout, by git "
      "bounded to %d MiB of address space and memory on one thread; one new object may inflate to at most %d MiB, "
      "its head must descend from the attempt's start",
      b.Memory >> 20, b.Object >> 20);
}

namespace {

base::Result<> takeObjects(const base::Context& ctx, const std::string& repo, const attemptGit& g,
                           const attemptStart& start, const std::string& dir, bool have_pack, handedBack& back) {
  auto env = checkoutGitEnv(ctx, repo);
  if (!env) return base::Fail(env.error());
  const std::string quarantine = dir + "/objects";
  for (const auto& d : {quarantine + "/pack", quarantine + "/info"}) {
    if (auto made = base::MkdirAll(d, 0700); !made) return base::Fail(made.error());
  }
  checkedGit git{ctx, repo, std::move(*env), quarantine, realPath(g.common + "/objects"), HandBackBoundsInForce()};
  const HandBackBounds bounds = git.bounds;
  const base::ScopeGuard say([&] {
    base::Logf("hand-back of %s: the runner's git held at most %d MiB (bound %d MiB)", start.branch, git.peakKiB >> 10,
               bounds.Memory >> 20);
  });
  if (have_pack) {
    std::string errs;
    auto [out, err] = git.run(
        {"index-pack", "--strict", "--threads=1", "--max-input-size=" + std::to_string(kMaxPackBytes), "--stdin"},
        false, dir + "/pack", &errs);
    if (err) {
      if (ctx.Err()) return base::Fail(err);
      // Whatever stops git here is the pack's doing: the attempt's own
      // failure, never the runner's.
      back.refused = outOfMemory(err, errs)
                         ? base::Sprintf(
                               "its new objects cannot be checked within the %d MiB the runner's git may "
                               "hold (%s)",
                               bounds.Memory >> 20, lastLine(errs))
                         : base::Sprintf("its new objects fail git's object checks (%v)", err.Message());
      return {};
    }
    // What each new object inflates to, read from its header alone.
    auto [sizes, sizes_err] =
        git.run({"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype) %(objectsize)"}, true);
    if (sizes_err) return base::Fail(sizes_err);
    std::string over_id, over_type;
    uint64_t over_size = 0;
    bool named_safely = true;
    for (const auto& line : base::TextLines(sizes)) {
      auto f = base::Fields(line);
      if (f.size() != 3) continue;
      const uint64_t size = std::strtoull(std::string(f[2]).c_str(), nullptr, 10);
      if (size <= bounds.Object) continue;
      if (f[1] != "blob") named_safely = false;
      if (over_id.empty() || size > over_size) {
        over_id = std::string(f[0]);
        over_type = std::string(f[1]);
        over_size = size;
      }
    }
    if (!over_id.empty()) {
      std::string where = over_type + " " + over_id;
      if (named_safely && over_type == "blob") {
        // Its path, from trees every one of which is within the bound.
        std::vector<std::string> args = {"rev-list", "--objects", back.head.empty() ? back.stash : back.head,
                                         "^" + g.startTip};
        for (const auto& [name, id] : start.bases) args.push_back("^" + id);
        auto [objects, objects_err] = git.run(args);
        for (const auto& line : base::TextLines(objects)) {
          if (!objects_err && line.starts_with(over_id + " ")) where = "file " + line.substr(over_id.size() + 1);
        }
      }
      back.refused = base::Sprintf("its new %s inflates to %d bytes, more than the %d one object may take", where,
                                   over_size, bounds.Object);
      return {};
    }
  }
  std::vector<std::string> from = {g.startTip};
  if (!back.head.empty() && back.head != g.startTip) {
    auto problem = commitProblem(git, dir, back.head, from, "its head");
    if (!problem) return base::Fail(problem.error());
    if (!problem->empty()) {
      back.refused = *problem;
      return {};
    }
  }
  if (!back.stash.empty()) {
    for (const auto& [name, id] : start.bases) from.push_back(id);
    auto problem = commitProblem(git, dir, back.stash, from, "its rescued work");
    if (!problem) return base::Fail(problem.error());
    if (!problem->empty()) {
      back.refused = *problem;
      return {};
    }
  }
  if (have_pack) {
    if (Error e = moveIn(quarantine, git.objects))
      return base::Fail(base::Errorf("ExecuteTask: take the objects in: %w", e));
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
  Sandbox confined = sandbox;
  confined.UnshareNet = NamespacesOn();
  if (auto ok = Confine(cmd, confined); !ok) {
    return base::Fail(base::Errorf("ExecuteTask: the attempt's last step on its tree failed: %v", ok.error()));
  }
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
  if (auto checked = takeObjects(ctx, repo, g, start, *dir, st.st_size > 0, back); !checked) {
    return base::Fail(checked.error());
  }
  return back;
}

}  // namespace zk::executor
