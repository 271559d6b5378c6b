/*
 * Carries one git branch from a draft's repository to another as a bundle file stored with the
 * coordinator. makeDraftBundle packs, checks and uploads it; withBundleKeys puts the file id and
 * tip on the first line of a result ref, where machineKeys finds them for fetchDraftBundle. That
 * function goes from metadata to digest to heads to pack, and writes a ref only when all of them
 * agree. Errors wrapping errBundleInvalid speak of the bundle, others of this machine or the
 * connection; CmdBundle records only the first sort on a task.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

#include "base/fd.h"
#include "base/file.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "cli/frame_internal.h"
#include "cli/routes_projects.h"
#include "cli/routes_reports.h"
#include "cli/routes_tasks.h"
#include "cli/task/bundle_internal.h"
#include "cli/task/git_internal.h"
#include "cli/task/taskid_internal.h"

namespace zk::cli {

namespace {

ZK_FIXED_ERROR(bundleInvalidSentinel, "bundle missing/invalid")

constexpr std::string_view kBundleUsage = "usage: zelto bundle fetch <row> [-repo DIR]";
// Written at upload and compared in fetchDraftBundle, so a file of another kind is refused even
// when the draft owns it.
constexpr std::string_view kBundleKind = "bundle";
constexpr std::string_view kInvalidKind = "bundle-invalid";
constexpr std::string_view kInvalidName = "bundle-invalid.txt";
// The coordinator's file ids: 8 random bytes in lower-case hex.
constexpr size_t kFileIDLength = 16;
// How much of the header is read at a time.
constexpr size_t kHeaderChunk = 64 * 1024;

std::vector<std::string> atRepo(const std::string& dir) { return {"-C", dir}; }

// The header's length in bytes (its empty line included), or the refusal.
base::Result<int64_t> bundleHeaderLength(const std::string& bundle) {
  base::UniqueFd f(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.Get() < 0) return base::Fail(base::MakePathError("open", bundle, errno));
  // Holds all that was read so far and is never trimmed, so its size is what counts against
  // kBundleHeaderMax. Pack bytes read along with the header's end do no harm: only line lengths
  // are added up.
  std::string buf;
  size_t pos = 0;  // start of the next unread line
  bool eof = false;
  // The next line, newline included; empty when the file or the limit ends
  // before one.
  auto nextLine = [&]() -> base::Result<std::string> {
    for (;;) {
      // The search starts again at pos after each read, so a line cut by a chunk's edge is still
      // returned whole.
      size_t nl = buf.find('\n', pos);
      if (nl != std::string::npos) {
        std::string line = buf.substr(pos, nl + 1 - pos);
        pos = nl + 1;
        return line;
      }
      if (eof || static_cast<int64_t>(buf.size()) >= kBundleHeaderMax) return std::string();
      // The last read is shortened to what the limit leaves, so buf never grows past
      // kBundleHeaderMax and the subtraction cannot wrap.
      const size_t want = std::min(kHeaderChunk, static_cast<size_t>(kBundleHeaderMax) - buf.size());
      const size_t old = buf.size();
      buf.resize(old + want);
      ssize_t n;
      do {
        n = ::read(f.Get(), buf.data() + old, want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return base::Fail(base::MakePathError("read", bundle, errno));
      buf.resize(old + static_cast<size_t>(n));
      if (n == 0) eof = true;
    }
  };
  auto first = nextLine();
  if (!first) return base::Fail(first.error());
  if (*first != "# v2 git bundle\n" && *first != "# v3 git bundle\n") {
    return base::Fail(base::Errorf("%w: not a v2 or v3 git bundle", errBundleInvalid()));
  }
  // The sum becomes the offset where the pack starts. For "# v2 git bundle" (16 bytes with its
  // newline), one head line of a 40-digit id and refs/heads/x (54) and the empty line (1), it is
  // 71.
  int64_t length = static_cast<int64_t>(first->size());
  for (;;) {
    auto line = nextLine();
    if (!line) return base::Fail(line.error());
    if (line->empty()) return base::Fail(base::Errorf("%w: the bundle header has no end", errBundleInvalid()));
    length += static_cast<int64_t>(line->size());
    if (*line == "\n") return length;
    // A line starting with "-" names a commit the receiver must already have. The pack is checked
    // in an empty repository, where such a commit could not be found.
    if (line->starts_with("-")) {
      return base::Fail(
          base::Errorf("%w: the bundle has prerequisites; only a full bundle is accepted", errBundleInvalid()));
    }
  }
}

// The cause's text in a temporary file, uploaded to target as the marker.
base::Result<> uploadMarker(const base::Context& ctx, const Client& c, const std::string& target,
                            const base::Error& cause) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkstemp writes the chosen name over the X's in place, so path must be a mutable string, and
  // the cleanup below copies it only after the call.
  std::string path = (base / "zelto-bundle-invalid-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return base::Fail(base::MakePathError("mkstemp", path, errno));
  const base::ScopeGuard cleanup([path] { ::unlink(path.c_str()); });
  const std::string text = cause.Message() + "\n";
  std::string_view left = text;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::MakePathError("write", path, err));
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  // A delayed write error can surface at close, so it is checked before the upload reads the file
  // by its path.
  if (::close(fd) != 0) return base::Fail(base::MakePathError("close", path, errno));
  auto up = c.UploadInlineFile(ctx, target, std::string(kInvalidName), std::string(kInvalidKind), path, "");
  if (!up) return base::Fail(base::Errorf("mark %s bundle-invalid: %w", target, up.error()));
  return {};
}

// Hands the packs index-pack checked in check_dir over to the receiving
// repository, so that the fetch after it finds every object present and
// only writes its ref instead of indexing the whole pack a second time. A
// pack becomes visible to git with its .idx, which therefore comes last
// and whole (by link, else by a copy renamed into place). Anything that
// fails here leaves the fetch to do the whole work.
void adoptCheckedPacks(const base::Context& ctx, const std::string& repo_dir, const std::string& check_dir) {
  // git is asked for the directory because in a linked worktree the objects do not lie under the
  // worktree's own .git entry.
  auto dest = runGitAt(ctx, atRepo(repo_dir), {"rev-parse", "--path-format=absolute", "--git-path", "objects/pack"});
  if (!dest) return;
  std::error_code ec;
  const std::filesystem::path from = std::filesystem::path(check_dir) / "objects" / "pack";
  // The .idx files lead the way, so a pack without an index is never handed over. A directory that
  // cannot be opened gives an empty list and nothing is placed.
  std::vector<std::filesystem::path> idx;
  for (const auto& e : std::filesystem::directory_iterator(from, ec)) {
    if (e.path().extension() == ".idx") idx.push_back(e.path());
  }
  // Returns true once dst exists, whether it was there before, linked or copied. An existing name
  // counts as done because git names a pack after a hash.
  auto place = [&](const std::filesystem::path& src, const std::filesystem::path& dst) {
    if (std::filesystem::exists(dst, ec)) return true;
    // A hard link costs no copying but fails across file systems; the copy below covers that case.
    if (::link(src.c_str(), dst.c_str()) == 0) return true;
    // The copy grows under a name ending in .part, which git does not take for a pack or an index;
    // the rename then shows the complete file at once.
    std::filesystem::path part = dst;
    part += ".part";
    std::error_code copy_ec;
    if (!std::filesystem::copy_file(src, part, std::filesystem::copy_options::overwrite_existing, copy_ec)) {
      return false;
    }
    if (::rename(part.c_str(), dst.c_str()) == 0) return true;
    ::unlink(part.c_str());
    return false;
  };
  for (const auto& i : idx) {
    std::filesystem::path pack = i;
    pack.replace_extension(".pack");
    const std::filesystem::path to = std::filesystem::path(*dest);
    // Without its pack an index must not be placed: git would find objects listed there that it
    // cannot read.
    if (!place(pack, to / pack.filename())) continue;
    place(i, to / i.filename());
  }
}

}  // namespace

// The sentinel callers test with base::Is. In this code it is wrapped with %w while the cause
// beside it is formatted with %v, so the error is classed by the sentinel.
const base::Error& errBundleInvalid() { return bundleInvalidSentinel(); }

// Exactly 16 characters of 0-9 and a-f. Upper-case digits fail, and so does anything with a slash,
// a dot or a percent sign, which could change a route path.
bool isFileID(std::string_view id) {
  if (id.size() != kFileIDLength) return false;
  for (char ch : id) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> projectDelivery(const base::Context& ctx, const Client& c, const std::string& task_id) {
  auto task = GetTask(c, ctx, task_id);
  if (!task) return base::Fail(task.error());
  // A task with no project is looked up under the name "default".
  const std::string project = task->Project.empty() ? "default" : task->Project;
  return GetProjectDelivery(c, ctx, project);
}

// The keys must land on the first line, the only one machineKeys reads. "branch=x", a newline and
// "notes" become "branch=x bundle=ID tip=T", the newline and "notes"; a ref of one line just gets
// them at its end.
std::string withBundleKeys(std::string_view ref, std::string_view file_id, std::string_view tip) {
  const size_t nl = ref.find('\n');
  const std::string keys = base::Sprintf(" bundle=%s tip=%s", file_id, tip);
  if (nl == std::string_view::npos) return std::string(ref) + keys;
  return std::string(ref.substr(0, nl)) + keys + std::string(ref.substr(nl));
}

// Splits at the first "=", so "a=b=c" maps a to "b=c". Words without "=" are skipped, and of a
// repeated key the last one stands, so keys appended by withBundleKeys win over earlier ones on
// that line.
std::map<std::string, std::string> machineKeys(std::string_view ref) {
  std::map<std::string, std::string> out;
  for (std::string_view field : base::Fields(ref.substr(0, ref.find('\n')))) {
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
  }
  return out;
}

// Returns the stored file's id with the tip it holds, the two values withBundleKeys writes into a
// result ref.
base::Result<draftBundle> makeDraftBundle(const base::Context& ctx, const Client& c, const std::string& draft_id,
                                          const std::string& repo_dir, const std::string& branch) {
  if (auto ok = runGitAt(ctx, atRepo(repo_dir), {"check-ref-format", "--branch", branch}); !ok) {
    return base::Fail(base::Errorf("branch %q: %w", branch, ok.error()));
  }
  // The full refs/heads/ name keeps a tag or a bare commit id from passing as a branch, and
  // ^{commit} makes git fail unless it leads to a commit.
  auto tip =
      runGitAt(ctx, atRepo(repo_dir), {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch + "^{commit}"});
  if (!tip || tip->empty()) {
    return base::Fail(
        base::Errorf("branch %q is not a local branch in %s (run task done from the draft's repo, or pass -repo)",
                     branch, repo_dir));
  }
  base::TempDir tmp;
  auto dir = tmp.Make("zelto-bundle-");
  if (!dir) return base::Fail(dir.error());
  const std::string bundle = base::JoinPath({*dir, "draft.bundle"});
  if (auto made = runGitAt(ctx, atRepo(repo_dir), {"bundle", "create", bundle, "refs/heads/" + branch}); !made) {
    return base::Fail(made.error());
  }
  // The branch can move between rev-parse and bundle create. Comparing the bundle with the tip
  // read earlier catches that before the upload, so the tip returned is the one stored.
  if (base::Error bad = checkBundleHead(ctx, repo_dir, bundle, branch, *tip)) return base::Fail(bad);
  std::string name = branch;
  // The upload name must hold no slash: "feat/a" is stored as "feat_a.bundle".
  std::replace(name.begin(), name.end(), '/', '_');
  auto stored = c.UploadInlineFile(ctx, draft_id, name + ".bundle", std::string(kBundleKind), bundle, "");
  if (!stored) return base::Fail(base::Errorf("upload bundle: %w", stored.error()));
  return draftBundle{stored->ID, *tip};
}

// Neither error here wraps errBundleInvalid: a missing git or a wrong directory says nothing about
// the bundle and must not be recorded against it. An empty Error means the check passed.
base::Error checkReceiver(const base::Context& ctx, const std::string& repo_dir) {
  if (auto git = base::LookPath("git"); !git) return base::Errorf("cannot check a bundle here: %w", git.error());
  if (auto ok = runGitAt(ctx, atRepo(repo_dir), {"rev-parse", "--git-dir"}); !ok) {
    return base::Errorf("cannot check a bundle here: %s is not a git repository: %w", repo_dir, ok.error());
  }
  return {};
}

base::Error checkBundleHead(const base::Context& ctx, const std::string& repo_dir, const std::string& bundle,
                            const std::string& branch, const std::string& tip) {
  if (auto ok = runGitAt(ctx, atRepo(repo_dir), {"bundle", "verify", "-q", bundle}); !ok) {
    return base::Errorf("%w: verify failed: %v", errBundleInvalid(), ok.error());
  }
  auto heads = runGitAt(ctx, atRepo(repo_dir), {"bundle", "list-heads", bundle});
  if (!heads) return base::Errorf("%w: list-heads failed: %v", errBundleInvalid(), heads.error());
  // The whole list-heads output is compared with this one line, so a second head is refused just
  // like a different tip or branch name.
  const std::string want = tip + " refs/heads/" + branch;
  if (*heads != want) {
    return base::Errorf("%w: the bundle's heads are %q, want exactly %q", errBundleInvalid(), *heads, want);
  }
  return {};
}

// The check alone: the pack is indexed in a temporary repository and nothing is added to repo_dir.
base::Error checkBundlePack(const base::Context& ctx, const std::string& repo_dir, const std::string& bundle) {
  return checkBundlePackAdopting(ctx, repo_dir, bundle, false);
}

// Indexes the pack in an empty bare repository, so every object it needs must be in the bundle
// itself; objects already in repo_dir cannot hide a gap. With adopt, the checked packs are then
// offered to repo_dir.
base::Error checkBundlePackAdopting(const base::Context& ctx, const std::string& repo_dir, const std::string& bundle,
                                    bool adopt) {
  // The temporary repository must use the receiver's hash: a SHA-256 pack cannot be indexed in a
  // SHA-1 repository, nor its index handed over.
  auto format = runGitAt(ctx, atRepo(repo_dir), {"rev-parse", "--show-object-format"});
  if (!format) return format.error();
  auto header = bundleHeaderLength(bundle);
  if (!header) return header.error();
  base::TempDir tmp;
  auto dir = tmp.Make("zelto-bundle-check-");
  if (!dir) return dir.error();
  const std::vector<std::string> bare = {"--git-dir=" + *dir};
  if (auto ok = runGitAt(ctx, bare, {"init", "-q", "--bare", "--object-format=" + *format}); !ok) return ok.error();
  base::RunOptions o;
  // With --stdin, index-pack stores the pack and its index under objects/pack of this git
  // directory, which is where adoptCheckedPacks looks for them.
  o.Argv = {"git", "--git-dir=" + *dir, "index-pack", "--strict", "--stdin"};
  o.InheritEnv = false;
  o.Env = gitProcessEnv();
  // git reads the pack from the file itself: a large bundle never passes
  // through this process.
  o.StdinFile = bundle;
  // A bundle is its header followed by a plain pack, and index-pack expects the pack's first byte,
  // so reading starts right after the header's empty line.
  o.StdinOffset = *header;
  o.StdoutMode = base::OutputMode::Discard;
  o.Stop = ctx.stop_token();
  auto ran = base::RunProgram(o);
  // A git that could not be run is an ordinary error; only a git that ran and refused the pack
  // makes the bundle invalid.
  if (!ran) return base::Errorf("git index-pack: %w", ran.error());
  if (!ran->Ok()) {
    return base::Errorf("%w: index-pack --strict refused the pack: %v: %s", errBundleInvalid(), ran->Err(),
                        base::TrimSpace(ran->Stderr));
  }
  if (adopt) adoptCheckedPacks(ctx, repo_dir, *dir);
  return {};
}

base::Result<bundleFetchResult> fetchDraftBundle(const base::Context& ctx, const Client& c, const std::string& row,
                                                 const std::string& repo_dir) {
  bundleFetchResult res;
  // This comes first because later git failures are reported as an invalid bundle; a broken local
  // setup has to be ruled out before that.
  if (base::Error bad = checkReceiver(ctx, repo_dir)) return base::Fail(bad);
  auto pipe = PipelineByTaskID(c, ctx, row);
  if (!pipe) return base::Fail(pipe.error());
  res.Parent = pipe->ParentTask;
  res.Draft = pipe->DraftTask;
  if (res.Draft.empty())
    return base::Fail(base::Errorf("%w: pipeline %s has no draft", errBundleInvalid(), res.Parent));
  auto draft = GetTask(c, ctx, res.Draft);
  if (!draft) return base::Fail(draft.error());
  auto keys = machineKeys(draft->ResultRef);
  // Indexing yields an empty string for an absent key, so the test below treats a missing key and
  // one with no value alike.
  res.Branch = keys["branch"];
  res.Tip = keys["tip"];
  res.FileID = keys["bundle"];
  if (res.Branch.empty() || res.Tip.empty() || res.FileID.empty()) {
    return base::Fail(base::Errorf("%w: draft %s reported no bundle (its machine line needs branch=, bundle= and tip=)",
                                   errBundleInvalid(), res.Draft));
  }
  // The name becomes part of a refspec and of a ref path below. git's own rule refuses a colon,
  // which would split the refspec, and "..".
  if (auto ok = runGitAt(ctx, atRepo(repo_dir), {"check-ref-format", "--branch", res.Branch}); !ok) {
    return base::Fail(base::Errorf("%w: branch %q: %v", errBundleInvalid(), res.Branch, ok.error()));
  }
  // Another seat wrote this id; it goes into a route path as it stands.
  if (!isFileID(res.FileID)) {
    return base::Fail(base::Errorf("%w: draft %s reported bundle id %q, which is not a file id", errBundleInvalid(),
                                   res.Draft, res.FileID));
  }
  auto meta = GetFileMeta(c, ctx, res.FileID);
  if (!meta) {
    // A file the coordinator does not have makes the draft's report false, hence invalid. Any
    // other failure, such as a lost connection, stays unmarked, so that the fetch can be tried
    // again.
    if (base::Is(meta.Err, ErrNotFound())) {
      return base::Fail(base::Errorf("%w: file %s: %v", errBundleInvalid(), res.FileID, meta.Err));
    }
    return base::Fail(base::Errorf("file %s: %w", res.FileID, meta.Err));
  }
  // The id is only what the draft reported, so the store's record must agree that this draft owns
  // the file and that it was uploaded as a bundle.
  if (meta.Value.TaskID != res.Draft || meta.Value.Kind != kBundleKind) {
    return base::Fail(base::Errorf("%w: file %s belongs to task %q as %q, want draft %s as %q", errBundleInvalid(),
                                   res.FileID, meta.Value.TaskID, meta.Value.Kind, res.Draft, kBundleKind));
  }
  base::TempDir tmp;
  auto dir = tmp.Make("zelto-bundle-");
  if (!dir) return base::Fail(dir.error());
  const std::string bundle = base::JoinPath({*dir, "draft.bundle"});
  auto got = c.DownloadFileTo(ctx, res.FileID, bundle, "");
  if (!got) {
    if (base::Is(got.error(), ErrNotFound())) {
      return base::Fail(base::Errorf("%w: download %s: %v", errBundleInvalid(), res.FileID, got.error()));
    }
    return base::Fail(base::Errorf("download %s: %w", res.FileID, got.error()));
  }
  if (got->SHA256 != meta.Value.SHA256) {
    return base::Fail(base::Errorf("%w: downloaded sha256 %s, the store recorded %s", errBundleInvalid(), got->SHA256,
                                   meta.Value.SHA256));
  }
  // The heads are compared before the pack is indexed, the costlier step. Adoption is asked for
  // because a fetch of the same objects follows.
  if (base::Error bad = checkBundleHead(ctx, repo_dir, bundle, res.Branch, res.Tip)) return base::Fail(bad);
  if (base::Error bad = checkBundlePackAdopting(ctx, repo_dir, bundle, true)) return base::Fail(bad);
  // Parent p1 and branch feat/a give refs/import/p1/feat/a, apart from refs/heads, so no local
  // branch moves.
  res.ImportRef = "refs/import/" + res.Parent + "/" + res.Branch;
  // The leading "+" lets a repeated fetch replace an earlier import even when the branch was
  // rewritten. No tags come along, and FETCH_HEAD stays as it was.
  if (auto ok = runGitAt(
          ctx, atRepo(repo_dir),
          {"fetch", "--no-tags", "--no-write-fetch-head", bundle, "+refs/heads/" + res.Branch + ":" + res.ImportRef});
      !ok) {
    return base::Fail(base::Errorf("%w: fetch: %v", errBundleInvalid(), ok.error()));
  }
  if (auto ok = runGitAt(ctx, atRepo(repo_dir), {"rev-parse", "--verify", "--quiet", res.ImportRef + "^{commit}"});
      !ok) {
    return base::Fail(base::Errorf("%w: %s is missing after the fetch", errBundleInvalid(), res.ImportRef));
  }
  return res;
}

// Returns the task the marker went to, for the caller's message: the pipeline's review task, else
// its parent, or row itself when the pipeline lookup fails.
base::Result<std::string> markBundleInvalid(const base::Context& ctx, const Client& c, const std::string& row,
                                            const base::Error& cause) {
  std::string target = row;
  if (auto pipe = PipelineByTaskID(c, ctx, row))
    target = pipe->ReviewTask.empty() ? pipe->ParentTask : pipe->ReviewTask;
  if (auto up = uploadMarker(ctx, c, target, cause); !up) return base::Fail(up.error());
  return target;
}

base::Result<> CmdBundle(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (args.empty() || args[0] != "fetch") return base::Fail(base::NewError(std::string(kBundleUsage)));
  std::string row;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // The row is taken off before the flags are parsed, so it has to come directly after "fetch";
  // any other positional argument ends in the usage error.
  if (!rest.empty() && !rest[0].starts_with("-")) {
    row = rest[0];
    rest.erase(rest.begin());
  }
  base::FlagSet fs("bundle fetch");
  std::string* repo = fs.String(
      "repo", ".", "the receiving repository; the bundle's branch is fetched into refs/import/<parent>/<branch> there");
  if (base::Error stop = parseOrExit(fs, rest, io)) return base::Fail(stop);
  if (row.empty() || fs.NArg() > 0) return base::Fail(base::NewError(std::string(kBundleUsage)));
  auto full = resolveTaskID(ctx, c, row);
  if (!full) return base::Fail(full.error());
  row = *full;
  auto got = fetchDraftBundle(ctx, c, row, *repo);
  if (got) {
    io.Out << base::Sprintf("bundle %s verified: %s at %s fetched into %s (draft %s)", got->FileID, got->Branch,
                            got->Tip, got->ImportRef, got->Draft)
           << "\n";
    return {};
  }
  // Only a verdict on the bundle is recorded. Anything else goes back as it is and leaves no
  // marker on the task.
  if (!base::Is(got.error(), errBundleInvalid())) return base::Fail(got.error());
  auto marked = markBundleInvalid(ctx, c, row, got.error());
  // The bundle's own error stays the wrapped one even when marking fails, so a caller still sees
  // errBundleInvalid. A successful mark does not turn the command into a success either.
  if (!marked) return base::Fail(base::Errorf("%w (and the mark failed: %v)", got.error(), marked.error()));
  return base::Fail(base::Errorf("%w (recorded on %s as %s)", got.error(), *marked, kInvalidKind));
}

}  // namespace zk::cli
