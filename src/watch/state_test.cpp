/*
 * Covers the seen-set on both sides: the JSON file that Save writes and Load reads, with its
 * failure texts, and the ageing done by Select and Baseline. StateFileTest gives each test its own
 * directory and one path_ in it, while the StateTest cases stay in memory. The helpers items and
 * keys turn short key lists into Items and back, so an expectation can show order and duplicates.
 */
#include "watch/state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"

namespace zk::watch {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zkwatch-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/failwatch.json";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // Load reads it.
  void Put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::string dir_, path_;
};

TEST_F(StateFileTest, SavedCompactSortedAndLoadedBack) {
  State st;
  // Listed b before a; the map sorts them, as the text below shows.
  st.Seen = {{"b:provider timeout", 2}, {"a:git fetch failed", 0}};
  ASSERT_TRUE(st.Save(path_).has_value());
  EXPECT_EQ(*base::ReadFile(path_), R"({"seen":{"a:git fetch failed":0,"b:provider timeout":2},"forget":0})");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  struct stat sb {};
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  auto back = Load(path_);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Seen, st.Seen);
  EXPECT_EQ(back->Forget, 0);
}

TEST_F(StateFileTest, LoadCases) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::map<std::string, int64_t> seen;
    int64_t forget;
    // clang-format off
  } cases[] = {
      {std::nullopt, {}, 0},
      {R"({"seen":null,"forget":3})", {}, 3},
      {R"({"forget":2,"other":true})", {}, 2},
      {R"({"seen":{"k":1}})", {{"k", 1}}, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Clears the path first, so a case without a file really has none, whatever its place in the
    // table.
    fs::remove(path_);
    if (c.file) Put(*c.file);
    auto got = Load(path_);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Seen, c.seen) << c.file.value_or("<none>");
    EXPECT_EQ(got->Forget, c.forget) << c.file.value_or("<none>");
  }
}

TEST_F(StateFileTest, Failures) {
  Put("{not json");
  auto got = Load(path_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("watch: parse state \"" + path_ + "\": ")) << got.error().Message();

  fs::remove(path_);
  // A directory at path_ exists but cannot be read as a file, so Load must fail and not give the
  // empty state kept for a missing file.
  fs::create_directory(path_);
  got = Load(path_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("watch: read state \"" + path_ + "\": ")) << got.error().Message();

  // A directory in the way of the rename: the old one stays, the temporary
  // file holds the new state.
  auto saved = State{}.Save(path_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Message(),
            "watch: rename to \"" + path_ + "\": rename " + path_ + ".tmp " + path_ + ": is a directory");
  EXPECT_TRUE(fs::is_directory(path_));

  // The parent directory is missing, so Save fails at the temporary file, before any rename, and
  // the cause can still be recognized through the wrapping.
  saved = State{}.Save(dir_ + "/missing/failwatch.json");
  ASSERT_FALSE(saved.has_value());
  const Error err = saved.error();
  EXPECT_TRUE(err.Message().starts_with("watch: write temp \"" + dir_ + "/missing/failwatch.json.tmp\": "))
      << err.Message();
  EXPECT_TRUE(base::Is(err, base::ErrNotExist()));
}

std::vector<Item> items(std::initializer_list<std::string> keys) {
  std::vector<Item> out;
  for (const auto& k : keys) out.push_back({k, "summary of " + k});
  return out;
}

std::vector<std::string> keys(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.Key);
  return out;
}

TEST(StateTest, SelectPicksNewKeysOnceAndAges) {
  State st;
  // The second b is dropped, because the first one marked the key seen within the same call.
  EXPECT_EQ(keys(st.Select(items({"b", "a", "b"}))), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(st.Select(items({"a", "b"})).empty());
  EXPECT_EQ(keys(st.Select(items({"c", "a"}))), std::vector<std::string>{"c"});
  // b missed one look, the third, so it stands at 1.
  EXPECT_EQ(st.Seen, (std::map<std::string, int64_t>{{"a", 0}, {"b", 1}, {"c", 0}}));
  // Without a forget threshold nothing is ever dropped.
  for (int i = 0; i < 5; ++i) (void)st.Select({});
  // Five empty looks add 5 to each count: 0 + 5 for a and c, 1 + 5 for b.
  EXPECT_EQ(st.Seen, (std::map<std::string, int64_t>{{"a", 5}, {"b", 6}, {"c", 5}}));
  // Present again: back to 0, and not reported.
  EXPECT_TRUE(st.Select(items({"b"})).empty());
  EXPECT_EQ(st.Seen.at("b"), 0);
}

TEST(StateTest, ForgetDropsAKeyAbsentThatManyLooks) {
  State st;
  st.Forget = 3;
  (void)st.Select(items({"k"}));
  (void)st.Select({});
  (void)st.Select({});
  EXPECT_EQ(st.Seen.at("k"), 2);
  (void)st.Select({});
  EXPECT_FALSE(st.Seen.contains("k"));
  // Dropped at the third absent look, k counts as new again.
  EXPECT_EQ(keys(st.Select(items({"k"}))), std::vector<std::string>{"k"});
}

TEST(StateTest, BaselineMarksWithoutAgeing) {
  State st;
  st.Seen = {{"old", 4}};
  st.Baseline(items({"old", "new"}));
  // old keeps its 4: try_emplace leaves an existing entry alone, where Select would have set it
  // back to 0.
  EXPECT_EQ(st.Seen, (std::map<std::string, int64_t>{{"new", 0}, {"old", 4}}));
}

}  // namespace

}  // namespace zk::watch
