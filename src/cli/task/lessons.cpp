// Lesson files and the `lessons` verb.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <istream>
#include <iterator>
#include <ostream>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/frame_internal.h"
#include "cli/routes_tasks.h"
#include "cli/seat/tags_internal.h"
#include "cli/table.h"
#include "cli/task/lessons_internal.h"
#include "cli/task/taskid_internal.h"
#include "config/tags.h"

namespace zk::cli {

namespace {

// Consulted only when no directory was given on the command line.
constexpr std::string_view kPlaybookDirEnv = "ZELTO_PLAYBOOK_DIR";
constexpr std::string_view kLessonNotPublished =
    "⚠ IT IS NOT PUBLISHED YET: the coordinator serves its own checkout, so commit\n"
    "  and push this file before expecting any other seat's retrieval to return it.\n";

bool isLessonTagSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits on runs of commas and white space, so "a, b,,c" gives a, b and c, and text made of
// separators alone gives an empty list.
std::vector<std::string> splitLessonTags(std::string_view value) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && isLessonTagSeparator(value[i])) ++i;
    const size_t start = i;
    while (i < value.size() && !isLessonTagSeparator(value[i])) ++i;
    // Trailing separators bring the scan to the end with nothing collected; without this test they
    // would add an empty tag.
    if (i > start) out.emplace_back(value.substr(start, i - start));
  }
  return out;
}

// One flag of the lessons scanners: all leading dashes dropped, the value
// after "=" or in the next word.
struct lessonFlag {
  std::string Name;
  std::string Value;
};
// On return i stands on the last word used, so the caller's own ++i moves to the next unread one.
// With "--title X" at index 2, i becomes 3; with "--title=X" it stays 2.
base::Result<lessonFlag> scanLessonFlag(const std::vector<std::string>& args, size_t& i) {
  std::string_view word = args[i];
  while (word.starts_with('-')) word.remove_prefix(1);
  lessonFlag f;
  // Only the first "=" splits: "--title=a=b" gives the name title and the value a=b. The value may
  // be empty in this form.
  if (const size_t eq = word.find('='); eq != std::string_view::npos) {
    f.Name = std::string(word.substr(0, eq));
    f.Value = std::string(word.substr(eq + 1));
    return f;
  }
  f.Name = std::string(word);
  if (i + 1 >= args.size()) {
    return base::Fail(base::Errorf("flag --%s needs a value\n  usage: %s", f.Name, lessonsUsage()));
  }
  // The next word is taken whatever it looks like, so a value may itself begin with a dash.
  f.Value = args[++i];
  return f;
}

std::string lessonEnv(std::string_view name) {
  // An unset variable and an empty one both come back as the empty string.
  const char* v = ::getenv(std::string(name).c_str());
  return v == nullptr ? "" : v;
}

}  // namespace

const std::string& lessonsUsage() {
  static const std::string text =
      "zelto lessons for-task <task-id> --stage <scope|brief|execute|review|land> [--role <role>] [--max-bytes <n>]\n"
      "     zelto lessons add <slug> --title <t> --tags <t1,t2> [--role <role>] [--body <text>|--body-file <path>] "
      "--dir <playbooks> (or $ZELTO_PLAYBOOK_DIR; no default)";
  return text;
}

