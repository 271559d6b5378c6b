// The file tools and the confinement of their paths to the workspace.
//
// A path is checked once, before use, and not again through openat: no
// model process outlives its call and calls run one at a time, so nothing
// can swap a link between the check and the use.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <re2/re2.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/scope.h"
#include "base/text.h"
#include "executor/executor_internal.h"

namespace zk::executor {

namespace {

// Lines read_file shows when the call gives no limit.
constexpr int kDefaultReadLines = 600;
// Body bytes read_file returns at most: long lines would otherwise flood
// the conversation whatever the line limit.
constexpr size_t kMaxReadBytes = 64 * 1024;
// Matches grep returns at most.
constexpr size_t kMaxGrepMatches = 200;
// One read of a file: the tools hold a piece this size, never the file,
// whatever a command left in the workspace.
constexpr size_t kPieceBytes = 64 * 1024;
// A line grep holds to search it whole: minified and generated sources keep
// lines of a few hundred KiB. A longer one is named as not searched, since
// no part of it alone can tell whether it matches.
constexpr size_t kGrepLineBytes = 1024 * 1024;
// What grep shows of a matched line: past any source line, and 200 of them
// stay under 2 MiB of the conversation.
constexpr size_t kGrepShownBytes = 8 * 1024;
// A file edit rewrites, held whole once: past hand-written sources and
// most lockfiles, and a few MiB of the runner's memory at most.
constexpr int64_t kMaxEditBytes = 4 * 1024 * 1024;
// Links followed through dangling ends before a path counts as a loop.
constexpr int kMaxLinkHops = 40;

struct pathArgs {
  std::string Path;
};
template <class Io>
void JSONFields(Io& io, pathArgs& a) {
  io.Field("path", a.Path);
}

struct readArgs {
  std::string Path;
  int64_t Offset = 0;
  int64_t Limit = 0;
};
template <class Io>
void JSONFields(Io& io, readArgs& a) {
  io.Field("path", a.Path);
  io.Field("offset", a.Offset);
  io.Field("limit", a.Limit);
}

struct writeArgs {
  std::string Path;
  std::string Content;
};
template <class Io>
void JSONFields(Io& io, writeArgs& a) {
  io.Field("path", a.Path);
  io.Field("content", a.Content);
}

struct editArgs {
  std::string Path;
  std::string Old;
  std::string New;
};
template <class Io>
void JSONFields(Io& io, editArgs& a) {
  io.Field("path", a.Path);
  io.Field("old", a.Old);
  io.Field("new", a.New);
}

struct grepArgs {
  std::string Pattern;
  std::string Path;
};
template <class Io>
void JSONFields(Io& io, grepArgs& a) {
  io.Field("pattern", a.Pattern);
  io.Field("path", a.Path);
}

struct doneArgs {
  std::string Summary;
};
template <class Io>
void JSONFields(Io& io, doneArgs& a) {
  io.Field("summary", a.Summary);
}

template <class T>
Result<T> decodeArgs(std::string_view args) {
  T out;
  if (auto r = base::json::Unmarshal(args, out, base::json::ReadOptions::Lenient()); !r) {
    return base::Fail(base::Errorf("invalid arguments: %w", r.error()));
  }
  return out;
}

// The path with every link resolved; a missing part fails with a path error
// that matches ErrNotExist.
Result<std::string> evalSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return base::Fail(base::MakePathError("lstat", path, errno));
  return std::string(buf);
}

Result<std::string> absPath(const std::string& path) {
  if (path.starts_with("/")) return base::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::MakePathError("getwd", "", errno));
  return base::CleanPath(std::string(buf) + "/" + path);
}

