// Each coding conversation kept on this machine as JSON lines, one file per
// attempt under a private per-task directory, pruned by age.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "runner/config_internal.h"
#include "runner/records_internal.h"
#include "runner/transcript_internal.h"
#include "wire/branch.h"

namespace zk::runner {

namespace {

// The buffer a transcript is written through.
constexpr size_t kTranscriptBufferBytes = 4096;
constexpr std::string_view kAttemptInfix = "-attempt";
constexpr std::string_view kTranscriptExt = ".jsonl";

// Symbolic links, sockets and entries whose kind cannot be found all count as other, which pruning
// leaves alone.
enum class entryKind { directory, regular, other };

struct dirEntry {
  std::string name;
  entryKind kind = entryKind::other;
};

// The entries of dir in name order, of the kind lstat gives them; a failure
// reads "open <dir>: ...".
Result<std::vector<dirEntry>> readDirEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::MakePathError("open", dir, errno));
  std::vector<dirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entryKind kind = entryKind::other;
    unsigned char type = e->d_type;
    // Some file systems do not fill in d_type. lstat is asked then, and as it does not follow
    // links, a link to a directory is not taken for one.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat((dir + "/" + name).c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    if (type == DT_DIR) kind = entryKind::directory;
    if (type == DT_REG) kind = entryKind::regular;
    out.push_back({std::move(name), kind});
  }
  // Saved before closedir, which may change errno.
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return base::Fail(base::MakePathError("readdirent", dir, read_err));
  std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

// Writes all of data, since write may take only part of it: each round drops the bytes accepted
// and goes on with the rest. An interrupted call is repeated; any other error ends the write with
// part of the data possibly in the file.
base::Result<> writeTranscriptBytes(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::MakePathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One message as its line's JSON: every member, in order, <, > and & as
// they are.
std::string transcriptLine(const llm::Message& m) {
  base::json::Writer w;
  w.SetEscapeHTML(false);
  w.BeginObject();
  w.Key("Role");
  w.String(m.Role);
  w.Key("Content");
  w.String(m.Content);
  w.Key("ToolCalls");
  // No calls are written as null, not as an empty array.
  if (m.ToolCalls.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : m.ToolCalls) {
      w.BeginObject();
      w.Key("ID");
      w.String(c.ID);
      w.Key("Name");
      w.String(c.Name);
      w.Key("Arguments");
      w.String(c.Arguments);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("ToolCallID");
  w.String(m.ToolCallID);
  w.Key("Name");
  w.String(m.Name);
  w.EndObject();
  std::string line = std::move(w.buffer());
  // JSON strings escape line breaks, so this is the only one in the line and each message stays on
  // a line of its own.
  line.push_back('\n');
  return line;
}

bool goneAlready(const Error& err) { return base::Is(err, base::ErrNotExist()); }

}  // namespace

// The mode given to MkdirAll applies only to directories it creates, and the umask can narrow it;
// the chmod settles dir itself at 0700 in either case.
base::Result<> ensurePrivateDir(const std::string& dir) {
  if (auto made = base::MkdirAll(dir, 0700); !made) return base::Fail(made.error());
  // An older directory may have been made wider.
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::MakePathError("chmod", dir, errno));
  return {};
}

// One more than the highest number in use, or 1 when there is none. With review-attempt1.jsonl and
// review-attempt3.jsonl present the answer is 4: gaps are not filled, so a higher number is a
// later attempt. The stage must be in its sanitized form, as it is in the file names. Nothing is
// reserved; the caller claims the number by creating the file.
Result<int64_t> nextAttempt(const std::string& task_dir, const std::string& stage) {
  auto entries = readDirEntries(task_dir);
  if (!entries) return base::Fail(entries.error());
  const std::string prefix = stage + std::string(kAttemptInfix);
  int64_t highest = 0;
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    if (!name.starts_with(prefix) || !name.ends_with(kTranscriptExt)) continue;
    // Skips a name with nothing between prefix and extension, such as review-attempt.jsonl; the
    // digit test below would accept an empty run.
    if (name.size() <= prefix.size() + kTranscriptExt.size()) continue;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kTranscriptExt.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A run too long to be a number says nothing about the next one.
    auto n = base::Atoi(digits);
    if (!n) continue;
    highest = std::max(highest, *n);
  }
  return highest + 1;
}

// Gathers lines in a buffer and writes them in order. The caller keeps ownership of fd and closes
// it, also after a failure. The fchmod gives the file exactly 0600 whatever the umask took from
// the mode at creation.
base::Result<> writeMessages(int fd, const std::string& path, const std::vector<llm::Message>& messages) {
  if (::fchmod(fd, 0600) != 0) return base::Fail(base::MakePathError("chmod", path, errno));
  std::string buf;
  buf.reserve(kTranscriptBufferBytes);
  for (const auto& m : messages) {
    const std::string line = transcriptLine(m);
    // With 4000 bytes waiting, a line of 200 would make 4200, over the 4096 limit, so the 4000 are
    // written first and the line starts the next buffer.
    if (buf.size() + line.size() > kTranscriptBufferBytes) {
      if (auto res = writeTranscriptBytes(fd, buf, path); !res) return res;
      buf.clear();
    }
    // A line that fills the buffer by itself is written directly. Order holds because the step
    // above has already emptied any waiting bytes.
    if (line.size() >= kTranscriptBufferBytes) {
      if (auto res = writeTranscriptBytes(fd, line, path); !res) return res;
      continue;
    }
    buf += line;
  }
  // Writes what is left in the buffer; with no messages this does nothing.
  return writeTranscriptBytes(fd, buf, path);
}

