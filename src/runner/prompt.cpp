// What a stage's prompt is made of: the playbook's reading list for the
// task at its stage, and the context files a task names, each read only
// where it may leave this machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope.h"
#include "base/text.h"
#include "runner/prompt_internal.h"

namespace zk::runner {

namespace {

// The path with every link resolved; a failure reads as reading it would.
Result<std::string> realPathOf(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return base::Fail(base::MakePathError("open", path, errno));
  return std::string(buf);
}

// Whether path is a hidden entry of home, or inside one.
bool inHiddenHomeEntry(std::string_view path, std::string_view home) {
  if (home.empty() || home == "/" || !base::Within(home, path) || path.size() == home.size()) return false;
  return path.substr(home.size() + 1).starts_with('.');
}

// Why the real path may not go into a prompt; "" when it may.
std::string contextRefusal(const seat::Config& cfg, const std::string& real) {
  for (std::string_view system : {"/proc", "/sys", "/dev"}) {
    if (base::Within(system, real)) return base::Sprintf("refused: %s is under %s", real, system);
  }
  if (!cfg.Path.empty()) {
    if (auto config = realPathOf(base::CleanPath(cfg.Path)); config && *config == real) {
      return base::Sprintf("refused: %s is this runner's configuration file", real);
    }
  }
  if (auto home = base::UserHomeDir(); home && !home->empty()) {
    std::vector<std::string> homes{base::CleanPath(*home)};
    if (auto resolved = realPathOf(homes.front()); resolved && *resolved != homes.front()) homes.push_back(*resolved);
    for (const auto& h : homes) {
      if (inHiddenHomeEntry(real, h)) {
        return base::Sprintf("refused: %s lies inside a hidden entry of the home directory", real);
      }
    }
  }
  return "";
}

}  // namespace

Result<std::string> readContextFile(const seat::Config& cfg, std::string_view item) {
  const std::string path = base::CleanPath(item);
  auto real = realPathOf(path);
  if (!real) return base::Fail(real.error());
  if (std::string why = contextRefusal(cfg, *real); !why.empty()) return base::Fail(base::NewError(why));
  // Opened without waiting, so that a FIFO cannot hold the task; the checks
  // below are made on what was opened.
  const int fd = ::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::MakePathError("open", path, errno));
  const base::ScopeGuard closing([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::MakePathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("refused: %s is not a regular file", *real));
  if (st.st_size > kMaxContextFileBytes) {
    return base::Fail(base::Errorf("refused: %s holds %d bytes, more than the %d a context file may", *real, st.st_size,
                                   kMaxContextFileBytes));
  }
  std::string out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::MakePathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
    // A file that grew after the check is held to the same cap.
    if (static_cast<int64_t>(out.size()) > kMaxContextFileBytes) {
      return base::Fail(
          base::Errorf("refused: %s holds more than the %d bytes a context file may", *real, kMaxContextFileBytes));
    }
  }
  return out;
}

Result<std::string> vettedLocalFile(const seat::Config& cfg, std::string_view path) {
  auto real = realPathOf(base::CleanPath(path));
  if (!real) return base::Fail(real.error());
  if (std::string why = contextRefusal(cfg, *real); !why.empty()) return base::Fail(base::NewError(why));
  struct stat st;
  if (::stat(real->c_str(), &st) != 0) return base::Fail(base::MakePathError("stat", *real, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("refused: %s is not a regular file", *real));
  return std::move(*real);
}

std::string renderReadingList(const playbook::Result& list) {
  std::string out = base::Sprintf("--- playbook: stage %s", list.Stage);
  if (!list.Role.empty()) out += base::Sprintf(" · role %s", list.Role);
  out += base::Sprintf(" · %d scanned, %d tagged, %d matched ---\n", list.Scanned, list.Tagged, list.Matched);
  auto entry = [&out](const playbook::Entry& e) {
    out += base::Sprintf("- %s — %s", e.Path, e.Title);
    if (!e.Tags.empty()) out += base::Sprintf(" [%s]", base::JoinStrings(e.Tags, " "));
    out += "\n";
  };
  for (const auto& e : list.Checklist) entry(e);
  for (const auto& e : list.Entries) entry(e);
  if (list.Checklist.empty() && list.Entries.empty()) out += "(no entry applies to this task at this stage)\n";
  if (list.Truncated) {
    out += base::Sprintf("⚠ %d further entr(y/ies) omitted by the %d-byte cap\n", list.OmittedCount, list.MaxBytes);
  }
  out += "--- end playbook ---\n\n";
  return out;
}

namespace {
// How a coordinator without a playbook directory begins its 404.
constexpr std::string_view kPlaybookOff = "playbook retrieval is not configured";
}  // namespace

std::optional<playbook::Result> readingLists::forStage(const base::Context& ctx, const wire::Task& task,
                                                       const std::string& stage) {
  auto list = client_.TaskPlaybook(ctx, task.ID, stage, "");
  if (!list) {
    if (const auto* refused = base::As<::zk::client::StatusError>(list.error());
        refused != nullptr && refused->Code == 404 && refused->Detail.starts_with(kPlaybookOff)) {
      if (!offSaid_.exchange(true)) {
        base::Logf("playbook retrieval is off on this coordinator (%s): tasks run on their briefs alone",
                   refused->Detail);
      }
      return std::nullopt;
    }
    base::Logf("task %s: playbook retrieval for stage %q failed, proceeding on the brief alone: %v", task.ID, stage,
               list.error());
    return std::nullopt;
  }
  return std::move(*list);
}

}  // namespace zk::runner
