// What no command ever sees of the seat's own, whatever shows the folder it
// lies in, and the masks a view puts over what its binds show.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "contain/contain_internal.h"
#include "contain/credentials.h"
#include "contain/credentials_internal.h"

namespace zk::contain {

namespace {

// git in dir as the runner's own git sees it, with env's home alone:
// standard output, trimmed.
std::string gitAnswer(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  if (ctx.Err()) return "";
  base::RunOptions o;
  o.Argv = {"git"};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.InheritEnv = false;
  o.Env = gitListingEnv(env);
  o.Dir = dir;
  o.Stop = ctx.stop_token();
  auto r = base::RunProgram(o);
  if (!r || !r->Ok()) return "";
  return base::TrimSpace(r->Stdout);
}

}  // namespace

bool addMask(std::vector<Masked>& masks, Masked m) {
  if (!m.Path.starts_with("/")) return false;
  m.Path = realOrClean(m.Path);
  // Never the root or a folder that is or holds a system folder: that
  // would take every build's tools away (what lies inside one is masked
  // instead, by the caller).
  if (m.Path == "/") return false;
  for (const auto& s : kSystemPaths) {
    if (base::Within(m.Path, s.Path)) return false;
  }
  // One inside a folder masked whole is covered already (and could not be
  // mounted over the read-only cover); a folder masked whole takes the
  // place of those inside it.
  for (const auto& have : masks) {
    if (have.Path == m.Path || (have.Folder && !have.InsideShown && base::Within(have.Path, m.Path))) return false;
  }
  m.Folder = isDir(m.Path);
  if (m.Folder && !m.InsideShown) {
    std::erase_if(masks, [&](const Masked& have) { return base::Within(m.Path, have.Path); });
  }
  masks.push_back(std::move(m));
  return true;
}

std::vector<Masked> FindMasked(const base::Context& ctx, const SeatOwn& own, const std::vector<std::string>& env) {
  std::vector<Masked> list;
  auto add = [&](const std::string& path, std::string why, bool inside_shown = false) {
    addMask(list, {.Path = path, .Why = std::move(why), .Folder = false, .InsideShown = inside_shown});
  };
  for (const auto& checkout : own.Checkouts) {
    if (!checkout.starts_with("/")) continue;
    add(checkout, "the seat's checkout " + checkout);
    // The working tree and git dirs git itself finds from it: a .git file
    // and a commondir may name folders anywhere.
    add(gitAnswer(ctx, checkout, {"rev-parse", "--show-toplevel"}, env),
        "the working tree of the checkout " + checkout);
    for (const char* which : {"--git-dir", "--git-common-dir"}) {
      add(gitAnswer(ctx, checkout, {"rev-parse", "--path-format=absolute", which}, env),
          "the git dir of the checkout " + checkout);
    }
    // Key, password and credential files of every scope it reads.
    if (auto cover = CoverCredentials(ctx, checkout, "", env)) {
      for (const auto& f : cover->Files) add(f, "a key or credential file the checkout " + checkout + " names");
    }
  }
  // A toolchain kept under the home may be shown: the home around it stays
  // masked.
  add(own.Home, "the seat's home", true);
  if (own.ConfigFile.starts_with("/")) {
    const std::string file = realOrClean(own.ConfigFile);
    const size_t before = list.size();
    add(base::DirPath(file), "the seat's configuration folder");
    if (list.size() == before) add(file, "the seat's configuration file");
  }
  add(base::TempDirectory(), "the runner's temp folder, which holds every attempt's folder");
  for (const auto& s : own.Scratch) add(s, "the folder the seat's checks work in");
  return list;
}

bool masked(const std::vector<Masked>& masks, const std::string& path) {
  const std::string real = realOrClean(path);
  for (const auto& m : masks) {
    if (base::Within(m.Path, real)) return true;
  }
  return false;
}

}  // namespace zk::contain
