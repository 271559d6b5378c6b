// The converge options, the outcome texts and the whole-file write that
// every payload, receipt and note write goes through.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "wake/wake_internal.h"

namespace zk::wake {

std::string_view OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::Absent:
      return "ABSENT";
    case Outcome::UpToDate:
      return "up-to-date";
    case Outcome::Written:
      return "written";
    case Outcome::LocallyModified:
      return "LOCALLY MODIFIED";
    case Outcome::Failed:
      return "ERROR";
    case Outcome::Withheld:
      return "WITHHELD";
  }
  // Reached only by a value outside the enumerators, which then reads as a failure.
  return "ERROR";
}

// The second variable is consulted only when the first is unset or blank. A value of "," is not
// blank, so it gives an empty scope without falling back.
std::vector<std::string> scopeFromEnv() {
  auto env = [](const char* name) {
    const char* v = ::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
  std::string raw = env("ZELTO_SESSION_PIPELINES");
  if (base::TrimSpace(raw).empty()) raw = env("ZELTO_PIPELINES");
  std::vector<std::string> out;
  size_t start = 0;
  // Empty pieces are dropped: "solo, ,bench" gives solo and bench. The last piece sets start to
  // size + 1, which ends the loop.
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    if (comma == std::string::npos) comma = raw.size();
    std::string piece = base::TrimSpace(std::string_view(raw).substr(start, comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

ConvergeOptions DefaultOptions(const std::string& home, const std::string& version) {
  ConvergeOptions o;
  o.BinDir = base::JoinPath({home, ".local", "bin"});
  o.UnitDir = base::JoinPath({home, ".config", "systemd", "user"});
  o.HookDir = base::JoinPath({home, ".claude", "hooks"});
  o.Settings = base::JoinPath({home, ".claude", "settings.json"});
  o.Scope = scopeFromEnv();
  o.ReceiptPath = base::JoinPath({home, ".local", "state", "zelto", "role-wake.receipt.json"});
  o.Version = version;
  if (const char* raw = ::getenv(std::string(kHookResolveTimeoutEnv).c_str()); raw != nullptr) {
    // Text that does not parse, zero and negative durations leave the option's built-in default in
    // place.
    if (auto d = base::ParseDuration(base::TrimSpace(raw)); d && *d > std::chrono::nanoseconds::zero()) {
      o.HookResolveTimeout = *d;
    }
  }
  return o;
}

// The data goes to a temporary file in the target's own directory, because rename replaces a name
// in one step only within a file system. Readers see the old or the new content whole. The
// directory must already exist, and a symlink at path is itself replaced, not followed.
base::Result<> writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = base::JoinPath({base::DirPath(path), ".role-wake-XXXXXX.tmp"});
  constexpr int kSuffixLen = 4;  // ".tmp" after the random part
  // mkostemps fills in the six X characters inside tmp, so tmp afterwards holds the real name.
  const int fd = ::mkostemps(tmp.data(), kSuffixLen, O_CLOEXEC);
  if (fd < 0) return base::Fail(base::MakePathError("open", tmp, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::MakePathError("write", tmp, err));
    }
    // write may accept only part of the data, and the loop continues with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::MakePathError("close", tmp, err));
  }
  // The temporary file starts as 0600. chmod ignores the umask, so the target gets exactly the
  // requested mode, and gets it before the rename makes the file visible.
  if (::chmod(tmp.c_str(), mode) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::MakePathError("chmod", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::MakePathError("rename", tmp + " " + path, err));
  }
  return {};
}

}  // namespace zk::wake