// Turns a slug into the bare file name a lesson is stored under, refusing whatever could lead
// outside the playbook root or hide the file from the loader. The slug is trimmed first, and the
// lesson extension is added only when it is not there yet.
base::Result<std::string> lessonFileName(const std::string& slug) {
  const std::string name = base::TrimSpace(slug);
  if (name.empty())
    return base::Fail(base::NewError("a lesson needs a slug: it is the file name the entry is stored under"));
  // The C calls that create the file end the name at the first NUL.
  if (name.find('\0') != std::string::npos) {
    return base::Fail(
        base::Errorf("slug %q holds a NUL byte, which no file name can carry; nothing was written", slug));
  }
  if (name.find_first_of("/\\") != std::string::npos || base::BasePath(name) != name) {
    return base::Fail(base::Errorf(
        "slug %q contains a path separator: a lesson is written into the corpus root under a bare name", slug));
  }
  // This also turns away "." and "..", which hold no separator and would otherwise pass the check
  // above.
  if (name.starts_with('.')) {
    return base::Fail(base::Errorf(
        "slug %q starts with a dot: the loader skips dot-prefixed paths, so the lesson would never be delivered",
        slug));
  }
  // The comparison ignores case, and a name that already has the extension keeps its own spelling
  // of it.
  if (base::EqualFold(base::ExtPath(name), playbook::kLessonExt)) return name;
  return name + std::string(playbook::kLessonExt);
}

// Lays the file out as a heading, a blank line, the tags line, the role line if there is one, then
// a blank line and the body. checkParsesBack reads this same text again, so a change to the layout
// has to stay readable for playbook::ParseFile.
std::string renderLesson(const std::string& title, const std::vector<std::string>& tags, const std::string& role,
                         const std::string& body) {
  std::string out = "# " + base::TrimSpace(title) + "\n\n";
  out += std::string(playbook::kTagsMarker) + " " + base::JoinStrings(tags, ", ") + " " +
         std::string(playbook::kMarkerClose) + "\n";
  if (!role.empty())
    out += std::string(playbook::kRoleMarker) + " " + role + " " + std::string(playbook::kMarkerClose) + "\n";
  const std::string trimmed = base::TrimSpace(body);
  // A body of white space alone leaves the file ending after its front matter; otherwise exactly
  // one newline follows the trimmed body.
  if (!trimmed.empty()) out += "\n" + trimmed + "\n";
  return out;
}

namespace {

// The text as the loader will read it: it parses, with the tags and the
// role it was written with.
base::Error checkParsesBack(const std::string& text, const std::string& name, const std::vector<std::string>& tags,
                            const std::string& role) {
  playbook::ParsedFile back = playbook::ParseFile(text, name);
  if (back.Fault) {
    // The fault is moved into shared ownership because the error outlives the parsed file it came
    // from.
    return base::Errorf("the lesson this would write does not parse, so nothing was written: %w",
                        base::Error(std::make_shared<const playbook::LoadError>(std::move(*back.Fault))));
  }
  // The lists must agree in order as well as in content, so the caller passes the same canonical
  // list it rendered. A body or title that changes how the tags line is read is caught here,
  // before a file exists.
  if (!back.Tagged || back.Lesson.Tags != tags) {
    return base::Errorf(
        "the lesson this would write parses back with tags %v rather than %v, so nothing "
        "was written",
        back.Lesson.Tags, tags);
  }
  if (back.Lesson.Role != role) {
    return base::Errorf("the lesson this would write parses back with role %q rather than %q, so nothing was written",
                        back.Lesson.Role, role);
  }
  return base::Error();
}

// The playbook root, every link resolved; it must be a directory.
base::Result<std::string> playbookRootDir(const std::string& root) {
  // realpath may write up to PATH_MAX bytes into the buffer, its closing NUL included, so the size
  // must not shrink.
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) == nullptr) {
    return base::Fail(base::Errorf("playbook root %q: %w", root, base::MakePathError("lstat", root, errno)));
  }
  struct stat st {};
  // The resolved path is examined, so the directory test applies to the same place the file will
  // be created in.
  if (::stat(resolved, &st) != 0) {
    return base::Fail(base::Errorf("playbook root %q: %w", root, base::MakePathError("stat", resolved, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("playbook root %q is not a directory", root));
  return std::string(resolved);
}

// A new file at path holding text; a file already there is refused, and
// a partial file is removed.
base::Result<> createLessonFile(const std::string& path, const std::string& name, const std::string& text) {
  // O_EXCL makes the test for an existing file and the creation one step: of two writers using the
  // same slug, one gets the file and the other EEXIST. A separate check beforehand would leave a
  // gap between the two.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      return base::Fail(base::Errorf(
          "%s already exists in the playbook corpus: a new lesson gets a new slug, and editing an existing one is a "
          "text editor's job",
          name));
    }
    return base::Fail(base::Errorf("creating %s: %w", name, base::MakePathError("open", path, errno)));
  }
  std::string_view rest = text;
  // write may accept fewer bytes than offered. If 4096 of 5000 bytes go out, the remaining 904 are
  // offered in the next round.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A signal arrived before anything was written, so the same bytes are offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is captured before close and unlink, since either call may overwrite errno. The
      // partial file has to go, or a second attempt with the same slug would be refused as already
      // existing.
      const base::Error err = base::MakePathError("write", path, errno);
      ::close(fd);
      if (::unlink(path.c_str()) != 0) {
        const base::Error rm = base::MakePathError("remove", path, errno);
        return base::Fail(
            base::Errorf("writing %s: %w (and the partial file could not be removed: %v)", name, err, rm));
      }
      return base::Fail(base::Errorf("writing %s: %w", name, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so such an error removes the file too.
  // EINTR is let through: Linux has released the descriptor by then, and closing it again could
  // hit one opened elsewhere in the meantime.
  if (::close(fd) != 0 && errno != EINTR) {
    const base::Error err = base::MakePathError("close", path, errno);
    ::unlink(path.c_str());
    return base::Fail(base::Errorf("closing %s: %w", name, err));
  }
  return {};
}

}  // namespace