// The deepest existing part of path, links resolved. A dangling link is
// followed to where it points, so that a link to a missing file outside the
// workspace shows as outside (writing through it would create that file).
Result<std::optional<std::string>> deepestExisting(const std::string& path) {
  std::string cur = path;
  for (int hops = 0;;) {
    Result<std::string> resolved = evalSymlinks(cur);
    if (resolved) return std::optional<std::string>(*resolved);
    if (!base::Is(resolved.error(), base::ErrNotExist())) {
      return base::Fail(base::Errorf("evaluate %q: %w", cur, resolved.error()));
    }
    char target[PATH_MAX];
    ssize_t n = ::readlink(cur.c_str(), target, sizeof target - 1);
    if (n >= 0) {
      if (++hops > kMaxLinkHops) {
        return base::Fail(base::Errorf("evaluate %q: %w", cur, base::MakePathError("lstat", cur, ELOOP)));
      }
      // A relative target starts from the link's real directory.
      std::string dir = base::DirPath(cur);
      if (auto real_dir = evalSymlinks(dir)) dir = *real_dir;
      std::string to(target, static_cast<size_t>(n));
      cur = to.starts_with("/") ? base::CleanPath(to) : base::JoinPath({dir, to});
      continue;
    }
    std::string parent = base::DirPath(cur);
    if (parent == cur) return std::optional<std::string>();
    cur = parent;
  }
}

// Non-overlapping occurrences of needle; an empty needle occurs at every
// character boundary (one more than the characters).
size_t countOccurrences(std::string_view s, std::string_view needle) {
  if (needle.empty()) return base::RuneCount(s) + 1;
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}

// How a read of a file ended: at the file's end, where its reader said
// stop, or at the call's budget of bytes.
enum class readEnd { whole, stopped, budget };

