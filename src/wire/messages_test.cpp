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

}  // namespace
}  // namespace zk::wire