// Checks and renders the whole lesson in memory before it looks at the root, so a refused lesson
// leaves nothing on disk. The tag vocabulary must be installed beforehand, as lessonsAdd and
// AppendLessonFile do, because the tags are validated here. The result is the bare file name,
// which callers join to the root they passed in.
base::Result<std::string> WriteLesson(const std::string& root, const std::string& slug, const std::string& title,
                                      const std::vector<std::string>& tags, const std::string& role,
                                      const std::string& body) {
  auto name = lessonFileName(slug);
  if (!name) return base::Fail(name.error());
  const std::string t = base::TrimSpace(title);
  if (t.empty()) {
    return base::Fail(base::NewError("a lesson needs a title: it is the line a reader sees in a retrieval's list"));
  }
  if (t.find_first_of("\r\n") != std::string::npos) {
    return base::Fail(base::Errorf(
        "title %q holds a newline: a lesson's title is one line, and the text after the break would be written "
        "where the file's front matter goes; nothing was written",
        title));
  }
  // From here on the validated list replaces the one passed in, both in the file and in the check
  // that it parses back.
  auto canonical = config::ValidateTags(tags);
  if (!canonical) {
    return base::Fail(base::Errorf("the lesson's tags do not validate, so nothing was written: %w", canonical.error()));
  }
  if (canonical->empty()) {
    return base::Fail(base::NewError(
        "a lesson needs at least one tag, so nothing was written: an entry with no tags would match every task"));
  }
  // Blanks around the role are dropped first, so " review " is accepted as review, while "a b" and
  // "a,b" are refused. An empty role is allowed and simply writes no role line.
  const std::string r = base::TrimSpace(role);
  if (r.find_first_of(" \t,") != std::string::npos) {
    return base::Fail(base::Errorf(
        "role %q: one file is one role's checklist, so the role is a single bare name; nothing was written", r));
  }

  const std::string text = renderLesson(t, *canonical, r, body);
  if (base::Error refused = checkParsesBack(text, *name, *canonical, r)) return base::Fail(refused);

  auto resolved = playbookRootDir(root);
  if (!resolved) return base::Fail(resolved.error());

  // Joined to the resolved root, so the file lands in the directory that was just checked even if
  // a link in the given path changes in between.
  const std::string path = base::JoinPath({*resolved, *name});
  if (auto created = createLessonFile(path, *name, text); !created) return base::Fail(created.error());
  return *name;
}

