/*
 * Exercises the playbook from the single file up to the finished selection. The parse tests work
 * on strings, the tree tests build a temporary directory and run Load on it, and the selection
 * tests fill a Corpus by hand so that no file is needed. The last test fixes the JSON text and
 * reads it back. Many checks compare whole messages, so rewording an error in the sources means
 * changing the tables here as well.
 */
#include "playbook/playbook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "playbook/playbook_internal.h"

namespace zk::playbook {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Written in short form on purpose: "go" has to come back as "language:go", which shows that parse
// stores canonical tags.
const std::string kTags = "<!-- zelto-tags: go, stage:review -->";

// Each case gives a file's content and either the tags and role expected or the exact fault. The
// accepted ones mark the edges of the marker block: how far down it may start, what may stand
// before it and what ends it.
TEST(ParseTest, MarkerBlock) {
  struct Case {
    std::string name;
    std::string content;
    bool tagged;
    std::vector<std::string> tags;
    std::string role;
    int err_line;  // -1: no error
    std::string err;
    bool role_line;
  };
  const std::string ten_lines = "# T\n\n\n\n\n\n\n\n\n\n";  // ten lines before the marker
  // clang-format off
  const std::vector<Case> cases = {
      {"marker on line 3", "# Title\n\n" + kTags + "\n\nbody\n", true, {"language:go", "stage:review"}, "", -1, "", false},
      {"marker on line 11", ten_lines + kTags + "\n", false, {}, "", -1, "", false},
      {"after a paragraph", "# Title\nsome text\n" + kTags + "\n", false, {}, "", -1, "", false},
      {"tag then role", "# T\n" + kTags + "\n<!-- zelto-role: lead -->\n", true, {"language:go", "stage:review"},
       "lead", -1, "", false},
      {"role then tag", "<!-- zelto-role: lead -->\n" + kTags + "\n", true, {"language:go", "stage:review"}, "lead",
       -1, "", false},
      {"blank line ends the block", kTags + "\n\n<!-- zelto-role: lead -->\n", true, {"language:go", "stage:review"},
       "", -1, "", false},
      {"separator runs", "  <!-- zelto-tags:go,,  area:api\t\tstage:land-->  \n", true,
       {"area:api", "language:go", "stage:land"}, "", -1, "", false},
      {"two tag lines", "# T\n" + kTags + "\n<!-- zelto-tags: rust -->\n", false, {}, "", 3,
       "a second <!-- zelto-tags: line: one entry carries one tag line, so which of the two applies cannot be guessed",
       false},
      {"text after the close", "# T\n<!-- zelto-tags: go --> more\n", false, {}, "", 2,
       "the <!-- zelto-tags: line is not closed with -->", false},
      {"empty tag line", "<!-- zelto-tags: , -->\n", false, {}, "", 1,
       "the tag line is empty: an entry with no tags would match every task, so it must say what it applies to or "
       "carry no marker at all",
       false},
      {"refused tag", "<!-- zelto-tags: go risk:nope -->\n", false, {}, "", 1,
       "1 invalid tag(s):\n  unknown risk tag \"nope\"; allowed risk values are: schema, auth, security, credentials, "
       "release, public-api, migration",
       false},
      {"role with a space", kTags + "\n<!-- zelto-role: lead dev -->\n", false, {}, "", 2,
       "role \"lead dev\": one file is one role's checklist, so the role is a single bare name", true},
      {"role with a comma", "<!-- zelto-role: a,b -->\n" + kTags + "\n", false, {}, "", 1,
       "role \"a,b\": one file is one role's checklist, so the role is a single bare name", true},
      {"empty role", "<!-- zelto-role: -->\n" + kTags + "\n", false, {}, "", 1,
       "the role line is empty: it must name the role whose standing checklist this is", true},
      {"role line unclosed", "<!-- zelto-role: lead\n" + kTags + "\n", false, {}, "", 1,
       "the <!-- zelto-role: line is not closed with -->", true},
      {"role without tags", "# T\n<!-- zelto-role: lead -->\n", false, {}, "lead", 0,
       "a <!-- zelto-role: line but no <!-- zelto-tags: line: the file would not be loaded at all", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The path is just carried into the entry and the error; no such file has to exist.
    Parsed p = parse(c.content, "dir/x.md");
    // Checked for failing cases too: "role without tags" must still report "lead", while a
    // malformed role line must leave the role empty.
    EXPECT_EQ(p.entry.Role, c.role) << c.name;
    if (c.err_line < 0) {
      // The message after << is evaluated only when the check fails, that is, when p.error holds a
      // value to dereference.
      EXPECT_FALSE(p.error) << c.name << ": " << p.error->Error();
      EXPECT_EQ(p.tagged, c.tagged) << c.name;
      EXPECT_EQ(p.entry.Tags, c.tags) << c.name;
      continue;
    }
    ASSERT_TRUE(p.error) << c.name;
    EXPECT_EQ(p.error->Path, "dir/x.md") << c.name;
    // Lines count from 1; 0 is expected for the role without tags, where no single line is at
    // fault.
    EXPECT_EQ(p.error->Line, c.err_line) << c.name;
    // Compares the inner error, without the "dir/x.md:3: " prefix that LoadError::Error would add.
    EXPECT_EQ(p.error->Err.Message(), c.err) << c.name;
    EXPECT_EQ(p.error->RoleLine, c.role_line) << c.name;
  }
}

TEST(ParseTest, Title) {
  // The paragraph before it doesn't stop the search, "#not a title" lacks the space, and the first
  // match wins over "# later". The extra blanks around "Real title" are trimmed.
  EXPECT_EQ(titleOf("intro\n  #not a title\n  #  Real title  \n# later\n", "a/b.md"), "Real title");
  // With no usable heading the title is the file name without its directory.
  EXPECT_EQ(titleOf("#NoSpace\n", "a/b.md"), "b.md");
}

// Covers one accepted lesson and then the refusals: blank text, the literal "none", no tag line,
// and a marker fault.
TEST(ParseLessonTest, Cases) {
  auto ok = ParseLesson("# Keep migrations additive\n\n<!-- zelto-tags: sql, risk:migration -->\n\nbody");
  ASSERT_TRUE(ok) << ok.error().Message();
  // A submitted lesson has no file, so kSubmittedLessonPath stands in for the path, also in error
  // messages.
  EXPECT_EQ(ok->Path, "(submitted lesson)");
  EXPECT_EQ(ok->Title, "Keep migrations additive");
  EXPECT_EQ(ok->Tags, (std::vector<std::string>{"language:sql", "risk:migration"}));
  EXPECT_EQ(ok->Bytes, 0);

  struct Case {
    std::string text;
    std::string err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {" \n ", "a recorded lesson is empty: write a tagged entry, or the literal \"none\" to state that this stage "
               "produced none"},
      {"none", "\"none\" is not a lesson to parse: callers test IsNoLesson first"},
      {"# T\nbody\n",
       "the recorded lesson carries no tag line, so nothing was stored: add `<!-- zelto-tags: dimension:value ... -->`, "
       "because an entry with no tags would match every task; or write \"none\" if this stage produced no lesson"},
      {"<!-- zelto-tags: go\n",
       "the recorded lesson does not parse, so nothing was stored: (submitted lesson):1: the <!-- zelto-tags: line is "
       "not closed with -->"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = ParseLesson(c.text);
    ASSERT_FALSE(got) << c.text;
    // The whole text is compared, including the "(submitted lesson):1:" prefix that comes from the
    // wrapped LoadError.
    EXPECT_EQ(got.error().Message(), c.err);
  }
  auto bad = ParseLesson("<!-- zelto-tags: go\n");
  // The LoadError must still be reachable through the outer message that ParseLesson puts around
  // it.
  const auto* le = base::As<LoadError>(bad.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Line, 1);
}

TEST(IsNoLessonTest, Cases) {
  EXPECT_TRUE(IsNoLesson("none"));
  EXPECT_TRUE(IsNoLesson("  NONE \n"));
  EXPECT_TRUE(IsNoLesson("None"));
  // The whole trimmed text has to match; starting with "none" is not enough.
  EXPECT_FALSE(IsNoLesson("none yet"));
  // Empty text doesn't count as "none", so ParseLesson can refuse it with a message of its own.
  EXPECT_FALSE(IsNoLesson(""));
}

// Keeps the order of the entries, so comparing the result also checks how they were sorted.
std::vector<std::string> Paths(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Path);
  return out;
}

// A temporary playbook tree, removed at the end of the test.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/playbook_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The root sits one level below the temporary directory, which leaves room for files that are
    // outside the root but still removed with the test.
    root_ = base_ / "root";
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // One test takes away all permissions on "locked", and remove_all could not empty it without
    // them. The error code overload ignores the tests where that directory doesn't exist.
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }
  // Creates missing parent directories, so tests can name a nested path directly. Binary mode
  // keeps the size on disk equal to the string's, which the Bytes check relies on.
  void Write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Lesson(const std::string& tags) {
    return "# Lesson\n\n<!-- zelto-tags: " + tags + " -->\n\nbody\n";
  }

