/*
 * Tests the typed settings readers and writers against a real settings table. Rows are often
 * written with setSetting, which skips the checks of the typed setters, so that the readers meet
 * values those setters would refuse. The cases cover defaults on an empty table, malformed numbers
 * and profiles, network lists, and the sealing of endpoint keys inside the enrolment profile.
 */
#include <gtest/gtest.h>

#include "store/settings.h"
#include "store/settings_internal.h"
#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, SettingsDefaultsOnAnEmptyDatabase) {
  EXPECT_EQ(FrontierMode(*store_, ctx_).Value, "auto");
  EXPECT_EQ(*LandTaskCapability(*store_, ctx_), "");
  // No TTL row exists, so the 300 comes by way of the default profile.
  EXPECT_EQ(*WorkerStaleTTL(*store_, ctx_), std::chrono::seconds(300));
  EXPECT_EQ(MaxHeldClaims(*store_, ctx_), 3);
  auto p = GetEnrollProfile(*store_, ctx_);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Capabilities, wire::StrList{"can-execute"});
  EXPECT_EQ(p->FrontierRefInPerMtok, 3);
  EXPECT_EQ(p->FrontierRefOutPerMtok, 15);
  EXPECT_EQ(p->PollIntervalSec, 3);
  EXPECT_EQ(p->HeartbeatIntervalSec, 30);
  EXPECT_EQ(p->WorkerStaleTTLSec, 300);
  EXPECT_FALSE(p->FrontierEndpoints.has_value());
  auto nets = LocalNetworks(*store_, ctx_);
  ASSERT_TRUE(nets.has_value());
  EXPECT_TRUE(nets->Prefixes.empty());
  // A key without a row is a successful read holding nullopt, not an error.
  EXPECT_EQ(*getSetting(*store_, ctx_, "nothing"), std::nullopt);
}

TEST_F(StoreTest, StoredValuesAndTheirRefusals) {
  // The ASSERT inside the lambda leaves only the lambda; the test itself would run on after a
  // failed write.
  auto set = [&](const char* k, const std::string& v) { ASSERT_TRUE(setSetting(*store_, ctx_, k, v).has_value()); };
  set("frontier_mode", "OFF");
  // The same "OFF" is read as "auto" but refused by the setter.
  EXPECT_EQ(FrontierMode(*store_, ctx_).Value, "auto");
  EXPECT_FALSE(SetFrontierMode(*store_, ctx_, "OFF").has_value());
  ASSERT_TRUE(SetFrontierMode(*store_, ctx_, "off").has_value());
  EXPECT_EQ(FrontierMode(*store_, ctx_).Value, "off");

  // Pairs of stored text and expected cap: only "x", which is not a number, falls back to 3.
  for (auto [v, want] : std::vector<std::pair<std::string, int64_t>>{{" 5 ", 5}, {"0", 0}, {"-1", -1}, {"x", 3}}) {
    set("max_held_claims", v);
    EXPECT_EQ(MaxHeldClaims(*store_, ctx_), want) << v;
  }

  set("worker_stale_ttl_sec", "0");
  // Zero is a stored value like any other and must not fall back to the profile's 300.
  EXPECT_EQ(*WorkerStaleTTL(*store_, ctx_), std::chrono::seconds(0));
  set("worker_stale_ttl_sec", "60 ");
  // The trailing space makes this an error, unlike the padded " 5 " above.
  auto bad = WorkerStaleTTL(*store_, ctx_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("parse worker_stale_ttl_sec: ", 0), 0u);

  set("enroll_profile", "{\"capabilities\":[\"a\"]}");
  auto p = GetEnrollProfile(*store_, ctx_);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->PollIntervalSec, 0);
  EXPECT_EQ(p->HeartbeatIntervalSec, 0);
  // The profile leaves the TTL out, yet the effective value is still 300, while the two intervals
  // above read as 0.
  EXPECT_EQ(p->EffectiveWorkerStaleTTLSec(), 300);
  set("enroll_profile", "{");
  auto broken = GetEnrollProfile(*store_, ctx_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message().rfind("unmarshal enroll profile: ", 0), 0u);
}

TEST_F(StoreTest, LocalNetworks) {
  // A stored text with either the number of prefixes it should give or the start of the error it
  // should cause.
  struct Case {
    std::string stored;
    size_t prefixes;
    std::string err_start;  // "" when it reads
    // clang-format off
  } cases[] = {
      {"10.0.0.0/8, 192.168.1.0/24", 2, ""},
      {",", 0, ""},
      {"fd00::/8", 1, ""},
      {"10.0.0.5", 0, "local_networks: \"10.0.0.5\" is not a CIDR: "},
      {"0.0.0.0/0", 0, "local_networks: \"0.0.0.0/0\" covers every address"},
      {"::/0", 0, "local_networks: \"::/0\" covers every address"},
      {"10.0.0.0/33", 0, "local_networks: \"10.0.0.0/33\" is not a CIDR: "},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Written past SetLocalNetworks, which would refuse the bad rows before LocalNetworks could
    // see them.
    ASSERT_TRUE(setSetting(*store_, ctx_, "local_networks", c.stored).has_value());
    auto got = LocalNetworks(*store_, ctx_);
    if (c.err_start.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Prefixes.size(), c.prefixes);
      EXPECT_EQ(got->Text, c.stored);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the start is compared, since the rest of a parse error comes from ParsePrefix.
      EXPECT_EQ(got.error().Message().rfind(c.err_start, 0), 0u) << got.error().Message();
    }
  }
  EXPECT_FALSE(SetLocalNetworks(*store_, ctx_, "10.0.0.5").has_value());
  EXPECT_FALSE(SetLocalNetworks(*store_, ctx_, "::/0").has_value());
  ASSERT_TRUE(SetLocalNetworks(*store_, ctx_, " 10.1.0.0/16 ,192.168.0.0/24 ").has_value());
  // The outer spaces are gone while the one before the comma is kept: the stored text is the
  // user's, not rebuilt from the prefixes.
  EXPECT_EQ(LocalNetworks(*store_, ctx_)->Text, "10.1.0.0/16 ,192.168.0.0/24");
  auto nets = LocalNetworks(*store_, ctx_)->Prefixes;
  EXPECT_TRUE(nets[0].Contains(*base::ParseIP("10.1.7.9")));
  EXPECT_FALSE(nets[0].Contains(*base::ParseIP("10.2.7.9")));
}

TEST_F(StoreTest, EnrollProfileKeysAreStoredSealed) {
  store_->SetSecretKey(std::string(32, 'K'));
  wire::EnrollProfile p = wire::EnrollProfile::Default();
  p.FrontierEndpoints = {{wire::ProfileEndpoint{"anthropic", "https://x", "m", "sk-live", 90, 3, 15}}};
  ASSERT_TRUE(SetEnrollProfile(*store_, ctx_, p).has_value());
  // Read with plain SQL, because GetEnrollProfile would open the key and hide how it is stored.
  std::string stored = db().QueryRow("SELECT value FROM settings WHERE key = 'enroll_profile'")->Text(0);
  EXPECT_EQ(stored.find("sk-live"), std::string::npos);
  EXPECT_EQ((*GetEnrollProfile(*store_, ctx_)->FrontierEndpoints)[0].APIKey, "sk-live");

  store_->SetSecretKey("");  // a store without a key must not store the key in plain
  // The refusal depends on the endpoint having a key: an empty one needs no sealing.
  EXPECT_FALSE(SetEnrollProfile(*store_, ctx_, p).has_value());
}

}  // namespace
}  // namespace zk::store
