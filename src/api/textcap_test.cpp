#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "api/respond_internal.h"
#include "api/testserver_test.h"
#include "store/sqlite.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

// A JSON string of n bytes that decodes to n bytes.
std::string jsonOfLength(size_t n) { return "\"" + std::string(n, 'x') + "\""; }

struct CapCase {
  std::string field;
  // "{id}" is a fresh queued task's id; "{roadmap}", "{item}" and "{worker}"
  // name a roadmap, one of its items and a registered worker.
  std::string path;
  std::function<std::string(size_t n)> body;  // the field n bytes long
  bool accepted_at_cap;                       // no other check refuses a field of exactly the cap
  std::string method = "POST";
  // The refusal's text when the route's own body cap, no larger than the
  // field's, refuses first.
  std::string refusal = "";
};

std::string object(const std::string& key, size_t n) { return "{\"" + key + "\":" + jsonOfLength(n) + "}"; }

class TextCapTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Start();
  }

  std::string NewQueued() {
    auto id = zk::store::CreateTask(*store_, ctx_, testing::NewTask("short brief"));
    EXPECT_TRUE(id.has_value());
    return id ? *id : "";
  }

  // Every row of every table, as a refusal must leave them; a long value
  // shows its length and its ends. The audit log records every request,
  // a refused one too.
  std::string Stored() {
    zk::store::Db d(dir_ + "/zelto.db");
    auto tables = d.Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN ('audit_log', 'sqlite_sequence') "
        "ORDER BY name");
    EXPECT_TRUE(tables.has_value());
    std::string out;
    if (!tables) return out;
    for (const auto& t : *tables) {
      auto rows = d.Query("SELECT * FROM \"" + t.Text(0) + "\"");
      EXPECT_TRUE(rows.has_value()) << t.Text(0);
      if (!rows) continue;
      for (const auto& r : *rows) {
        out += t.Text(0) + ":";
        for (size_t i = 0; i < r.size(); ++i) {
          const std::string v = r.Text(i);
          out += v.size() <= 128 ? v : std::to_string(v.size()) + ":" + v.substr(0, 32) + v.substr(v.size() - 32);
          out += "|";
        }
        out += "\n";
      }
    }
    return out;
  }

  // The id in a JSON answer.
  std::string IDFrom(const Reply& r, const char* key = "id") {
    EXPECT_LT(r.status, 300) << r.body;
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    return doc.is_object() && doc.contains(key) ? doc[key].get<std::string>() : "";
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
      // Messages.
      {"body", "/messages",
       [](size_t n) { return "{\"sender\":\"lead\",\"recipient\":\"w1\",\"body\":" + jsonOfLength(n) + "}"; }, true},
      {"kind", "/messages",
       [](size_t n) {
         return "{\"sender\":\"lead\",\"recipient\":\"w1\",\"body\":\"b\",\"kind\":" + jsonOfLength(n) + "}";
       },
       false},
      // Reports.
      {"title", "/reports", [](size_t n) { return "{\"kind\":\"bug\",\"title\":" + jsonOfLength(n) + "}"; }, false},
      {"body", "/reports",
       [](size_t n) { return "{\"kind\":\"bug\",\"title\":\"t\",\"body\":" + jsonOfLength(n) + "}"; }, true},
      // Roadmaps and their items.
      {"title", "/roadmaps", [](size_t n) { return "{\"project\":\"p\",\"title\":" + jsonOfLength(n) + "}"; }, false},
      {"title", "/roadmaps/{roadmap}/items", [](size_t n) { return object("title", n); }, false},
      {"intent", "/roadmaps/{roadmap}/items",
       [](size_t n) { return "{\"title\":\"t\",\"intent\":" + jsonOfLength(n) + "}"; }, false},
      {"title", "/roadmaps/items/{item}", [](size_t n) { return object("title", n); }, false, "PATCH"},
      {"intent", "/roadmaps/items/{item}", [](size_t n) { return object("intent", n); }, false, "PATCH"},
      {"doneChecks", "/roadmaps/items/{item}/slice",
       [](size_t n) { return "{\"doneChecks\":[" + jsonOfLength(n) + "]}"; }, false, "PUT"},
      {"pipeline", "/roadmaps/items/{item}/slice", [](size_t n) { return object("pipeline", n); }, false, "PUT"},
      // Facts, path claims, scheduled jobs, diagnostics and the protocol.
      {"value", "/facts",
       [](size_t n) { return "{\"project\":\"p\",\"key\":\"k\",\"value\":" + jsonOfLength(n) + "}"; }, true, "PUT"},
      {"key", "/facts", [](size_t n) { return "{\"project\":\"p\",\"value\":\"v\",\"key\":" + jsonOfLength(n) + "}"; },
       false, "PUT"},
      {"note", "/claims",
       [](size_t n) { return "{\"worker\":\"w1\",\"paths\":[\"a\"],\"note\":" + jsonOfLength(n) + "}"; }, false},
      {"paths", "/claims", [](size_t n) { return "{\"worker\":\"w1\",\"paths\":[" + jsonOfLength(n) + "]}"; }, false},
      {"recipe", "/jobs", [](size_t n) { return "{\"name\":\"j\",\"recipe\":" + jsonOfLength(n) + "}"; }, false},
      {"detail", "/diag", [](size_t n) { return "{\"level\":\"error\",\"detail\":" + jsonOfLength(n) + "}"; }, false},
      {"content", "/protocol?project=p", [](size_t n) { return object("content", n); }, true, "PUT"},
      // Settings: a project's configuration, the enrolment profile, a
      // worker's metadata.
      {"buildTest", "/projects/default/config", [](size_t n) { return object("buildTest", n); }, false},
      // A record inside a list is measured field by field.
      {"model", "/enroll",
       [](size_t n) { return "{\"frontierEndpoints\":[{\"provider\":\"openai\",\"model\":" + jsonOfLength(n) + "}]}"; },
       false, "PUT"},
      {"capabilities", "/enroll", [](size_t n) { return "{\"capabilities\":[" + jsonOfLength(n) + "]}"; }, false,
       "PUT"},
      {"metadata", "/workers/register",
       [](size_t n) { return "{\"name\":\"w2\",\"metadata\":{\"note\":" + jsonOfLength(n - 4) + "}}"; }, false},
      {"metadata", "/workers/{worker}/metadata", [](size_t n) { return "{\"note\":" + jsonOfLength(n - 4) + "}"; },
       false, "PUT"},
      // Spend rows.
      {"model", "/ledger", [](size_t n) { return "{\"taskId\":\"t\",\"model\":" + jsonOfLength(n) + "}"; }, false},
      // A check report is stored as sent; its logs are kept cut around a
      // marker beyond their own cap, so only their names are refused.
      {"report", "/tasks/{id}/check-report",
       [](size_t n) { return "{\"worker\":\"w1\",\"report\":" + jsonOfLength(n - 2) + "}"; }, false},
      {"log names", "/tasks/{id}/check-report",
       [](size_t n) { return "{\"worker\":\"w1\",\"report\":{},\"logs\":{" + jsonOfLength(n) + ":\"\"}}"; }, false},
      // A pipeline definition is the whole body, whose cap is the field's;
      // so are an integration's settings (addresses, names and tokens, no
      // free text), whose routes keep the plain body cap.
      {"definition", "/pipeline-config", [](size_t n) { return object("name", n); }, false, "POST",
       "request body too large: this route takes at most 1048576 bytes"},
      {"repo", "/integrations/forge",
       [](size_t n) {
         return "{\"provider\":\"forgejo\",\"serverUrl\":\"http://f\",\"repo\":" + jsonOfLength(n) + "}";
       },
       false, "POST", "request body too large: this route takes at most 1048576 bytes"},
  };
  const std::string roadmap = IDFrom(Send("POST", "/roadmaps", "", "{\"project\":\"p\",\"title\":\"r\"}"));
  const std::string item = IDFrom(Send("POST", "/roadmaps/" + roadmap + "/items", "", "{\"title\":\"i\"}"));
  const std::string worker = IDFrom(Send("POST", "/workers/register", "", "{\"name\":\"w1\"}"));
  ASSERT_FALSE(roadmap.empty() || item.empty() || worker.empty());
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + ": " + c.field);
    std::string path = c.path;
    for (const auto& [slot, value] : {std::pair<std::string, std::string>{"{id}", NewQueued()},
                                      {"{roadmap}", roadmap},
                                      {"{item}", item},
                                      {"{worker}", worker}}) {
      if (auto at = path.find(slot); at != std::string::npos) path.replace(at, slot.size(), value);
    }

    const std::string before = Stored();
    Reply over = Send(c.method, path, "", c.body(kStoredTextCap + 1));
    EXPECT_EQ(over.status, 413) << over.body.substr(0, 300);
    EXPECT_THAT(
        over.body,
        HasSubstr(c.refusal.empty() ? c.field + " is 1048577 bytes, over the 1 MiB (1048576-byte) cap" : c.refusal));
    EXPECT_EQ(over.body.find('\n'), over.body.size() - 1) << "one line";
    EXPECT_EQ(Stored(), before) << "a refused request wrote something";

    if (!c.accepted_at_cap) continue;
    Reply at_cap = Send(c.method, path, "", c.body(kStoredTextCap));
    EXPECT_LT(at_cap.status, 300) << at_cap.body.substr(0, 300);
    EXPECT_NE(Stored(), before);
  }
}

TEST_F(TextCapTest, ABriefOfExactlyTheCapIsStoredWhole) {
  Reply r = Send("POST", "/tasks", "", "{\"brief\":" + jsonOfLength(kStoredTextCap) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto listed = zk::store::ListTasks(*store_, ctx_, zk::wire::TaskFilter{});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Brief.size(), kStoredTextCap);
}

}  // namespace
}  // namespace zk::api