  fs::path base_;
  fs::path root_;
};

// One tree with a file for each outcome of the walk: loaded, rejected, scanned but untagged, and
// not looked at. The files are written out of order so that the sorting shows.
TEST_F(TreeTest, WalkScansSkipsAndSorts) {
  Write(root_ / "b.md", Lesson("go"));
  // The extension matches in any case. The sort compares bytes, so the capital "A" comes before
  // "b".
  Write(root_ / "A.MD", Lesson("rust"));
  // Holds a valid tag line but has the wrong extension, so it isn't even counted.
  Write(root_ / "notes.txt", Lesson("go"));
  // Counted in Scanned, yet expected among neither the entries nor the rejections.
  Write(root_ / "plain.md", "# Just prose\n\nno markers\n");
  Write(root_ / "sub" / "deep" / "c.md", Lesson("sql"));
  Write(root_ / "sub" / "bad.md", "<!-- zelto-tags: nope -->\n");
  // These hold valid lessons, so a directory walked by mistake would change both the count and the
  // entry list.
  for (const char* skipped : {".git", "node_modules", "vendor", ".hidden"}) {
    Write(root_ / skipped / "x.md", Lesson("go"));
  }
  Write(root_ / "roles" / "lead.md", "<!-- zelto-role: lead -->\n<!-- zelto-tags: go -->\n");
  // The tag line is good but the role has a space in it, so the file is rejected without a role.
  Write(root_ / "roles" / "broken.md", "<!-- zelto-tags: go -->\n<!-- zelto-role: review er -->\n");
  // The role is read before the unknown tag is found, so the rejection can name "qa".
  Write(root_ / "roles" / "qa.md", "<!-- zelto-role: qa -->\n<!-- zelto-tags: zzz -->\n");

  auto corpus = Load(root_.string());
  ASSERT_TRUE(corpus) << corpus.error().Message();
  EXPECT_EQ(corpus->Root, root_.string());
  // Four entries, three rejections and plain.md make 8.
  EXPECT_EQ(corpus->Scanned, 8);
  EXPECT_THAT(Paths(corpus->Entries), ElementsAre("A.MD", "b.md", "roles/lead.md", "sub/deep/c.md"));
  // Index 1 is b.md; its size covers the whole file, marker line included.
  EXPECT_EQ(corpus->Entries[1].Bytes, static_cast<int64_t>(Lesson("go").size()));
  EXPECT_EQ(corpus->Entries[1].Title, "Lesson");
  ASSERT_EQ(corpus->Rejections.size(), 3u);
  EXPECT_EQ(corpus->Rejections[0].Path, "roles/broken.md");
  EXPECT_TRUE(corpus->Rejections[0].MalformedRoleLine);
  EXPECT_EQ(corpus->Rejections[0].Role, "");
  EXPECT_EQ(corpus->Rejections[1].Path, "roles/qa.md");
  EXPECT_EQ(corpus->Rejections[1].Line, 2);
  EXPECT_EQ(corpus->Rejections[1].Role, "qa");
  EXPECT_EQ(corpus->Rejections[2].Path, "sub/bad.md");
  EXPECT_THAT(corpus->Roles, ElementsAre("lead"));
  // broken.md adds nothing here, as no role could be read from it.
  EXPECT_THAT(corpus->RejectedRoles, ElementsAre("qa"));
}