// A file of the workspace, read with this process's rights: its real path
// (checked to be inside work_dir) opened without following a link, never
// waiting on a pipe or device, and only when it is a regular file. What a
// command left there cannot make the runner read anything else or hang.
// It is read a piece at a time: its size is the command's to choose.
class regularFile {
 public:
  static Result<regularFile> Open(const std::string& path) {
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) return base::Fail(base::MakePathError("open", path, errno));
    regularFile f(path, ::open(real, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.fd_ < 0) return base::Fail(base::MakePathError("open", path, errno));
    struct stat st;
    if (::fstat(f.fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::Fail(base::Errorf("%s is not a regular file", path));
    }
    f.size_ = st.st_size;
    return f;
  }
  regularFile(regularFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  regularFile& operator=(regularFile&&) = delete;
  ~regularFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The size the open file had.
  int64_t Size() const { return size_; }

  // The file to fn, a piece at a time, until fn says stop, the file ends
  // or budget (bytes still to read in this call) is spent; what is read is
  // taken off budget. A hole the file system reports goes to gap as its
  // length, unread: it reads as zeros and holds no line break. A sparse
  // file may be far larger than the disk it takes, so an ended ctx ends
  // the read too.
  // buf is where pieces are read, made at the first one: a call that
  // reads many files keeps one.
  Result<readEnd> Pieces(const base::Context& ctx, int64_t& budget, std::unique_ptr<char[]>& buf,
                         const std::function<bool(std::string_view)>& fn, const std::function<bool(int64_t)>& gap) {
    constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();
    int64_t pos = 0, data_end = 0;  // [pos, data_end) holds data
    bool holes = true;              // whether the file system tells where data lies
    for (;;) {
      if (Error over = ctx.Err()) return base::Fail(over);
      if (pos >= data_end && holes) {
        const off_t data = ::lseek(fd_, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
          // No data from pos on: the rest is one hole, to the end.
          struct stat st;
          if (::fstat(fd_, &st) != 0) return base::Fail(base::MakePathError("stat", path_, errno));
          return st.st_size > pos && !gap(st.st_size - pos) ? readEnd::stopped : readEnd::whole;
        }
        if (data < 0) {
          holes = false;
        } else {
          if (data > pos && !gap(data - pos)) return readEnd::stopped;
          pos = std::max<int64_t>(pos, data);
          const off_t hole = ::lseek(fd_, pos, SEEK_HOLE);
          data_end = hole > pos ? hole : kNoEnd;
        }
      }
      if (!holes) data_end = kNoEnd;
      if (budget <= 0) {
        struct stat st;
        if (::fstat(fd_, &st) == 0 && st.st_size <= pos) return readEnd::whole;
        return readEnd::budget;
      }
      if (!buf) buf.reset(new char[kPieceBytes]);
      const int64_t want = std::min({static_cast<int64_t>(kPieceBytes), data_end - pos, budget});
      const ssize_t n = ::pread(fd_, buf.get(), static_cast<size_t>(want), pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::MakePathError("read", path_, errno));
      if (n == 0) return readEnd::whole;
      budget -= n;
      pos += n;
      if (!fn(std::string_view(buf.get(), static_cast<size_t>(n)))) return readEnd::stopped;
    }
  }

 private:
  regularFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// The lines of a file as grep searches them: each whole while it is at
// most kGrepLineBytes long, a longer one by its length alone.
// Fn is called as fn(number, line, length): line is empty for a line past
// the bound; false stops.
template <class Fn>
class lineSplitter {
 public:
  explicit lineSplitter(Fn fn) : fn_(std::move(fn)) {}

  // A piece of the file; false once fn said stop.
  bool Add(std::string_view piece) {
    while (!piece.empty()) {
      const size_t nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        hold(piece);
        return true;
      }
      const std::string_view line = piece.substr(0, nl);
      bool go_on;
      if (length_ == 0) {
        // The whole line is in this piece: searched where it lies.
        go_on = fn_(++number_, line, static_cast<int64_t>(line.size()));
      } else {
        hold(line);
        go_on = emitHeld();
      }
      if (!go_on) return false;
      piece.remove_prefix(nl + 1);
    }
    return true;
  }
  // A hole of n zero bytes, unread: part of the current line.
  void Gap(int64_t n) {
    length_ += n;
    if (length_ > kBound) {
      std::string().swap(held_);
      return;
    }
    if (held_.capacity() < kGrepLineBytes) held_.reserve(kGrepLineBytes);
    held_.append(static_cast<size_t>(n), '\0');
  }
  // The line after the last newline (empty when the file ends with one).
  void End() { emitHeld(); }

 private:
  static constexpr int64_t kBound = static_cast<int64_t>(kGrepLineBytes);

  void hold(std::string_view part) {
    length_ += static_cast<int64_t>(part.size());
    if (length_ > kBound) {
      std::string().swap(held_);
      return;
    }
    // Once, not by doubling: the copies would add up past the bound.
    if (held_.capacity() < kGrepLineBytes) held_.reserve(kGrepLineBytes);
    held_.append(part);
  }
  bool emitHeld() {
    const bool go_on = fn_(++number_, length_ <= kBound ? std::string_view(held_) : std::string_view(), length_);
    held_.clear();
    length_ = 0;
    return go_on;
  }

  Fn fn_;
  int64_t number_ = 0;
  std::string held_;    // the current line so far, while within the bound
  int64_t length_ = 0;  // its length so far
};

// The file at path made of parts, in order.
Result<std::string> writeWhole(const std::string& path, std::initializer_list<std::string_view> parts) {
  // Never through a link, never waiting for a pipe's reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Errorf("write file: %w", base::MakePathError("open", path, errno)));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return base::Fail(base::Errorf("write file: %s is not a regular file", path));
  }
  for (std::string_view data : parts) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return base::Fail(base::Errorf("write file: %w", base::MakePathError("write", path, e)));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (::close(fd) != 0) return base::Fail(base::Errorf("write file: %w", base::MakePathError("close", path, errno)));
  return std::string();
}

// What the file tools made under work_dir goes to the workspace's owner
// (the commands' user, for a root runner): path and the folders above it
// up to work_dir that are still this process's, so that a command can
// change what a tool wrote.
void ownLikeWorkspace(const std::string& work_dir, const std::string& path) {
  struct stat top;
  if (::stat(work_dir.c_str(), &top) != 0 || top.st_uid == ::geteuid()) return;
  char real[PATH_MAX];
  if (::realpath(work_dir.c_str(), real) == nullptr) return;
  const std::string root = real;
  std::string at = path;
  while (at.size() > root.size() && base::Within(root, at)) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || st.st_uid != ::geteuid()) break;
    if (::lchown(at.c_str(), top.st_uid, top.st_gid) != 0) break;
    at = base::DirPath(at);
  }
}