// A path of "-" reads the given stream to its end; anything else is read as a file. The body comes
// back untrimmed, as renderLesson trims it later.
base::Result<std::string> readBodyFile(const std::string& path, std::istream& in) {
  if (path == "-") {
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the stream is the normal way out and is no error; only bad(), a failure
    // of the stream itself, is.
    if (in.bad()) {
      return base::Fail(base::Errorf("reading the lesson body from stdin: %w", base::NewError("read error")));
    }
    return body;
  }
  auto body = base::ReadFile(path);
  if (!body) return base::Fail(base::Errorf("reading the lesson body: %w", body.error()));
  return *body;
}

// The directory argument wins over the environment variable, and an empty variable counts as not
// set. The path is returned unchecked; playbookRootDir resolves it when the lesson is written.
base::Result<std::string> playbookRoot(const std::string& dir) {
  if (!dir.empty()) return dir;
  if (std::string env = lessonEnv(kPlaybookDirEnv); !env.empty()) return env;
  return base::Fail(base::Errorf(
      "no lessons directory given, and there is NO DEFAULT: pass --dir <playbooks> or set %s. (The earlier fallback "
      "to a playbooks directory under the home directory was removed: on a shared seat it wrote private lessons into "
      "a shared tree.) Nothing has been written",
      kPlaybookDirEnv));
}

// Giving both sources is an error rather than a choice between them. With neither given the result
// is an empty text, not a failure, so the caller decides what having no lesson means.
base::Result<std::string> resolveLessons(const std::string& lessons, const std::string& lessons_file,
                                         std::istream& in) {
  if (!lessons.empty() && !lessons_file.empty()) {
    return base::Fail(base::NewError("-lessons and -lessons-file both given: the completion carries one lesson"));
  }
  if (!lessons_file.empty()) return readBodyFile(lessons_file, in);
  return lessons;
}

// Drops the title, tags and role lines, which renderLesson writes anew from the parsed fields;
// kept in the body, they would stand in the file twice. Lines are judged by their trimmed form but
// kept as written, and "## Why" stays because its second character is not a blank.
std::string lessonBodyOf(const std::string& lesson) {
  std::vector<std::string> kept;
  size_t start = 0;
  // The bound includes size() so that the text after the last newline is handled even when empty.
  // For "a\n" the starts are 0 and 2, then 3 ends the loop.
  while (start <= lesson.size()) {
    size_t nl = lesson.find('\n', start);
    if (nl == std::string::npos) nl = lesson.size();
    const std::string line = lesson.substr(start, nl - start);
    const std::string t = base::TrimSpace(line);
    if (!t.starts_with("# ") && !t.starts_with(playbook::kTagsMarker) && !t.starts_with(playbook::kRoleMarker)) {
      kept.push_back(line);
    }
    start = nl + 1;
  }
  return base::TrimSpace(base::JoinStrings(kept, "\n"));
}

