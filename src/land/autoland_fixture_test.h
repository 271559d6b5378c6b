// Test fixture for the automatic-land refusal record: a store holding one
// blocked task "T" whose refs already carry an older refusal, with the log
// captured.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "store/tasks/tasks.h"
#include "store/testutil_test.h"

namespace zk::land::testing {

class AutoLandRecordFixture : public zk::store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    base::SetLogOutput(&log_);
    base::SetLogTimestamps(false);
    Exec("INSERT INTO tasks (id, brief, status, context_refs, created, updated) VALUES ('T', 'b', 'blocked', ?, 1, 5)",
         {R"(["a=1","auto-land-refused=old","b=2"])"});
  }
  void TearDown() override {
    base::SetLogOutput(nullptr);
    base::SetLogTimestamps(true);
    StoreTest::TearDown();
  }
  std::vector<std::string> Refs() {
    auto t = zk::store::GetTask(*store_, ctx_, "T");
    EXPECT_TRUE(t.has_value());
    return t ? t->ContextRefs : std::vector<std::string>{};
  }
  int64_t Updated() { return Count("SELECT updated FROM tasks WHERE id = 'T'"); }

  base::Context ctx_;
  std::ostringstream log_;
};

}  // namespace zk::land::testing