struct dirEntry {
  std::string name;
  bool dir = false;
  bool regular = false;
};

// Whether the entry (name, dir) comes before e in byte order of names,
// folders taken with "/" after their name when shown: the order list
// answers in, where a.txt comes before a/.
bool orderedBefore(std::string_view name, bool dir, const dirEntry& e, bool shown) {
  const std::string_view other = e.name;
  const size_t common = std::min(name.size(), other.size());
  if (int c = name.substr(0, common).compare(other.substr(0, common)); c != 0) return c < 0;
  // The byte at i of a name as ordered, -1 past its end.
  auto at = [shown](std::string_view s, bool is_dir, size_t i) -> int {
    if (i < s.size()) return static_cast<unsigned char>(s[i]);
    return shown && is_dir && i == s.size() ? '/' : -1;
  };
  for (size_t i = common;; ++i) {
    const int a = at(name, dir, i), b = at(other, e.dir, i);
    if (a != b) return a < b;
    if (a < 0) return false;
  }
}

// What a folder read in pieces gave: the first of its entries in order,
// and how many there are.
struct folderPage {
  std::vector<dirEntry> first;  // in order
  int64_t count = 0;            // entries read, the first ones among them
  bool whole = true;            // whether the folder was read to its end
};

// The first keep entries of a folder in order (by name, or as list shows
// them), read a piece at a time and never held whole: its size is a
// command's to choose. Entries read are taken off budget, and the read
// stops when it is spent. Links are reported as links (not followed).
Result<folderPage> readFolder(const std::string& path, size_t keep, bool shown, int64_t& budget) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Fail(base::MakePathError("open", path, errno));
  const base::ScopeGuard close_dir([d] { ::closedir(d); });
  auto less = [shown](const dirEntry& a, const dirEntry& b) { return orderedBefore(a.name, a.dir, b, shown); };
  // The first entries so far, the last of them on top.
  std::vector<dirEntry> heap;
  folderPage page;
  for (;;) {
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (budget-- <= 0) {
      page.whole = false;
      break;
    }
    // Past the last one kept as a file, it is past it as a folder too.
    if (keep == 0 || (heap.size() == keep && !orderedBefore(name, false, heap.front(), shown))) {
      ++page.count;
      continue;
    }
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat((path + "/" + std::string(name)).c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    ++page.count;
    const bool dir = type == DT_DIR;
    if (heap.size() < keep) {
      heap.push_back(dirEntry{std::string(name), dir, type == DT_REG});
    } else if (orderedBefore(name, dir, heap.front(), shown)) {
      // In the place of the last one, its name's memory reused: a huge
      // folder is read without a new name for each entry.
      std::pop_heap(heap.begin(), heap.end(), less);
      heap.back().name.assign(name);
      heap.back().dir = dir;
      heap.back().regular = type == DT_REG;
    } else {
      continue;
    }
    std::push_heap(heap.begin(), heap.end(), less);
  }
  std::sort_heap(heap.begin(), heap.end(), less);
  page.first = std::move(heap);
  return page;
}

}  // namespace