// Writes a lesson already recorded on a task to the local playbook as well. Failures come back as
// a warning instead of an error, because the recording stands whatever happens to the file.
// Exactly one of the two result fields is filled: the path on success, the warning otherwise.
LessonFileOutcome AppendLessonFile(const std::string& lesson, const std::string& slug,
                                   const std::string& lessons_file) {
  const std::string recorded = "⚠ the lesson was RECORDED on the task but ";
  std::string s = slug;
  // An explicit slug wins. Otherwise the lesson file's base name serves without its extension,
  // which lessonFileName puts back.
  if (s.empty() && !lessons_file.empty()) {
    s = base::BasePath(lessons_file);
    if (s.ends_with(playbook::kLessonExt)) s.resize(s.size() - playbook::kLessonExt.size());
  }
  if (s.empty()) {
    return {"", recorded +
                    "NOT written to a file: no -lessons-slug was given and no -lessons-file to take one from.\n"
                    "  ⇒ Append it with: zelto lessons add <slug> --title <t> --tags <t1,t2> --body-file <path>\n"};
  }
  // With no directory to pass on, only the environment variable can name the root here.
  auto root = playbookRoot("");
  if (!root) return {"", base::Sprintf("%sNOT written to a file: %v\n", recorded, root.error())};
  // This comes before the lesson is parsed because its tags are judged against the seat's
  // vocabulary.
  if (auto vocab = installCLIVocabulary(); vocab.Err) {
    return {"", base::Sprintf("%sthe file was NOT written: this seat's tag vocabulary could not be loaded, so its tags "
                              "cannot be judged: %v\n",
                              recorded, vocab.Err)};
  }
  auto parsed = playbook::ParseLesson(lesson);
  if (!parsed) {
    return {"", base::Sprintf("%sthis seat could not parse or tag-check it, so no file was written: %v\n", recorded,
                              parsed.error())};
  }
  auto name = WriteLesson(*root, s, parsed->Title, parsed->Tags, parsed->Role, lessonBodyOf(lesson));
  if (!name) return {"", base::Sprintf("%sthe file was NOT written: %v\n", recorded, name.error())};
  return {base::JoinPath({*root, *name}), ""};
}

// A warning goes to the error stream and nothing is returned, so the calling command cannot fail
// because of the local copy.
void appendLessonLocally(const std::string& lesson, const std::string& slug, const std::string& lessons_file,
                         const Streams& io) {
  LessonFileOutcome got = AppendLessonFile(lesson, slug, lessons_file);
  if (!got.Warning.empty()) {
    io.Err << got.Warning;
    return;
  }
  io.Out << base::Sprintf("lesson written: %s\n", got.Path)
         << "⚠ IT IS NOT PUBLISHED YET: commit and push it before any other seat's retrieval\n"
            "  will return it — the coordinator serves its own checkout.\n";
}

// Below 1024 the count is exact; from there on it is in units of 1024 with one decimal: 1023 gives
// "1023B", 1536 gives "1.5K" and 1048576 gives "1024.0K".
std::string humanBytes(int64_t n) {
  if (n < 1024) return base::Sprintf("%dB", n);
  return base::Sprintf("%.1fK", static_cast<double>(n) / 1024);
}

void printRejections(std::ostream& out, const std::vector<playbook::Rejection>& rejections) {
  if (rejections.empty()) return;
  // The format stops at "ENTR" and the last argument completes both noun and verb: "ENTRY WAS" for
  // one, "ENTRIES WERE" for more.
  out << base::Sprintf(
      "\n⛔ %d PLAYBOOK ENTR%s REJECTED AND NOT DELIVERED. Each is a file in the corpus\n  whose front matter the "
      "loader refused; it is invisible to retrieval until fixed.\n",
      rejections.size(), rejections.size() == 1 ? "Y WAS" : "IES WERE");
  for (const auto& r : rejections) out << "   " << r.String() << "\n";
}

void printEntries(std::ostream& out, const std::string& heading, const std::vector<playbook::Entry>& entries) {
  // The heading and its count are printed for an empty list too, so a reader can tell an empty
  // section from one left out.
  out << base::Sprintf("\n%s (%d)\n", heading, entries.size());
  if (entries.empty()) {
    out << "  (none)\n";
    return;
  }
  TableWriter table;
  for (const auto& e : entries) {
    table.Add(base::Sprintf("  %s\t%s\t%s", e.Path, humanBytes(e.Bytes), base::JoinStrings(e.Tags, " ")));
  }
  table.Flush(out);
}

