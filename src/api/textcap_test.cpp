#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/respond_internal.h"
#include "api/testserver_test.h"
#include "store/sqlite.h"
#include "store/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

// A JSON string of n bytes that decodes to n bytes.
std::string jsonOfLength(size_t n) { return "\"" + std::string(n, 'x') + "\""; }

struct CapCase {
  std::string field;
  std::string path;                           // "{id}" is the task's id
  std::function<std::string(size_t n)> body;  // the field n bytes long
  bool accepted_at_cap;                       // no other check refuses a field of exactly the cap
};

class TextCapTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Start();
  }

  std::string NewQueued() {
    auto id = zk::store::CreateTask(*server_.MainStore(), ctx_, testing::NewTask("short brief"));
    EXPECT_TRUE(id.has_value());
    return id ? *id : "";
  }

  // Every task row and the event log, as a refusal must leave them.
  std::string Stored() {
    zk::store::Db d(dir_ + "/zelto.db");
    auto rows = d.Query(
        "SELECT id, status, length(brief), length(result_ref), length(lessons), length(context_refs), "
        "length(deps), updated, (SELECT COUNT(*) FROM events) FROM tasks ORDER BY rowid");
    EXPECT_TRUE(rows.has_value());
    std::string out;
    if (!rows) return out;
    for (const auto& r : *rows) {
      for (size_t i = 0; i < r.size(); ++i) out += r.Text(i) + "|";
      out += "\n";
    }
    return out;
  }
};

// Each free-text field a request stores: one byte over the cap is refused
// with 413 naming the field and the cap, and nothing is written; a field of
// exactly the cap is stored where nothing else refuses it.
TEST_F(TextCapTest, EachStoredTextFieldIsCappedBeforeAnythingIsWritten) {
  const std::vector<CapCase> cases = {
      {"brief", "/tasks", [](size_t n) { return "{\"brief\":" + jsonOfLength(n) + "}"; }, true},
      {"id", "/tasks", [](size_t n) { return "{\"brief\":\"b\",\"id\":" + jsonOfLength(n) + "}"; }, true},
      {"type", "/tasks", [](size_t n) { return "{\"brief\":\"b\",\"type\":" + jsonOfLength(n) + "}"; }, true},
      {"assignedWorker", "/tasks",
       [](size_t n) { return "{\"brief\":\"b\",\"assignedWorker\":" + jsonOfLength(n) + "}"; }, true},
      {"resultRef", "/tasks", [](size_t n) { return "{\"brief\":\"b\",\"resultRef\":" + jsonOfLength(n) + "}"; }, true},
      // A list counts its items together.
      {"contextRefs", "/tasks",
       [](size_t n) {
         return "{\"brief\":\"b\",\"contextRefs\":[" + jsonOfLength(n / 2) + "," + jsonOfLength(n - n / 2) + "]}";
       },
       true},
      {"deps", "/tasks", [](size_t n) { return "{\"brief\":\"b\",\"deps\":[" + jsonOfLength(n) + "]}"; }, true},
      {"avoidWorker", "/tasks", [](size_t n) { return "{\"brief\":\"b\",\"avoidWorker\":" + jsonOfLength(n) + "}"; },
       true},
      {"resultRef", "/tasks/{id}/complete", [](size_t n) { return "{\"resultRef\":" + jsonOfLength(n) + "}"; }, true},
      // A lesson must also parse as a tagged entry, so only the refusal is
      // the cap's.
      {"lessons", "/tasks/{id}/complete",
       [](size_t n) { return "{\"resultRef\":\"ok\",\"lessons\":" + jsonOfLength(n) + "}"; }, false},
      {"model", "/tasks/{id}/complete",
       [](size_t n) { return "{\"resultRef\":\"ok\",\"model\":" + jsonOfLength(n) + "}"; }, true},
      {"reason", "/tasks/{id}/fail", [](size_t n) { return "{\"reason\":" + jsonOfLength(n) + "}"; }, true},
      // Review notes ride in the verdict.
      {"verdict", "/tasks/{id}/review",
       [](size_t n) { return "{\"verdict\":\"reject:" + std::string(n - 7, 'x') + "\"}"; }, false},
      {"lessons", "/tasks/{id}/review",
       [](size_t n) { return "{\"verdict\":\"reject\",\"lessons\":" + jsonOfLength(n) + "}"; }, false},
      {"ref", "/tasks/{id}/repair-ref", [](size_t n) { return "{\"ref\":" + jsonOfLength(n) + "}"; }, false},
      {"reason", "/tasks/{id}/repair-ref",
       [](size_t n) { return "{\"ref\":\"r\",\"reason\":" + jsonOfLength(n) + "}"; }, false},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.field + " on " + c.path);
    const std::string id = NewQueued();
    std::string path = c.path;
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, id);

    const std::string before = Stored();
    Reply over = Send("POST", path, "", c.body(kStoredTextCap + 1));
    EXPECT_EQ(over.status, 413) << over.body.substr(0, 300);
    EXPECT_THAT(over.body, HasSubstr(c.field + " is 1048577 bytes, over the 1 MiB (1048576-byte) cap"));
    EXPECT_EQ(over.body.find('\n'), over.body.size() - 1) << "one line";
    EXPECT_EQ(Stored(), before) << "a refused request wrote something";

    if (!c.accepted_at_cap) continue;
    Reply at_cap = Send("POST", path, "", c.body(kStoredTextCap));
    EXPECT_LT(at_cap.status, 300) << at_cap.body.substr(0, 300);
    EXPECT_NE(Stored(), before);
  }
}

TEST_F(TextCapTest, ABriefOfExactlyTheCapIsStoredWhole) {
  Reply r = Send("POST", "/tasks", "", "{\"brief\":" + jsonOfLength(kStoredTextCap) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto listed = zk::store::ListTasks(*server_.MainStore(), ctx_, zk::wire::TaskFilter{});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Brief.size(), kStoredTextCap);
}

}  // namespace
}  // namespace zk::api