namespace {

struct resolvedPath {
  std::string root;                     // the workspace's real root
  std::string candidate;                // the lexical path under it
  std::optional<std::string> existing;  // its deepest existing part, links resolved
};

Result<resolvedPath> resolveIn(const std::string& work_dir, const std::string& path) {
  if (path.empty()) return base::Fail(base::NewError("path cannot be empty"));
  if (path.starts_with("/")) return base::Fail(base::Errorf("path %q is absolute", path));
  Result<std::string> abs = absPath(work_dir);
  if (!abs) return base::Fail(base::Errorf("resolve root: %w", abs.error()));
  Result<std::string> real = evalSymlinks(*abs);
  resolvedPath r;
  r.root = real ? *real : *abs;
  r.candidate = base::CleanPath(r.root + "/" + path);
  if (!base::Within(r.root, r.candidate)) return base::Fail(base::Errorf("path %q escapes the workspace", path));
  Result<std::optional<std::string>> existing = deepestExisting(r.candidate);
  if (!existing) return base::Fail(existing.error());
  if (*existing && !base::Within(r.root, **existing)) {
    return base::Fail(base::Errorf("path %q escapes the workspace via a symlink", path));
  }
  r.existing = *existing;
  return r;
}

// Whether path, taken relative to root, has a ".git" element.
bool namesGit(const std::string& root, const std::string& path) {
  auto rel = base::RelPath(root, path);
  if (!rel) return false;
  std::string_view rest = *rel;
  for (;;) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == ".git") return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// A path the file tools may write: confined like any other, and nowhere in
// git's own files (a linked worktree's .git file names the repository git
// works in, a .git directory carries configuration git obeys), whether
// named so or reached through a link.
Result<std::string> resolveWritePath(const std::string& work_dir, const std::string& path) {
  auto r = resolveIn(work_dir, path);
  if (!r) return base::Fail(r.error());
  if (namesGit(r->root, r->candidate) || (r->existing && namesGit(r->root, *r->existing))) {
    return base::Fail(base::Errorf("path %q is in .git: the file tools do not change git's own files", path));
  }
  return r->candidate;
}

}  // namespace

Result<std::string> resolvePath(const std::string& work_dir, const std::string& path) {
  auto r = resolveIn(work_dir, path);
  if (!r) return base::Fail(r.error());
  return r->candidate;
}

