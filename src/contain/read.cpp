// A file read as a command of the seat reads it: in a sandbox of its own,
// through the view the seat's commands get, as the commands' user. What
// the runner may read with its own rights plays no part.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/scope.h"
#include "base/strconv.h"
#include "base/text.h"
#include "contain/contain.h"
#include "contain/contain_internal.h"
#include "contain/run_guard.h"

namespace zk::contain {

namespace {

// Run by /bin/sh inside the sandbox with the path and the bound: the real
// path, its kind and its size go to descriptor 3 (closed before anything
// is read), then at most one byte past the bound of a regular file that is
// not over it goes to standard output.
constexpr std::string_view kReadScript =
    "p=$(realpath -e -- \"$1\") || exit 3\n"
    "s=$(stat -L -c %s -- \"$p\") || exit 3\n"
    "if [ -f \"$p\" ]; then k=file; else k=other; fi\n"
    "printf '%s %s %s' \"$k\" \"$s\" \"$p\" >&3\n"
    "exec 3>&-\n"
    "[ \"$k\" = file ] && [ \"$s\" -le \"$2\" ] || exit 0\n"
    "exec head -c \"$(($2 + 1))\" -- \"$p\"\n";

// What the reading programs say on standard error is kept up to this.
constexpr size_t kReadErrorCap = 4096;
// The header: a kind, a size and a real path.
constexpr size_t kHeaderCap = 64 + PATH_MAX;

// Why the reading programs failed, from their last line: "realpath:
// /x/y: Permission denied" gives "Permission denied".
std::string readFailure(const std::string& errors, const Error& ran) {
  std::string last;
  for (const auto& line : base::TextLines(errors)) {
    if (!base::TrimSpace(line).empty()) last = base::TrimSpace(line);
  }
  if (last.empty()) return ran ? ran.Message() : "it could not be read";
  const size_t colon = last.rfind(": ");
  return colon == std::string::npos ? last : last.substr(colon + 2);
}

// The header the script wrote: "<kind> <size> <real path>".
Result<CommandRead> parseHeader(std::string_view header) {
  CommandRead r;
  const size_t kind_end = header.find(' ');
  const size_t size_end = kind_end == std::string_view::npos ? kind_end : header.find(' ', kind_end + 1);
  if (size_end == std::string_view::npos) return base::Fail(base::NewError("the read said nothing of the file"));
  auto size = base::Atoi(header.substr(kind_end + 1, size_end - kind_end - 1));
  if (!size || *size < 0) return base::Fail(base::NewError("the read gave no size of the file"));
  r.Regular = header.substr(0, kind_end) == "file";
  r.Size = *size;
  r.Path = std::string(header.substr(size_end + 1));
  return r;
}

}  // namespace

Result<Launch> readLaunch(std::shared_ptr<const View> view, const std::string& folder,
                          const std::vector<std::string>& hidden) {
  launchPlan p;
  p.kind = LaunchKind::Read;
  p.view = std::move(view);
  p.unshareNet = true;
  p.goFolders = true;
  // No HOME: nothing but the empty folder is given.
  p.given = {{.Source = realOrClean(folder), .Dest = realOrClean(folder), .Writable = true}};
  p.prep.giveTrees = {realOrClean(folder)};
  p.hidden = hidden;
  p.dir = folder;
  if (auto ready = prepareHost(p); !ready) return base::Fail(ready.error());
  return buildLaunch(namespaces(), p);
}

Result<CommandRead> ReadAsCommand(const base::Context& ctx, std::shared_ptr<const View> view, const std::string& path,
                                  const ReadBound& bound) {
  const namespaceState ns = namespaces();
  // Without a sandbox the read would be the runner's own.
  if (!ns.on) return base::Fail(base::Errorf("no sandbox to read it through (%v)", ns.why));
  auto [tctx, cancel] = base::WithTimeout(ctx, bound.Time);
  const base::ScopeGuard cancelling([cancel] { cancel(); });
  base::UniqueFd header_r;
  int64_t before = 0;
  OutputBuffer content(static_cast<size_t>(bound.Bytes) + 1), errors(kReadErrorCap);
  Error not_run;
  Result<> ran;
  pid_t pid = 0;
  // What a read gives may reach a model: it is watched as a command is,
  // from the look before anything of it is made.
  auto appeared = RunGuarded(tctx, bound.Guard, view, "found after the read",
                             [&](const base::Context& c, const std::shared_ptr<const View>& current) {
                               // Nothing but an empty folder is writable, and it goes with the read.
                               auto workspace = base::MakeTempDir(base::TempDirectory(), "zelto-read-");
                               if (!workspace) {
                                 not_run = workspace.error();
                                 return;
                               }
                               const base::ScopeGuard remove([&] { base::RemoveTree(*workspace); });
                               base::UniqueFd header_w;
                               {
                                 int fds[2];
                                 if (::pipe2(fds, O_CLOEXEC) != 0) {
                                   not_run = base::MakePathError("pipe", "", errno);
                                   return;
                                 }
                                 header_r.Reset(fds[0]);
                                 header_w.Reset(fds[1]);
                               }
                               if (bound.ToFd >= 0) {
                                 struct stat st;
                                 if (::fstat(bound.ToFd, &st) != 0) {
                                   not_run = base::MakePathError("stat", "", errno);
                                   return;
                                 }
                                 before = st.st_size;
                               }
                               ContainedCommand cmd;
                               cmd.ctx = c;
                               cmd.Argv = {"/bin/sh",    "-c", std::string(kReadScript),
                                           "zelto-read", path, std::to_string(bound.Bytes)};
                               cmd.Env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
                               cmd.Dir = *workspace;
                               cmd.ExtraFds = {header_w.Get()};
                               if (bound.ToFd >= 0) {
                                 cmd.StdoutFd = bound.ToFd;
                               } else {
                                 cmd.Stdout = &content;
                               }
                               cmd.Stderr = &errors;
                               auto launch = readLaunch(current, *workspace, bound.Hidden);
                               if (!launch) {
                                 not_run = launch.error();
                                 return;
                               }
                               cmd.Launched = std::move(*launch);
                               cmd.WaitDelay = ApplyProcessGroup(cmd);
                               ran = cmd.Run();
                               pid = cmd.State().Pid;
                             });
  if (!appeared) return base::Fail(appeared.error());
  if (not_run) return base::Fail(not_run);
  if (!appeared->empty()) {
    return base::Fail(base::Errorf("the read of %s is withheld: %s", path, AppearedWhileItRan(*appeared)));
  }
  if (base::Is(tctx.Err(), base::ErrDeadlineExceeded())) {
    return base::Fail(
        base::Errorf("reading %s as this seat's commands took longer than %s", path, base::FormatDuration(bound.Time)));
  }
  if (Error over = ctx.Err()) return base::Fail(over);
  if (!ran) {
    if (pid == 0) return base::Fail(ran.error());
    return base::Fail(
        base::Errorf("this seat's commands cannot read %s: %s", path, readFailure(errors.Data, ran.error())));
  }
  auto read = parseHeader(base::ReadUpTo(header_r.Get(), kHeaderCap, "the read's header").value_or(""));
  if (!read) return base::Fail(read.error());
  if (bound.ToFd >= 0) {
    struct stat st;
    if (::fstat(bound.ToFd, &st) != 0) return base::Fail(base::MakePathError("stat", "", errno));
    read->Copied = st.st_size - before;
  } else {
    read->Copied = static_cast<int64_t>(content.Data.size());
    read->Content = std::move(content.Data);
  }
  return read;
}

}  // namespace zk::contain
