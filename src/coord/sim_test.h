// A scripted run of the reactor: a parent is submitted as an operator would
// (a queued task naming its template), workers' outcomes reach the store
// through its own operations, and time moves on the fake clock. Each
// scenario reads as the sequence of events it describes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "coord/fixture_test.h"
#include "store/pipelines/pipelines.h"
#include "store/tasks/tasks.h"

namespace zk::coord::testing {

class Sim : public ReactorTest {
 protected:
  // A queued parent under template tmpl with the given brief; the next tick
  // starts its pipeline.
  std::string submit(const std::string& id, const std::string& tmpl, const std::string& brief = "") {
    Row(id, "queued", tmpl);
    if (!brief.empty()) SQL("UPDATE tasks SET brief = '" + escape(brief) + "' WHERE id = '" + id + "'");
    return id;
  }
  // One reactor tick; a tick that ends with an error fails the test.
  void tick() {
    auto ticked = Tick();
    EXPECT_TRUE(ticked) << ticked.error().Message();
  }
  // The worker finished task id with result ref.
  void complete(const std::string& id, const std::string& ref) {
    auto r = store::CompleteTask(*st_, ctx_, id, ref);
    EXPECT_TRUE(r.has_value()) << id << ": " << r.error().Message();
  }
  // The worker failed task id.
  void fail(const std::string& id, const std::string& reason, const std::string& fail_class = "") {
    auto r = store::FailTaskWithClass(*st_, ctx_, id, reason, fail_class);
    EXPECT_TRUE(r.has_value()) << id << ": " << r.error().Message();
  }
  void advance(int64_t seconds) { clock_.Advance(std::chrono::seconds(seconds)); }

  wire::Pipeline pipeline(const std::string& parent) {
    auto p = store::PipelineFor(*st_, ctx_, parent);
    EXPECT_TRUE(p.has_value()) << parent;
    return p ? *p : wire::Pipeline{};
  }
  std::string draftOf(const std::string& parent) { return pipeline(parent).DraftTask; }
  std::string reviewOf(const std::string& parent) { return pipeline(parent).ReviewTask; }
  // Ids of the tasks whose column equals value, oldest first.
  std::vector<std::string> ids(const std::string& column, const std::string& value) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT id FROM tasks WHERE " + column + " = ? ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    sqlite3_bind_text(stmt, 1, value.c_str(), -1, SQLITE_TRANSIENT);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return out;
  }
  // Tasks of one type, oldest first.
  std::vector<std::string> tasksOfType(const std::string& type) { return ids("type", type); }
  // The pipeline's subtasks in plan order.
  std::vector<std::string> subtasksOf(const std::string& parent) { return pipeline(parent).Subtasks; }

 private:
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out;
  }
};

}  // namespace zk::coord::testing
