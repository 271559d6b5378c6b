// The reactor tests' fixture: a store on a real database file with a fake
// clock, a captured log, and a second SQLite connection for rows the store
// would never write itself.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "config/definition.h"
#include "coord/reactor.h"
#include "coord/reactor_internal.h"
#include "store/store.h"
#include "store/tasks/tasks.h"

namespace zk::coord::testing {

// Pipeline definitions by name over the shipped ones, unvalidated, as a
// faulty stored set could still hand them to the reactor.
class MapSource final : public PipelineSource {
 public:
  std::map<std::string, config::Definition, std::less<>> defs;
  Result<std::optional<config::Definition>> Definition(const base::Context&, std::string_view name) override {
    auto it = defs.find(name);
    if (it != defs.end()) return std::optional<config::Definition>(it->second);
    return config::ForTemplate(name);
  }
};

class ReactorTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'700'000'000;

  ReactorTest() : clock_(kNow) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkcoord-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto s = store::Store::Open(dir_ + "/zelto.db", clock_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    st_ = std::move(*s);
    ASSERT_EQ(sqlite3_open((dir_ + "/zelto.db").c_str(), &raw_), SQLITE_OK);
    sqlite3_busy_timeout(raw_, 5000);
    base::SetLogOutput(&log_);
    base::SetLogTimestamps(false);
    reactor_ = NewReactor(*st_, {.LocalCaps = {"can-execute"},
                                 .ExecuteCaps = {"can-execute"},
                                 .ReviewChain = {{"can-review"}},
                                 .MaxAttempts = 2,
                                 .MaxContinuations = 2,
                                 .DecomposeOnFail = true});
  }
  void TearDown() override {
    base::SetLogOutput(nullptr);
    base::SetLogTimestamps(true);
    reactor_.reset();
    sqlite3_close(raw_);
    st_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A statement on the second connection; fails the test on error.
  void SQL(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // A task row as an operator or an older build might have left it.
  void Row(const std::string& id, const std::string& status, const std::string& pipeline = "",
           const std::string& extra_cols = "", const std::string& extra_vals = "") {
    SQL("INSERT INTO tasks (id, brief, type, priority, status, pipeline, required_caps, deps, context_refs, tags, "
        "created, updated, project" +
        extra_cols + ") VALUES ('" + id + "', 'brief of " + id + "', 'execute', 2, '" + status + "', '" + pipeline +
        "', '[]', '[]', '[]', '[]', " + std::to_string(kNow) + ", " + std::to_string(kNow) + ", 'default'" +
        extra_vals + ")");
  }
  // A pipeline row.
  void Pipe(const std::string& parent, const std::string& tmpl, const std::string& draft,
            const std::string& review = "", const std::string& subtasks = "[]", int attempts = 0) {
    SQL("INSERT INTO pipelines (parent_task, template, draft_task, review_task, attempts, status, updated, subtasks) "
        "VALUES ('" +
        parent + "', '" + tmpl + "', '" + draft + "', '" + review + "', " + std::to_string(attempts) +
        ", 'active', 1, '" + subtasks + "')");
  }
  wire::Task Get(const std::string& id) {
    auto t = store::GetTask(*st_, ctx_, id);
    EXPECT_TRUE(t.has_value()) << id << ": " << t.error().Message();
    return t ? *t : wire::Task{};
  }
  std::string PipelineStatus(const std::string& parent) {
    return Scalar("SELECT status FROM pipelines WHERE parent_task = '" + parent + "'");
  }
  // The first column of the first row as text; "<none>" without a row.
  std::string Scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string out = "<none>";
    if (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(stmt);
    return out;
  }
  base::Result<> Tick() { return reactor_->Tick(ctx_); }
  std::string TakeLog() {
    std::string s = log_.str();
    log_.str("");
    return s;
  }

  base::FakeClock clock_;
  std::string dir_;
  std::unique_ptr<store::Store> st_;
  sqlite3* raw_ = nullptr;
  std::ostringstream log_;
  base::Context ctx_;
  std::unique_ptr<Reactor> reactor_;
};

}  // namespace zk::coord::testing
