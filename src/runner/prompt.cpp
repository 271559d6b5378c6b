// What a stage's prompt is made of: the playbook's reading list for the
// task at its stage, and the context files a task names, each read only as
// the seat's commands could read it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "contain/run_guard.h"
#include "runner/config_internal.h"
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

localFiles::localFiles(const seat::Config& cfg) : cfg_(cfg) {}

Result<std::shared_ptr<const contain::View>> localFiles::view(const base::Context& ctx) {
  if (view_) return *view_;
  auto made = contain::MakeView(ctx, viewSettings(cfg_));
  if (!made) {
    view_ = base::Fail(base::Errorf("no view to read it through: %v", made.error()));
    return *view_;
  }
  auto v = std::make_shared<const contain::View>(std::move(*made));
  // Watched from now on, one watch for all the reads: what appears in a
  // shown folder while a read runs ends it; what appeared since the last
  // is masked in the next (contain::RunGuarded).
  auto guard = contain::ViewGuard::Watch(v);
  if (!guard) {
    view_ = base::Fail(base::Errorf("no view to read it through: %v", guard.error()));
    return *view_;
  }
  guard_ = std::move(*guard);
  view_ = std::move(v);
  return *view_;
}

Result<contain::CommandRead> localFiles::read(const base::Context& ctx, std::string_view item,
                                              contain::ReadBound bound) {
  const std::string path = base::CleanPath(item);
  // Inside the sandbox a relative path would name nothing of the task's.
  if (!path.starts_with('/')) return base::Fail(base::Errorf("refused: %s is not an absolute path", path));
  auto v = view(ctx);
  if (!v) return base::Fail(v.error());
  bound.Hidden = seatHidden(cfg_);
  bound.Guard = guard_;
  auto got = contain::ReadAsCommand(ctx, *v, path, bound);
  if (!got) return got;
  if (std::string why = contextRefusal(cfg_, got->Path); !why.empty()) return base::Fail(base::NewError(why));
  if (!got->Regular) return base::Fail(base::Errorf("refused: %s is not a regular file", got->Path));
  return got;
}

Result<std::string> localFiles::readContext(const base::Context& ctx, std::string_view item) {
  const int64_t left = kMaxContextBytes - contextTaken_;
  // Nothing is read of a file over what is left: the runner holds no more.
  const int64_t limit = std::min(kMaxContextFileBytes, left);
  auto got = read(ctx, item, {.Bytes = limit, .Time = kContextReadBound});
  if (!got) return base::Fail(got.error());
  if (got->Size > kMaxContextFileBytes) {
    return base::Fail(base::Errorf("refused: %s holds %d bytes, more than the %d a context file may", got->Path,
                                   got->Size, kMaxContextFileBytes));
  }
  // A file that grew while it was read is held to the same cap.
  if (got->Copied > kMaxContextFileBytes) {
    return base::Fail(
        base::Errorf("refused: %s holds more than the %d bytes a context file may", got->Path, kMaxContextFileBytes));
  }
  if (const int64_t held = std::max(got->Size, got->Copied); held > left) {
    return base::Fail(
        base::Errorf("refused: %s holds %d bytes, more than the %d left of the %d the context files of one prompt "
                     "may hold together",
                     got->Path, held, left, kMaxContextBytes));
  }
  contextTaken_ += got->Copied;
  return std::move(got->Content);
}

Result<> localFiles::stage(const base::Context& ctx, std::string_view item, const std::string& dest) {
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::MakePathError("open", dest, errno));
  bool kept = false;
  const base::ScopeGuard closing([&] {
    ::close(fd);
    if (!kept) ::unlink(dest.c_str());
  });
  auto got = read(ctx, item, {.Bytes = kMaxStagedInputBytes, .Time = kStagedInputReadBound, .ToFd = fd});
  if (!got) return base::Fail(got.error());
  if (got->Size > kMaxStagedInputBytes || got->Copied > kMaxStagedInputBytes) {
    return base::Fail(base::Errorf("refused: %s holds %d bytes, more than the %d an input staged from here may",
                                   got->Path, std::max(got->Size, got->Copied), kMaxStagedInputBytes));
  }
  kept = true;
  return {};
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