// Five links, of which one is accepted: the file link whose target lies inside the root. Links to
// directories are refused whether they point inside or outside.
TEST_F(TreeTest, Links) {
  Write(root_ / "real" / "inner.md", Lesson("go"));
  Write(base_ / "outside" / "secret.md", Lesson("go"));
  Write(base_ / "outside.md", Lesson("go"));
  fs::create_directory_symlink(root_ / "real", root_ / "aliased");
  fs::create_directory_symlink(base_ / "outside", root_ / "escape");
  // Expected under its own path beside the real file, so the same content appears twice in the
  // corpus.
  fs::create_symlink(root_ / "real" / "inner.md", root_ / "link.md");
  fs::create_symlink(base_ / "outside.md", root_ / "leak.md");
  // The extension isn't a lesson's, yet the link must be reported, since its target can't be
  // examined.
  fs::create_symlink(base_ / "missing", root_ / "dangling.txt");

  auto corpus = Load(root_.string());
  ASSERT_TRUE(corpus) << corpus.error().Message();
  EXPECT_THAT(Paths(corpus->Entries), ElementsAre("link.md", "real/inner.md"));
  // The real file and the accepted link; refused links are turned away before the count.
  EXPECT_EQ(corpus->Scanned, 2);
  std::vector<std::string> rejected;
  for (const auto& r : corpus->Rejections) rejected.push_back(r.String());
  // The loader reports resolved paths, and the temporary directory may itself be reached through a
  // link, so the expected texts are built from the canonical form.
  const std::string resolved = fs::canonical(base_).string();
  // Rejections are sorted by path, which fixes this order. The rest of the "escape" message equals
  // that of "aliased", so a part of it is enough.
  EXPECT_THAT(
      rejected,
      ElementsAre(
          "aliased: symlinked directory (-> " + resolved +
              "/root/real) is not walked: following it would alias every file beneath it into this corpus under a "
              "second path, and a target outside the root would publish files the corpus never contained; replace "
              "the link with a real directory",
          "dangling.txt: symlink could not be resolved, so the loader cannot tell whether it hides a directory of "
          "lessons: stat " +
              resolved + "/root/dangling.txt: no such file or directory",
          HasSubstr("escape: symlinked directory (-> " + resolved + "/outside)"),
          "leak.md: symlinked file (-> " + resolved +
              "/outside.md) resolves outside the playbook root: following it would publish a file the corpus never "
              "contained; replace the link with a real file"));
}

