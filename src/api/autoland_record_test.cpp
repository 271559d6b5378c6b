/*
 * Checks which answers leave a refusal on a task. Each case writes a response while a recorder is
 * alive, reads the refusal directly, then lets the scope end so that the destructor stores it, and
 * compares the task's refs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>

#include "api/land_internal.h"
#include "base/log.h"
#include "httpd/message.h"
#include "land/autoland_fixture_test.h"
#include "land/land.h"
#include "store/tasks/tasks.h"
#include "store/testutil_test.h"

namespace zk::api {
namespace {

using ::testing::ElementsAre;

class AutoLandRecordTest : public zk::land::testing::AutoLandRecordFixture {};

TEST_F(AutoLandRecordTest, TheRecorderKeepsOnlyAClientRefusal) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"conflict", 409, "  land refused: no pipeline\n", "land refused: no pipeline"},
      {"forbidden", 403, "land blocked by policy: x\n", "land blocked by policy: x"},
      {"empty", 409, " \n", "the automatic land was refused with status 409 and no explanation; see the coordinator log"},
      {"long", 400, std::string(5000, 'k'), std::string(4096, 'k')},
      {"server error", 500, "boom", ""},
      {"success", 200, "{}", ""},
      {"nothing written", -1, "", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpd::Response raw;
    Response w(raw);
    std::string refusal;
    {
      // The deleter does nothing because the fixture still owns the store; the recorder must not
      // free it.
      autoLandRecorder rec(std::shared_ptr<zk::store::Store>(store_.get(), [](zk::store::Store*) {}), "T", w);
      // The -1 case sets neither status nor body, so the recorder sees an untouched response.
      if (c.status > 0) w.SetStatus(c.status);
      if (!c.body.empty()) w.SetContent(c.body, "text/plain");
      refusal = rec.refusal();
      // Puts the row back to one ref, dropping what the previous case added. It runs before the
      // recorder is destroyed at the closing brace, so the refusal is appended after "a=1".
      Exec("UPDATE tasks SET context_refs = '[\"a=1\"]' WHERE id = 'T'");
    }
    EXPECT_EQ(refusal, c.want);
    if (c.want.empty()) {
      EXPECT_THAT(Refs(), ElementsAre("a=1"));
    } else {
      EXPECT_THAT(Refs(), ElementsAre("a=1", "auto-land-refused=" + land::AutoLandOneLine(c.want, 600)));
    }
  }
}

}  // namespace
}  // namespace zk::api
