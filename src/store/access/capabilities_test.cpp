/*
 * Pins down the capability rules as callers see them: which names a required list may hold, which
 * ones count as privileged, and who may register with them. The expected error texts are compared
 * in full, so a change of wording in the messages has to be made here as well. The grant tests
 * need no store, since the caller travels in the context built by WithPrincipal. Only the model
 * score test runs on the store fixture, and its steps build on each other's rows.
 */
#include "store/access/capabilities.h"

#include <gtest/gtest.h>

#include "store/access/capabilities_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::StrList;

TEST(CapabilitiesTest, ValidateRequiredList) {
  struct Case {
    StrList caps;
    std::string error;  // "" when accepted
    // clang-format off
  } cases[] = {
      {{" can-execute ", ""}, ""},
      {{"image-model:sdxl"}, ""},
      {{"image-model:"}, ""},
      {{"can-land", "can-review", "is-lead", "can-test", "can-write", "frontier", "gpu-render", "can-session",
        "image-gen", "has-gpu", "is-server"},
       ""},
      {{"can-execute", "can-code"}, "capability \"can-code\" was retired; use \"can-execute\" instead"},
      {{"can-fly", "can-code"}, "unknown capability: \"can-fly\""},
      {{"Can-Execute"}, "unknown capability: \"Can-Execute\""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = ValidateCapabilities(c.caps);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on an accepted list.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto unknown = ValidateCapabilities({"can-fly"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownCapability()));
}

TEST(CapabilitiesTest, IsPrivileged) {
  struct Case {
    const char* cap;
    bool privileged;
    // clang-format off
  } cases[] = {
      {" can-land ", true}, {"can-review", true},  {"is-lead", true},
      {"Can-Land", false},  {"image-model:can-land", false}, {"can-execute", false}, {"", false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(IsPrivilegedCapability(c.cap), c.privileged) << c.cap;
}

wire::Principal principal(std::string name, std::string role, StrList caps) {
  wire::Principal p;
  // Built before the name is moved from on the next line; swapping the two would lose the name
  // from the ID.
  p.ID = "tok-" + name;
  p.Name = std::move(name);
  p.Role = std::move(role);
  p.Caps = std::move(caps);
  return p;
}

TEST(CapabilitiesTest, GrantCheck) {
  base::Context none;
  EXPECT_TRUE(CheckCapabilityGrant(none, {"can-land", "is-lead"}).has_value());
  EXPECT_EQ(PrincipalOf(none), nullptr);

  base::Context admin = WithPrincipal(none, principal("ops", "admin", {}));
  EXPECT_TRUE(CheckCapabilityGrant(admin, {"can-land", "is-lead", "can-review"}).has_value());

  // The token's grant carries blanks on purpose, to show that both sides are trimmed.
  // "anything-goes" shows that this check leaves unknown names alone.
  base::Context reviewer = WithPrincipal(none, principal("rev", "runner", {" can-review "}));
  EXPECT_TRUE(CheckCapabilityGrant(reviewer, {"can-review", "can-execute", "anything-goes"}).has_value());

  base::Context single = WithPrincipal(none, principal("gpu-1", "runner", {}));
  auto one = CheckCapabilityGrant(single, {"can-land"});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Message(),
            "refusing to register privileged capability can-land: it is granted to a TOKEN by an admin and never "
            "requested at registration (caller \"gpu-1\", role \"runner\"). An admin can grant it with: zelto token "
            "create --role runner --caps can-land");

  // Covers sorting, trimming and duplicates at once: "can-land" and "can-land " become one entry,
  // and can-execute is dropped as not privileged.
  auto many = CheckCapabilityGrant(single, {"is-lead", "can-land", "can-land ", "can-execute"});
  ASSERT_FALSE(many.has_value());
  const auto* refusal = base::As<CapabilityGrantRefusal>(many.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Caps, (StrList{"can-land", "is-lead"}));
  EXPECT_EQ(refusal->Caller, "gpu-1");
  EXPECT_EQ(refusal->Role, "runner");
  EXPECT_EQ(many.error().Message(),
            "refusing to register privileged capabilities can-land, is-lead: they are granted to a TOKEN by an admin "
            "and never requested at registration (caller \"gpu-1\", role \"runner\"). An admin can grant them with: "
            "zelto token create --role runner --caps can-land,is-lead");

  // An unknown role ranks below every role, administrators included.
  base::Context odd = WithPrincipal(none, principal("x", "owner", {}));
  EXPECT_FALSE(CheckCapabilityGrant(odd, {"is-lead"}).has_value());
}

using ModelCapabilityTest = testing::StoreTest;

TEST_F(ModelCapabilityTest, Scores) {
  EXPECT_EQ(SetModelCapability(*store_, ctx_, "", 0.5).error().Message(), "model is required");
  // The second score for the same model must overwrite the first, which is why the list below
  // holds two rows and not three.
  ASSERT_TRUE(SetModelCapability(*store_, ctx_, "llama3:8b", 0.25).has_value());
  ASSERT_TRUE(SetModelCapability(*store_, ctx_, "llama3:8b", 0.75).has_value());
  ASSERT_TRUE(SetModelCapability(*store_, ctx_, "big", 1.7).has_value());
  EXPECT_EQ(ModelCapabilityScore(*store_, ctx_, "llama3:8b"), 0.75);
  EXPECT_EQ(ModelCapabilityScore(*store_, ctx_, "unknown"), 0);
  auto list = ListModelCapability(*store_, ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Model, "big");
  // Exact comparison works because the score comes back as the same double that was stored, with
  // no arithmetic in between.
  EXPECT_EQ((*list)[0].Score, 1.7);
  EXPECT_EQ((*list)[1].Model, "llama3:8b");
  EXPECT_EQ((*list)[1].Score, 0.75);
}

}  // namespace
}  // namespace zk::store