base::Result<> lessonsForTask(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io) {
  if (args.empty()) return base::Fail(base::Errorf("lessons for-task: no task id\n  usage: %s", lessonsUsage()));
  if (base::Error flag = refuseFlagAsID("usage: " + lessonsUsage(), args.front())) return base::Fail(flag);
  std::string stage, role;
  int64_t max_bytes = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    // Saved before the scan, which may move i on to the flag's value; the error for an unknown
    // flag must name the word as typed.
    const std::string written = args[i];
    auto f = scanLessonFlag(args, i);
    if (!f) return base::Fail(f.error());
    if (f->Name == "stage") {
      stage = f->Value;
    } else if (f->Name == "role") {
      role = f->Value;
    } else if (f->Name == "max-bytes") {
      // Without this flag max_bytes stays 0 and is sent as such.
      auto n = base::Atoi(f->Value);
      if (!n) return base::Fail(base::Errorf("--max-bytes %q is not a number", f->Value));
      max_bytes = *n;
    } else {
      return base::Fail(base::Errorf("unknown flag %q\n  usage: %s", written, lessonsUsage()));
    }
  }
  if (stage.empty()) {
    // The seat's tags.json is not loaded here: these are the built-in stages.
    return base::Fail(base::Errorf("--stage is required: a retrieval is for a stage (%s)\n  usage: %s",
                                   base::JoinStrings(config::AllowedValues("stage"), ", "), lessonsUsage()));
  }
  auto full = resolveTaskID(ctx, c, args.front());
  if (!full) return base::Fail(full.error());
  const std::string& task_id = *full;
  // The stage and role go out as typed, while the heading printed below uses the ones in the
  // answer.
  auto got = TaskPlaybook(c, ctx, task_id, stage, role, max_bytes);
  if (!got) return base::Fail(got.Err);
  const playbook::Result& r = got.Value;
  std::ostream& out = io.Out;
  out << base::Sprintf("task %s · stage %s", task_id, r.Stage);
  if (!r.Role.empty()) out << base::Sprintf(" · role %s", r.Role);
  out << "\n";
  if (r.TaskTags.empty()) {
    out << "task tags: (none) — under an exact tag match a task with no tags matches no entry\n";
  } else {
    out << base::Sprintf("task tags: %s\n", base::JoinStrings(r.TaskTags, " "));
  }
  printRejections(out, r.Rejected);
  // An empty checklist can mean that none exists or that the loader refused it. This prints only
  // in the second case, where the empty section that follows would otherwise read as a role
  // without a checklist.
  if (!r.Role.empty() && r.Checklist.empty() && !r.ChecklistRejected.empty()) {
    out << base::Sprintf("⛔ NO STANDING CHECKLIST WAS RETURNED FOR ROLE %s, AND IT IS NOT MISSING — it was REJECTED:\n",
                         r.Role);
    for (const auto& rej : r.ChecklistRejected) out << "   " << rej.String() << "\n";
    out << "   Fix that file and re-run; the rest of this retrieval is unaffected.\n";
  }
  printEntries(out, "STANDING CHECKLIST", r.Checklist);
  printEntries(out, "MATCHING ENTRIES", r.Entries);
  out << base::Sprintf("\n%d file(s) scanned, %d tagged, %d matched, %d returned (%d bytes of a %d-byte cap)\n",
                       r.Scanned, r.Tagged, r.Matched, r.Entries.size(), r.IncludedBytes, r.MaxBytes);
  if (r.Truncated) {
    // The suggested cap is what was returned plus what was dropped: with 8000 bytes included and
    // 3000 omitted it names 11000.
    out << base::Sprintf(
        "⛔ TRUNCATED: %d entr(ies) totalling %d bytes were dropped at the %d-byte cap.\n   Re-run with --max-bytes %d "
        "to get all of them.\n",
        r.OmittedCount, r.OmittedBytes, r.MaxBytes, r.OmittedBytes + r.IncludedBytes);
  }
  // This notice and the next exclude each other: here files were read but none is tagged, there no
  // file was read. Both keep an empty answer from passing for "no lessons for this task".
  if (r.Tagged == 0 && r.Scanned > 0) {
    out << base::Sprintf(
        "⚠ NOTHING IN THIS CORPUS IS TAGGED: %d file(s) were scanned and none carries a\n  `<!-- zelto-tags: ... -->` "
        "front-matter line, so retrieval cannot match anything for\n  ANY task. This is a corpus that has not been "
        "tagged, not a task with no lessons.\n",
        r.Scanned);
  }
  if (r.Scanned == 0) {
    out << "⛔ THE COORDINATOR SCANNED ZERO FILES. Its playbook directory is empty, or is\n  not the directory you "
           "think it is. This is not an empty answer about your task:\n  no corpus was read at all. Check the "
           "coordinator's playbook directory.\n";
  }
  return {};
}