// Returns the path of the new file. Both directories are made private before the file is created,
// and a number is claimed by creating the file exclusively, so two writers never share one.
Result<std::string> writeTranscript(const std::string& dir, const std::string& task_id, const std::string& stage,
                                    const std::vector<llm::Message>& messages) {
  if (dir.empty()) return base::Fail(base::NewError("no transcript directory (none configured and no home directory)"));
  // Both values become path components, so they are sanitized before being joined to dir.
  const std::string safe_task = wire::SanitizeRefComponent(task_id);
  const std::string safe_stage = wire::SanitizeRefComponent(stage);
  if (auto made = ensurePrivateDir(dir); !made) return base::Fail(made.error());
  const std::string task_dir = base::JoinPath({dir, safe_task});
  if (auto made = ensurePrivateDir(task_dir); !made) return base::Fail(made.error());
  auto n = nextAttempt(task_dir, safe_stage);
  if (!n) return base::Fail(n.error());

  std::string path;
  int fd = -1;
  // Another writer that took this number moves us to the next one.
  for (int64_t attempt = *n;; ++attempt) {
    path = base::JoinPath({task_dir, base::Sprintf("%s%s%d%s", safe_stage, kAttemptInfix, attempt, kTranscriptExt)});
    // O_EXCL makes the open fail with EEXIST if the file is there, instead of writing over another
    // attempt.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EEXIST) return base::Fail(base::MakePathError("open", path, errno));
  }
  Error failed;
  if (auto written = writeMessages(fd, path, messages); !written) failed = written.error();
  // A close can report a write error that came late, so it counts as a failure too; an earlier
  // error is kept in preference to it.
  if (::close(fd) != 0 && !failed) failed = base::MakePathError("close", path, errno);
  if (failed) {
    // A transcript on disk is always whole.
    ::unlink(path.c_str());
    return base::Fail(failed);
  }
  return path;
}

// Deletes transcripts older than the retention and then the task directories left empty. A
// retention of zero or less keeps everything. Problems with single entries are collected and
// returned together, so one bad directory does not stop the rest from being pruned.
base::Result<> pruneTranscripts(const std::string& dir, int64_t retention_days,
                                std::chrono::system_clock::time_point now) {
  if (retention_days <= 0 || dir.empty()) return {};
  const auto cutoff = now - std::chrono::hours(24) * retention_days;
  auto tasks = readDirEntries(dir);
  if (!tasks) {
    // No directory yet means nothing to prune, which is a success.
    if (goneAlready(tasks.error())) return {};
    return base::Fail(tasks.error());
  }
  std::vector<Error> failures;
  for (const auto& t : *tasks) {
    if (t.kind != entryKind::directory) continue;
    const std::string task_dir = base::JoinPath({dir, t.name});
    auto files = readDirEntries(task_dir);
    if (!files) {
      failures.push_back(files.error());
      continue;
    }
    for (const auto& f : *files) {
      if (f.kind != entryKind::regular || !std::string_view(f.name).ends_with(kTranscriptExt)) continue;
      const std::string path = base::JoinPath({task_dir, f.name});
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        // A file that vanished since the listing, perhaps through another pruning, is already in
        // the wanted state and is no failure.
        if (Error e = base::MakePathError("lstat", path, errno); !goneAlready(e)) failures.push_back(e);
        continue;
      }
      const auto mtime =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // With a retention of 7 days, a file exactly 7 days old is kept; only an earlier
      // modification time falls past the cutoff.
      if (mtime >= cutoff) continue;
      if (::unlink(path.c_str()) != 0) {
        if (Error e = base::MakePathError("remove", path, errno); !goneAlready(e)) failures.push_back(e);
      }
    }
    // Listed again, as the first listing predates the deletions. Any entry left, of whatever kind
    // or name, keeps the directory.
    if (auto left = readDirEntries(task_dir); left && left->empty()) {
      if (::rmdir(task_dir.c_str()) != 0) {
        if (Error e = base::MakePathError("remove", task_dir, errno); !goneAlready(e)) failures.push_back(e);
      }
    }
  }
  if (failures.empty()) return {};
  return base::Fail(base::Join(std::move(failures)));
}

// Failures end in a warning, so pruning cannot fail the stage that called for it.
void stageRecords::pruneTranscriptsIfEnabled() const {
  if (!transcriptsEnabled(cfg_)) return;
  const std::string dir = transcriptDir(cfg_);
  if (auto pruned = pruneTranscripts(dir, transcriptRetentionDays(cfg_), std::chrono::system_clock::now()); !pruned) {
    base::Logf("warning: prune transcripts under %s: %v", dir, pruned.error());
  }
}

// Keeps the conversation if there is one, then prunes. A failed write is only logged, and pruning
// runs even after that or when there were no messages.
void stageRecords::persistTranscript(const std::string& task_id, const std::string& stage,
                                     const std::vector<llm::Message>& messages) const {
  if (!transcriptsEnabled(cfg_)) return;
  if (!messages.empty()) {
    const std::string dir = transcriptDir(cfg_);
    if (auto written = writeTranscript(dir, task_id, stage, messages); !written) {
      base::Logf("warning: task %s: write transcript under %s: %v", task_id, dir, written.error());
    }
  }
  pruneTranscriptsIfEnabled();
}

}  // namespace zk::runner
