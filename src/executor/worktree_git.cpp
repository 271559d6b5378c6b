// git as a coding attempt runs it: with the process environment for reads
// and commits, and with a hardened one (no hooks, no fsmonitor, no filter
// drivers) for the operations that check files out or read them in, so that
// a repository's own configuration cannot run a program there.
#include <set>

#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "executor/worktree_internal.h"

// Each git call passes through runGitProgram, which turns a start failure, a cancellation or a
// non-zero exit into one error beside whatever output was captured. On top of it sit git (both
// streams merged), gitOut (standard output alone, for parsing) and checkoutGit, which first asks
// git for the configured filter drivers and then overrides them through environment variables. The
// later functions build on these wrappers to confirm a pushed commit, measure a change and keep
// uncommitted work under a ref. No state is kept between calls beyond the repository itself and
// the process environment.
extern char** environ;

namespace zk::executor {

namespace {

// Both parts can be filled at once: a git that exits non-zero leaves its output in res, which
// callers read for messages or to tell one exit code from another.
struct gitRun {
  base::RunResult res;
  Error err;  // start failure, cancellation or the exit
};

// A null env inherits the process environment, while a given one replaces it whole. An already
// ended context returns its error without starting a process.
gitRun runGitProgram(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args, bool merge,
                     const std::vector<std::string>* env) {
  gitRun out;
  if (Error over = ctx.Err()) {
    out.err = over;
    return out;
  }
  base::RunOptions o;
  o.Argv = {"git"};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.Dir = dir;
  o.MergeStderr = merge;
  o.Stop = ctx.stop_token();
  if (env != nullptr) {
    o.InheritEnv = false;
    o.Env = *env;
  }
  auto r = base::RunProgram(o);
  if (!r) {
    out.err = r.error();
    return out;
  }
  out.res = std::move(*r);
  // A stopped process reports the context's error when there is one, so callers see the
  // cancellation or deadline rather than the exit it caused.
  if (out.res.Stopped) {
    Error over = ctx.Err();
    out.err = over ? over : out.res.Err();
  } else {
    out.err = out.res.Err();
  }
  return out;
}

// An inherited GIT_DIR or GIT_WORK_TREE would point git away from the dir it is run in, and
// inherited GIT_CONFIG_* entries would collide with the numbered ones appended later.
std::vector<std::string> envWithoutGit() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("GIT_")) continue;
    env.emplace_back(entry);
  }
  return env;
}

// The pairs every hardened call starts with.
std::vector<std::pair<std::string, std::string>> baseHardening() {
  return {{"core.hooksPath", "/dev/null"}, {"core.fsmonitor", "false"}};
}

}  // namespace

base::WithError<std::string> git(const base::Context& ctx, const std::string& dir,
                                 const std::vector<std::string>& args) {
  gitRun r = runGitProgram(ctx, dir, args, true, nullptr);
  return {base::TrimSpace(r.res.Stdout), r.err};
}

base::WithError<std::string> gitOut(const base::Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& args) {
  gitRun r = runGitProgram(ctx, dir, args, false, nullptr);
  Error err = r.err;
  if (err) {
    std::string stderr_text = base::TrimSpace(r.res.Stderr);
    if (!stderr_text.empty()) err = base::Errorf("%w: %s", err, stderr_text);
  }
  return {base::TrimSpace(r.res.Stdout), err};
}

// Git reads indexes from 0 up to the count, so count and numbering must agree: one pair gives
// GIT_CONFIG_COUNT=1, GIT_CONFIG_KEY_0 and GIT_CONFIG_VALUE_0. Settings passed this way override
// those in configuration files.
std::vector<std::string> configEnv(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> env{base::Sprintf("GIT_CONFIG_COUNT=%d", pairs.size())};
  for (size_t i = 0; i < pairs.size(); ++i) {
    env.push_back(base::Sprintf("GIT_CONFIG_KEY_%d=%s", i, pairs[i].first));
    env.push_back(base::Sprintf("GIT_CONFIG_VALUE_%d=%s", i, pairs[i].second));
  }
  return env;
}