// Collects the flags and the one slug in whatever order they come, then writes the lesson. A flag
// given twice keeps its last value. A missing slug, title or tag list is not tested here;
// WriteLesson refuses each of them.
base::Result<> lessonsAdd(const std::vector<std::string>& args, const Streams& io) {
  std::string dir, title, tags_text, role, body, body_file, slug;
  bool have_slug = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string written = args[i];
    if (!written.starts_with('-')) {
      // A separate marker is needed because an empty word is also a slug given: testing slug
      // itself would let a second one replace it unnoticed.
      if (have_slug) {
        return base::Fail(base::Errorf("two slugs given (%q and %q)\n  usage: %s", slug, written, lessonsUsage()));
      }
      slug = written;
      have_slug = true;
      continue;
    }
    auto f = scanLessonFlag(args, i);
    if (!f) return base::Fail(f.error());
    if (f->Name == "dir") {
      dir = f->Value;
    } else if (f->Name == "title") {
      title = f->Value;
    } else if (f->Name == "tags") {
      tags_text = f->Value;
    } else if (f->Name == "role") {
      role = f->Value;
    } else if (f->Name == "body") {
      body = f->Value;
    } else if (f->Name == "body-file") {
      body_file = f->Value;
    } else {
      return base::Fail(base::Errorf("unknown flag %q\n  usage: %s", written, lessonsUsage()));
    }
  }
  const std::vector<std::string> tags = splitLessonTags(tags_text);
  // An empty value counts as not given, so --body "" together with --body-file is accepted and the
  // file supplies the body.
  if (!body_file.empty()) {
    if (!body.empty()) return base::Fail(base::NewError("--body and --body-file both given: the lesson has one body"));
    auto read = readBodyFile(body_file, io.In);
    if (!read) return base::Fail(read.error());
    body = std::move(*read);
  }
  // Has to precede WriteLesson, which validates the tags against the installed vocabulary.
  if (auto vocab = installCLIVocabulary(); vocab.Err) {
    return base::Fail(base::Errorf("tag vocabulary: %w", vocab.Err));
  }
  auto root = playbookRoot(dir);
  if (!root) return base::Fail(root.error());
  auto name = WriteLesson(*root, slug, title, tags, role, body);
  if (!name) return base::Fail(name.error());
  io.Out << base::Sprintf("wrote %s\n", base::JoinPath({*root, *name}))
         << base::Sprintf("tags: %s\n", base::JoinStrings(tags, " ")) << kLessonNotPublished;
  return {};
}

// Help requests end here before the arguments are looked at, so they succeed even without a
// subcommand. Of the two subcommands only for-task gets the client, since add works on local files
// alone.
base::Result<> CmdLessons(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  if (inHelpMode() || c.HelpRequest()) return {};
  if (args.empty()) return base::Fail(base::Errorf("usage: %s", lessonsUsage()));
  // The emptiness test above guarantees a first element, so begin() + 1 is valid; with a lone
  // subcommand rest is empty.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args.front() == "for-task") return lessonsForTask(ctx, c, rest, io);
  if (args.front() == "add") return lessonsAdd(rest, io);
  return base::Fail(base::Errorf("unknown lessons subcommand %q\n  usage: %s", args.front(), lessonsUsage()));
}

}  // namespace zk::cli
