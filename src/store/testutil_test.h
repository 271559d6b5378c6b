// Shared fixture of the store tests: a fresh temporary directory per test
// and a store opened on a real database file inside it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"

namespace zk::store::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkstore-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// A test with an opened store at dir/zelto.db (no key unless a test sets one).
class StoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto s = Store::Open(DbPath(), StoreClock());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    TempDirTest::TearDown();
  }
  std::string DbPath() const { return Path("zelto.db"); }
  // The clock the store reads from its opening on.
  virtual const base::Clock& StoreClock() { return base::SystemClock(); }
  Db& db() { return store::db(*store_); }
  // Runs a fixed statement and fails the test on error.
  void Exec(const std::string& sql, const Params& params = {}) {
    auto r = db().Exec(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  // The first column of a one-row query as a number; -1 when it fails.
  int64_t Count(const std::string& sql, const Params& params = {}) {
    auto row = db().QueryRow(sql, params);
    EXPECT_TRUE(row.has_value()) << sql;
    return row ? row->Int(0) : -1;
  }
  // The stored task; an empty one, and a failed test, when it cannot be read.
  wire::Task Get(const std::string& id) {
    auto t = GetTask(*store_, ctx_, id);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t ? *t : wire::Task{};
  }

  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

// A StoreTest whose store reads the time from clock_, which starts at the
// given Unix second.
class ClockedStoreTest : public StoreTest {
 protected:
  explicit ClockedStoreTest(int64_t start) : clock_(start) {}
  const base::Clock& StoreClock() override { return clock_; }

  base::FakeClock clock_;
};

}  // namespace zk::store::testing
