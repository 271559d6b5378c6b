// Shared fixture of the store tests: a fresh temporary directory per test
// and a store opened on a real database file inside it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/sqlite.h"
#include "store/store.h"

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
    auto s = Store::Open(DbPath());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    TempDirTest::TearDown();
  }
  std::string DbPath() const { return Path("zelto.db"); }
  Db& db() { return store_->db(); }
  // Runs a fixed statement and fails the test on error.
  void Exec(const std::string& sql, const Params& params = {}) {
    auto r = db().Exec(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }

  Ctx ctx_;
  std::unique_ptr<Store> store_;
};

}  // namespace zk::store::testing
