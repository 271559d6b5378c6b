/*
 * Exercises stored files against a real store and a blob directory on disk, checking both the
 * returned records and what is left behind. The fixture gives each test a blob directory, and its
 * helpers list the names in it, count the rows and upload a string through a stream. Tests of
 * failing uploads look at the directory and the table as well as the error, since a leftover
 * temporary file would show up as an extra name. A stream buffer that throws stands in for a lost
 * connection.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "base/file.h"
#include "store/tasks/files.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::File;

// A stream buffer that hands out some bytes and then fails, like a client
// connection that drops midway.
class breakingBuf : public std::streambuf {
 public:
  // setg points the get area into head_, which is initialized before the body runs. The object
  // must not be copied or moved afterwards, or the pointers would still refer to the old string.
  explicit breakingBuf(std::string head) : head_(std::move(head)) {
    setg(head_.data(), head_.data(), head_.data() + head_.size());
  }

 protected:
  // Called once the get area is used up, so the bytes of head_ are delivered first and the
  // exception comes in place of an end of content.
  int_type underflow() override { throw std::runtime_error("connection reset by peer"); }

 private:
  std::string head_;
};

class FilesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    blobs_ = Path("blobs");
    ASSERT_TRUE(store_->SetBlobDir(blobs_).has_value());
  }
  std::vector<std::string> BlobDirNames() {
    std::vector<std::string> names;
    // Hidden names are listed too, so a leftover ".upload-" file would be seen. The order of a
    // directory walk is unspecified, hence the sort.
    for (const auto& e : std::filesystem::directory_iterator(blobs_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  int64_t FileRows() { return db().QueryRow("SELECT COUNT(*) FROM files")->Int(0); }
  Result<File> Put(const File& f, const std::string& content) {
    std::istringstream in(content);
    return PutInlineFile(*store_, ctx_, f, in);
  }
  std::string blobs_;
};

// Leaves ID, hash, size, mode and creation time at their defaults, as the upload functions set or
// keep those themselves.
File Named(std::string task, std::string name, std::string src, std::string kind) {
  File f;
  f.TaskID = std::move(task);
  f.Name = std::move(name);
  f.Src = std::move(src);
  f.Kind = std::move(kind);
  return f;
}

constexpr const char* kHelloSHA = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr const char* kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The blob's name depends on the content alone, so the second upload renames its file over the
// first. Each upload still gets its own row and ID.
TEST_F(FilesTest, SameBytesTwiceGiveTwoRowsAndOneBlob) {
  auto a = Put(Named("t1", "a.txt", "laptop", ""), "hello");
  auto b = Put(Named("t1", "b.txt", "", "output"), "hello");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_NE(a->ID, b->ID);
  EXPECT_EQ(a->SHA256, kHelloSHA);
  EXPECT_EQ(b->SHA256, kHelloSHA);
  EXPECT_EQ(a->Size, 5);
  EXPECT_EQ(a->Mode, "inline");
  EXPECT_EQ(BlobDirNames(), std::vector<std::string>{kHelloSHA});

  auto got = GetFile(*store_, ctx_, a->ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Kind, "input");  // none given
  EXPECT_EQ(got->Src, "laptop");
  EXPECT_EQ(got->Name, "a.txt");

  // Opened through the second row, which shows that both rows lead to the one blob.
  auto opened = OpenInlineContent(*store_, ctx_, b->ID);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  char content[16];
  // The buffer is larger than the content, so a result of 5 also proves that nothing follows
  // "hello".
  EXPECT_EQ(::pread(opened->File.Get(), content, sizeof content, 0), 5);
  EXPECT_EQ(std::string(content, 5), "hello");
  EXPECT_EQ(opened->Record.Kind, "output");
}

// The first read already returns 0, so Write is never called and Commit hashes no bytes at all.
// The blob still has to exist, as an empty file.
TEST_F(FilesTest, EmptyStreamStoresTheEmptyBlob) {
  auto f = Put(File{}, "");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->SHA256, kEmptySHA);
  EXPECT_EQ(f->Size, 0);
  EXPECT_TRUE(std::filesystem::exists(blobs_ + "/" + kEmptySHA));
}

TEST_F(FilesTest, BrokenStreamLeavesNoTempFileAndNoRow) {
  // Larger than one copy buffer, so part of it is written before the break.
  breakingBuf buf(std::string(100 * 1024, 'x'));
  // Of the 100 KiB, three reads of 32 KiB succeed and reach the writer. The fourth finds the last
  // 4 KiB, runs into the exception and is reported as failed.
  std::istream in(&buf);
  auto f = PutInlineFile(*store_, ctx_, Named("t1", "big.bin", "", ""), in);
  ASSERT_FALSE(f.has_value());
  // The text of the exception must come through; without the changed exception mask in readSome
  // the stream would swallow it and leave only "stream failed".
  EXPECT_EQ(f.error().Message(), "write blob: read content: connection reset by peer");
  EXPECT_TRUE(BlobDirNames().empty());
  EXPECT_EQ(FileRows(), 0);
}

// This store is opened without SetBlobDir, so Begin refuses before it creates a file.
TEST_F(FilesTest, UploadWithoutBlobDirIsRefused) {
  auto s = Store::Open(Path("other.db"));
  ASSERT_TRUE(s.has_value());
  std::istringstream in("x");
  auto f = PutInlineFile(**s, ctx_, File{}, in);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "blob dir not configured");
}

TEST_F(FilesTest, DirectFiles) {
  // An empty src is refused before the insert, so no row appears.
  auto refused = PutDirectFile(*store_, ctx_, Named("t1", "model.bin", "", ""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "direct file requires src");
  EXPECT_EQ(FileRows(), 0);

  // The record arrives with an ID and the mode "inline" to show that both are overwritten, while
  // the size of 123 is kept although no content is read.
  auto d = PutDirectFile(*store_, ctx_, File{"given", "t1", "model.bin", "", 123, "inline", "gpu1:/data/m.bin", "", 0});
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->ID, "given");
  EXPECT_EQ(d->Mode, "direct");
  auto got = GetFile(*store_, ctx_, d->ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->SHA256, "");
  EXPECT_EQ(got->Size, 123);
  EXPECT_EQ(got->Kind, "input");

  // The row exists, so the refusal comes from its mode and not from a failed lookup.
  auto opened = OpenInlineContent(*store_, ctx_, d->ID);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), "file " + d->ID + " is direct, not inline");

  auto missing = GetFile(*store_, ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  // GetFile hands on the query's error, so callers can tell a missing row by its kind rather than
  // its text.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows()));
}

TEST_F(FilesTest, MissingBlobFailsToOpen) {
  auto f = Put(File{}, "hello");
  ASSERT_TRUE(f.has_value());
  // Removes the blob behind the store's back: the row is still found and the failure comes from
  // open().
  std::filesystem::remove(blobs_ + "/" + kHelloSHA);
  auto opened = OpenInlineContent(*store_, ctx_, f->ID);
  ASSERT_FALSE(opened.has_value());
  // The cause must stay recognizable through the "open blob" wrapping.
  EXPECT_TRUE(base::Is(opened.error(), base::ErrNotExist()));
  EXPECT_TRUE(opened.error().Message().starts_with("open blob: open ")) << opened.error().Message();
}

TEST_F(FilesTest, ListByTaskAndKindOldestFirst) {
  // Inserted out of time order, so only the sort can give 5, 10, 20. The row of the other task has
  // the lowest time and would come first if the task filter failed.
  Exec(
      "INSERT INTO files (id, task_id, name, kind, created) VALUES "
      "('o2', 't', 'b', 'output', 20), ('i1', 't', 'a', 'input', 10), ('o1', 't', 'c', 'output', 5), "
      "('x', 'other', 'd', 'output', 1)");
  // "" lists every kind, and a kind without rows gives an empty list, not an error.
  struct Case {
    std::string kind;
    std::vector<std::string> want;
  } cases[] = {{"output", {"o1", "o2"}}, {"", {"o1", "i1", "o2"}}, {"input", {"i1"}}, {"log", {}}};
  for (const auto& c : cases) {
    auto list = ListTaskFiles(*store_, ctx_, "t", c.kind);
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> ids;
    for (const auto& f : *list) ids.push_back(f.ID);
    EXPECT_EQ(ids, c.want) << c.kind;
  }
}

// Content pushed piece by piece lands exactly as the same bytes pulled from
// a stream; a writer dropped before its commit leaves nothing behind.
TEST_F(FilesTest, PiecesPushedLandAsTheStreamWould) {
  auto w = InlineFileWriter::Begin(*store_, Named("t1", "greeting", "", ""));
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // The empty piece in the middle must change neither the hash nor the size: 2 + 0 + 3 gives 5.
  for (const char* piece : {"he", "", "llo"}) ASSERT_TRUE((*w)->Write(piece, std::strlen(piece)).has_value());
  auto f = (*w)->Commit(ctx_);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->SHA256, kHelloSHA);
  EXPECT_EQ(f->Size, 5);
  EXPECT_EQ(f->Kind, "input");
  // What comes back is the row as stored.
  auto stored = GetFile(*store_, ctx_, f->ID);
  ASSERT_TRUE(stored.has_value());
  // The two fallbacks differ on purpose of the comparison: if both conversions failed, "?" and "!"
  // would still not be equal.
  EXPECT_EQ(base::json::Marshal(*stored).value_or("?"), base::json::Marshal(*f).value_or("!"));
  EXPECT_GT(f->Created, 0);
  EXPECT_EQ(BlobDirNames(), std::vector<std::string>{kHelloSHA});

  {
    // The inner scope destroys the writer without a Commit, and its destructor chain removes the
    // temporary file.
    auto dropped = InlineFileWriter::Begin(*store_, Named("t1", "half", "", ""));
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE((*dropped)->Write("abc", 3).has_value());
  }
  // Only the first upload remains: one blob and one row.
  EXPECT_EQ(BlobDirNames(), std::vector<std::string>{kHelloSHA});
  EXPECT_EQ(FileRows(), 1);
}

}  // namespace
}  // namespace zk::store
