// Loading a playbook root: a walk that never follows directory links.
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "playbook/playbook_internal.h"

namespace zk::playbook {
namespace {

using base::Errorf;
using base::Fail;

base::Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(base::MakePathError("lstat", path, errno));
  return std::string(buf);
}

// Applied to directories below the root only. The root itself goes straight to Dir, so a root
// named ".hidden-root" is walked, and a file whose name starts with a dot is still considered.
bool SkippedDirectory(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == "vendor" || (name.starts_with(".") && name != ".");
}

// Strictly below root: the root is no file of its corpus (a root of "/"
// holds every path, itself too).
bool BelowRoot(std::string_view root, std::string_view path) {
  return base::Within(root, path) && (path != root || root == "/");
}

// Walks the tree by mutual recursion of Dir and Visit and sorts what it meets into the corpus:
// entries, rejections, or nothing for files that don't count as lessons. Directory read failures
// are kept apart in errors_, since they fail the whole load. ResolvedRoot must be set before the
// walk starts, and the corpus must outlive the walker.
class Walker {
 public:
  explicit Walker(Corpus& corpus) : corpus_(corpus) {}

  void Dir(const std::string& full, const std::string& rel) {
    DIR* dir = ::opendir(full.c_str());
    if (dir == nullptr) {
      errors_.push_back(base::MakeError<LoadError>(full, 0, base::MakePathError("open", full, errno), false));
      return;
    }
    // Names are gathered and the directory closed before any recursion, so a deep tree doesn't
    // hold one open descriptor per level.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it has
    // to be zero beforehand.
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may overwrite errno.
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) {
      errors_.push_back(
          base::MakeError<LoadError>(full, 0, base::MakePathError("readdirent", full, read_errno), false));
    }
    // readdir promises no order; sorting makes the order of joined errors repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      Visit(base::JoinPath({full, name}), rel.empty() ? name : rel + "/" + name, name);
    }
  }

  // Moves the errors out, so it is meant to be called once, after the walk.
  base::Error Finish() { return base::Join(std::move(errors_)); }

  // Sets, so that a role named by several files is listed once and in sorted order.
  std::set<std::string> entry_roles;
  std::set<std::string> rejected_roles;

 private:
  void Reject(const std::string& rel, const base::Error& err) {
    reject(corpus_, base::JoinPath({corpus_.ResolvedRoot, rel}), 0, err);
  }

  void Visit(const std::string& full, const std::string& rel, const std::string& name) {
    struct stat st;
    // lstat, not stat, so that a link shows up as a link and isn't entered as a directory.
    if (::lstat(full.c_str(), &st) != 0) {
      Reject(rel, base::MakePathError("lstat", full, errno));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!SkippedDirectory(name)) Dir(full, rel);
      return;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link) {
      struct stat target;
      // Done for links of any name, before the extension check: a link called "dangling.txt" could
      // still stand for a directory.
      if (::stat(full.c_str(), &target) != 0) {
        Reject(rel, Errorf("symlink could not be resolved, so the loader cannot tell whether it hides a directory of "
                           "lessons: %w",
                           base::MakePathError("stat", full, errno)));
        return;
      }
      if (S_ISDIR(target.st_mode)) {
        Reject(rel, Errorf("symlinked directory (-> %s) is not walked: following it would alias every file beneath it "
                           "into this corpus under a second path, and a target outside the root would publish files "
                           "the corpus never contained; replace the link with a real directory",
                           linkTarget(full)));
        return;
      }
    }
    if (!base::EqualFold(base::ExtPath(name), kLessonExt)) return;
    if (link) {
      // A file link may only alias a lesson the corpus already holds.
      auto resolved = RealPath(full);
      if (!resolved || !BelowRoot(corpus_.ResolvedRoot, *resolved)) {
        Reject(rel, Errorf("symlinked file (-> %s) resolves outside the playbook root: following it would publish a "
                           "file the corpus never contained; replace the link with a real file",
                           linkTarget(full)));
        return;
      }
    }
    // Counted before reading, so unreadable, faulty and untagged files are included, but links
    // refused above are not.
    ++corpus_.Scanned;
    auto content = base::ReadFile(full);
    if (!content) {
      Reject(rel, content.error());
      return;
    }
    Parsed parsed = parse(*content, rel);
    if (parsed.error) {
      const LoadError& e = *parsed.error;
      // Built here instead of through Reject, because e.Path is already relative and the role and
      // RoleLine flag have to be kept.
      corpus_.Rejections.push_back(Rejection{e.Path, e.Line, e.Err.Message(), parsed.entry.Role, e.RoleLine});
      if (!parsed.entry.Role.empty()) rejected_roles.insert(parsed.entry.Role);
      return;
    }
    // An untagged file is neither an entry nor a rejection; it shows only in Scanned.
    if (parsed.tagged) {
      parsed.entry.Bytes = static_cast<int64_t>(content->size());
      if (!parsed.entry.Role.empty()) entry_roles.insert(parsed.entry.Role);
      corpus_.Entries.push_back(std::move(parsed.entry));
    }
  }

  Corpus& corpus_;
  std::vector<base::Error> errors_;
};

}  // namespace

void reject(Corpus& corpus, const std::string& path, int line, const base::Error& err) {
  std::string rel = path;
  if (BelowRoot(corpus.ResolvedRoot, path)) {
    // With root "/pb", "/pb/a/b.md" loses 4 characters and becomes "a/b.md". The root "/" already
    // ends in the separator, so just 1 is cut.
    rel = path.substr(corpus.ResolvedRoot.size() + (corpus.ResolvedRoot == "/" ? 0 : 1));
  }
  corpus.Rejections.push_back(Rejection{std::move(rel), line, err.Message(), "", false});
}

std::string linkTarget(const std::string& path) {
  if (auto resolved = RealPath(path)) return *resolved;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink writes no terminating zero, so the string is built from the returned length.
  if (n >= 0) return std::string(buf, static_cast<size_t>(n)) + " (unresolved)";
  return "an unresolvable target";
}

base::Result<Corpus> Load(const std::string& root) {
  Corpus corpus;
  corpus.Root = root;
  auto resolved = RealPath(root);
  if (!resolved) return Fail(Errorf("playbook root %q: %w", root, resolved.error()));
  corpus.ResolvedRoot = *resolved;
  struct stat st;
  if (::stat(corpus.ResolvedRoot.c_str(), &st) != 0) {
    return Fail(Errorf("playbook root %q: %w", root, base::MakePathError("stat", corpus.ResolvedRoot, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("playbook root %q is not a directory", root));

  Walker walker(corpus);
  walker.Dir(corpus.ResolvedRoot, "");
  // One unreadable directory discards the whole corpus, so a caller can't mistake a partial one
  // for complete.
  if (base::Error err = walker.Finish()) return Fail(err);

  std::sort(corpus.Entries.begin(), corpus.Entries.end(),
            [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
  std::sort(corpus.Rejections.begin(), corpus.Rejections.end(), [](const Rejection& a, const Rejection& b) {
    return a.Path != b.Path ? a.Path < b.Path : a.Line < b.Line;
  });
  corpus.Roles.assign(walker.entry_roles.begin(), walker.entry_roles.end());
  for (const std::string& r : walker.rejected_roles) {
    // A role with at least one loaded file counts as declared, even if another of its files was
    // rejected.
    if (!walker.entry_roles.contains(r)) corpus.RejectedRoles.push_back(r);
  }
  return corpus;
}

}  // namespace zk::playbook
