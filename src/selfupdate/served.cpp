/*
 * Labels and hashes executables through process-wide caches, parses build numbers, keeps numbered
 * copies of builds beside an executable, and reduces a refusal to one line. Label and hash lookups
 * take the same path: look in the cache, take a second lock that lets one caller work, look again,
 * do the slow work, store the result. The work lock is taken before the cache lock, and that order
 * must hold. Storing and pruning share one directory layout, so a change to the path format has to
 * be made for both.
 */
#include "selfupdate/served.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <tuple>

#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "selfupdate/selfupdate_internal.h"
#include "version/version.h"

namespace zk::selfupdate {

using base::Errorf;
using base::Fail;

namespace {

int64_t mtimeNanos(const struct stat& st) {
  // Nanoseconds let two writes within the same second count as different: 5 s and 20 ns become
  // 5000000020.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

struct binVerEntry {
  int64_t mtime = 0;
  std::string ver;
};

// Held for a lookup or a store but not while a program runs, so a slow executable does not delay
// callers whose label is already known.
std::mutex& versionMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, binVerEntry>& versionCache() {
  static std::map<std::string, binVerEntry> cache;
  return cache;
}
// Held while a label is found: a crowd asking at once for one not yet known
// waits for one run of the program instead of each starting its own.
std::mutex& versionRunMu() {
  static std::mutex mu;
  return mu;
}

// Hashes by file identity, so an unchanged file is not read again per poll.
struct hashKey {
  // Device and inode tell files apart, size and time tell an edited file from its earlier state. A
  // new file renamed over the path has another inode, so it misses the cache.
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime;
  auto operator<=>(const hashKey&) const = default;
};
std::mutex& hashMu() {
  static std::mutex mu;
  return mu;
}
std::map<hashKey, std::string>& hashCache() {
  static std::map<hashKey, std::string> cache;
  return cache;
}
// Held while a file is hashed: a crowd of downloads of a file not yet
// hashed waits for one read of it instead of each reading it whole.
std::mutex& hashingMu() {
  static std::mutex mu;
  return mu;
}
constexpr std::size_t kHashCacheEntries = 64;

}  // namespace

std::string BinaryVersion(const std::string& path) {
  if (path.empty()) return "";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  // Compares against the modification time read above, and releases the lock on return, so the
  // store further down can take it again.
  auto cached = [&]() -> std::optional<std::string> {
    std::lock_guard lock(versionMu());
    auto it = versionCache().find(path);
    if (it != versionCache().end() && it->second.mtime == mtimeNanos(st)) return it->second.ver;
    return std::nullopt;
  };
  if (auto ver = cached()) return *ver;
  std::lock_guard running(versionRunMu());
  // Another caller may have stored the label while this one waited for the run lock; without this
  // second look each waiter would run the program in turn.
  if (auto ver = cached()) return *ver;
  std::string ver = RunVersion(path);
  std::lock_guard lock(versionMu());
  // The time stored was read before the run. If the file changed meanwhile, the entry no longer
  // matches and the next call runs the program again.
  versionCache()[path] = binVerEntry{mtimeNanos(st), ver};
  return ver;
}

// Needed when a file is replaced but keeps its modification time, since the cached label would
// otherwise still match.
void ForgetBinaryVersion(const std::string& path) {
  std::lock_guard lock(versionMu());
  versionCache().erase(path);
}

ServedFile::~ServedFile() {
  // An Fd of -1 means open failed or was not tried. Otherwise the last shared_ptr to go closes it,
  // which also covers the error returns in OpenServed.
  if (Fd >= 0) ::close(Fd);
}

Result<std::shared_ptr<ServedFile>> OpenServed(const std::string& path) {
  auto f = std::make_shared<ServedFile>();
  f->Fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->Fd < 0) return Fail(base::MakePathError("open", path, errno));
  struct stat st {};
  // Taken from the descriptor, not the path, so size, time and cache key describe the file being
  // hashed even after a rename.
  if (::fstat(f->Fd, &st) != 0) return Fail(base::MakePathError("stat", path, errno));
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return Fail(base::MakePathError("read", path, EISDIR));
  f->Size = st.st_size;
  f->ModUnix = st.st_mtim.tv_sec;
  const hashKey key{st.st_dev, st.st_ino, st.st_size, mtimeNanos(st)};
  auto cached = [&] {
    std::lock_guard lock(hashMu());
    auto it = hashCache().find(key);
    if (it == hashCache().end()) return false;
    f->SHA256 = it->second;
    return true;
  };
  if (cached()) return f;
  std::lock_guard hashing(hashingMu());
  if (cached()) return f;
  base::Sha256 hash;
  std::string buf(1 << 16, '\0');
  for (off_t at = 0;;) {
    // pread leaves the descriptor's own offset at 0, so whoever serves the file can still read it
    // from the start.
    ssize_t n = ::pread(f->Fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::MakePathError("read", path, errno));
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  f->SHA256 = hash.HexFinal();
  std::lock_guard lock(hashMu());
  // At 64 entries the whole cache is dropped rather than one entry evicted; the cost is one more
  // read per file still in use.
  if (hashCache().size() >= kHashCacheEntries) hashCache().clear();
  hashCache()[key] = f->SHA256;
  return f;
}

ServedBuildInfo ServedBuild(const std::string& path) {
  struct stat st {};
  // Just ENOENT counts as build 0. Other stat failures go on to BinaryVersion, which gives an
  // empty label for them.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {0, true};
  auto [b, ok] = version::BuildOf(BinaryVersion(path));
  return {b, ok};
}

std::optional<int64_t> CanonicalBuild(std::string_view text) {
  // Eighteen digits reach at most 999999999999999999, which fits int64_t, so the loop needs no
  // overflow check.
  if (text.empty() || text.size() > 18 || text[0] == '0') return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<int64_t> CanonicalBuildSetting(std::string_view text) {
  if (text == "0") return 0;
  if (text.empty() || text[0] == '0') return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying. For 9223372036854775808 the last digit 8 gives a limit of
    // 922337203685477579, one below n, so it is rejected; with a last digit of 7 the limit equals
    // n and passes.
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<int64_t> ResolveUpdatePin(std::string_view flag_text, int64_t configured) {
  // A flag that is given decides alone, so a negative configured value is not reported beside it.
  if (!flag_text.empty()) {
    auto pin = CanonicalBuildSetting(flag_text);
    if (!pin) {
      return Fail(Errorf("--update-pin %q is not a build number: give a decimal build such as 1520, or 0 for no pin",
                         flag_text));
    }
    return *pin;
  }
  if (configured < 0) {
    return Fail(
        Errorf("updatePin %d in the config is not a build number: give a decimal build such as 1520, or 0 for no pin",
               configured));
  }
  return configured;
}

std::string PinnedBuildPath(const std::string& x, int64_t n) {
  return base::JoinPath({x + ".v", std::to_string(n), "binary"});
}

Result<> CopyFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(base::MakePathError("open", source, errno));
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(in);
    return Fail(base::MakePathError("open", target, err));
  }
  std::string buf(1 << 16, '\0');
  Error failed;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = base::MakePathError("read", source, errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest is sent again from where it stopped.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failed = base::MakePathError("write", target, errno);
        break;
      }
      done += w;
    }
    if (failed) break;
  }
  ::close(in);
  // Some file systems report a failed write at close. An earlier error is kept, being nearer the
  // cause.
  if (::close(out) != 0 && !failed) failed = base::MakePathError("close", target, errno);
  if (failed) return Fail(failed);
  return {};
}

