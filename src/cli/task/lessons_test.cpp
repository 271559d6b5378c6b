// Lesson files as the writer leaves them (read back by the loader), the
// lessons verb's scanners and output against a scripted coordinator, and a
// recorded lesson written as a local file.
#include "cli/task/lessons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/file.h"
#include "cli/seat/tags_internal.h"
#include "cli/task/lessons_internal.h"
#include "httpc/fakeserver_test.h"
#include "mail/env_test.h"
#include "playbook/playbook.h"

namespace zk::cli {
namespace {

namespace fs = std::filesystem;
using httpc::testing::Answer;
using httpc::testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one command run leaves behind. On success err is a default Error, which tests false; out
// and errs hold the full text of the two output streams.
struct lessonRun {
  base::Error err;
  std::string out, errs;
};

// Turns success into a printable string, so one string comparison covers both outcomes and an
// unexpected refusal shows its message in the test log.
std::string lessonErr(const base::Error& e) { return e ? e.Message() : "<nil>"; }

// Gives each test an empty corpus at root_ and no playbook or tags variable set, so a test that
// needs either one sets it itself.
class Lessons : public mail::testing::EnvTest {
 protected:
  // The base setup has to run first, because home_ is used for every path built here.
  void SetUp() override {
    EnvTest::SetUp();
    // Both variables change what the verb does, so values from the developer's shell must not
    // reach the tests. saved_ keeps nullopt for a variable that was unset, which is distinct from
    // one set to an empty string.
    for (const char* name : {"ZELTO_PLAYBOOK_DIR", "ZELTO_TAGS_FILE"}) {
      const char* v = getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    setenv("ZELTO_CONFIG_DIR", (home_ + "/cfg").c_str(), 1);
    root_ = home_ + "/pb";
    fs::create_directories(root_);
    // Comes after the variables are cleared, so the vocabulary is not one left over from a test
    // that set ZELTO_TAGS_FILE.
    resetCLIVocabularyForTest();
  }
  // Drops the vocabulary this test may have loaded from its own tags file before the base class
  // tears the environment down.
  void TearDown() override {
    resetCLIVocabularyForTest();
    EnvTest::TearDown();
  }
  // Runs CmdLessons with args starting at the subcommand, not at the verb. The default address is
  // loopback port 1, where no server is expected, so only tests that pass the URL of a FakeServer
  // get scripted answers.
  lessonRun Run(const std::vector<std::string>& args, const std::string& stdin_text = "",
                const std::string& url = "http://127.0.0.1:1") {
    Client c(url, "tok");
    std::istringstream in(stdin_text);
    std::ostringstream out, errs;
    auto r = CmdLessons(base::Context(), c, args, Streams{in, out, errs});
    // The streams are read only after the command has returned, so the strings hold everything it
    // wrote, also when it failed.
    return {r ? base::Error() : r.error(), out.str(), errs.str()};
  }
  std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<none>"); }
  // Counts the direct entries of dir, subdirectories included, without descending. The refusal
  // tests use it to prove that nothing was left behind.
  size_t Files(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  }
  std::string root_;
};

// The wanted string is either the file name or the complete refusal. An ending of .md in either
// case is kept, and any other ending gets .md added. The slug is trimmed before it is judged, yet
// the refusal quotes it as given: " .hidden" is refused for its dot and quoted with its leading
// space.
TEST(LessonNames, FileNameFromSlug) {
  // The NUL row passes an explicit length of 3, since a string built from the bare literal would
  // stop after "a" and test an ordinary slug.
  struct Case {
    std::string slug, want;
  } cases[] = {
      {"x.MD", "x.MD"},
      {"x.txt", "x.txt.md"},
      {"  db-migrations ", "db-migrations.md"},
      {"a/b", "slug \"a/b\" contains a path separator: a lesson is written into the corpus root under a bare name"},
      {"a\\b", "slug \"a\\\\b\" contains a path separator: a lesson is written into the corpus root under a bare name"},
      {" .hidden",
       "slug \" .hidden\" starts with a dot: the loader skips dot-prefixed paths, so the lesson would never "
       "be delivered"},
      {" \t", "a lesson needs a slug: it is the file name the entry is stored under"},
      {std::string("a\0b", 3), "slug \"a\\x00b\" holds a NUL byte, which no file name can carry; nothing was written"},
  };
  for (const auto& c : cases) {
    auto got = lessonFileName(c.slug);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.slug;
  }
}

TEST(LessonNames, BodiesAndSizes) {
  // Level-one headings go wherever they stand, even after body text, and marker lines go even when
  // indented. A level-two heading is body text and stays. The blank lines left at the start are
  // trimmed away.
  EXPECT_EQ(lessonBodyOf("# Title\n\n<!-- zelto-tags: risk:schema -->\n  <!-- zelto-role: lead -->\n\nBody\n## Keep\n"
                         "# dropped too\nend\n"),
            "Body\n## Keep\nend");
  // A lesson made only of its tag line has an empty body, not an error.
  EXPECT_EQ(lessonBodyOf("<!-- zelto-tags: go -->"), "");
  EXPECT_EQ(humanBytes(0), "0B");
  // Both sides of the 1024 limit: 1023 still prints as whole bytes, 1024 is 1.0K, and 1536 / 1024
  // gives 1.5K.
  EXPECT_EQ(humanBytes(1023), "1023B");
  EXPECT_EQ(humanBytes(1024), "1.0K");
  EXPECT_EQ(humanBytes(1536), "1.5K");
  // The title is trimmed. An empty role leaves out the role line, and a blank body leaves out both
  // the body and the blank line that would come before it.
  EXPECT_EQ(renderLesson(" T ", {"language:go"}, "", "  "), "# T\n\n<!-- zelto-tags: language:go -->\n");
}

// Compares the exact bytes first and then loads the same directory, so a change in the written
// form that the loader reads differently fails here.
TEST_F(Lessons, WrittenBytesReadBackByTheLoader) {
  // The input is untidy on purpose: a repeated tag, the short tag "go", a padded role and a body
  // with outer blank lines. The file must hold language:go and risk:schema once each in sorted
  // order, the bare role, and the body with a single final newline.
  auto name = WriteLesson(root_, "db-migrations", "Schema changes", {"risk:schema", "risk:schema", "go"}, " reviewer ",
                          "\n  Check the down path.\n\n");
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "db-migrations.md");
  const std::string want =
      "# Schema changes\n\n<!-- zelto-tags: language:go, risk:schema -->\n<!-- zelto-role: reviewer -->\n\nCheck the "
      "down path.\n";
  EXPECT_EQ(Read(root_ + "/db-migrations.md"), want);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/db-migrations.md").c_str(), &st), 0);
  // Masks with 0700, so only the owner's bits are compared: read and write, no execute. Bits for
  // group and others are not checked.
  EXPECT_EQ(st.st_mode & 0700, 0600u);

