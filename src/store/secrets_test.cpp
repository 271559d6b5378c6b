/*
 * Tests how the secret key is loaded from disk and how stored secrets are sealed and opened with
 * it. The first tests call LoadOrCreateKey on plain files in a temporary folder; the next runs
 * LoadStoreKey against a table of file and folder permissions. The rest put a key on store_ and
 * check encryptSecret, decryptSecret, OpenSecretForUse and the startup pass
 * EncryptExistingSecrets. The key is state of store_, so what a value opens to depends on the last
 * SetSecretKey call before it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "store/secrets.h"
#include "store/secrets_internal.h"
#include "store/settings.h"
#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::StoreTest;
using testing::TempDirTest;

TEST_F(TempDirTest, KeyFileIsCreatedOnceWithMode0600) {
  std::string path = Path("secret.key");
  auto key = LoadOrCreateKey(path);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(key->size(), 32u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode also carries the file type bits; the 0777 mask leaves just the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // The second call finds the file and must return the same bytes; a fresh random key here would
  // make values sealed earlier unreadable.
  EXPECT_EQ(*LoadOrCreateKey(path), *key);
}

TEST_F(TempDirTest, KeyFileLengths) {
  std::string short_key = Path("short.key"), long_key = Path("long.key");
  // 31 bytes is one short of the required 32, the nearest length that must be refused.
  ASSERT_TRUE(base::WriteFileMode(short_key, std::string(31, 'a'), 0600).has_value());
  // 40 bytes: the first 32 are the key and the trailing 8 'x' must be dropped, as the last
  // comparison checks.
  std::string forty = std::string(32, 'k') + std::string(8, 'x');
  ASSERT_TRUE(base::WriteFileMode(long_key, forty, 0600).has_value());
  auto s = LoadOrCreateKey(short_key);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "key file " + short_key + " is too short (need >=32 bytes)");
  EXPECT_EQ(*LoadOrCreateKey(long_key), std::string(32, 'k'));
  // An unreadable key file is never replaced.
  ASSERT_EQ(chmod(short_key.c_str(), 0), 0);
  // Root can read a file whatever its mode bits, so the refusal shows only under another user.
  if (geteuid() != 0) {
    EXPECT_FALSE(LoadOrCreateKey(short_key).has_value());
    struct stat st;
    ASSERT_EQ(stat(short_key.c_str(), &st), 0);
    // stat needs no read permission on the file itself. A size still at 31 shows that the short
    // file was left alone and no new 32-byte key was written over it.
    EXPECT_EQ(st.st_size, 31);
  }
}

// Eight threads find the key file missing at about the same time. Each must come back with the one
// key that ends up on disk, not with a key it generated and then lost.
TEST_F(TempDirTest, RacingCreatorsEndWithOneKey) {
  std::string path = Path("secret.key");
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  // The vector is sized beforehand and each thread writes its own slot, so the slots need no lock;
  // i is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      auto k = LoadOrCreateKey(path);
      if (k) keys[i] = *k;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(*LoadOrCreateKey(path), keys[0]);
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) (void)e, ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

// A key that another user made or may touch, or a folder another user may
// write, is refused with what to do; the key is not set and no key file is
// made. The coordinator's own 0600 file in its own 0700 folder is taken, and
// so is one behind a pipe of its own.
TEST_F(StoreTest, LoadStoreKeyRefusesAKeyOrFolderAnotherUserMayTouch) {
  const std::string key = Path("secret.key");
  // One row of the table: make changes a freshly written good key file or its folder, and refusal
  // is a part of the error expected afterwards.
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> make;
    std::string refusal;  // "" when taken
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"its own file", false, [] {}, ""},
      {"others may read it", false, [&] { ::chmod(key.c_str(), 0644); }, "may be read by other users"},
      {"others may write it", false, [&] { ::chmod(key.c_str(), 0602); }, "may be written by other users"},
      {"another user's", true, [&] { ASSERT_EQ(::chown(key.c_str(), 4242, 4242), 0); },
       "belongs to another user than root, who runs the coordinator"},
      // A link is judged by the file it leads to.
      {"a symbolic link to a file of its own", false,
       [&] { std::filesystem::rename(key, Path("real.key")); std::filesystem::create_symlink(Path("real.key"), key); },
       ""},
      {"a symbolic link to another user's file", true,
       [&] {
         // The key file moves aside and a link takes its name, so the path given to LoadStoreKey
         // is the link while owner and mode are those of real.key.
         std::filesystem::rename(key, Path("real.key"));
         ASSERT_EQ(::chown(Path("real.key").c_str(), 4242, 4242), 0);
         std::filesystem::create_symlink(Path("real.key"), key);
       },
       "belongs to another user than root, who runs the coordinator"},
      {"a symbolic link to a file others may read", false,
       [&] {
         std::filesystem::rename(key, Path("real.key"));
         ::chmod(Path("real.key").c_str(), 0644);
         std::filesystem::create_symlink(Path("real.key"), key);
       },
       "may be read by other users"},
      {"a folder others may write", false, [&] { ::chmod(dir_.c_str(), 0777); }, "may be written by other users"},
      {"a shared folder", false, [&] { ::chmod(dir_.c_str(), 01777); }, "is shared"},
      {"a shared folder and no key yet", false,
       [&] { ::chmod(dir_.c_str(), 01777); std::filesystem::remove(key); }, "is shared"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root, so these rows are skipped for other users.
    if (c.needs_root && ::geteuid() != 0) continue;
    ::chmod(dir_.c_str(), 0700);
    // remove deletes a link itself, not its target. Without this step, the write below would go
    // through a link left by the previous case into real.key, and the case would not start from a
    // plain file.
    std::filesystem::remove(key);
    ASSERT_TRUE(base::WriteFileMode(key, std::string(32, 'k'), 0600).has_value());
    c.make();
    // Emptying the key first makes the check after a refusal meaningful: a key left by an earlier
    // accepted case would otherwise still be there.
    store_->SetSecretKey("");
    auto r = LoadStoreKey(*store_, key);
    ::chmod(dir_.c_str(), 0700);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(secretKey(*store_), std::string(32, 'k'));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.refusal), std::string::npos) << r.error().Message();
    EXPECT_TRUE(secretKey(*store_).empty());
    // The case name selects this extra check, so a renamed row needs the same change here or the
    // check no longer runs.
    if (std::string(c.name) == "a shared folder and no key yet") {
      EXPECT_FALSE(std::filesystem::exists(key));
    }
  }
}

// A store that already holds a key, of the same 32-byte length that the loader returns. The base
// SetUp has to come first because the key is set on store_.
class SecretsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_->SetSecretKey(std::string(32, 'K'));
  }
};

TEST_F(SecretsTest, SealingAndOpening) {
  auto a = encryptSecret(*store_, "tok");
  auto b = encryptSecret(*store_, "tok");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  EXPECT_EQ(a->rfind("enc:v1:", 0), 0u);
  // Sealing the same text twice gives different results, so sealed values can't be compared to
  // find equal secrets.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(decryptSecret(*store_, *a), "tok");
  EXPECT_EQ(decryptSecret(*store_, *b), "tok");
  // Text that is already sealed comes back unchanged, which lets a caller seal twice without
  // wrapping the value twice; an empty secret stays empty.
  EXPECT_EQ(*encryptSecret(*store_, *a), *a);
  EXPECT_EQ(*encryptSecret(*store_, ""), "");
  // decryptSecret reports no error: what it can't open is returned as stored, whether it has no
  // prefix, bad base64 or too few bytes (AAAA decodes to three).
  EXPECT_EQ(decryptSecret(*store_, "plain"), "plain");
  EXPECT_EQ(decryptSecret(*store_, "enc:v1:%%%not base64"), "enc:v1:%%%not base64");
  EXPECT_EQ(decryptSecret(*store_, "enc:v1:AAAA"), "enc:v1:AAAA");  // shorter than a nonce

  // Another key: the list read sees the sealed text, the checked opener refuses.
  store_->SetSecretKey(std::string(32, 'L'));
  EXPECT_EQ(decryptSecret(*store_, *a), *a);
  auto use = OpenSecretForUse(*store_, *a, "forge config of project \"p\"");
  ASSERT_FALSE(use.has_value());
  // The error opens with the caller's label, so the reader learns which setting is affected, and
  // the next check makes sure the secret is not in it.
  EXPECT_EQ(use.error().Message().rfind("forge config of project \"p\": ", 0), 0u) << use.error().Message();
  EXPECT_EQ(use.error().Message().find("tok"), std::string::npos);
  // A value without the prefix passes the checked opener too, so rows stored before sealing stay
  // usable.
  EXPECT_EQ(*OpenSecretForUse(*store_, "legacy plain", "x"), "legacy plain");

  // A damaged value is not opened either.
  store_->SetSecretKey(std::string(32, 'K'));
  std::string damaged = *a;
  // A character in the middle: the last one before padding may carry only
  // padding bits and decode to the same bytes.
  std::size_t mid = damaged.size() / 2;
  // 'A' becomes 'B' and anything else becomes 'A', so the character is sure to change and is still
  // a base64 letter.
  damaged[mid] = damaged[mid] == 'A' ? 'B' : 'A';
  EXPECT_EQ(decryptSecret(*store_, damaged), damaged);
}

TEST_F(StoreTest, StoreWithoutKeyRefusesToSealAndReadsAsStored) {
  EXPECT_FALSE(encryptSecret(*store_, "x").has_value());
  EXPECT_EQ(decryptSecret(*store_, "enc:v1:abcd"), "enc:v1:abcd");
  Exec("INSERT INTO forge_config (project, token) VALUES ('p', 'plain')");
  // Without a key the startup pass succeeds and leaves the plain token as it was, rather than
  // failing.
  ASSERT_TRUE(EncryptExistingSecrets(*store_, ctx_).has_value());
  EXPECT_EQ(db().QueryRow("SELECT token FROM forge_config")->Text(0), "plain");
}

TEST_F(SecretsTest, StartupPassSealsPlainValuesOnce) {
  Exec("INSERT INTO forge_config (project, token) VALUES ('p', 'forge-tok')");
  Exec("INSERT INTO github_config (project, repo, token) VALUES ('p', 'r', 'gh-tok')");
  Exec("INSERT INTO tracker_config (project, token) VALUES ('p', '')");
  Exec("INSERT INTO jira_config (project, api_token) VALUES ('p', 'jira-tok')");
  Exec("INSERT INTO notify_target (project, target, token) VALUES ('p', 'slack', 'n-tok'), ('p', 'hook', '')");
  Exec("INSERT INTO sso_config (id, client_secret) VALUES ('default', 'sso-secret')");
  // The profile mixes three cases: a plain key, one that is sealed already and an empty one. The
  // pass must seal the first and leave the other two.
  auto sealed_key = encryptSecret(*store_, "already");
  std::string profile =
      "{\"capabilities\":[\"can-execute\"],\"frontierEndpoints\":[{\"provider\":\"a\",\"apiKey\":"
      "\"plain-key\"},{\"provider\":\"b\",\"apiKey\":\"" +
      *sealed_key + "\"},{\"provider\":\"c\",\"apiKey\":\"\"}]}";
  Exec("INSERT INTO settings (key, value) VALUES ('enroll_profile', ?)", {profile});

  ASSERT_TRUE(EncryptExistingSecrets(*store_, ctx_).has_value());
  auto text = [&](const char* sql) { return db().QueryRow(sql)->Text(0); };
  for (const char* sql :
       {"SELECT token FROM forge_config", "SELECT token FROM github_config", "SELECT api_token FROM jira_config",
        "SELECT token FROM notify_target WHERE target='slack'", "SELECT client_secret FROM sso_config"}) {
    EXPECT_EQ(text(sql).rfind("enc:v1:", 0), 0u) << sql;
  }
  EXPECT_EQ(decryptSecret(*store_, text("SELECT token FROM forge_config")), "forge-tok");
  EXPECT_EQ(text("SELECT token FROM tracker_config"), "");
  EXPECT_EQ(text("SELECT token FROM notify_target WHERE target='hook'"), "");
  // GetEnrollProfile opens the keys as it reads, so the sealed form has to be checked on the raw
  // row further down.
  auto p = GetEnrollProfile(*store_, ctx_);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_TRUE(p->FrontierEndpoints.has_value());
  ASSERT_EQ(p->FrontierEndpoints->size(), 3u);
  EXPECT_EQ((*p->FrontierEndpoints)[0].APIKey, "plain-key");
  EXPECT_EQ((*p->FrontierEndpoints)[1].APIKey, "already");
  EXPECT_EQ((*p->FrontierEndpoints)[2].APIKey, "");
  std::string stored = text("SELECT value FROM settings WHERE key='enroll_profile'");
  EXPECT_EQ(stored.find("plain-key"), std::string::npos);
  EXPECT_NE(stored.find(*sealed_key), std::string::npos);

  // Sealing gives a new text each time, so a second pass that sealed anything again would change
  // these strings.
  std::string before = text("SELECT group_concat(token) FROM forge_config") + stored;
  ASSERT_TRUE(EncryptExistingSecrets(*store_, ctx_).has_value());
  EXPECT_EQ(text("SELECT group_concat(token) FROM forge_config") +
                text("SELECT value FROM settings WHERE key='enroll_profile'"),
            before);
}

}  // namespace
}  // namespace zk::store