Result<> StoreServedBuild(const std::string& x, int64_t n, const std::string& source) {
  const std::string target = PinnedBuildPath(x, n);
  struct stat st {};
  // lstat does not follow links, so even a dangling link at the target counts as held.
  if (::lstat(target.c_str(), &st) == 0) return {};
  if (auto r = base::MkdirAll(base::DirPath(target), 0755); !r) return r;
  // Copied beside the target and then renamed, so a reader never finds a half-written build under
  // the final name.
  const std::string fresh = target + ".new";
  if (auto r = CopyFile(source, fresh); !r) {
    ::unlink(fresh.c_str());
    return r;
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(fresh.c_str());
    return Fail(base::MakePathError("rename", fresh, err));
  }
  return {};
}

void PruneServedBuilds(const std::string& x, int64_t pin) {
  const std::string dir = x + ".v";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  struct stored {
    int64_t build;
    int64_t at;
  };
  std::vector<stored> found;
  while (dirent* e = ::readdir(d)) {
    // Names such as 007 or .fill-9-abc do not parse and are left alone. What does parse is the
    // exact text to_string gives back for the removal below.
    auto n = CanonicalBuild(e->d_name);
    if (!n || *n == pin) continue;
    struct stat st {};
    const std::string sub = base::JoinPath({dir, e->d_name});
    if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::stat(base::JoinPath({sub, "binary"}).c_str(), &st) != 0) continue;
    found.push_back({*n, mtimeNanos(st)});
  }
  ::closedir(d);
  // Newest first, the higher build winning a tie, so the entries from index 3 on are the ones to
  // remove.
  std::sort(found.begin(), found.end(),
            [](const stored& a, const stored& b) { return std::tie(a.at, a.build) > std::tie(b.at, b.build); });
  for (std::size_t i = 3; i < found.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(base::JoinPath({dir, std::to_string(found[i].build)}), ec);
  }
}

std::string RefusalLine(std::string_view text) {
  std::string_view first = text.substr(0, text.find_first_of("\r\n"));
  std::string t = base::TrimSpace(first);
  if (t.starts_with("update: ")) t.erase(0, 8);
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    // The whole word goes, not just the marked part: "me@host" becomes "<redacted>".
    if (word.find_first_of("/\\@") != std::string::npos) word = "<redacted>";
    words.push_back(std::move(word));
    word.clear();
  };
  for (std::string_view rest = t; !rest.empty();) {
    auto r = base::DecodeRune(rest);
    std::string_view piece = rest.substr(0, r.Size);
    rest.remove_prefix(r.Size);
    if (base::IsSpace(r.Rune)) {
      flush();
    } else {
      word += piece;
    }
  }
  flush();
  std::string line = base::JoinStrings(words, " ");
  // Counted in code points, not bytes. Exactly 300 stay as they are; 301 become the first 297 plus
  // three dots, again 300.
  if (base::RuneCount(line) > 300) {
    std::string cut;
    std::string_view rest = line;
    for (int i = 0; i < 297; ++i) {
      auto r = base::DecodeRune(rest);
      cut += rest.substr(0, r.Size);
      rest.remove_prefix(r.Size);
    }
    line = cut + "...";
  }
  return line.empty() ? "refused" : line;
}

void UpdateRefusal::Record(const Plan& plan, const Error& err) {
  std::string line;
  // The plan is looked at before the error. An error that is not a refusal returns early and keeps
  // the old line; no error at all falls through with an empty line, which clears it.
  if (plan.Status == kRefused) {
    line = RefusalLine(plan.Note);
  } else if (auto* refused = base::As<RefusedError>(err)) {
    line = RefusalLine(refused->Message());
  } else if (err) {
    return;
  }
  std::lock_guard lock(mu_);
  line_ = std::move(line);
}

std::string UpdateRefusal::Line() const {
  std::lock_guard lock(mu_);
  return line_;
}

}  // namespace zk::selfupdate