// The rules for links and hidden names hold below the root, not for the root: here it is a link to
// a directory whose name starts with a dot, and it still loads.
TEST_F(TreeTest, RootForms) {
  Write(base_ / ".hidden-root" / "a.md", Lesson("go"));
  fs::create_directory_symlink(base_ / ".hidden-root", base_ / "via-link");
  auto corpus = Load((base_ / "via-link").string());
  ASSERT_TRUE(corpus) << corpus.error().Message();
  EXPECT_EQ(corpus->ResolvedRoot, fs::canonical(base_ / ".hidden-root").string());
  EXPECT_THAT(Paths(corpus->Entries), ElementsAre("a.md"));

  // A root that exists but is a file passes the path resolution and is refused by the directory
  // check after it.
  auto file = Load((base_ / ".hidden-root" / "a.md").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(),
            "playbook root \"" + (base_ / ".hidden-root" / "a.md").string() + "\" is not a directory");

  auto missing = Load((base_ / "nowhere").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));
}

TEST_F(TreeTest, UnreadableDirectoryFailsTheLoad) {
  // The superuser can read a directory without permission bits, so the expected failure would not
  // occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  Write(root_ / "locked" / "a.md", Lesson("go"));
  fs::permissions(root_ / "locked", fs::perms::none);
  auto corpus = Load(root_.string());
  ASSERT_FALSE(corpus);
  // Found through the joined error that Walker::Finish returns.
  const auto* le = base::As<LoadError>(corpus.error());
  ASSERT_NE(le, nullptr);
  // Directory errors carry the full resolved path, unlike rejections, whose paths are relative to
  // the root.
  EXPECT_EQ(le->Path, fs::canonical(root_).string() + "/locked");
  EXPECT_THAT(corpus.error().Message(), HasSubstr("permission denied"));
}

