/*
 * Runs the executor's path resolver and its read, write, edit, list, grep and done tools on real
 * files, and mostly compares the whole answer or error text, so a change of wording in a tool
 * fails here. Arguments go in as JSON text built by args, and a toolBounds value lowers a limit
 * where a small file should reach it. WorkspaceTest gives each test a fresh workspace with a
 * folder beside it that must stay out of reach. The two other fixtures build costly data once per
 * suite and share it, so their tests must leave that data as it was. Memory is measured in a
 * forked child and reading through the kernel's per-process counters, which ties those tests to
 * Linux's /proc.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "contain/fixture_test.h"
#include "executor/executor_internal.h"

namespace zk::executor {
namespace {

using contain::testing::Exists;
using contain::testing::ReadText;
using contain::testing::ScratchDir;
using contain::testing::WriteText;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A value that starts with "#" goes in without quotes, which is how numbers are passed: {"limit",
// "#5"} becomes "limit":5, while {"path", "a"} becomes "path":"a". A text value that itself begins
// with "#" therefore cannot be passed through here.
std::string args(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string out = "{";
  for (const auto& [k, v] : kv) {
    // The opening brace alone has size 1, so the comma is left out before the first pair only.
    if (out.size() > 1) out += ",";
    // The key is quoted in either case; the marker is cut from the value, so "#-4" arrives as the
    // number -4.
    out += base::Quote(k) + ":" + (v.starts_with("#") ? v.substr(1) : base::Quote(v));
  }
  return out + "}";
}

// A text as a failure shows it: a long one by its size and its two ends.
std::string clip(const std::string& s) {
  // 400 is twice the 200 bytes kept at each end, so the two ends of a longer text never overlap.
  if (s.size() <= 400) return s;
  return base::Sprintf("(%d bytes) %s\u2026%s", s.size(), s.substr(0, 200), s.substr(s.size() - 200));
}

// GoogleTest constructs the fixture anew for each test, so no test sees another's files. The
// folder "outside" is a sibling of the workspace and really exists, so a path or link that got out
// would find something to read or a place to write.
class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest() {
    std::filesystem::create_directories(ws());
    std::filesystem::create_directories(dir_ / "outside");
    WriteText(dir_ / "outside/secret", "s3cret\n");
  }
  std::string ws() const { return dir_ / "ws"; }
  ScratchDir dir_;
};

// Covers both ways out of the workspace: by the text of the path, and by a link met on the way.
TEST_F(WorkspaceTest, ResolvePathConfinesPathsAndLinks) {
  std::filesystem::create_directories(ws() + "/a");
  std::filesystem::create_directory_symlink(dir_ / "outside", ws() + "/out");
  std::filesystem::create_symlink(dir_ / "outside/secret", ws() + "/secret");
  // The target does not exist, which makes this link look like a file still to be created. It has
  // to be refused all the same, because creating a file through it would put the file outside.
  std::filesystem::create_symlink(dir_ / "outside/missing", ws() + "/dangling");
  // A relative link that stays inside. The expected result is inlink/f and not a/f: the path is
  // checked through the link but returned as it was written.
  std::filesystem::create_symlink("a", ws() + "/inlink");
  // A want that starts with "=" marks success, and the rest is joined to the root: "a/../b" gives
  // ws/b. The bare "=" for "." is the root itself, without a trailing slash. "..data" is there
  // because a name may begin with two dots without being a step up.
  struct Case {
    std::string path, want;  // want: the result below ws, or the error text
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"",                 "path cannot be empty"},
      {"/etc/passwd",      "path \"/etc/passwd\" is absolute"},
      {"../x",             "path \"../x\" escapes the workspace"},
      {"a/../../x",        "path \"a/../../x\" escapes the workspace"},
      {"a/../b",           "=b"},
      {"new/dir/file.txt", "=new/dir/file.txt"},
      {"..data",           "=..data"},
      {".",                "="},
      {"out/secret",       "path \"out/secret\" escapes the workspace via a symlink"},
      {"secret",           "path \"secret\" escapes the workspace via a symlink"},
      {"out/new.txt",      "path \"out/new.txt\" escapes the workspace via a symlink"},
      {"dangling",         "path \"dangling\" escapes the workspace via a symlink"},
      {"dangling/x",       "path \"dangling/x\" escapes the workspace via a symlink"},
      {"inlink/f",         "=inlink/f"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // "new/dir/file.txt" does not exist at this point, so resolving has to accept missing parts;
    // writing new files depends on that.
    auto r = resolvePath(ws(), c.path);
    if (c.want.starts_with("=")) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want == "=" ? ws() : ws() + "/" + c.want.substr(1)) << c.path;
    } else {
      // The streamed *r is evaluated only when the assertion fails, and then r does hold a value.
      // The same goes for r.error() in the success branch.
      ASSERT_FALSE(r) << c.path << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // A file used as a directory is neither missing nor inside: its error is kept.
  WriteText(ws() + "/file", "x");
  // Only the start of the message is compared, up to the path that could not be evaluated; the
  // reason after it is left open.
  auto r = resolvePath(ws(), "file/x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("evaluate \"" + ws() + "/file/x\": "));
}

TEST_F(WorkspaceTest, WorkspaceReachedThroughALinkIsAccepted) {
  std::filesystem::create_directory_symlink(ws(), dir_ / "link-to-ws");
  WriteText(ws() + "/f.txt", "hello");
  auto r = resolvePath(dir_ / "link-to-ws", "f.txt");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, ws() + "/f.txt");  // the real root, joined lexically
  // The same root goes through a whole tool, since resolving the path and then opening the file
  // both have to cope with it.
  auto out = readFileTool(base::Context(), dir_ / "link-to-ws", args({{"path", "f.txt"}}));
  ASSERT_TRUE(out) << out.error().Message();
}

// Lines are counted as line breaks plus one. That is why "a\r\nb\n" has 3 lines, the last one
// empty, and why an empty file has 1.
TEST_F(WorkspaceTest, ReadFileShowsARangeWithHeaderAndFooter) {
  std::string thousand;
  // The break goes before each line but the first, so the text ends without one and counts exactly
  // 1000 lines, not 1001.
  for (int i = 1; i <= 1000; ++i) thousand += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  WriteText(ws() + "/big.txt", thousand);
  WriteText(ws() + "/nl.txt", "a\r\nb\n");
  WriteText(ws() + "/empty.txt", "");

  // With no limit given 600 lines are shown, which leaves 1000 - 600 = 400 below and makes 601 the
  // next offset.
  auto first = readFileTool(base::Context(), ws(), args({{"path", "big.txt"}}));
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, StartsWith("[big.txt lines 1-600 of 1000]\nline 1\nline 2\n"));
  EXPECT_THAT(*first, ::testing::EndsWith(
                          "line 600\n[400 more lines below \u2014 call read_file with offset=601 to continue]"));

  struct Case {
    std::string args, want;
  };
  const std::vector<Case> cases = {
      {args({{"path", "big.txt"}, {"offset", "#999"}}), "[big.txt lines 999-1000 of 1000]\nline 999\nline 1000"},
      {args({{"path", "big.txt"}, {"offset", "#1001"}}), "[file big.txt has 1000 lines; offset 1001 is past the end]"},
      {args({{"path", "big.txt"}, {"offset", "#-4"}, {"limit", "#2"}}),
       "[big.txt lines 1-2 of 1000]\nline 1\nline 2\n[998 more lines below \u2014 call read_file with offset=3 to "
       "continue]"},
      {args({{"PATH", "nl.txt"}}), "[nl.txt lines 1-3 of 3]\na\r\nb\n"},
      {args({{"path", "empty.txt"}}), "[empty.txt lines 1-1 of 1]\n"},
  };
  for (const auto& c : cases) {
    auto out = readFileTool(base::Context(), ws(), c.args);
    ASSERT_TRUE(out) << c.args << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.args;
  }
}

// The 100 lines of 1001 bytes make 100,100 bytes, well past 65,536, so the body is cut by size
// although the limit of 50,000 lines would let it all through.
TEST_F(WorkspaceTest, ReadFileCutsTheBodyAt64KiB) {
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += std::string(1000, 'x') + "\n";
  WriteText(ws() + "/long.txt", lines);  // 101 lines
  auto out = readFileTool(base::Context(), ws(), args({{"path", "long.txt"}, {"limit", "#50000"}}));
  ASSERT_TRUE(out);
  const std::string header = "[long.txt lines 1-101 of 101]\n";
  const std::string note = "\n\u2026 [truncated at 64 KiB \u2014 narrow the range with a smaller limit]";
  // The 64 KiB bound counts the body alone; header and note come on top of it.
  EXPECT_EQ(out->size(), header.size() + 65536 + note.size());
  EXPECT_THAT(*out, ::testing::EndsWith(note));

  // 70 lines are still about 70,000 bytes, so both notes appear, the cut first. The footer counts
  // from the range and not from where the text broke off: 101 - 70 = 31 lines are left, starting
  // at 71.
  auto paged = readFileTool(base::Context(), ws(), args({{"path", "long.txt"}, {"limit", "#70"}}));
  ASSERT_TRUE(paged);
  EXPECT_THAT(*paged,
              ::testing::EndsWith(note + "\n[31 more lines below \u2014 call read_file with offset=71 to continue]"));
}

TEST_F(WorkspaceTest, ArgumentsThatDoNotDecodeAreRefused) {
  // Four ways to fail: no text at all, text that is not JSON, a field of the wrong type, and an
  // array where an object is needed. They share the same message prefix.
  for (std::string bad : {"", "not json", R"({"path": 5})", R"(["a"])"}) {
    auto out = readFileTool(base::Context(), ws(), bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_THAT(out.error().Message(), StartsWith("invalid arguments: ")) << bad;
  }
  // Unknown keys are ignored.
  WriteText(ws() + "/a", "x");
  EXPECT_TRUE(readFileTool(base::Context(), ws(), R"({"path":"a","colour":"red"})"));
  // A missing file gets through path resolution, as it must for writing, and fails only when it is
  // opened; hence the full path in the message.
  auto missing = readFileTool(base::Context(), ws(), args({{"path", "nope"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "read file: open " + ws() + "/nope: no such file or directory");
}

TEST_F(WorkspaceTest, WriteFileCreatesParentsWithTheirModes) {
  ::umask(022);
  // The umask was fixed above because it belongs to the whole process and would otherwise be
  // whatever the caller's shell had. With 022 the modes come out as 0755 for folders and 0644 for
  // files. The accented letter takes two bytes in UTF-8, so five characters are reported as 6
  // bytes.
  auto out = writeFileTool(ws(), args({{"path", "deep/er/f.txt"}, {"content", "h\u00e9llo"}}));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "wrote 6 bytes to deep/er/f.txt");
  EXPECT_EQ(ReadText(ws() + "/deep/er/f.txt"), "h\u00e9llo");
  struct stat st;
  ASSERT_EQ(::stat((ws() + "/deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((ws() + "/deep/er/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::filesystem::create_directory_symlink(dir_ / "outside", ws() + "/out");
  // Checking for an error is not enough: a tool could write first and complain later, so the
  // target outside is looked for as well.
  auto refused = writeFileTool(ws(), args({{"path", "out/planted"}, {"content", "x"}}));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Exists(dir_ / "outside/planted"));
  // Opening a dangling link for creation would make its target, so this write would drop a new
  // file outside if links were checked only when they lead to something that exists.
  std::filesystem::create_symlink(dir_ / "outside/dropped", ws() + "/dangling");
  EXPECT_FALSE(writeFileTool(ws(), args({{"path", "dangling"}, {"content", "x"}})));
  EXPECT_FALSE(Exists(dir_ / "outside/dropped"));
}

// Both tools that change files must refuse a path with a .git part, whether it is spelled out,
// hidden behind "..", not there yet, or reached through a link.
TEST_F(WorkspaceTest, WriteAndEditLeaveGitsOwnFilesAlone) {
  // A linked worktree's .git file, a nested repository, and links into them.
  WriteText(ws() + "/.git", "gitdir: /elsewhere\n");
  WriteText(ws() + "/sub/.git/config", "[core]\n");
  // These links stay inside the workspace, so the confinement rule has nothing against them and
  // the .git rule alone must stop the call.
  std::filesystem::create_symlink(".git", ws() + "/to-dotgit");
  std::filesystem::create_directory_symlink("sub/.git", ws() + "/to-subgit");
  std::filesystem::create_directory_symlink("sub", ws() + "/to-sub");
  const std::vector<std::string> paths = {".git",         "./.git",   "sub/.git/config", "sub/.git/hooks/pre-commit",
                                          "a/../.git",    "new/.git", "to-dotgit",       "to-subgit/config",
                                          "to-sub/.git/x"};
  for (const auto& path : paths) {
    // The message quotes the path as the caller gave it, so for to-dotgit it names the link and
    // not the .git file behind it.
    const std::string want = "path " + base::Quote(path) + " is in .git: the file tools do not change git's own files";
    auto wrote = writeFileTool(ws(), args({{"path", path}, {"content", "gitdir: /root\n"}}));
    ASSERT_FALSE(wrote) << path;
    EXPECT_EQ(wrote.error().Message(), want);
    // In sub/.git/config the old text occurs exactly once, so this edit would go through without
    // the rule. For the paths that do not exist the same message is expected, so the rule has to
    // be applied before the file is opened.
    auto edited = editTool(ws(), args({{"path", path}, {"old", "[core]"}, {"new", "[core]\n\tfsmonitor = x"}}));
    ASSERT_FALSE(edited) << path;
    EXPECT_EQ(edited.error().Message(), want);
  }
  EXPECT_EQ(ReadText(ws() + "/.git"), "gitdir: /elsewhere\n");
  EXPECT_EQ(ReadText(ws() + "/sub/.git/config"), "[core]\n");
  // The refused write to new/.git must not leave its parent folder behind, so the check has to
  // come before any folder is made.
  EXPECT_FALSE(Exists(ws() + "/new"));
  // Reading stays allowed, and so do names that merely contain .git.
  EXPECT_TRUE(readFileTool(base::Context(), ws(), args({{"path", ".git"}})));
  EXPECT_TRUE(writeFileTool(ws(), args({{"path", ".gitignore"}, {"content", "x\n"}})));
  EXPECT_TRUE(writeFileTool(ws(), args({{"path", "docs/.github/x.yml"}, {"content", "x\n"}})));
}

// An edit needs exactly one match. Matches are counted without overlap, so "aa" occurs once in
// "aaa" and gives "ba". An empty old text matches at each position: four times in "abc", which is
// refused, but once in an empty file, which is how an empty file gets its first content.
TEST_F(WorkspaceTest, EditReplacesExactlyOneOccurrence) {
  struct Case {
    std::string content, old_text, new_text;
    std::string want;  // the new content, or the error
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"hello world", "world", "there", "=hello there"},
      {"aaa",         "aa",    "b",     "=ba"},
      {"x y x",       "x",     "z",     "old string is not unique in f.txt"},
      {"abc",         "q",     "z",     "old string not found in f.txt"},
      {"abc",         "",      "z",     "old string is not unique in f.txt"},
      {"",            "",      "new",   "=new"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each case writes the file afresh, so the result of one edit never becomes the input of the
    // next.
    WriteText(ws() + "/f.txt", c.content);
    auto out = editTool(ws(), args({{"path", "f.txt"}, {"old", c.old_text}, {"new", c.new_text}}));
    if (c.want.starts_with("=")) {
      ASSERT_TRUE(out) << c.content << ": " << out.error().Message();
      EXPECT_EQ(*out, "edited f.txt");
      EXPECT_EQ(ReadText(ws() + "/f.txt"), c.want.substr(1));
    } else {
      ASSERT_FALSE(out) << c.content;
      EXPECT_EQ(out.error().Message(), c.want);
      // A refused edit must leave the content byte for byte as it was.
      EXPECT_EQ(ReadText(ws() + "/f.txt"), c.content);
    }
  }
}

TEST_F(WorkspaceTest, ListSortsAfterTheSlashAndShowsLinksAsThemselves) {
  WriteText(ws() + "/a.txt", "");
  std::filesystem::create_directories(ws() + "/a");
  std::filesystem::create_directories(ws() + "/b");
  std::filesystem::create_directory_symlink(ws() + "/b", ws() + "/c");
  WriteText(ws() + "/A", "");
  // Without a path the workspace root is listed.
  auto out = listTool(ws(), "{}");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "A\na.txt\na/\nb/\nc");
  // An empty folder gives an empty text, which keeps it apart from a missing one, which is an
  // error.
  auto empty = listTool(ws(), args({{"path", "b"}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto missing = listTool(ws(), args({{"path", "zz"}}));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("read dir: open "));
}

// The walk goes by name, so the file in a/ is reported before b.txt. A .git folder is skipped at
// any depth, and links to files and to folders are not followed.
TEST_F(WorkspaceTest, GrepWalksLexicallySkippingGitAndLinks) {
  WriteText(ws() + "/b.txt", "needle one\nno\nneedle two");
  WriteText(ws() + "/a/z.txt", "a needle");
  WriteText(ws() + "/.git/config", "needle");
  WriteText(ws() + "/sub/deeper/.git/HEAD", "needle");
  WriteText(ws() + "/sub/x.txt", "haystack");
  // The target lies inside the workspace, so following this link would show the matches of b.txt a
  // second time.
  std::filesystem::create_symlink(ws() + "/b.txt", ws() + "/link.txt");
  std::filesystem::create_directory_symlink(dir_ / "outside", ws() + "/outdir");
  WriteText(dir_ / "outside/n.txt", "needle");

  auto out = grepTool(base::Context(), ws(), args({{"pattern", "need+le"}}));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "a/z.txt:1: a needle\nb.txt:1: needle one\nb.txt:3: needle two");

  // A path may name a single file as well as a folder; the "$" shows that the pattern is tried on
  // each line and not on the file as one text.
  auto one = grepTool(base::Context(), ws(), args({{"pattern", "two$"}, {"path", "b.txt"}}));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "b.txt:3: needle two");
  // Finding nothing is an answer, while a pattern that does not compile is an error.
  auto none = grepTool(base::Context(), ws(), args({{"pattern", "absent"}}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "no matches");
  auto bad = grepTool(base::Context(), ws(), args({{"pattern", "(unclosed"}}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("invalid pattern: "));
  EXPECT_FALSE(grepTool(base::Context(), ws(), args({{"pattern", "x"}, {"path", "../outside"}})));
}

// The cap of 200 counts over the whole call: 150 matches come from the first file and the
// remaining 50 from the second, so the last line shown is 2.txt:50.
TEST_F(WorkspaceTest, GrepStopsAtTwoHundredMatches) {
  std::string many;
  for (int i = 0; i < 150; ++i) many += "hit\n";
  WriteText(ws() + "/1.txt", many);
  WriteText(ws() + "/2.txt", many);
  auto out = grepTool(base::Context(), ws(), args({{"pattern", "hit"}}));
  ASSERT_TRUE(out);
  std::vector<std::string> lines;
  std::stringstream ss(*out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.back(), "2.txt:50: hit");
}

// Files past what the tools show: 64 MiB of newlines, and one 64 MiB line
// with a short one after it. Made once: writing them is most of the time.
class HugeFileTest : public ::testing::Test {
 protected:
  // 67,108,864 bytes, an exact multiple of the 1 MiB block that fill writes, so its loop ends
  // right on this size. The expected texts below spell out numbers derived from it, such as
  // 67108865 lines, and must change with it.
  static constexpr int64_t kHuge = int64_t{64} << 20;

  // GoogleTest runs this once before the first test of the suite. The two files lie in separate
  // folders so that grep can walk one without the other.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    std::filesystem::create_directories(ws() + "/lines");
    std::filesystem::create_directories(ws() + "/line");
    fill(ws() + "/lines/nl.txt", '\n', "");
    // The tail has no final break, so the file has exactly two lines: one of 67,108,864 bytes and
    // "tail".
    fill(ws() + "/line/long.txt", 'x', "\ntail");
  }
  static void TearDownTestSuite() {
    // dir_ is a plain owning pointer, so nothing else destroys the directory object at the end of
    // the suite.
    delete dir_;
    dir_ = nullptr;
  }
  // Usable only between the suite's set-up and tear-down, as it dereferences dir_. Being static,
  // it can be called from lambdas that capture nothing.
  static std::string ws() { return *dir_ / "ws"; }

 private:
  // Writes one block over and over, so the file's size never has to fit in memory.
  static void fill(const std::string& path, char c, const std::string& tail) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, c);
    for (int64_t n = 0; n < kHuge; n += static_cast<int64_t>(block.size())) out << block;
    out << tail;
  }
  static inline ScratchDir* dir_ = nullptr;
};

// The answers must have the same form as for a small file, though the content is far larger than
// what is shown.
TEST_F(HugeFileTest, ReadFileShowsWhatItWouldOfAnyFile) {
  const std::string note = "\n\u2026 [truncated at 64 KiB \u2014 narrow the range with a smaller limit]";
  struct Case {
    std::string args, want;
  };
  const std::vector<Case> cases = {
      {args({{"path", "lines/nl.txt"}, {"limit", "#5"}}),
       "[lines/nl.txt lines 1-5 of 67108865]\n\n\n\n\n\n[67108860 more lines below \u2014 call read_file with "
       "offset=6 to continue]"},
      {args({{"path", "lines/nl.txt"}, {"offset", "#67108863"}}),
       "[lines/nl.txt lines 67108863-67108865 of 67108865]\n\n\n"},
      {args({{"path", "lines/nl.txt"}, {"offset", "#67108866"}}),
       "[file lines/nl.txt has 67108865 lines; offset 67108866 is past the end]"},
      {args({{"path", "line/long.txt"}, {"limit", "#5"}}),
       "[line/long.txt lines 1-2 of 2]\n" + std::string(65536, 'x') + note},
      {args({{"path", "line/long.txt"}, {"offset", "#2"}}), "[line/long.txt lines 2-2 of 2]\ntail"},
      {args({{"path", "line/long.txt"}, {"offset", "#2"}, {"limit", "#9223372036854775807"}}),
       "[line/long.txt lines 2-2 of 2]\ntail"},
  };
  for (const auto& c : cases) {
    auto out = readFileTool(base::Context(), ws(), c.args);
    ASSERT_TRUE(out) << c.args << ": " << out.error().Message();
    // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so that a failure prints the clipped
    // ends and not 64 KiB of text.
    EXPECT_TRUE(*out == c.want) << c.args << "\n got: " << clip(*out) << "\nwant: " << clip(c.want);
  }
  // The context is ended before the call starts, so the read has to notice it and return an error
  // rather than a partial answer.
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  auto stopped = readFileTool(ended, ws(), args({{"path", "lines/nl.txt"}}));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "read file: context canceled");
}

TEST_F(HugeFileTest, GrepStopsAtItsCapAndNamesALineTooLongToSearch) {
  // Each line is empty and matches, so the search ends at its 200th match near the start of the
  // file. The text after the colon and space is empty too.
  auto empty = grepTool(base::Context(), ws(), args({{"pattern", "^$"}, {"path", "lines"}}));
  ASSERT_TRUE(empty) << empty.error().Message();
  std::string want;
  for (int i = 1; i <= 200; ++i) want += (i > 1 ? "\n" : "") + base::Sprintf("lines/nl.txt:%d: ", i);
  EXPECT_EQ(*empty, want);

  // The first line could not match "^t", yet it is named, because it was never tried. The search
  // then goes on, and the next line keeps its right number, 2.
  auto tail = grepTool(base::Context(), ws(), args({{"pattern", "^t"}, {"path", "line"}}));
  ASSERT_TRUE(tail) << tail.error().Message();
  EXPECT_EQ(*tail,
            "line/long.txt:1: [not searched: the line is 67108864 bytes, more than 1048576]\n"
            "line/long.txt:2: tail");
}

TEST_F(HugeFileTest, EditRefusesAFilePastItsBound) {
  // Size and time of last change are compared afterwards, because reading 64 MiB back to prove it
  // unchanged would be slow.
  const auto before = std::filesystem::last_write_time(ws() + "/lines/nl.txt");
  // The old text occurs many times in this file, so getting the size message shows that the size
  // is checked before any match is counted.
  auto out = editTool(ws(), args({{"path", "lines/nl.txt"}, {"old", "\n\n"}, {"new", "x"}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "file too large for edit: 67108864 bytes, more than 4194304");
  EXPECT_EQ(std::filesystem::file_size(ws() + "/lines/nl.txt"), static_cast<uintmax_t>(kHuge));
  EXPECT_EQ(std::filesystem::last_write_time(ws() + "/lines/nl.txt"), before);
}

// The growth of this process's peak resident memory while fn runs, read in
// a child of its own: the parent's earlier peaks do not hide it there.
int64_t peakGrowth(const std::function<void()>& fn) {
  // Linux gives VmHWM in kB, hence the factor 1024. The number conversion skips the blanks before
  // the digits and stops at the unit. Without such a line the result is -1.
  auto hwm = []() -> int64_t {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
  };
  // The pipe brings the child's one number back, since memory written after the fork is not shared
  // with the parent.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  // The child ends through _exit, so no destructor and no GoogleTest tear-down runs in it;
  // otherwise it could clean up the directory that the parent still uses.
  if (pid == 0) {
    ::close(fds[0]);
    const int64_t before = hwm();
    fn();
    // A failed first reading gives -1. If only the second fails, -1 minus a positive number is
    // negative too, so callers can take any value below zero as no measurement.
    const int64_t growth = before < 0 ? -1 : hwm() - before;
    (void)!::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  int64_t growth = -1;
  // The parent has closed its own copy of the write end by now, so if the child dies before
  // reporting, the read returns 0 instead of waiting forever. Eight bytes are few enough for a
  // pipe to pass in one piece.
  if (pid < 0 || ::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(fds[0]);
  // Collects the ended child so that no zombie stays behind. Its status is not needed, as a crash
  // already shows up as a missing report.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return growth;
}

// What one file tool may add to the peak: a few pieces and what is shown,
// whatever the file; more under a sanitizer, whose shadow, redzones and
// bookkeeping come on top.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kFewMiB = int64_t{8} << 20;
#else
// 4 MiB is a sixteenth of the 64 MiB files, so a tool that held one of them whole would miss it by
// a wide margin.
constexpr int64_t kFewMiB = int64_t{4} << 20;
#endif

// The answers are thrown away here because other tests compare them; what counts is the peak
// alone. The edit case stays small because the file is refused by its size.
TEST_F(HugeFileTest, TheRunnersMemoryDoesNotGrowWithTheFile) {
  struct Case {
    std::string name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"read_file of 5 lines of newlines",
       [] {
         (void)readFileTool(base::Context(), ws(), args({{"path", "lines/nl.txt"}, {"limit", "#5"}}));
       }},
      {"read_file of one long line",
       [] {
         (void)readFileTool(base::Context(), ws(), args({{"path", "line/long.txt"}}));
       }},
      {"grep to its cap",
       [] {
         (void)grepTool(base::Context(), ws(), args({{"pattern", "^$"}, {"path", "lines"}}));
       }},
      {"grep past one long line",
       [] {
         (void)grepTool(base::Context(), ws(), args({{"pattern", "x"}, {"path", "line"}}));
       }},
      {"edit",
       [] {
         (void)editTool(ws(), args({{"path", "line/long.txt"}, {"old", "tail"}, {"new", "end"}}));
       }},
  };
  for (const auto& c : cases) {
    const int64_t growth = peakGrowth(c.call);
    // This has to come first and be fatal: a failed measurement of -1 would pass the upper bound
    // below.
    ASSERT_GE(growth, 0) << c.name << ": the child did not report";
    EXPECT_LE(growth, kFewMiB) << c.name << " grew the peak by " << (growth >> 20) << " MiB";
  }
}

TEST_F(WorkspaceTest, GrepSearchesEachLineWholeAcrossPieces) {
  // The first line runs past the 64 KiB piece a file is read in, so that
  // "^b" and "a$" would match its second piece alone.
  const std::string first = std::string(65536, 'a') + "b";
  // The line is 65,537 bytes long and its first 8192 are shown, which leaves 57,345.
  const std::string shown = std::string(8192, 'a') + "\u2026 [57345 more bytes on this line]";
  // The final break makes a third, empty line, the one that "^$" finds below.
  WriteText(ws() + "/f.txt", first + "\nab\n");
  // A piece that ends just past a newline.
  WriteText(ws() + "/edge.txt", std::string(65535, 'c') + "\nb\n");
  // At the bound a line is searched; past it, named.
  WriteText(ws() + "/g/bound.txt", std::string(1 << 20, 'y') + "\n" + std::string((1 << 20) + 1, 'y'));
  struct Case {
    std::string pattern, path, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"^b",    "f.txt",    "no matches"},
      {"a$",    "f.txt",    "no matches"},
      {"^a+b$", "f.txt",    "f.txt:1: " + shown + "\nf.txt:2: ab"},
      {"^$",    "f.txt",    "f.txt:3: "},
      {"^b$",   "edge.txt", "edge.txt:2: b"},
      {"y$",    "g",        "g/bound.txt:1: " + std::string(8192, 'y') + "\u2026 [1040384 more bytes on this line]\n"
                            "g/bound.txt:2: [not searched: the line is 1048577 bytes, more than 1048576]"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto out = grepTool(base::Context(), ws(), args({{"pattern", c.pattern}, {"path", c.path}}));
    ASSERT_TRUE(out) << c.pattern << ": " << out.error().Message();
    EXPECT_TRUE(*out == c.want) << c.pattern << "\n got: " << clip(*out) << "\nwant: " << clip(c.want);
  }
}

// Pins the bound from both sides: a file of exactly 4,194,304 bytes is edited, and one of
// 4,194,305 is refused.
TEST_F(WorkspaceTest, EditTakesFilesUpToItsBound) {
  constexpr size_t kBound = 4 << 20;
  WriteText(ws() + "/at.txt", std::string(kBound - 3, ' ') + "old");
  auto edited = editTool(ws(), args({{"path", "at.txt"}, {"old", "old"}, {"new", "new"}}));
  ASSERT_TRUE(edited) << edited.error().Message();
  const std::string now = ReadText(ws() + "/at.txt");
  EXPECT_TRUE(now == std::string(kBound - 3, ' ') + "new") << clip(now);

  // One more space than in at.txt, with the old text still occurring once, so size is the only
  // reason left to refuse it.
  const std::string past = std::string(kBound - 2, ' ') + "old";
  WriteText(ws() + "/past.txt", past);
  auto refused = editTool(ws(), args({{"path", "past.txt"}, {"old", "old"}, {"new", "new"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "file too large for edit: 4194305 bytes, more than 4194304");
  EXPECT_TRUE(ReadText(ws() + "/past.txt") == past);
}

TEST(DoneTool, ReturnsTheSummary) {
  // The key is written with a capital here and is still accepted, as "PATH" is by read_file.
  auto out = doneTool(R"({"Summary":"all done"})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "all done");
  // An array decodes as JSON but holds no fields, so the call fails rather than giving an empty
  // summary.
  EXPECT_FALSE(doneTool("[]"));
}

// Each tool at a bound of its call answers what it reached and says what it
// left out; within every bound it answers as it always did.
TEST_F(WorkspaceTest, EachToolStopsAtItsBoundAndSaysWhatItLeftOut) {
  // Nine lines of 3 bytes and one of 4 make 31 bytes, and 11 lines with the empty one at the end.
  // A budget of 12 ends right after "l4", so a fifth line is known to begin but not how it goes
  // on: hence "at least 5". A budget of 33 reaches the end of the file, and the count is exact
  // again.
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  WriteText(ws() + "/ten.txt", ten);  // "l1\n" ... : 4 lines in 12 bytes
  // In listed order these are a.txt, a/, b and c. The first two take 8 bytes with the break
  // between them, and adding b would make 10, so a bound of 9 bytes shows the same two as a bound
  // of 2 entries.
  WriteText(ws() + "/d/a.txt", "");
  WriteText(ws() + "/d/b", "");
  WriteText(ws() + "/d/c", "");
  std::filesystem::create_directories(ws() + "/d/a");
  // "hit\nhit\n" is 8 bytes, so a budget of 6 cuts the second line after "hi", and only the first
  // is reported.
  WriteText(ws() + "/g/a.txt", "hit\nhit\n");
  WriteText(ws() + "/g/b.txt", "hit\n");
  WriteText(ws() + "/g/sub/c.txt", "hit\n");
  const toolBounds plain;
  // Starts from the default bounds and changes just what the lambda sets, so each case is stopped
  // by one known limit.
  auto with = [](const std::function<void(toolBounds&)>& set) {
    toolBounds b;
    set(b);
    return b;
  };
  const std::string more_lines = "\u2014 the count stopped at the first 12 bytes, what one call reads; call read_file";
  struct Case {
    std::string tool, args;
    toolBounds bounds;
    std::string want;
  };
  // Reaching a bound exactly is not passing it: 4 folder entries for the 4 in d give no note. For
  // grep the entry budget covers the whole call, so with 3 the folder g uses it up and g/sub/
  // cannot be read. With 2 held names the last by name, sub, is dropped. Under a stop after 1
  // line, "no matches" still comes first, followed by what was left out.
  const std::vector<Case> cases = {
      {"read_file", args({{"path", "ten.txt"}, {"limit", "#2"}}), plain,
       "[ten.txt lines 1-2 of 11]\nl1\nl2\n[9 more lines below \u2014 call read_file with offset=3 to continue]"},
      {"read_file", args({{"path", "ten.txt"}, {"limit", "#2"}}), with([](auto& b) { b.ReadBytes = 12; }),
       "[ten.txt lines 1-2 of at least 5]\nl1\nl2\n[at least 3 more lines below " + more_lines +
           " with offset=3 to continue]"},
      {"read_file", args({{"path", "ten.txt"}, {"offset", "#5"}}), with([](auto& b) { b.ReadBytes = 12; }),
       "[ten.txt lines 5-5 of at least 5]\n\n[line 5 goes on past the first 12 bytes, what one call reads \u2014 run "
       "sed -n or tail to see the rest]"},
      {"read_file", args({{"path", "ten.txt"}, {"offset", "#7"}}), with([](auto& b) { b.ReadBytes = 12; }),
       "[file ten.txt has at least 5 lines in its first 12 bytes, what one call reads; offset 7 lies past them "
       "\u2014 run sed -n or tail to reach it]"},
      {"read_file", args({{"path", "ten.txt"}, {"offset", "#10"}}), with([](auto& b) { b.ReadBytes = 33; }),
       "[ten.txt lines 10-11 of 11]\nl10\n"},
      {"list", args({{"path", "d"}}), plain, "a.txt\na/\nb\nc"},
      {"list", args({{"path", "d"}}), with([](auto& b) { b.ListEntries = 2; }),
       "a.txt\na/\n[2 more entries not shown \u2014 list a subfolder, or run ls or find with a pattern]"},
      {"list", args({{"path", "d"}}), with([](auto& b) { b.ListBytes = 9; }),
       "a.txt\na/\n[2 more entries not shown \u2014 list a subfolder, or run ls or find with a pattern]"},
      {"list", args({{"path", "d"}}), with([](auto& b) { b.FolderEntries = 4; }), "a.txt\na/\nb\nc"},
      {"grep", args({{"pattern", "hit"}, {"path", "g"}}), plain,
       "g/a.txt:1: hit\ng/a.txt:2: hit\ng/b.txt:1: hit\ng/sub/c.txt:1: hit"},
      {"grep", args({{"pattern", "hit"}, {"path", "g"}}), with([](auto& b) { b.ReadBytes = 6; }),
       "g/a.txt:1: hit\n[grep stopped in g/a.txt at 6 bytes read, what one call reads: the rest of it and what "
       "follows were not searched \u2014 grep a narrower path]"},
      {"grep", args({{"pattern", "hit"}, {"path", "g"}}), with([](auto& b) { b.GrepLines = 2; }),
       "g/a.txt:1: hit\ng/a.txt:2: hit\n[grep stopped in g/a.txt at line 3, after the 2 lines one call searches: the "
       "rest of it and what follows were not searched \u2014 grep a narrower path]"},
      {"grep", args({{"pattern", "hit"}, {"path", "g"}}), with([](auto& b) { b.GrepHeldNames = 2; }),
       "g/a.txt:1: hit\ng/a.txt:2: hit\ng/b.txt:1: hit\n[g/: 1 of its 3 entries were not searched, the last by name "
       "\u2014 grep a subfolder or a narrower path]"},
      {"grep", args({{"pattern", "hit"}, {"path", "g"}}), with([](auto& b) { b.FolderEntries = 3; }),
       "g/a.txt:1: hit\ng/a.txt:2: hit\ng/b.txt:1: hit\n[grep stopped in g/sub/ at 3 folder entries read, what one "
       "call reads: what follows was not searched \u2014 grep a narrower path]"},
      {"grep", args({{"pattern", "absent"}, {"path", "g"}}), with([](auto& b) { b.GrepLines = 1; }),
       "no matches\n[grep stopped in g/a.txt at line 2, after the 1 lines one call searches: the rest of it and what "
       "follows were not searched \u2014 grep a narrower path]"},
  };
  for (const auto& c : cases) {
    // Tool names other than read_file and list fall through to grep, so a new tool in the table
    // needs its own branch here.
    Result<std::string> out = c.tool == "read_file" ? readFileTool(base::Context(), ws(), c.args, c.bounds)
                              : c.tool == "list"    ? listTool(ws(), c.args, c.bounds)
                                                    : grepTool(base::Context(), ws(), c.args, c.bounds);
    ASSERT_TRUE(out) << c.tool << " " << c.args << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.tool << " " << c.args;
  }

  // A folder past what one call reads: the count is a floor, and what is
  // shown comes first among the entries read, whichever they were.
  auto cut = listTool(ws(), args({{"path", "d"}}), with([](auto& b) {
                        // Three of the four entries are read and two shown, so one is known to be
                        // left out; the fourth was never seen, hence "at least 1".
                        b.FolderEntries = 3;
                        b.ListEntries = 2;
                      }));
  ASSERT_TRUE(cut) << cut.error().Message();
  // Only the note is compared: which two names stand above it depends on the order in which the
  // file system hands out the entries.
  EXPECT_THAT(*cut, ::testing::EndsWith("\n[at least 1 more entries not shown \u2014 the folder holds more than the 3 "
                                        "entries one call reads, and those shown come first by name among these; run "
                                        "ls or find with a pattern]"));
}

// A folder a command filled: 300,000 empty files with 200-character
// names, made once.
class CrowdedFolderTest : public ::testing::Test {
 protected:
  // At 200 bytes each the names alone are 60 MB, far above the memory bounds below, so a tool that
  // kept them all would be caught.
  static constexpr int kFiles = 300'000;

  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    std::filesystem::create_directories(ws() + "/many");
    // 190 letters and 10 digits make the 200 characters, within the usual limit of 255 for a name.
    // The leading zeros make order by name the same as order by number, so the expected listing
    // can be computed from i.
    const std::string pad(190, 'n');
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = ws() + "/many/" + pad + base::Sprintf("%010d", i);
      const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << name;
      ::close(fd);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string ws() { return *dir_ / "ws"; }
  static inline ScratchDir* dir_ = nullptr;
};

// Under a sanitizer its quarantine keeps what grep frees for each of the
// thousands of files it opens, and what earlier tests of this process left
// there decides how much of that is new: a looser bound, still far under
// the hundreds of MiB a folder read whole takes.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kCrowdedFolderGrowth = int64_t{32} << 20;
#else
// Without a sanitizer the crowded folder gets no more room than the huge files do.
constexpr int64_t kCrowdedFolderGrowth = kFewMiB;
#endif

TEST_F(CrowdedFolderTest, ListAndGrepAnswerWithinTheirBoundsAndTakeNotTheRunnersMemory) {
  // First, before this process's heap holds what a call left freed.
  struct Case {
    std::string name;
    std::function<void()> call;
  };
  // The files are empty, so grep finds nothing and its cap on matches never ends the walk early.
  const std::vector<Case> cases = {
      {"list",
       [] {
         (void)listTool(ws(), args({{"path", "many"}}));
       }},
      {"grep",
       [] {
         (void)grepTool(base::Context(), ws(), args({{"pattern", "x"}, {"path", "many"}}));
       }},
  };
  for (const auto& c : cases) {
    const int64_t growth = peakGrowth(c.call);
    ASSERT_GE(growth, 0) << c.name << ": the child did not report";
    EXPECT_LE(growth, kCrowdedFolderGrowth) << c.name << " grew the peak by " << (growth >> 20) << " MiB";
  }

  // The expected texts are computed from the default bounds, so they follow if a default changes.
  const toolBounds bounds;
  auto listed = listTool(ws(), args({{"path", "many"}}));
  ASSERT_TRUE(listed) << listed.error().Message();
  const std::string pad(190, 'n');
  // The first 326 names by order fit 64 KiB with their line breaks.
  const int64_t shown = static_cast<int64_t>((bounds.ListBytes + 1) / 201);
  // A name and its break take 201 bytes, and the last name needs no break, hence the one byte
  // added before dividing: 65,537 / 201 gives 326. Those take 65,525 bytes, and one more name
  // would need 65,726.
  std::string want;
  for (int64_t i = 0; i < shown; ++i) want += pad + base::Sprintf("%010d", i) + "\n";
  // The count is exact, without "at least", so the default bound on folder entries must not be
  // reached by 300,000 files.
  want += base::Sprintf("[%d more entries not shown \u2014 list a subfolder, or run ls or find with a pattern]",
                        kFiles - shown);
  EXPECT_TRUE(*listed == want) << clip(*listed);

  // Unlike the listing, grep is held by the number of names it keeps: the first by name are
  // searched, and the note counts the others.
  auto grepped = grepTool(base::Context(), ws(), args({{"pattern", "x"}, {"path", "many"}}));
  ASSERT_TRUE(grepped) << grepped.error().Message();
  EXPECT_EQ(*grepped, base::Sprintf("no matches\n[many/: %d of its %d entries were not searched, the last by name "
                                    "\u2014 grep a subfolder or a narrower path]",
                                    kFiles - static_cast<int64_t>(bounds.GrepHeldNames), kFiles));
}

// Bytes this process read from files so far (the kernel's count, holes
// included: it counts what read returned).
int64_t bytesRead() {
  // The count belongs to the whole process and only grows, so callers take the difference of two
  // readings. Reading this file adds a little to it as well.
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("rchar:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// 200 hard links to one 15 GiB sparse file holding 1 MiB of data at the
// start of each GiB: 3 TiB to read whole, 3 GiB of it data.
TEST_F(WorkspaceTest, SparseFilesAreReadByTheirDataAndOnlyToTheCallsBudget) {
  constexpr int64_t kGiB = int64_t{1} << 30, kMiB = int64_t{1} << 20;
  const std::string first = ws() + "/sparse/f000";
  std::filesystem::create_directories(ws() + "/sparse");
  {
    const int fd = ::open(first.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string data(kMiB, 'a');
    // One MiB at the start of each of the 15 GiB; the gaps are never written and so stay holes.
    for (int64_t at = 0; at < 15 * kGiB; at += kGiB) {
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    }
    // The last data ends at 14 GiB + 1 MiB, so the size has to be set by hand for the file to end
    // in a hole too. Holes read as zero bytes, which hold no line break, so the file is one line
    // of 15 GiB.
    ASSERT_EQ(::ftruncate(fd, 15 * kGiB), 0);
    ::close(fd);
  }
  // A hard link is a regular file to the walk, where a symlink would be skipped, and it takes no
  // further disk space.
  for (int i = 1; i < 200; ++i) {
    std::filesystem::create_hard_link(first, ws() + base::Sprintf("/sparse/f%03d", i));
  }
  {
    const int fd = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A file system that keeps no track of holes reports the end of the file as the first one, so
    // any answer but 1 MiB means the byte counts below could not hold there, and the test is
    // skipped.
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    ::close(fd);
    if (hole != kMiB) GTEST_SKIP() << "this file system does not tell where a file's holes are";
  }
  // Only a bound on the test: the old walk would read 3 TiB.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::minutes(2));
  const toolBounds bounds;
  const int64_t before = bytesRead();
  // The data is all "a", so the pattern matches nowhere and the answer consists of notes alone.
  auto grepped = grepTool(ctx, ws(), args({{"pattern", "b"}, {"path", "sparse"}}));
  const int64_t read = bytesRead() - before;
  ASSERT_TRUE(grepped) << grepped.error().Message();
  // Each file is one line, named as too long to search after its 15 MiB of
  // data; the 18th is where the call's 256 MiB run out.
  std::string want;
  // 17 files of 15 MiB use up 255 of the 256 MiB, and the last one goes on the first data of f017.
  // The length in the note counts the holes, although reading them cost nothing.
  for (int i = 0; i < 17; ++i) {
    want += base::Sprintf("sparse/f%03d:1: [not searched: the line is %d bytes, more than 1048576]\n", i, 15 * kGiB);
  }
  want += base::Sprintf(
      "[grep stopped in sparse/f017 at %d bytes read, what one call reads: the rest of it and what follows were not "
      "searched \u2014 grep a narrower path]",
      bounds.ReadBytes);
  EXPECT_EQ(*grepped, want);
  // The spare MiB leaves room for reading that is not the search itself, such as the first look at
  // /proc/self/io.
  EXPECT_LE(read, bounds.ReadBytes + kMiB) << "grep read " << read << " bytes";

  // read_file answers as it always did, reading the data alone.
  const int64_t at = bytesRead();
  // Stating "1-1 of 1" takes a look through the whole file for line breaks, which is 15 MiB of
  // data; the bound of 16 would be passed at once if holes were read too.
  auto shown = readFileTool(ctx, ws(), args({{"path", "sparse/f123"}}));
  const int64_t read_file = bytesRead() - at;
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_TRUE(*shown == "[sparse/f123 lines 1-1 of 1]\n" + std::string(65536, 'a') +
                            "\n\u2026 [truncated at 64 KiB \u2014 narrow the range with a smaller limit]")
      << clip(*shown);
  EXPECT_LE(read_file, 16 * kMiB) << "read_file read " << read_file << " bytes";
  cancel();
}

}  // namespace
}  // namespace zk::executor