Result<std::string> readFileTool(const base::Context& ctx, const std::string& work_dir, std::string_view raw,
                                 const toolBounds& bounds) {
  auto args = decodeArgs<readArgs>(raw);
  if (!args) return base::Fail(args.error());
  auto path = resolvePath(work_dir, args->Path);
  if (!path) return base::Fail(path.error());
  auto file = regularFile::Open(*path);
  if (!file) return base::Fail(base::Errorf("read file: %w", file.error()));

  const int64_t offset = args->Offset < 1 ? 1 : args->Offset;
  const int64_t limit = args->Limit < 1 ? kDefaultReadLines : args->Limit;
  const int64_t wanted =
      limit > std::numeric_limits<int64_t>::max() - offset ? std::numeric_limits<int64_t>::max() : offset + limit - 1;
  // The lines asked for, joined, kept one byte past the cut (which tells
  // that there is one); every other line is only counted.
  std::string body;
  auto keep = [&](std::string_view s) {
    if (body.size() <= kMaxReadBytes) body.append(s.substr(0, kMaxReadBytes + 1 - body.size()));
  };
  int64_t line = 1;
  auto piece = [&](std::string_view piece) {
    const int64_t newlines = std::count(piece.begin(), piece.end(), '\n');
    if (line > wanted || line + newlines < offset) {
      line += newlines;
      return true;
    }
    for (;;) {
      const size_t nl = piece.find('\n');
      if (line >= offset && line <= wanted) keep(piece.substr(0, nl));
      if (nl == std::string_view::npos) return true;
      ++line;
      if (line > offset && line <= wanted) keep("\n");
      piece.remove_prefix(nl + 1);
    }
  };
  auto hole = [&](int64_t n) {
    if (line >= offset && line <= wanted && body.size() <= kMaxReadBytes) {
      body.append(static_cast<size_t>(std::min<int64_t>(n, kMaxReadBytes + 1 - body.size())), '\0');
    }
    return true;
  };
  int64_t budget = bounds.ReadBytes;
  std::unique_ptr<char[]> buf;
  auto read = file->Pieces(ctx, budget, buf, piece, hole);
  if (!read) return base::Fail(base::Errorf("read file: %w", read.error()));

  // Lines so far, and whether the file goes on past what one call reads.
  const int64_t n = line;
  const bool partial = *read == readEnd::budget;
  if (n < offset && partial) {
    return base::Sprintf(
        "[file %s has at least %d lines in its first %d bytes, what one call reads; offset %d lies past them \u2014 "
        "run sed -n or tail to reach it]",
        args->Path, n, bounds.ReadBytes, offset);
  }
  if (n < offset) return base::Sprintf("[file %s has %d lines; offset %d is past the end]", args->Path, n, offset);
  const int64_t last = std::min(n, wanted);
  std::string out =
      base::Sprintf("[%s lines %d-%d of %s%d]\n", args->Path, offset, last, partial ? "at least " : "", n);
  if (body.size() > kMaxReadBytes) {
    out.append(body, 0, kMaxReadBytes);
    out += "\n\u2026 [truncated at 64 KiB \u2014 narrow the range with a smaller limit]";
  } else {
    out += body;
  }
  if (partial && last == n) {
    out += base::Sprintf(
        "\n[line %d goes on past the first %d bytes, what one call reads \u2014 run sed -n or tail "
        "to see the rest]",
        n, bounds.ReadBytes);
  } else if (partial) {
    out += base::Sprintf(
        "\n[at least %d more lines below \u2014 the count stopped at the first %d bytes, what one call "
        "reads; call read_file with offset=%d to continue]",
        n - last, bounds.ReadBytes, last + 1);
  } else if (last < n) {
    out +=
        base::Sprintf("\n[%d more lines below \u2014 call read_file with offset=%d to continue]", n - last, last + 1);
  }
  return out;
}

Result<std::string> writeFileTool(const std::string& work_dir, std::string_view raw) {
  auto args = decodeArgs<writeArgs>(raw);
  if (!args) return base::Fail(args.error());
  auto path = resolveWritePath(work_dir, args->Path);
  if (!path) return base::Fail(path.error());
  if (auto r = base::MkdirAll(base::DirPath(*path), 0755); !r) {
    return base::Fail(base::Errorf("create dirs: %w", r.error()));
  }
  if (auto r = writeWhole(*path, {args->Content}); !r) return base::Fail(r.error());
  ownLikeWorkspace(work_dir, *path);
  return base::Sprintf("wrote %d bytes to %s", args->Content.size(), args->Path);
}

Result<std::string> editTool(const std::string& work_dir, std::string_view raw) {
  auto args = decodeArgs<editArgs>(raw);
  if (!args) return base::Fail(args.error());
  auto path = resolveWritePath(work_dir, args->Path);
  if (!path) return base::Fail(path.error());
  auto file = regularFile::Open(*path);
  if (!file) return base::Fail(base::Errorf("read file: %w", file.error()));
  auto too_large = [&](int64_t size) {
    return base::Fail(base::Errorf("file too large for edit: %d bytes, more than %d", size, kMaxEditBytes));
  };
  if (file->Size() > kMaxEditBytes) return too_large(file->Size());
  std::string content;
  content.reserve(static_cast<size_t>(file->Size()));
  // Read to the bound, not to the size seen at the open: the file may
  // have grown since.
  const size_t bound = static_cast<size_t>(kMaxEditBytes);
  int64_t budget = kMaxEditBytes + 1;
  std::unique_ptr<char[]> buf;
  auto read = file->Pieces(
      base::Context(), budget, buf,
      [&](std::string_view piece) {
        content.append(piece);
        return content.size() <= bound;
      },
      [&](int64_t n) {
        content.append(static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(bound + 1 - content.size()))),
                       '\0');
        return content.size() <= bound;
      });
  if (!read) return base::Fail(base::Errorf("read file: %w", read.error()));
  if (content.size() > static_cast<size_t>(kMaxEditBytes)) {
    return too_large(std::max(file->Size(), static_cast<int64_t>(content.size())));
  }
  size_t count = countOccurrences(content, args->Old);
  if (count == 0) return base::Fail(base::Errorf("old string not found in %s", args->Path));
  if (count > 1) return base::Fail(base::Errorf("old string is not unique in %s", args->Path));
  const std::string_view whole = content;
  const size_t at = whole.find(args->Old);
  if (auto r = writeWhole(*path, {whole.substr(0, at), args->New, whole.substr(at + args->Old.size())}); !r) {
    return base::Fail(r.error());
  }
  ownLikeWorkspace(work_dir, *path);
  return "edited " + args->Path;
}