base::Result<std::vector<std::string>> checkoutGitEnv(const base::Context& ctx, const std::string& dir) {
  const std::vector<std::string> plain = envWithoutGit();
  auto pairs = baseHardening();
  std::vector<std::string> probe_env = plain;
  for (auto& e : configEnv(pairs)) probe_env.push_back(std::move(e));

  // The probe already runs with hooks and fsmonitor off. With -z each record is the key, a
  // newline, the value and a NUL, so values that span lines cannot be mistaken for further keys.
  gitRun r = runGitProgram(ctx, dir, {"config", "-z", "--get-regexp", "^filter\\."}, false, &probe_env);
  std::vector<std::string> drivers;
  if (r.err) {
    // git config exits 1 when nothing matches, which here means no drivers. Any other failure ends
    // the build of the environment, since an unread driver would stay active.
    const bool none = !r.res.Signaled && r.res.ExitCode == 1 && r.res.Stdout.empty();
    if (!none) {
      return base::Fail(base::Errorf("read filter config in %s: %w: %s", dir, r.err, base::TrimSpace(r.res.Stderr)));
    }
  } else {
    std::set<std::string> seen;
    std::string_view rest = r.res.Stdout;
    while (!rest.empty()) {
      size_t nul = rest.find('\0');
      std::string_view record = rest.substr(0, nul);
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
      std::string_view key = record.substr(0, record.find('\n'));
      if (!key.starts_with("filter.")) continue;
      // A driver's name may itself contain dots, so it runs from after "filter." (7 characters) to
      // the last dot: in "filter.lfs.clean" that dot is at 10 and the name is the 3 characters
      // "lfs". A key without a name between the dots is skipped.
      size_t last = key.rfind('.');
      if (last == std::string_view::npos || last <= 7) continue;
      std::string name(key.substr(7, last - 7));
      // A driver usually has several keys, and the set keeps it to one group of overrides.
      if (seen.insert(name).second) drivers.push_back(std::move(name));
    }
  }
  for (const auto& d : drivers) {
    pairs.emplace_back("filter." + d + ".smudge", "");
    pairs.emplace_back("filter." + d + ".clean", "");
    pairs.emplace_back("filter." + d + ".process", "");
    // A required driver without a usable command makes git fail the operation, so emptying the
    // commands needs this as well.
    pairs.emplace_back("filter." + d + ".required", "false");
  }
  std::vector<std::string> env = plain;
  for (auto& e : configEnv(pairs)) env.push_back(std::move(e));
  return env;
}

base::WithError<std::string> checkoutGit(const base::Context& ctx, const std::string& dir,
                                         const std::vector<std::string>& args) {
  auto env = checkoutGitEnv(ctx, dir);
  if (!env) return {"", env.error()};
  gitRun r = runGitProgram(ctx, dir, args, true, &*env);
  return {base::TrimSpace(r.res.Stdout), r.err};
}

// Accepts full lowercase hex ids only, 40 digits for SHA-1 or 64 for SHA-256; abbreviated ids are
// refused.
bool isObjectID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> lsRemoteSHA(std::string_view output, std::string_view ref) {
  auto refuse = [&] {
    return base::Fail(base::Errorf(
        "git ls-remote did not answer with one %q line this executor can parse as <sha> TAB <ref>; raw output was %q",
        ref, output));
  };
  std::string trimmed = base::TrimSpace(output);
  if (trimmed.empty() || trimmed.find('\n') != std::string::npos) return refuse();
  size_t tab = trimmed.find('\t');
  if (tab == std::string::npos) return refuse();
  std::string sha = trimmed.substr(0, tab);
  std::string name = trimmed.substr(tab + 1);
  // ls-remote matches a pattern against the tail of ref names, so a longer ref ending in the same
  // path could answer; the name must equal ref exactly.
  if (!isObjectID(sha) || name != ref) return refuse();
  return sha;
}