// Takes the size before the role, unlike the fields of Entry, so that the role can be left out for
// an ordinary lesson.
Entry Lessonish(std::string path, std::vector<std::string> tags, int64_t bytes, std::string role = "") {
  return Entry{std::move(path), "t", std::move(tags), std::move(role), bytes};
}

// The cap skips a lesson that doesn't fit and goes on. With 40000, 30000 and 25000 bytes under
// 65536, the second would make 70000 and is omitted, while the third brings the total to 65000 and
// stays. The limit is inclusive, as 30000 + 35536 = 65536 shows, and a first lesson of 100000
// bytes is kept although it exceeds the cap alone.
TEST(SelectTest, Cap) {
  struct Case {
    std::string name;
    std::vector<int64_t> sizes;
    int64_t cap;
    std::vector<std::string> included;
    int64_t omitted_count, omitted_bytes, included_bytes;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a later smaller lesson still fits", {40000, 30000, 25000}, 65536, {"l0.md", "l2.md"}, 1, 30000, 65000},
      {"the first is always included", {100000}, 0, {"l0.md"}, 0, 0, 100000},
      {"exactly the cap", {30000, 35536}, 0, {"l0.md", "l1.md"}, 0, 0, 65536},
      {"small cap", {10, 10, 10}, 15, {"l0.md"}, 2, 20, 10},
  };
  // clang-format on
  for (const auto& c : cases) {
    Corpus corpus;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Names rise with the index, so path order equals the order of the sizes.
      corpus.Entries.push_back(Lessonish("l" + std::to_string(i) + ".md", {"language:go"}, c.sizes[i]));
    }
    auto r = Select(corpus, {"go"}, "execute", "", c.cap);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Paths(r->Entries), c.included) << c.name;
    // Matched counts the lessons before the cap, so omitted ones are included.
    EXPECT_EQ(r->Matched, static_cast<int64_t>(c.sizes.size())) << c.name;
    EXPECT_EQ(r->Truncated, c.omitted_count > 0) << c.name;
    EXPECT_EQ(r->OmittedCount, c.omitted_count) << c.name;
    EXPECT_EQ(r->OmittedBytes, c.omitted_bytes) << c.name;
    EXPECT_EQ(r->IncludedBytes, c.included_bytes) << c.name;
    // A cap of 0 asks for the default, and the result reports the value actually used.
    EXPECT_EQ(r->MaxBytes, c.cap == 0 ? 65536 : c.cap) << c.name;
  }
}

// Tags of one dimension are alternatives, while different dimensions must all be met: a lesson for
// go or rust fits a task with either, but one tagged go and risk:auth needs both. A lesson without
// a stage tag fits at any stage tried here.
TEST(SelectTest, DimensionsAndStage) {
  Corpus corpus;
  // Differs from the number of entries on purpose, to show that Scanned is passed on and not
  // recomputed.
  corpus.Scanned = 9;
  // clang-format off
  corpus.Entries = {
      Lessonish("either-language.md", {"language:go", "language:rust"}, 1),
      Lessonish("go-and-auth.md", {"language:go", "risk:auth"}, 1),
      Lessonish("go-at-review.md", {"language:go", "stage:review"}, 1),
      Lessonish("area-only.md", {"area:store"}, 1),
      Lessonish("checklist.md", {"language:go"}, 1, "lead"),
  };
  // clang-format on
  struct Case {
    std::vector<std::string> task_tags;
    std::string stage;
    // In path order, not corpus order: area-only.md is stored fourth but expected first.
    std::vector<std::string> want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{"go"}, "execute", {"either-language.md"}},
      {{"rust"}, "execute", {"either-language.md"}},
      {{"go", "risk:auth"}, "execute", {"either-language.md", "go-and-auth.md"}},
      {{"go"}, "review", {"either-language.md", "go-at-review.md"}},
      {{"go"}, " stage:review ", {"either-language.md", "go-at-review.md"}},
      {{"go", "stage:review"}, "execute", {"either-language.md"}},  // the task's own stage tags play no part
      {{"area:store", "go"}, "land", {"area-only.md", "either-language.md"}},
      {{}, "land", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = Select(corpus, c.task_tags, c.stage, "", 0);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Paths(r->Entries), c.want) << testing::PrintToString(c.task_tags) << " at " << c.stage;
    // Counts all entries, including the checklist, which is expected in none of the lists as no
    // role is asked for.
    EXPECT_EQ(r->Tagged, 5);
    EXPECT_EQ(r->Scanned, 9);
    EXPECT_TRUE(r->Checklist.empty());
  }
  // The stage may be given in tag form and comes back bare. The task's own stage tag remains in
  // TaskTags, which are canonical and sorted, even though it doesn't affect the match.
  auto r = Select(corpus, {"stage:land", "go"}, "stage:review", "", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stage, "review");
  EXPECT_THAT(r->TaskTags, ElementsAre("language:go", "stage:land"));
}

