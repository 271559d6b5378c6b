/*
 * Checks the verdicts judgeAnchor gives at a start, with no tip file, key file or database behind
 * them. Hand-made anchorRead values stand for what reading the tip file would have found, and the
 * marks of the key file are passed as plain booleans. One test runs a table of such inputs against
 * the expected outcome, text and unused-line flag; the other follows the second judgement made
 * after a failed re-anchoring.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/audit/anchor_internal.h"

namespace zk::store {
namespace {

using file = anchorRead::kind;
using verdict = anchorVerdict::outcome;

// Only the tip state gets a record. Its values are arbitrary, as judgeAnchor looks at the state
// and the reason, never at the tip itself.
anchorRead found(file state, std::string why = "") {
  anchorRead a;
  a.state = state;
  a.why = std::move(why);
  if (state == file::tip) a.tip = recordedTip{7, "ab", "mac"};
  return a;
}

const std::string kPath = "/data/secret.key.audit-tip";

// Spelled out again rather than taken from judgeAnchor, so a change to the reported wording fails
// here; only the reason in brackets varies.
std::string goneText(const std::string& why) {
  return "the chain's tip kept beside the key is gone: " + kPath + " (" + why +
         "); rows cut from the end cannot be told from a whole chain until it is put back or an operator re-anchors "
         "the chain";
}

// Each state of the tip file against the key file's two marks that matter:
// that a tip was kept beside it, and the re-anchor line.
TEST(AnchorVerdict, EachTipFileStateAndMark) {
  // Expected back unchanged: for a distrusted file the reason is already the whole text, with no
  // goneText wording around it.
  const std::string distrust = "the tip file /data/secret.key.audit-tip is owned by mallory (uid 4242)";
  struct Case {
    const char* name;
    anchorRead kept;
    bool tip_kept, asked;
    verdict want;
    std::string text;
    // True only where the line is asked for and nothing is lost, the case in which
    // anchorBesideTheKey removes it unused.
    bool line_unused;
  };
  // clang-format off
  const Case cases[] = {
      {"first start: no file, no mark", found(file::missing), false, false, verdict::first, "", false},
      {"an empty file before any mark", found(file::blank), false, false, verdict::first, "", false},
      {"a tip, marked", found(file::tip), true, false, verdict::kept, "", false},
      {"a tip from before the marks", found(file::tip), false, false, verdict::kept, "", false},
      {"a kept file gone", found(file::missing), true, false, verdict::lost, goneText("the file is missing"), false},
      {"a kept file emptied", found(file::blank), true, false, verdict::lost, goneText("the file is empty"), false},
      {"an unreadable file, marked or not", found(file::unreadable, "not a regular file"), false, false, verdict::lost,
       goneText("the file is unreadable: not a regular file"), false},
      {"another user's file", found(file::distrusted, distrust), true, false, verdict::distrusted, distrust, false},
      {"another user's file, before any mark", found(file::distrusted, distrust), false, false, verdict::distrusted,
       distrust, false},
      {"re-anchor asked for a lost file", found(file::missing), true, true, verdict::reanchor, "", false},
      {"re-anchor asked for another user's file", found(file::distrusted, distrust), true, true, verdict::reanchor,
       "", false},
      {"re-anchor asked with the tip in place", found(file::tip), true, true, verdict::kept, "", true},
      {"re-anchor asked on a first start", found(file::missing), false, true, verdict::first, "", true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const anchorVerdict v = judgeAnchor(c.kept, c.tip_kept, c.asked, kPath);
    EXPECT_EQ(v.kind, c.want);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.line_unused, c.line_unused);
  }
}

// Re-anchoring that fails is judged again without the line: the file's own
// state decides, as it would have without it.
TEST(AnchorVerdict, WithoutTheLineALostFileStaysLost) {
  const anchorRead gone = found(file::missing);
  EXPECT_EQ(judgeAnchor(gone, true, true, kPath).kind, verdict::reanchor);
  // The same finding with only the request dropped, as anchorBesideTheKey does when
  // reanchorAtNewestRow returns false.
  const anchorVerdict again = judgeAnchor(gone, true, false, kPath);
  EXPECT_EQ(again.kind, verdict::lost);
  EXPECT_EQ(again.text, goneText("the file is missing"));
}

}  // namespace
}  // namespace zk::store