Result<std::string> listTool(const std::string& work_dir, std::string_view raw, const toolBounds& bounds) {
  auto args = decodeArgs<pathArgs>(raw);
  if (!args) return base::Fail(args.error());
  auto path = resolvePath(work_dir, args->Path.empty() ? "." : args->Path);
  if (!path) return base::Fail(path.error());
  int64_t budget = bounds.FolderEntries;
  auto page = readFolder(*path, bounds.ListEntries, true, budget);
  if (!page) return base::Fail(base::Errorf("read dir: %w", page.error()));
  std::string out;
  int64_t shown = 0;
  for (const auto& e : page->first) {
    const size_t size = e.name.size() + (e.dir ? 1 : 0) + (shown > 0 ? 1 : 0);
    if (out.size() + size > bounds.ListBytes) break;
    if (shown++ > 0) out.push_back('\n');
    out += e.name;
    if (e.dir) out.push_back('/');
  }
  const int64_t more = page->count - shown;
  if (more == 0) return out;
  if (!out.empty()) out.push_back('\n');
  if (page->whole) {
    out += base::Sprintf("[%d more entries not shown \u2014 list a subfolder, or run ls or find with a pattern]", more);
  } else {
    out += base::Sprintf(
        "[at least %d more entries not shown \u2014 the folder holds more than the %d entries one call reads, and "
        "those shown come first by name among these; run ls or find with a pattern]",
        more, page->count);
  }
  return out;
}

