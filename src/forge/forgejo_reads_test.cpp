/*
 * Checks how the forgejo provider reads from a forge: the head commit of an open pull request, its
 * changed files, one file at a ref, and a diff. A test scripts a fake forge with answers keyed by
 * method and path, calls the reader with a config made by that forge, then compares the value or
 * the message. The file listing differs from the other readers: an answer it cannot use still
 * gives a successful result, marked incomplete and carrying a note. Several cases sit at a size
 * cap, because cut-off input must not pass for a shorter whole.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "forge/fakeforge_test.h"
#include "forge/forge.h"
#include "forge/forgejo_internal.h"

namespace zk::forge {
namespace {

using testing::Answer;
using testing::FakeForge;
using testing::Fault;

const std::string kReadsRoot = "/api/v1/repos/owner/repo";
// The listing is asked for once, 50 entries at most. An answer that says more files follow is
// refused rather than paged, so no page number appears here.
const std::string kFiles = kReadsRoot + "/pulls/4/files?limit=50";

// The lookup takes two requests: the list of open pulls, matched on head and base branch, then the
// matched pull itself, whose head sha is the result.
TEST(ForgejoOpenPRFor, FindsTheHeadCommit) {
  const std::string open = kReadsRoot + "/pulls?state=open&limit=50&page=1";
  // The listed entry carries branch names but no sha, so a commit can only come from the second
  // request.
  const std::string list = R"([{"number":4,"head":{"ref":"feat"},"base":{"ref":"main"}}])";
  struct Case {
    std::string name;
    // Body of the first request, the list of open pulls.
    std::string list;
    // Answer to the second request, for pull 4.
    Answer pr;
    // With an empty err, nullopt means the lookup worked and found no pull for these two branches.
    // That is a different outcome from an error.
    std::optional<OpenPR> want;
    // The whole expected message; when set, the case must fail and want is not looked at.
    std::string err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"found", list, Answer::JSON(200, R"({"head":{"sha":"  abc123\n"}})"), OpenPR{4, "abc123"}, ""},
      {"none", R"([{"number":5,"head":{"ref":"feat"},"base":{"ref":"develop"}}])", Answer::Text(500), std::nullopt, ""},
      {"blank head", list, Answer::JSON(200, R"({"head":{"sha":"  "}})"), std::nullopt,
       "forgejo pull request #4 reported no head commit, so what its file list measures cannot be established"},
      {"index 0", R"([{"number":0,"head":{"ref":"feat"},"base":{"ref":"main"}}])", Answer::Text(500), std::nullopt,
       R"(forgejo returned an open pull request for "feat" into "main" with index 0, which is not a usable index)"},
      {"pull request unreadable", list, Answer::Text(500, "oops"), std::nullopt,
       "forgejo pull request #4: status 500\n\tbody: oops"},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    forge.On("GET", open, Answer::JSON(200, c.list));
    // The sha is trimmed before use: "  abc123\n" gives "abc123". One that is blank after trimming
    // is an error, not an empty HeadSHA.
    forge.On("GET", kReadsRoot + "/pulls/4", c.pr);
    auto r = OpenPRFor(Context(), forge.ConfigFor("forgejo"), "feat", "main");
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    // Two layers are checked here: r holds a value when the lookup worked, and that value is
    // itself optional. It has to be an ASSERT, because the lines below dereference the inner
    // optional.
    ASSERT_EQ(r->has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ((*r)->Number, c.want->Number);
      EXPECT_EQ((*r)->HeadSHA, c.want->HeadSHA);
    }
  }
  // A failure of the list request itself. The message names the branches first and then the list
  // step, so both layers of context must survive.
  FakeForge failing;
  failing.On("GET", open, Answer::Text(500, "down"));
  auto r = OpenPRFor(Context(), failing.ConfigFor("forgejo"), "feat", "main");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "forgejo open pull request for \"feat\" into \"main\": forgejo list open prs: status 500\n\tbody: down");
}

// The pull request body is cut at maxPRBodyBytes before decoding, not refused for its length. What
// matters is whether the first JSON value ends before the cut.
TEST(ForgejoOpenPRFor, TheDecoderSeesFourMiBOfThePullRequest) {
  const std::string open = kReadsRoot + "/pulls?state=open&limit=50&page=1";
  const std::string list = R"([{"number":4,"head":{"ref":"feat"},"base":{"ref":"main"}}])";
  // Left open inside the "body" string, so that each block below decides where the value closes.
  const std::string value = R"({"head":{"sha":"abc"},"body":")";
  {
    // One value within the cap and more bytes after it: the value is read.
    FakeForge forge;
    forge.On("GET", open, Answer::JSON(200, list));
    // The value closes a few bytes in, and the spaces then push the whole past the cap. Only
    // padding is lost to the cut.
    std::string body = value + "x\"}" + std::string(maxPRBodyBytes, ' ');
    forge.On("GET", kReadsRoot + "/pulls/4", Answer::JSON(200, body));
    auto r = OpenPRFor(Context(), forge.ConfigFor("forgejo"), "feat", "main");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ((*r)->HeadSHA, "abc");
  }
  {
    // A value that runs past the cap does not decode.
    FakeForge forge;
    forge.On("GET", open, Answer::JSON(200, list));
    // Here the closing quote and brace land beyond the cap, so the decoder meets the end of input
    // inside a string. The sha stood complete before the cut, yet it is not used.
    std::string body = value + std::string(maxPRBodyBytes, 'x') + "\"}";
    forge.On("GET", kReadsRoot + "/pulls/4", Answer::JSON(200, body));
    auto r = OpenPRFor(Context(), forge.ConfigFor("forgejo"), "feat", "main");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "forgejo pull request #4: decode: unexpected EOF");
  }
}

// One element of the file list. The extra text is spliced in unquoted just before the closing
// brace, so it has to start with its own comma.
std::string entry(const std::string& name, const std::string& status, const std::string& extra = "") {
  return base::Sprintf(R"({"filename":%q,"status":%q%s})", name, status, extra);
}

// A 200 answer with the two headers the listing is checked against. An empty argument leaves that
// header out altogether, which is how the missing-header cases are made. The default total of 3
// suits a body of three entries, so a body with another count that should get past decoding must
// bring its own total.
Answer files(const std::string& body, const std::string& has_more = "false", const std::string& total = "3") {
  Answer a = Answer::JSON(200, body);
  if (!has_more.empty()) a.With("X-HasMore", has_more);
  if (!total.empty()) a.With("X-Total-Count", total);
  return a;
}

TEST(ForgejoPRFiles, AGoodListMeasuresEveryFile) {
  FakeForge forge;
  // The second entry has an empty filename but a previous one, which is enough to count as named.
  // Its additions are null and the third entry has no counts at all, so both ways of leaving a
  // count out are covered.
  const std::string body = "[" + entry("a.go", "changed", R"(,"additions":3,"deletions":1)") + "," +
                           entry("", "renamed", R"(,"previous_filename":" old.md ","additions":null)") + "," +
                           entry("bin.png", "added") + "]";
  // The header value is padded and capitalised on purpose: " False " must still be read as a
  // boolean.
  forge.On("GET", kFiles, files(body, " False ", "3"));
  auto diff = PRFiles(Context(), forge.ConfigFor("forgejo"), 4);
  ASSERT_TRUE(diff.has_value()) << diff.error().Message();
  EXPECT_TRUE(diff->Complete);
  EXPECT_EQ(diff->Note, "");
  ASSERT_EQ(diff->Files.size(), 3u);
  EXPECT_EQ(diff->Files[0].Path, "a.go");
  EXPECT_EQ(diff->Files[0].Additions, std::optional<int64_t>(3));
  EXPECT_EQ(diff->Files[0].Deletions, std::optional<int64_t>(1));
  EXPECT_EQ(diff->Files[1].Path, "");
  EXPECT_EQ(diff->Files[1].PreviousPath, " old.md ");  // as sent
  // A null or absent count stays unset. Turning it into 0 would claim a measurement the forge
  // never gave.
  EXPECT_EQ(diff->Files[1].Additions, std::nullopt);
  EXPECT_EQ(diff->Files[2].Deletions, std::nullopt);
  // Missing line counts and a .png name do not make a file binary.
  EXPECT_FALSE(diff->Files[2].Binary);
}

// The cases follow the stages of the reader: reading the body, its size, status and first
// character, decoding, X-HasMore, X-Total-Count, then the entries one by one. To reach a given
// stage, a case must be good for the earlier ones. For example, "no total" sends X-HasMore "0",
// which is read as false, and "trailing" announces 0 files to agree with its first, empty array.
TEST(ForgejoPRFiles, EveryProblemOfTheAnswerIsANote) {
  // Three entries with names and known statuses, so the header cases using this body can fail on
  // their headers alone.
  const std::string three = "[" + entry("a", "added") + "," + entry("b", "deleted") + "," + entry("c", "changed") + "]";
  // Longer than the 40 bytes a note quotes. The 12 bytes up to the message text plus the 28 of
  // "The target couldn't be found" make exactly 40, so the expected quote stops there and ends in
  // an ellipsis.
  const std::string long_object = R"({"message":"The target couldn't be found.","url":"https://f/api/swagger"})";
  Answer cut = Answer::Fail(Fault::CutBody);
  struct Case {
    std::string name;
    Answer answer;
    // Expected start of the note. Entry numbers in it count from 0, so "entry 1" is the second
    // element of the list.
    std::string note;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"cut", cut, ""},  // checked below: its text names the URL
      {"over the cap", files("[" + std::string(maxPRFilesBytes, ' ') + "]"),
       "the pull request's file list is too large to read: the file list of pull request #4 is over 1048576 bytes, "
       "which this reader will not decode because a truncated body decodes as a SHORTER change set rather than as "
       "an error"},
      {"status", Answer::Text(404, "[]"),
       "the forge did not answer the pull request's file list with 200: the file list of pull request #4 came back "
       "with status 404, so nothing about this change set's size was measured"},
      {"null", files(" \n null"),
       "the pull request's file list is not a JSON array: the file list of pull request #4 begins \"null\", not with "
       "'[', so it is not a list of files: a body such as null, {} or {\"message\": …} decodes into an EMPTY list and "
       "would read as a change set of no files"},
      {"empty", files(""),
       "the pull request's file list is not a JSON array: the file list of pull request #4 begins with nothing at "
       "all, not with '[', so it is not a list of files: a body such as null, {} or {\"message\": …} decodes into an "
       "EMPTY list and would read as a change set of no files"},
      {"object", files(long_object),
       "the pull request's file list is not a JSON array: the file list of pull request #4 begins "
       "\"{\\\"message\\\":\\\"The target couldn't be found\"…, not with '[', so it is not a list of files: a body "
       "such as null, {} or {\"message\": …} decodes into an EMPTY list and would read as a change set of no files"},
      {"not entries", files("[1]", "false", "1"),
       "the pull request's file list could not be decoded: the file list of pull request #4 did not decode: json: "
       "cannot unmarshal number into value of type "},
      {"trailing", files("[] []", "false", "0"),
       "the pull request's file list could not be decoded: the file list of pull request #4 did not decode: invalid "
       "character '[' after top-level value"},
      {"no has-more", files(three, "", "3"),
       "the forge did not say whether more files follow: the file list of pull request #4 carries no X-HasMore "
       "header, so whether this is the whole listing is unknown — and an unknown listing cannot be bounded by its "
       "visible part"},
      {"has-more yes", files(three, "yes", "3"),
       "the forge's X-HasMore header is not a boolean: the file list of pull request #4 carries X-HasMore: \"yes\", "
       "which is not a boolean"},
      {"has-more true", files(three, "T", "3"),
       "the forge says more files follow: pull request #4 has more changed files than the 50 this reader asks for; a "
       "change set that large is past every automatic-land bound anyway, so it is refused rather than paged"},
      {"no total", files(three, "0", ""),
       "the forge did not say how many files the pull request changes: the file list of pull request #4 carries no "
       "X-Total-Count header, so the forge's own count cannot be checked against the 3 entries it returned"},
      {"total not a number", files(three, "false", "3.0"),
       "the forge's X-Total-Count header is not a whole number: the file list of pull request #4 carries "
       "X-Total-Count: \"3.0\", which is not a whole number"},
      {"total disagrees", files(three, "false", "+4"),
       "the forge's own file count disagrees with the list it returned: pull request #4 reports X-Total-Count: 4 but "
       "returned 3 entries, so the listing that arrived is not the listing the forge says exists"},
      {"nameless", files("[" + entry("a", "added") + "," + entry(" ", "added", R"(,"previous_filename":"\t")") + "," +
                             entry("", "bogus") + "]"),
       "a listed file has no name: entry 1 of pull request #4's file list names no file, so this listing cannot be "
       "read as a change set"},
      {"unknown status", files("[" + entry("a", "added") + "," + entry(" docs/x.md ", "modified") + "," +
                               entry("c", "copied") + "]"),
       "a listed file carries a status this reader does not know: entry 1 of pull request #4's file list "
       "(\"docs/x.md\") has status \"modified\", which this reader does not know; its line counts may mean something "
       "this check would measure wrongly"},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    forge.On("GET", kFiles, c.answer);
    auto diff = PRFiles(Context(), forge.ConfigFor("forgejo"), 4);
    // None of these answers is an error to the caller, who has to look at Complete before relying
    // on the result.
    ASSERT_TRUE(diff.has_value()) << c.name << ": " << diff.error().Message();
    EXPECT_FALSE(diff->Complete) << c.name;
    // Files stays empty even when all entries decoded well, as when the total is 4 against 3
    // entries. A partial list could otherwise be taken for the whole change set.
    EXPECT_TRUE(diff->Files.empty()) << c.name;
    if (c.name == "cut") {
      // This note contains the fake forge's own URL, known only once the forge exists, so it is
      // built here and compared in full.
      EXPECT_EQ(diff->Note,
                "the pull request's file list could not be read from the response: reading the file list "
                "of pull request #4 failed after 32 bytes: Get " +
                    base::Quote(forge.URL() + kFiles) + ": connection closed");
    } else {
      // Only the start is compared, because a decode note goes on to name a C++ or JSON type after
      // the text in the table.
      EXPECT_TRUE(diff->Note.starts_with(c.note)) << c.name << "\n" << diff->Note;
    }
  }
}

// The counterpart of the notes above: a redirect to another host is not followed, so there is no
// file list answer to judge and the call itself fails.
TEST(ForgejoPRFiles, OnlyFailingToReachTheForgeIsAnError) {
  FakeForge forge;
  forge.On("GET", kFiles, Answer::Redirect(301, "https://elsewhere.example/"));
  auto diff = PRFiles(Context(), forge.ConfigFor("forgejo"), 4);
  ASSERT_FALSE(diff.has_value());
  EXPECT_EQ(diff.error().Message(), "forgejo pull request #4 files: forge answered 301: redirect off-host");
}

TEST(ForgejoFileAtRef, ReadsOneFileStrictly) {
  // Exactly at the cap, 4194304 bytes. This length must be returned whole, while one byte more is
  // refused instead of being cut.
  const std::string four_mib(maxRawFileBytes, 'a');
  struct Case {
    // The target is the path and query the request must use. Slashes in the path stay as
    // separators, while the slash in a ref becomes %2F; a "." segment is sent as given.
    std::string name, path, ref, target;
    Answer answer;
    std::string want, err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"file", "src/main.go", "abc", "/raw/src/main.go?ref=abc", Answer::Text(200, "package main\n"),
       "package main\n", ""},
      {"dot segment and escapes", "docs/./a b;c.md", "feature/x", "/raw/docs/./a%20b%3Bc.md?ref=feature%2Fx",
       Answer::Text(200, "x"), "x", ""},
      {"exactly four MiB", "big.txt", "abc", "/raw/big.txt?ref=abc", Answer::Text(200, four_mib), four_mib, ""},
      {"one byte more", "big.txt", "abc", "/raw/big.txt?ref=abc", Answer::Text(200, four_mib + "a"), "",
       "forgejo raw file \"big.txt\" at abc is over 4194304 bytes, which this reader will not decode: a truncated "
       "file parses as a file WITHOUT whatever was cut off it"},
      {"missing", "gone.go", "abc", "/raw/gone.go?ref=abc", Answer::Text(404, "not found"), "",
       "forge: no such file at that commit: \"gone.go\" at abc"},
      {"status", "a.go", "abc", "/raw/a.go?ref=abc", Answer::Text(500, "x"), "",
       "forgejo raw file \"a.go\" at abc came back with status 500, so nothing about its content was read"},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    forge.On("GET", kReadsRoot + c.target, c.answer);
    auto text = FileAtRef(Context(), forge.ConfigFor("forgejo"), c.path, c.ref);
    // Counting under the exact target proves the escaping, and also that the failing cases ask
    // once and do not retry.
    EXPECT_EQ(forge.Count("GET", kReadsRoot + c.target), 1) << c.name;
    if (!c.err.empty()) {
      ASSERT_FALSE(text.has_value()) << c.name;
      EXPECT_EQ(text.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().Message();
    EXPECT_EQ(*text, c.want) << c.name;
  }
  FakeForge forge;
  forge.On("GET", kReadsRoot + "/raw/gone.go?ref=abc", Answer::Text(404));
  auto missing = FileAtRef(Context(), forge.ConfigFor("forgejo"), "gone.go", "abc");
  ASSERT_FALSE(missing.has_value());
  // A 404 must match ErrNoSuchFile, so a caller can tell an absent file from a failed read without
  // comparing text.
  EXPECT_TRUE(base::Is(missing.error(), ErrNoSuchFile()));
}

// Blank paths, blank refs and ".." segments are turned down before anything is sent. The check
// works on whole segments, so ".." is caught alone as well as in the middle of a path.
TEST(ForgejoFileAtRef, RefusesUnsentWhatNamesNoFileAtACommit) {
  struct Case {
    std::string path, ref, err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"  ", "abc", "forgejo raw file: no path was given"},
      {"a.go", " ", "forgejo raw file \"a.go\": no ref was given, and a file read at no particular commit does not say "
                    "what would be landed"},
      {"src/../../etc/passwd", "abc",
       "forgejo raw file \"src/../../etc/passwd\": a path segment is \"..\", which does not name a file inside the "
       "repository"},
      {"..", "abc", "forgejo raw file \"..\": a path segment is \"..\", which does not name a file inside the repository"},
  };
  // clang-format on
  FakeForge forge;
  // One forge serves all cases, so the single check after the loop covers every one of them.
  for (const auto& c : cases) {
    auto text = FileAtRef(Context(), forge.ConfigFor("forgejo"), c.path, c.ref);
    ASSERT_FALSE(text.has_value()) << c.path;
    EXPECT_EQ(text.error().Message(), c.err);
  }
  // The messages alone would not show that the refusal came before the network; the empty request
  // log does.
  EXPECT_TRUE(forge.Requests().empty());
}

TEST(ForgejoPRDiffText, RefusesWhatIsNotADiff) {
  // PRDiffText is called on the concrete class here. Casting to a reference means a provider of
  // another type throws std::bad_cast instead of yielding a null pointer.
  const auto& provider = dynamic_cast<const forgejo&>(**Get("forgejo"));
  // Starts with a blank line, which must come back untouched. Leading whitespace is skipped only
  // to judge the body, as the JSON case shows: its "{" follows a newline and is still recognised.
  const std::string diff = "\ndiff --git a/a.go b/a.go\n+x\n";
  struct Case {
    int64_t number;
    Answer answer;
    std::string want, err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {4, Answer::Text(200, diff), diff, ""},
      {4, Answer::Text(200, " \n\t "), "", "forgejo pull request #4 returned an empty diff, so its content was not scanned"},
      {4, Answer::Text(200, "\n{\"message\":\"x\"}"), "",
       "forgejo pull request #4 diff begins with \"{\", so the body is JSON rather than a unified diff and nothing "
       "about its content was read"},
      {4, Answer::Text(404), "", "forgejo pull request #4 diff came back with status 404, so nothing about its content was read"},
      {4, Answer::Text(200, std::string(maxPRBodyBytes + 1, 'd')), "",
       "forgejo pull request #4 diff is over 4194304 bytes, which this reader will not decode: a truncated diff "
       "scans as a diff WITHOUT the directive it was cut from"},
      {0, Answer::Text(200, diff), "", "forgejo pull request diff: 0 is not a usable index"},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeForge forge;
    // The diff is scripted for pull 4 alone. Number 0 is refused as an index, whatever the answer
    // holds.
    forge.On("GET", kReadsRoot + "/pulls/4.diff", c.answer);
    auto text = provider.PRDiffText(Context(), forge.ConfigFor("forgejo"), c.number);
    if (!c.err.empty()) {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
}

// The quote keeps at most 40 bytes: 40 come back whole, while 41 lose the last one and gain an
// ellipsis outside the closing quote. Control characters are escaped, so a tab cannot disturb the
// note it is quoted in.
TEST(PRFilesQuoteHead, Table) {
  EXPECT_EQ(prFilesQuoteHead(""), "with nothing at all");
  EXPECT_EQ(prFilesQuoteHead("{}"), "\"{}\"");
  EXPECT_EQ(prFilesQuoteHead(std::string(40, 'n')), "\"" + std::string(40, 'n') + "\"");
  EXPECT_EQ(prFilesQuoteHead(std::string(41, 'n')), "\"" + std::string(40, 'n') + "\"…");
  EXPECT_EQ(prFilesQuoteHead("a\tb"), "\"a\\tb\"");
}

}  // namespace
}  // namespace zk::forge
