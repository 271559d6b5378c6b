#include "wire/messages.h"

#include <gtest/gtest.h>

#include "wire/roadmaps.h"
#include "wire/wakes.h"

namespace zk::wire {
namespace {

TEST(ParseAddressTest, ExactlyOneColonWithBothSides) {
  struct Case {
    std::string address, seat, role;
    bool ok;
    // clang-format off
  } cases[] = {
      {"seat4:reviewer", "seat4", "reviewer", true},
      {"a:b", "a", "b", true},
      {"", "", "", false},
      {"lead", "", "", false},
      {":lead", "", "", false},
      {"seat:", "", "", false},
      {"a:b:c", "", "", false},
      {"::", "", "", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = ParseAddress(c.address);
    ASSERT_EQ(got.has_value(), c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(got->Seat, c.seat);
      EXPECT_EQ(got->Role, c.role);
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrMalformedAddress()));
      EXPECT_EQ(got.error().Message(), "malformed address");
    }
  }
}

TEST(WireShapesTest, NullListsOmittedSliceKeysAndCapitalisedWakeKeys) {
  MessageStatus none;
  none.Message.ID = "m1";
  EXPECT_EQ(*json::Marshal(none),
            R"({"message":{"id":"m1","project":"","sender":"","recipient":"","body":"","kind":"","acked":false,)"
            R"("ts":0,"deliveredAt":0,"readAt":0},"deliveries":null})");
  MessageStatus some;
  some.Deliveries = std::vector<MessageDelivery>{{"lead-1", 5, 6, 5}};
  EXPECT_NE(
      json::Marshal(some)->find(R"("deliveries":[{"recipient":"lead-1","deliveredAt":5,"readAt":6,"ackedAt":5}])"),
      std::string::npos);

  RoadmapItem item;
  item.ID = "i1";
  EXPECT_EQ(*json::Marshal(item),
            R"({"id":"i1","roadmapId":"","title":"","intent":"","priority":0,"status":"","position":0,"taskId":"",)"
            R"("created":0})");
  item.Slice.Difficulty = 60;
  item.Slice.Strict = true;
  item.Slice.Deps = {"i0"};
  EXPECT_NE(json::Marshal(item)->find(R"("created":0,"difficulty":60,"strict":true,"deps":["i0"]})"),
            std::string::npos);

  WakeRecord w{"lead", 7, "fired", ""};
  EXPECT_EQ(*json::Marshal(w), R"({"Role":"lead","Ts":7,"Decision":"fired","Detail":""})");
}

TEST(NotesTest, SystemSenderNote) {
  EXPECT_EQ(SystemSenderNote("failwatch"),
            "[failwatch] is not a repliable address; Response should go to the task and the operator, not to this "
            "sender.");
  EXPECT_EQ(SystemSenderNote("operational-cap"),
            "[operational-cap] is not a repliable address; Response should go to the pipeline's parent task and the "
            "operator, not to this sender.");
  EXPECT_EQ(SystemSenderNote("pipeline-handoff"),
            "[pipeline-handoff] is not a repliable address; Response should go to the handed-off task and the "
            "operator, not to this sender.");
  EXPECT_EQ(SystemSenderNote("Failwatch"), "");
  EXPECT_EQ(SystemSenderNote(""), "");
}

// What reads as a system sender is one: letter case, surrounding white
// space and invisible formatting characters do not make another name.
TEST(NotesTest, SystemSendersAreKnownInEveryGuise) {
  // clang-format off
  const std::vector<std::pair<std::string, bool>> cases = {
      {"failwatch", true},
      {"pipeline-handoff", true},
      {"operational-cap", true},
      {"budget-guard", true},
      {" FailWatch\t", true},
      {"fail\u200bwatch", true},     // zero-width space
      {"\u00a0budget-guard", true},  // no-break space
      {"failwatch-2", false},
      {"fail watch", false},
      {"lead", false},
      {"", false},
  };
  // clang-format on
  for (const auto& [name, system] : cases) {
    EXPECT_EQ(IsSystemSender(name), system) << name;
    EXPECT_EQ(base::Is(SystemSenderRefusal(name, "a worker's name", "choose another"), ErrSystemSender()), system)
        << name;
  }
  EXPECT_EQ(SystemSenderRefusal("failwatch", "a worker's name", "register under another name").Message(),
            "\"failwatch\" is a name the coordinator sends its own messages under (failwatch, pipeline-handoff, "
            "operational-cap, budget-guard), so below admin it is never a worker's name: what came from it would read "
            "as the coordinator's; register under another name");
}

}  // namespace
}  // namespace zk::wire