  // With neither role nor body the file ends right after its tag line.
  ASSERT_TRUE(WriteLesson(root_, "plain", "Plain", {"stage:execute"}, "", ""));
  EXPECT_EQ(Read(root_ + "/plain.md"), "# Plain\n\n<!-- zelto-tags: stage:execute -->\n");

  auto corpus = playbook::Load(root_);
  ASSERT_TRUE(corpus) << corpus.error().Message();
  EXPECT_TRUE(corpus->Rejections.empty());
  ASSERT_EQ(corpus->Entries.size(), 2u);
  // The entry for db-migrations.md comes before the one for plain.md. Its path is relative to the
  // corpus root.
  const playbook::Entry& e = corpus->Entries[0];
  EXPECT_EQ(e.Path, "db-migrations.md");
  EXPECT_EQ(e.Title, "Schema changes");
  EXPECT_EQ(e.Tags, (std::vector<std::string>{"language:go", "risk:schema"}));
  EXPECT_EQ(e.Role, "reviewer");
  // Bytes is the size of the whole file, heading and marker lines included, not of the body alone.
  EXPECT_EQ(e.Bytes, static_cast<int64_t>(want.size()));

  // Never over an existing file.
  auto again = WriteLesson(root_, "db-migrations.md", "Other", {"go"}, "", "x");
  // The slug "db-migrations.md" names the same file as "db-migrations" did above, so the refusal
  // depends on the final file name and not on how the slug was spelled.
  EXPECT_EQ(lessonErr(again.error()),
            "db-migrations.md already exists in the playbook corpus: a new lesson gets a new slug, and editing an "
            "existing one is a text editor's job");
  EXPECT_EQ(Read(root_ + "/db-migrations.md"), want);
}

// Each row breaks one rule and keeps its other arguments valid, so the message shows which check
// fired. All rows but the last two share root_, which must still be empty at the end.
TEST_F(Lessons, RefusalsWriteNothing) {
  // This file lies beside root_, not in it, so it does not disturb the count of zero below.
  std::ofstream(home_ + "/regular") << "x";
  // Blank input counts as missing: the title " \n " gets the missing-title refusal and not the
  // newline one, because trimming comes first, and the tag list {" ", ""} counts as no tags at
  // all. A line break inside the title, as in "a\r\nb", survives trimming and is refused by name.
  struct Case {
    std::string name, root, slug, title;
    std::vector<std::string> tags;
    std::string role, want;
  } cases[] = {
      {"no slug", root_, " ", "T", {"go"}, "", "a lesson needs a slug: it is the file name the entry is stored under"},
      {"no title",
       root_,
       "s",
       " \n ",
       {"go"},
       "",
       "a lesson needs a title: it is the line a reader sees in a retrieval's list"},
      {"two-line title",
       root_,
       "s",
       "a\r\nb",
       {"go"},
       "",
       "title \"a\\r\\nb\" holds a newline: a lesson's title is one line, and the text after the break would be "
       "written where the file's front matter goes; nothing was written"},
      {"unknown tag",
       root_,
       "s",
       "T",
       {"risk:nope"},
       "",
       "the lesson's tags do not validate, so nothing was written: 1 invalid tag(s):\n  unknown risk tag \"nope\"; "
       "allowed risk values are: schema, auth, security, credentials, release, public-api, migration"},
      {"no tags",
       root_,
       "s",
       "T",
       {" ", ""},
       "",
       "a lesson needs at least one tag, so nothing was written: an entry with no tags would match every task"},
      {"role with a comma",
       root_,
       "s",
       "T",
       {"go"},
       "a,b",
       "role \"a,b\": one file is one role's checklist, so the role is a single bare name; nothing was written"},
      {"missing root",
       home_ + "/none",
       "s",
       "T",
       {"go"},
       "",
       "playbook root \"" + home_ + "/none\": lstat " + home_ + "/none: no such file or directory"},
      {"a file as root",
       home_ + "/regular",
       "s",
       "T",
       {"go"},
       "",
       "playbook root \"" + home_ + "/regular\" is not a directory"},
  };
  for (const auto& c : cases) {
    auto got = WriteLesson(c.root, c.slug, c.title, c.tags, c.role, "body");
    // A call that succeeds by mistake yields "wrote " and the name, which cannot equal any wanted
    // refusal.
    EXPECT_EQ(got ? "wrote " + *got : got.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(Files(root_), 0u);
}

// Covers the add subcommand from its arguments to the file: flag spellings, sources of body and
// root, the refusals, and a tags file that cannot be loaded.
TEST_F(Lessons, AddCommand) {
  // The --tags value splits at commas and at spaces, so this one gives three tags. The report
  // echoes them as typed, repeat included, while the file written from such a list holds each tag
  // once.
  lessonRun r = Run({"add", "db-migrations", "--title", "Schema changes", "--tags", "risk:schema,risk:schema go",
                     "--role=reviewer", "--body", "Check the down path.", "--dir", root_});
  ASSERT_EQ(lessonErr(r.err), "<nil>");
  EXPECT_EQ(r.out, "wrote " + root_ +
                       "/db-migrations.md\ntags: risk:schema risk:schema go\n⚠ IT IS NOT PUBLISHED YET: the "
                       "coordinator serves its own checkout, so commit\n  and push this file before expecting any "
                       "other seat's retrieval to return it.\n");
  // Other tags do not make it a new lesson: the file name alone decides, and the refusal of
  // WriteLesson reaches the caller with its text unchanged.
  r = Run({"add", "db-migrations", "--title", "Schema changes", "--tags", "go", "--dir", root_});
  EXPECT_THAT(lessonErr(r.err), StartsWith("db-migrations.md already exists in the playbook corpus: "));

  // The body from standard input; the root from the environment; a link
  // to the corpus is reported under the name given and written through.
  fs::create_symlink(root_, home_ + "/link");
  setenv("ZELTO_PLAYBOOK_DIR", (home_ + "/link").c_str(), 1);
  // Flags may carry one, two or three dashes, and the slug may stand between them. No --dir is
  // given, so the root comes from the variable set above. The piped text loses its indentation, as
  // a body passed by --body does.
  r = Run({"add", "---tags", "stage:review", "stdin-body", "-title", "From stdin", "--body-file", "-"}, "  piped\n");
  ASSERT_EQ(lessonErr(r.err), "<nil>");
  EXPECT_THAT(r.out, StartsWith("wrote " + home_ + "/link/stdin-body.md\ntags: stage:review\n"));
  EXPECT_EQ(Read(root_ + "/stdin-body.md"), "# From stdin\n\n<!-- zelto-tags: stage:review -->\n\npiped\n");

  const std::string usage = "\n  usage: " + lessonsUsage();
  // Cleared again so that the row without --dir has no root to fall back on and reaches the
  // refusal about the missing default.
  unsetenv("ZELTO_PLAYBOOK_DIR");
  // Several rows fix which fault is reported when there is more than one. A last argument "--nope"
  // is told that it needs a value, not that it is unknown. The row with only a missing body file
  // has no title, tags or root either, yet the read failure is what the user sees.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "usage: " + lessonsUsage()},
      {{"frob"}, "unknown lessons subcommand \"frob\"" + usage},
      {{"add", "a", "b"}, "two slugs given (\"a\" and \"b\")" + usage},
      {{"add", "a", "--colour", "red"}, "unknown flag \"--colour\"" + usage},
      {{"add", "a", "--title"}, "flag --title needs a value" + usage},
      {{"add", "a", "--nope"}, "flag --nope needs a value" + usage},
      // Both bodies: refused before the (missing) file is read.
      {{"add", "a", "--body", "x", "--body-file", home_ + "/missing"},
       "--body and --body-file both given: the lesson has one body"},
      {{"add", "a", "--body-file", home_ + "/missing"},
       "reading the lesson body: open " + home_ + "/missing: no such file or directory"},
      {{"add", "a", "--title", "T", "--tags", "go"},
       "no lessons directory given, and there is NO DEFAULT: pass --dir <playbooks> or set ZELTO_PLAYBOOK_DIR. (The "
       "earlier fallback to a playbooks directory under the home directory was removed: on a shared seat it wrote "
       "private lessons into a shared tree.) Nothing has been written"},
      {{"add", "--dir", root_, "--title", "T", "--tags", "go"},
       "a lesson needs a slug: it is the file name the entry is stored under"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lessonErr(Run(c.args).err), c.want) << ::testing::PrintToString(c.args);
  }
  // The two files are db-migrations.md and stdin-body.md from the successful runs above; no
  // refused row added a third.
  EXPECT_EQ(Files(root_), 2u);
  // The command must not create a playbooks directory under the home directory when it is given no
  // root.
  EXPECT_FALSE(fs::exists(home_ + "/playbooks"));

  // A tags file that does not load stops the add.
  std::ofstream(home_ + "/tags.json") << "{";
  setenv("ZELTO_TAGS_FILE", (home_ + "/tags.json").c_str(), 1);
  // The variable has just changed, so the vocabulary loaded by the earlier runs must be dropped or
  // the broken file would not be looked at.
  resetCLIVocabularyForTest();
  r = Run({"add", "v", "--dir", root_, "--title", "T", "--tags", "go"});
  EXPECT_THAT(lessonErr(r.err), StartsWith("tag vocabulary: ZELTO_TAGS_FILE names "));
  EXPECT_FALSE(fs::exists(root_ + "/v.md"));
}

// The verdict or completion has already been recorded when this code runs, so every failure here
// must come back as a warning that says so, and never as an error.
TEST_F(Lessons, RecordedLessonWrittenLocally) {
  const std::string lesson = "<!-- zelto-tags: go -->\n\nUse the pool.\n";
  // The start shared by every warning below: it tells the user that the lesson itself is not lost.
  const std::string recorded = "⚠ the lesson was RECORDED on the task but ";
  // No playbook directory is set here either, but the missing slug is reported first.
  LessonFileOutcome got = AppendLessonFile(lesson, "", "");
  EXPECT_EQ(got.Path, "");
  EXPECT_EQ(got.Warning, recorded +
                             "NOT written to a file: no -lessons-slug was given and no -lessons-file to take one "
                             "from.\n  ⇒ Append it with: zelto lessons add <slug> --title <t> --tags <t1,t2> "
                             "--body-file <path>\n");
  // With a slug given, the next obstacle is the directory, which SetUp left unset. The wording is
  // that of the add subcommand's own refusal.
  got = AppendLessonFile(lesson, "s", "");
  EXPECT_THAT(got.Warning, StartsWith(recorded + "NOT written to a file: no lessons directory given"));

  setenv("ZELTO_PLAYBOOK_DIR", root_.c_str(), 1);
  // The directory is now set and the slug is good, so only the missing tag line can stop the
  // write.
  got = AppendLessonFile("# Untagged\nbody\n", "s", "");
  EXPECT_EQ(got.Warning, recorded +
                             "this seat could not parse or tag-check it, so no file was written: the recorded lesson "
                             "carries no tag line, so nothing was stored: add `<!-- zelto-tags: dimension:value ... "
                             "-->`, because an entry with no tags would match every task; or write \"none\" if this "
                             "stage produced no lesson\n");

  // The slug from the lessons file's name; no heading: the submitted title.
  got = AppendLessonFile(lesson, "", "/tmp/notes/pool.md");
  EXPECT_EQ(got.Warning, "");
  EXPECT_EQ(got.Path, root_ + "/pool.md");
  EXPECT_EQ(Read(root_ + "/pool.md"), "# (submitted lesson)\n\n<!-- zelto-tags: language:go -->\n\nUse the pool.\n");
  // The same call a second time hits the file just written. The refusal turns into a warning, and
  // Path stays empty.
  got = AppendLessonFile(lesson, "", "/tmp/notes/pool.md");
  EXPECT_THAT(got.Warning, StartsWith(recorded + "the file was NOT written: pool.md already exists"));

  std::istringstream in;
  std::ostringstream out, errs;
  // The input has no blank lines between its parts and no final newline, yet the file comes out in
  // the standard layout. Title and role are taken from the lesson's own lines, and the slug keeps
  // its .MD ending.
  appendLessonLocally("# Pools\n<!-- zelto-tags: go -->\n<!-- zelto-role: lead -->\nKeep them.", "pools.MD", "",
                      Streams{in, out, errs});
  EXPECT_EQ(errs.str(), "");
  EXPECT_EQ(out.str(), "lesson written: " + root_ +
                           "/pools.MD\n⚠ IT IS NOT PUBLISHED YET: commit and push it before any other seat's "
                           "retrieval\n  will return it — the coordinator serves its own checkout.\n");
  EXPECT_EQ(Read(root_ + "/pools.MD"),
            "# Pools\n\n<!-- zelto-tags: language:go -->\n<!-- zelto-role: lead -->\n\nKeep them.\n");
  // The warning goes to the error stream; success above went to the output stream and left the
  // error stream empty.
  appendLessonLocally(lesson, "", "", Streams{in, out, errs});
  EXPECT_THAT(errs.str(), StartsWith(recorded + "NOT written to a file: no -lessons-slug"));

  // A vocabulary that cannot be loaded.
  std::ofstream(home_ + "/tags.json") << "[]";
  // Unlike the cut-off "{" in the add test, "[]" is well-formed JSON, but it is still refused as a
  // tag vocabulary.
  setenv("ZELTO_TAGS_FILE", (home_ + "/tags.json").c_str(), 1);
  resetCLIVocabularyForTest();
  got = AppendLessonFile(lesson, "other", "");
  EXPECT_THAT(got.Warning,
              StartsWith(recorded + "the file was NOT written: this seat's tag vocabulary could not be loaded, so "
                                    "its tags cannot be judged: ZELTO_TAGS_FILE names "));

  // A lessons file of "-" reads the stream to its end and keeps the final newline. The stream is
  // then used up, which does not matter to the next call, since text passed directly needs no
  // input.
  std::istringstream piped("from a file\n");
  EXPECT_EQ(resolveLessons("", "-", piped).value_or("<err>"), "from a file\n");
  EXPECT_EQ(resolveLessons("text", "", piped).value_or("<err>"), "text");
  // The test creates no file named "f", so this message also shows that the conflict is found
  // before the path is opened.
  EXPECT_EQ(resolveLessons("text", "f", piped).error().Message(),
            "-lessons and -lessons-file both given: the completion carries one lesson");
}

// The server has no scripted answers; what matters is its request log, which has to stay empty for
// every row.
TEST_F(Lessons, ForTaskScannerRefusesBeforeAnyRequest) {
  FakeServer fake;
  const std::string usage = "\n  usage: " + lessonsUsage();
  // An empty value, as in "--stage=", counts as no stage at all. The --max-bytes row is otherwise
  // complete, so its refusal can only come from the number.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"for-task"}, "lessons for-task: no task id" + usage},
      {{"for-task", "T1", "--stage", "review", "--max-bytes", "abc"}, "--max-bytes \"abc\" is not a number"},
      {{"for-task", "T1", "--foo", "bar"}, "unknown flag \"--foo\"" + usage},
      {{"for-task", "T1", "--stage", "review", "--role"}, "flag --role needs a value" + usage},
      {{"for-task", "T1", "--role", "lead"},
       "--stage is required: a retrieval is for a stage (scope, brief, execute, review, land)" + usage},
      {{"for-task", "T1", "--stage="},
       "--stage is required: a retrieval is for a stage (scope, brief, execute, "
       "review, land)" +
           usage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lessonErr(Run(c.args, "", fake.URL()).err), c.want) << ::testing::PrintToString(c.args);
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(Lessons, ForTaskPrintsEveryWarning) {
  FakeServer fake;
  // The query keys are in alphabetical order, whatever order the flags had. The numbers feed the
  // last lines of the output: 2048 + 12 = 2060 bytes included and 900 omitted, so the suggested
  // new cap is 2060 + 900 = 2960.
  fake.On("GET", "/tasks/T1/playbook?max-bytes=100&role=lead&stage=review",
          Answer::JSON(200, R"({"stage":"review","role":"lead","task_tags":["language:go","risk:schema"],
            "checklist":[],"entries":[{"path":"a/db.md","title":"DB","tags":["risk:schema"],"bytes":2048},
            {"path":"go.md","title":"Go","tags":["language:go"],"bytes":12}],
            "rejected":[{"path":"bad.md","line":3,"reason":"unknown tag"}],
            "checklistRejected":[{"path":"lead.md","reason":"a second role line","role":"lead"}],
            "scanned":5,"tagged":4,"matched":3,"truncated":true,"omitted_count":1,"omitted_bytes":900,
            "included_bytes":2060,"max_bytes":100})"));
  lessonRun r = Run({"for-task", "T1", "-stage=review", "--role", "lead", "--max-bytes", "100"}, "", fake.URL());
  ASSERT_EQ(lessonErr(r.err), "<nil>");
  // The rejection with a line number prints as "bad.md:3", the one without prints the path alone.
  // The returned count is the number of entries received, here 2, while scanned, tagged and
  // matched are the server's own figures.
  EXPECT_EQ(r.out,
            "task T1 · stage review · role lead\n"
            "task tags: language:go risk:schema\n"
            "\n⛔ 1 PLAYBOOK ENTRY WAS REJECTED AND NOT DELIVERED. Each is a file in the corpus\n"
            "  whose front matter the loader refused; it is invisible to retrieval until fixed.\n"
            "   bad.md:3: unknown tag\n"
            "⛔ NO STANDING CHECKLIST WAS RETURNED FOR ROLE lead, AND IT IS NOT MISSING — it was REJECTED:\n"
            "   lead.md: a second role line\n"
            "   Fix that file and re-run; the rest of this retrieval is unaffected.\n"
            "\nSTANDING CHECKLIST (0)\n  (none)\n"
            "\nMATCHING ENTRIES (2)\n"
            "  a/db.md  2.0K  risk:schema\n"
            "  go.md    12B   language:go\n"
            "\n5 file(s) scanned, 4 tagged, 3 matched, 2 returned (2060 bytes of a 100-byte cap)\n"
            "⛔ TRUNCATED: 1 entr(ies) totalling 900 bytes were dropped at the 100-byte cap.\n"
            "   Re-run with --max-bytes 2960 to get all of them.\n");

  // An untagged corpus; then none at all. --max-bytes 0 sends no cap.
  fake.On("GET", "/tasks/T2/playbook?stage=execute",
          Answer::JSON(200, R"({"stage":"execute","task_tags":[],"scanned":3,"tagged":0,"max_bytes":65536})"));
  // Scripted on the same route as the answer before it: the first run below gets the untagged
  // corpus, the second gets this empty one.
  fake.On("GET", "/tasks/T2/playbook?stage=execute",
          Answer::JSON(200, R"({"stage":"execute","scanned":0,"max_bytes":65536})"));
  r = Run({"for-task", "T2", "--stage", "execute", "--max-bytes", "0"}, "", fake.URL());
  ASSERT_EQ(lessonErr(r.err), "<nil>");
  // No role was asked for, so the heading has no role part. Fields the answer leaves out, such as
  // matched and the checklist, count as zero or empty.
  EXPECT_THAT(r.out, StartsWith("task T2 · stage execute\ntask tags: (none) — under an exact tag match a task with "
                                "no tags matches no entry\n\nSTANDING CHECKLIST (0)\n"));
  EXPECT_THAT(r.out, HasSubstr("\n3 file(s) scanned, 0 tagged, 0 matched, 0 returned (0 bytes of a 65536-byte cap)\n"
                               "⚠ NOTHING IN THIS CORPUS IS TAGGED: 3 file(s) were scanned and none carries a\n"));
  // The two warnings exclude each other: files without tags and no files at all call for different
  // remedies, so only the one that applies may appear.
  EXPECT_EQ(r.out.find("ZERO FILES"), std::string::npos);
  r = Run({"for-task", "T2", "--stage", "execute"}, "", fake.URL());
  EXPECT_THAT(r.out, HasSubstr("⛔ THE COORDINATOR SCANNED ZERO FILES."));
  EXPECT_EQ(r.out.find("NOTHING IN THIS CORPUS IS TAGGED"), std::string::npos);

  // A refusal by the server comes back as an error that names the method, the path with its query,
  // and the server's own text.
  fake.On("GET", "/tasks/T3/playbook?stage=land", Answer::Text(404, "task not found"));
  r = Run({"for-task", "T3", "--stage", "land"}, "", fake.URL());
  EXPECT_EQ(lessonErr(r.err), "GET /tasks/T3/playbook?stage=land: not found: task not found");
}

}  // namespace
}  // namespace zk::cli