TEST(SelectTest, Errors) {
  // Left empty, since these errors come from the arguments and not from the lessons.
  Corpus corpus;
  struct Case {
    std::vector<std::string> tags;
    std::string stage;
    int64_t cap;
    std::string err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{}, "  ", 0, "no stage given: a retrieval is for a stage (scope, brief, execute, review, land)"},
      {{}, "stage:deploy", 0,
       "unknown stage tag \"deploy\"; allowed stage values are: scope, brief, execute, review, land"},
      {{}, "land", -1, "max bytes is -1: a negative cap is not a cap"},
      {{"x"}, "land", 0, "the task's own tags do not validate: 1 invalid tag(s):\n  unknown tag \"x\": it is not a "
                         "value of any dimension this install defines values for, and it defines NO values at all for: "
                         "project — write it as \"dimension:value\", or add those values to the install's tags.json "
                         "(built-in defaults (no tags.json loaded; the project dimension is EMPTY, so every project: "
                         "tag will be refused))"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = Select(corpus, c.tags, c.stage, "", c.cap);
    ASSERT_FALSE(r) << c.stage;
    // Whole messages are compared, so the lists of allowed values and the hint about tags.json are
    // fixed here too.
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

// Shows the answers to a role request: a checklist that loaded, one known only through a rejected
// file, and a role the corpus doesn't know, the last with and without other roles declared.
TEST(SelectTest, Roles) {
  Corpus corpus;
  corpus.Root = "/pb";
  corpus.Scanned = 4;
  // clang-format off
  corpus.Entries = {
      Lessonish("b-lead.md", {"language:go"}, 1, "lead"),
      Lessonish("a-lead.md", {"area:docs"}, 1, "lead"),
      Lessonish("go.md", {"language:go"}, 1),
  };
  // clang-format on
  // clang-format off
  corpus.Rejections = {
      Rejection{"qa.md", 2, "bad tag", "qa", false},
      Rejection{"w.md", 1, "role \"a b\": ...", "", true},
  };
  // clang-format on
  corpus.Roles = {"lead"};
  // Filled by hand as Load would do it: "qa" is named by a rejected file alone, and w.md
  // contributes no role.
  corpus.RejectedRoles = {"qa"};

  auto lead = Select(corpus, {"go"}, "execute", "lead", 0);
  ASSERT_TRUE(lead) << lead.error().Message();
  // The task is tagged go, yet a-lead.md with area:docs is included: a checklist is chosen by
  // role, not by tags. It is also sorted by path.
  EXPECT_THAT(Paths(lead->Checklist), ElementsAre("a-lead.md", "b-lead.md"));
  // The two lead files must not appear here, though b-lead.md carries a matching tag.
  EXPECT_THAT(Paths(lead->Entries), ElementsAre("go.md"));
  EXPECT_EQ(lead->Tagged, 3);
  EXPECT_EQ(lead->Rejected.size(), 2u);
  EXPECT_TRUE(lead->ChecklistRejected.empty());

  auto qa = Select(corpus, {"go"}, "execute", "qa", 0);
  // Succeeds with an empty checklist, and ChecklistRejected then tells why it is empty.
  ASSERT_TRUE(qa) << qa.error().Message();
  EXPECT_TRUE(qa->Checklist.empty());
  ASSERT_EQ(qa->ChecklistRejected.size(), 1u);
  EXPECT_EQ(qa->ChecklistRejected[0].Path, "qa.md");

  auto ops = Select(corpus, {"go"}, "execute", "ops", 0);
  ASSERT_FALSE(ops);
  // The unreadable role line in w.md is mentioned because that file might hold the missing
  // checklist; qa.md isn't, as its role was read.
  EXPECT_EQ(ops.error().Message(),
            "no standing checklist for role \"ops\": the corpus declares lead, qa; and 1 file(s) carry a <!-- "
            "zelto-role: line this loader could not read, so one of them may be the checklist you asked for: w.md:1: "
            "role \"a b\": ...");

  // With no role declared and none unreadable, the message turns to the root and the number of
  // files scanned.
  Corpus bare;
  bare.Root = "/pb";
  bare.Scanned = 7;
  auto none = Select(bare, {}, "land", "ops", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no standing checklist for role \"ops\": the corpus at \"/pb\" declares no <!-- zelto-role: line in any of "
            "its 7 scanned file(s)");
}

TEST(JSONTest, KeysAndOmissions) {
  Result r;
  r.Entries = {Entry{"a.md", "A", {"language:go"}, "", 12}};
  r.Checklist = {Entry{"c.md", "C", {"area:docs"}, "lead", 3}};
  r.TaskTags = {"language:go"};
  r.Stage = "review";
  r.Scanned = 4;
  r.Tagged = 2;
  r.Matched = 1;
  r.IncludedBytes = 12;
  r.MaxBytes = 65536;
  auto bare = base::json::Marshal(r);
  ASSERT_TRUE(bare) << bare.error().Message();
  // An exact comparison, which fixes the order of the keys and the absence of the empty fields:
  // role, the omitted counts and both rejection lists. Zero or false values without OmitEmpty,
  // such as "truncated", must still appear.
  EXPECT_EQ(*bare,
            R"({"checklist":[{"path":"c.md","title":"C","tags":["area:docs"],"role":"lead","bytes":3}],)"
            R"("entries":[{"path":"a.md","title":"A","tags":["language:go"],"bytes":12}],"task_tags":["language:go"],)"
            R"("stage":"review","scanned":4,"tagged":2,"matched":1,"truncated":false,"included_bytes":12,)"
            R"("max_bytes":65536})");

  r.Role = "lead";
  r.Truncated = true;
  r.OmittedCount = 1;
  r.OmittedBytes = 9;
  // The first rejection sets all fields, the second just path and reason, so its line, role and
  // flag must be missing from the text.
  r.Rejected = {Rejection{"w.md", 2, "bad", "lead", true}, Rejection{"x.md", 0, "worse", "", false}};
  r.ChecklistRejected = {r.Rejected[0]};
  auto full = base::json::Marshal(r);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_THAT(*full, HasSubstr(R"("role":"lead","scanned":4)"));
  EXPECT_THAT(*full, HasSubstr(R"("truncated":true,"omitted_count":1,"omitted_bytes":9,)"));
  EXPECT_THAT(*full, HasSubstr(R"("rejected":[{"path":"w.md","line":2,"reason":"bad","role":"lead",)"
                               R"("malformedRoleLine":true},{"path":"x.md","reason":"worse"}],)"
                               R"("checklistRejected":[{"path":"w.md","line":2,"reason":"bad","role":"lead",)"
                               R"("malformedRoleLine":true}]})"));

  Result back;
  ASSERT_TRUE(base::json::Unmarshal(*full, back));
  // Equality covers x.md as well, whose omitted keys have to read back as 0, empty and false.
  EXPECT_EQ(back.Rejected, r.Rejected);
  EXPECT_EQ(back.Checklist, r.Checklist);
  EXPECT_EQ(back.OmittedBytes, 9);
}

}  // namespace
}  // namespace zk::playbook
