/*
 * Checks the shared decisions as tables of input and exact wording, since the messages are what an
 * operator reads. In the land and count tables an empty err marks a case that must succeed;
 * otherwise the call must fail with that text. The last test sends real requests to a FakeForge,
 * so that status check, JSON decoding and count parsing run together through compareTotal.
 */
#include <gtest/gtest.h>

#include "forge/fakeforge_test.h"
#include "forge/forge.h"
#include "forge/forge_internal.h"

namespace zk::forge {
namespace {

// Spelled out again instead of shared with the code under test, so a change to the advice there
// fails here. The unpinned case expects it after the clause about the missing reviewed sha.
const std::string kTail =
    "a second squash of an already-squashed branch would replay the branch onto a base that already carries its "
    "first land; re-file the new commits on a fresh branch";

// The cases walk the verdict's branches: tip recorded, tip not recorded with and without a pin,
// tip unknown, and no record at all. Where two heads are recorded, the refusal must name the last
// one, abc, and not "old".
TEST(DecideSquashReland, Table) {
  struct Case {
    std::string name, tip, landed_as;
    std::vector<std::string> landed;
    // False must change the explanation only; "moved, unpinned" is refused just like "moved,
    // pinned".
    bool pinned;
    std::string want, err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"landed head", "abc", "s9", {"old", "abc"}, true, "already landed as s9 (pr #7); nothing to do", ""},
      {"letter case ignored", "ABC", "", {"abc"}, true, "already landed (pr #7); nothing to do", ""},
      {"moved, pinned", "def", "s9", {"old", "abc"}, true, "",
       "forgejo: refusing to land feat into main — branch moved since its land at abc (pr #7; its tip is now def), "
       "so it is NOT already landed, and " + kTail},
      {"moved, unpinned", "def", "s9", {"abc"}, false, "",
       "forgejo: refusing to land feat into main — branch moved since its land at abc (pr #7; its tip is now def), "
       "so it is NOT already landed, and this land carries no reviewed sha, so merging would land commits that were "
       "never reviewed; " + kTail},
      {"empty tip never matches", "", "s9", {"abc"}, true, "",
       "forgejo: refusing to land feat into main — branch moved since its land at abc (pr #7; its tip is now ), so "
       "it is NOT already landed, and " + kTail},
      {"no record", "def", "s9", {}, true, "",
       "forgejo: refusing to land feat into main — a squash of this branch already landed (pr #7) and zelto holds NO "
       "RECORD of the commit it landed (a land made before landed commits were recorded), so whether the tip def is "
       "that land cannot be answered. The forge's own head sha is not used for this: it reports the branch's live "
       "tip, not the landed one. Check base's tree against the tip and mark the row already landed, or re-file any "
       "new commits on a fresh branch"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Provider, branch, base and ref stay fixed, so differences between the messages come from the
    // columns of the table alone.
    auto r = decideSquashReland("forgejo", "feat", "main", c.tip, "pr #7", c.landed_as, LandedSHAs{c.landed}, c.pinned);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(IsPlaceholderIdentity, Table) {
  struct Case {
    std::string name, email;
    bool placeholder;
    // Empty for a real identity, since the default verdict carries no reason.
    std::string reason;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"Ada Lovelace", "ada@lovelace.dev", false, ""},
      {"  ", "ada@lovelace.dev", true, "the name is empty"},
      {"  ", "", true, "the name is empty"},
      {"Ada", " ", true, "the email is empty"},
      {"Test", "TEST@example.com", true, R"("TEST@example.com" is a placeholder address)"},
      {"Ada", "a@b", true, R"("a@b" is a placeholder address)"},
      {"Ada", "ada@example.net", true, R"("ada@example.net" is in the reserved example domain "example.net")"},
      {"Ada Lovelace", "ada@Mail.Example.ORG", true,
       R"("ada@Mail.Example.ORG" is under the reserved example domain "example.org")"},
      {"Ada", "ada@example.com.au", false, ""},
      {"Ada", "ada@x.example.invalid", true, R"("ada@x.example.invalid" is under the reserved example domain "example.invalid")"},
      {"Ada", "example.com", false, ""},  // no "@": not an address under the domain
      {" Your Name ", "ada@lovelace.dev", true, R"(" Your Name " is a placeholder name)"},
      {"unknown", "ada@test.com", true, R"("ada@test.com" is in the reserved example domain "test.com")"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto v = IsPlaceholderIdentity(c.name, c.email);
    EXPECT_EQ(v.Placeholder, c.placeholder) << c.name << " <" << c.email << ">";
    EXPECT_EQ(v.Reason, c.reason) << c.name << " <" << c.email << ">";
  }
}

TEST(CompareCount, Table) {
  struct Case {
    std::string raw;
    // Ignored when err is set; those rows hold 0 only as a filler.
    int64_t want;
    std::string err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {" 42 ", 42, ""},
      {"", 0, "compare: the forge reported no total_commits"},
      {"null", 0, "compare: the forge reported total_commits null, which is not a count"},
      {R"("3")", 0, R"(compare: the forge reported total_commits "3", which is not an integer)"},
      {"1.5", 0, "compare: the forge reported total_commits 1.5, which is not an integer"},
      {"1e3", 0, "compare: the forge reported total_commits 1e3, which is not an integer"},
      {"9223372036854775808", 0,
       "compare: the forge reported total_commits 9223372036854775808, which is not an integer"},
      {"-1", 0, "compare: the forge reported total_commits -1, which is not a count"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The argument is the JSON value as written, so a quoted number arrives with its quotes and
    // must fail.
    auto n = compareCount(c.raw);
    if (c.err.empty()) {
      ASSERT_TRUE(n.has_value()) << c.raw;
      EXPECT_EQ(*n, c.want);
    } else {
      ASSERT_FALSE(n.has_value()) << c.raw;
      EXPECT_EQ(n.error().Message(), c.err);
    }
  }
}

TEST(CompareTotal, ReadsTheCountStrictly) {
  testing::FakeForge forge;
  // 1013 bytes long, so the excerpt is cut: the wanted 400 bytes are "<html>" and 394 times "x",
  // followed by the ellipsis.
  const std::string html = "<html>" + std::string(1000, 'x') + "</html>";
  forge.On("GET", "/zero", testing::Answer::JSON(200, R"({"total_commits": 0, "commits": []})"));
  forge.On("GET", "/quoted", testing::Answer::JSON(200, R"({"total_commits":"3"})"));
  // Valid JSON without the key must fail and not pass for zero commits, which /zero shows to be a
  // legal answer.
  forge.On("GET", "/absent", testing::Answer::JSON(200, R"({"ahead_by":3})"));
  forge.On("GET", "/list", testing::Answer::JSON(200, R"([1])"));
  forge.On("GET", "/missing", testing::Answer::Text(404, html));
  struct Case {
    std::string target;
    std::string err;  // how the error begins
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"/zero", ""},
      {"/quoted", R"(compare: the forge reported total_commits "3", which is not an integer)"},
      {"/absent", "compare: the forge reported no total_commits"},
      {"/list", "compare: decode: json: cannot unmarshal array into value of type "},
      {"/missing", "compare: status 404\n\tbody: " + html.substr(0, 400) + "…"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Only builds the request; compareTotal sends it.
    auto req = httpc::NewRequest("GET", forge.URL() + c.target);
    ASSERT_TRUE(req.has_value());
    auto n = compareTotal(Context(), *req);
    if (c.err.empty()) {
      ASSERT_TRUE(n.has_value()) << c.target << ": " << n.error().Message();
      // Zero is fixed here because /zero is the single case without an error.
      EXPECT_EQ(*n, 0);
    } else {
      ASSERT_FALSE(n.has_value()) << c.target;
      // Compares the beginning only, because the decode error for /list goes on with a type name
      // that the table leaves open.
      EXPECT_TRUE(n.error().Message().starts_with(c.err)) << c.target << ": " << n.error().Message();
    }
  }
}

}  // namespace
}  // namespace zk::forge