Result<std::string> grepTool(const base::Context& ctx, const std::string& work_dir, std::string_view raw,
                             const toolBounds& bounds) {
  auto args = decodeArgs<grepArgs>(raw);
  if (!args) return base::Fail(args.error());
  auto path = resolvePath(work_dir, args->Path.empty() ? "." : args->Path);
  if (!path) return base::Fail(path.error());
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(args->Pattern, options);
  if (!re.ok()) return base::Fail(base::Errorf("invalid pattern: %w", base::NewError(re.error())));

  // The same root the confinement compared with, so that matches show
  // workspace-relative paths.
  auto abs = absPath(work_dir);
  auto real = abs ? evalSymlinks(*abs) : Result<std::string>(base::Fail(abs.error()));
  const std::string root = real ? *real : (abs ? *abs : work_dir);
  auto shownPath = [&](const std::string& name) {
    auto rel = base::RelPath(root, name);
    return rel ? *rel : name;
  };

  std::string out;
  size_t matches = 0;
  Error over;
  // What the call left out, and why the walk ended before its end.
  std::vector<std::string> left_out;
  std::string stopped;
  int64_t read_budget = bounds.ReadBytes, entry_budget = bounds.FolderEntries, line_budget = bounds.GrepLines;
  size_t held = 0;  // names of the folders the walk is inside
  std::unique_ptr<char[]> buf;
  auto done = [&] { return matches >= kMaxGrepMatches || over || !stopped.empty(); };
  auto add = [&](const std::string& match) {
    if (matches++ > 0) out.push_back('\n');
    out += match;
  };
  auto search = [&](const std::string& name) {
    auto file = regularFile::Open(name);
    if (!file) return;
    // Made when first shown: most files of a search are not.
    std::string shown_path;
    auto shown = [&]() -> const std::string& {
      if (shown_path.empty()) shown_path = shownPath(name);
      return shown_path;
    };
    lineSplitter lines([&](int64_t number, std::string_view line, int64_t length) {
      if (line_budget-- <= 0) {
        stopped = base::Sprintf(
            "[grep stopped in %s at line %d, after the %d lines one call searches: the rest of it and what follows "
            "were not searched \u2014 grep a narrower path]",
            shown(), number, bounds.GrepLines);
        return false;
      }
      if (length > static_cast<int64_t>(kGrepLineBytes)) {
        add(base::Sprintf("%s:%d: [not searched: the line is %d bytes, more than %d]", shown(), number, length,
                          kGrepLineBytes));
      } else if (RE2::PartialMatch(line, re)) {
        if (line.size() <= kGrepShownBytes) {
          add(base::Sprintf("%s:%d: %s", shown(), number, line));
        } else {
          add(base::Sprintf("%s:%d: %s\u2026 [%d more bytes on this line]", shown(), number,
                            line.substr(0, kGrepShownBytes), line.size() - kGrepShownBytes));
        }
      }
      return matches < kMaxGrepMatches;
    });
    auto read = file->Pieces(
        ctx, read_budget, buf, [&](std::string_view piece) { return lines.Add(piece); },
        [&](int64_t n) {
          lines.Gap(n);
          return true;
        });
    if (!read) {
      if (ctx.Err()) over = ctx.Err();
      return;
    }
    if (*read == readEnd::whole) lines.End();
    if (*read == readEnd::budget) {
      stopped = base::Sprintf(
          "[grep stopped in %s at %d bytes read, what one call reads: the rest of it and what follows were not "
          "searched \u2014 grep a narrower path]",
          shown(), bounds.ReadBytes);
    }
  };
  // Lexical order, links not followed, ".git" skipped at any depth.
  std::function<void(const std::string&, const dirEntry&)> walk = [&](const std::string& p, const dirEntry& e) {
    if (done()) return;
    if (!e.dir) {
      if (e.regular) search(p);
      return;
    }
    if (e.name == ".git") return;
    auto page = readFolder(p, bounds.GrepHeldNames - held, false, entry_budget);
    if (!page) return;
    if (!page->whole) {
      stopped = base::Sprintf(
          "[grep stopped in %s/ at %d folder entries read, what one call reads: what follows was not searched "
          "\u2014 grep a narrower path]",
          shownPath(p), bounds.FolderEntries);
      return;
    }
    held += page->first.size();
    const base::ScopeGuard release([&held, n = page->first.size()] { held -= n; });
    for (const auto& child : page->first) {
      if (done()) return;
      walk(p + "/" + child.name, child);
    }
    if (const int64_t rest = page->count - static_cast<int64_t>(page->first.size()); rest > 0 && !done()) {
      left_out.push_back(
          base::Sprintf("[%s/: %d of its %d entries were not searched, the last by name \u2014 grep "
                        "a subfolder or a narrower path]",
                        shownPath(p), rest, page->count));
    }
  };
  struct stat st;
  if (::lstat(path->c_str(), &st) == 0) {
    walk(*path, dirEntry{base::BasePath(*path), S_ISDIR(st.st_mode), S_ISREG(st.st_mode)});
  }
  if (over) return base::Fail(base::Errorf("walk: %w", over));
  if (matches == 0) out = "no matches";
  if (!stopped.empty()) left_out.push_back(stopped);
  for (const auto& note : left_out) out += "\n" + note;
  return out;
}

Result<std::string> doneTool(std::string_view raw) {
  auto args = decodeArgs<doneArgs>(raw);
  if (!args) return base::Fail(args.error());
  return args->Summary;
}

}  // namespace zk::executor