// An empty string without an error means the remote head is unknown, so callers must not read
// success as confirmation. A missing or different ref wraps ErrPushedCommitUnreachable, whereas an
// answer that cannot be parsed does not.
base::Result<std::string> pushedHead(const base::Context& ctx, const std::string& repo, const std::string& local,
                                     const std::string& branch) {
  const std::string ref = "refs/heads/" + branch;
  auto [out, ls_err] = gitOut(ctx, repo, {"ls-remote", "--refs", "origin", ref});
  // An ls-remote that cannot run proves nothing either way: the push went
  // through, only its head is not known.
  if (ls_err) return std::string();
  if (out.empty()) {
    return base::Fail(base::Errorf(
        "commit not reachable on pushed branch %q: local HEAD is %s but the remote has no such ref (forge #107): %w",
        branch, local, ErrPushedCommitUnreachable()));
  }
  auto remote = lsRemoteSHA(out, ref);
  if (!remote) return base::Fail(base::Errorf("cannot verify the pushed branch %q: %w", branch, remote.error()));
  if (*remote != local) {
    return base::Fail(base::Errorf(
        "commit not reachable on pushed branch %q: local HEAD is %s but remote reports %s (forge #107): %w", branch,
        local, *remote, ErrPushedCommitUnreachable()));
  }
  return *remote;
}

std::string mergeBase(const base::Context& ctx, const std::string& repo, const std::string& ref,
                      const std::string& head) {
  if (ref.empty()) return "";
  auto [out, err] = gitOut(ctx, repo, {"merge-base", ref, head});
  return err ? "" : out;
}

std::string runDiffstat(const base::Context& ctx, const std::string& repo, const std::string& start_head,
                        const std::string& fork_point, const std::string& head) {
  auto [base_id, base_err] = gitOut(ctx, repo, {"merge-base", fork_point, head});
  // When the merge base is head itself, the fork point already contains head and that diff would
  // be empty; the range from start_head is used instead, as it is when no merge base is found.
  if (!base_err && !base_id.empty() && base_id != head) {
    return git(ctx, repo, {"diff", "--stat", base_id + ".." + head}).Value;
  }
  return git(ctx, repo, {"diff", "--stat", start_head + ".." + head}).Value;
}

std::string rescueWork(const base::Context& ctx, const std::string& repo, const std::string& branch,
                       const handedBack& back) {
  const std::string& stash = back.stash;
  if (stash.empty()) {
    if (!back.untracked.empty()) {
      return "uncommitted work present but not capturable (git stash create captures only tracked changes; "
             "untracked files were not included)";
    }
    return "";
  }
  // The first parent of a stash commit is the commit it was made on, so this diff lists the
  // tracked files the stash changes.
  auto [names, names_err] = gitOut(ctx, repo, {"diff", "--name-only", stash + "^", stash});
  int files = 0;
  if (!names.empty()) {
    files = 1;
    // The output is trimmed and has no final newline, so the count is newlines plus one: "a\nb"
    // gives 2.
    for (char c : names) files += c == '\n';
  }
  const std::string ref = "refs/zelto/rescue/" + branch;
  // A second rescue of the branch keeps the first one's work reachable.
  if (auto [prev, prev_err] = gitOut(ctx, repo, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
      !prev_err && isObjectID(prev) && prev != stash) {
    (void)git(ctx, repo, {"update-ref", "refs/zelto/rescue-prev/" + branch + "/" + prev.substr(0, 12), prev});
  }
  // The older rescue must get its own ref before this line moves ref, or nothing might name that
  // commit any more.
  if (auto [out, err] = git(ctx, repo, {"update-ref", ref, stash}); err) return "";

  bool on_origin = false;
  if (auto [url, url_err] = git(ctx, repo, {"remote", "get-url", "origin"}); !url_err) {
    on_origin = !git(ctx, repo, {"push", "origin", ref}).Err;
  }
  std::string text = ref;
  text += on_origin ? " (on origin)"
                    : " (local only \u2014 push to origin failed; the work is still recoverable on this host)";
  text += base::Sprintf(" %d file%s", files, files == 1 ? "" : "s");

  const std::vector<std::string>& untracked = back.untracked;
  if (!untracked.empty()) {
    text += base::Sprintf("; %d untracked file(s) not included in the rescue: %s", untracked.size(),
                          base::JoinStrings(untracked, ", "));
  }
  return text;
}

}  // namespace zk::executor
