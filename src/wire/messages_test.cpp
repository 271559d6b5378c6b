/*
 * Pins the address parser, the JSON text of several wire records, the system sender notes and the
 * reserved-name lookup. The parser and name tests walk tables of inputs, while the others compare
 * against literal text, so a changed key, key order or wording fails here. The name table pairs
 * each spelling with the address it must read as, or with an empty string when the name is free,
 * and the same row then decides whether a refusal is expected.
 */
#include "wire/messages.h"

#include <gtest/gtest.h>

#include "wire/roadmaps.h"
#include "wire/wakes.h"

namespace zk::wire {
namespace {

// The refused rows cover no colon, an empty side and a second colon; "::" fails on both of the
// last two.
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
    // ASSERT rather than EXPECT, since the branches below read the value or the error, and each
    // exists only in its own outcome.
    ASSERT_EQ(got.has_value(), c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(got->Seat, c.seat);
      EXPECT_EQ(got->Role, c.role);
    } else {
      // Both the sentinel's identity and its text are checked, since callers can match on one and
      // people read the other.
      EXPECT_TRUE(base::Is(got.error(), ErrMalformedAddress()));
      EXPECT_EQ(got.error().Message(), "malformed address");
    }
  }
}

TEST(WireShapesTest, NullListsOmittedSliceKeysAndCapitalisedWakeKeys) {
  // Deliveries is left unset here, which must be written as null and not as an empty list or a
  // missing key.
  MessageStatus none;
  none.Message.ID = "m1";
  EXPECT_EQ(*json::Marshal(none),
            R"({"message":{"id":"m1","project":"","sender":"","recipient":"","body":"","kind":"","acked":false,)"
            R"("ts":0,"deliveredAt":0,"readAt":0},"deliveries":null})");
  MessageStatus some;
  // The values follow the member order of MessageDelivery: delivered at 5, read at 6, acknowledged
  // at 5.
  some.Deliveries = std::vector<MessageDelivery>{{"lead-1", 5, 6, 5}};
  EXPECT_NE(
      json::Marshal(some)->find(R"("deliveries":[{"recipient":"lead-1","deliveredAt":5,"readAt":6,"ackedAt":5}])"),
      std::string::npos);

  // With its slice untouched, the item must end at "created": no difficulty, strict or deps key
  // appears.
  RoadmapItem item;
  item.ID = "i1";
  EXPECT_EQ(*json::Marshal(item),
            R"({"id":"i1","roadmapId":"","title":"","intent":"","priority":0,"status":"","position":0,"taskId":"",)"
            R"("created":0})");
  // Once set, the slice's fields are written straight after "created" in the item's own object,
  // not nested under a key of their own. The closing brace in the expected text shows that deps
  // comes last.
  item.Slice.Difficulty = 60;
  item.Slice.Strict = true;
  item.Slice.Deps = {"i0"};
  EXPECT_NE(json::Marshal(item)->find(R"("created":0,"difficulty":60,"strict":true,"deps":["i0"]})"),
            std::string::npos);

  // This record's keys start with a capital, unlike those of the records above, and an empty
  // Detail is still written.
  WakeRecord w{"lead", 7, "fired", ""};
  EXPECT_EQ(*json::Marshal(w), R"({"Role":"lead","Ts":7,"Decision":"fired","Detail":""})");
}

TEST(NotesTest, SystemSenderNote) {
  // The expected text joins the bracketed sender name, the fixed phrase and that sender's own
  // sentence.
  EXPECT_EQ(SystemSenderNote("failwatch"),
            "[failwatch] is not a repliable address; Response should go to the task and the operator, not to this "
            "sender.");
  EXPECT_EQ(SystemSenderNote("operational-cap"),
            "[operational-cap] is not a repliable address; Response should go to the pipeline's parent task and the "
            "operator, not to this sender.");
  EXPECT_EQ(SystemSenderNote("pipeline-handoff"),
            "[pipeline-handoff] is not a repliable address; Response should go to the handed-off task and the "
            "operator, not to this sender.");
  // The note lookup takes the sender exactly as spelled, so "Failwatch" gets none, although the
  // reserved-name lookup would read it as "failwatch".
  EXPECT_EQ(SystemSenderNote("Failwatch"), "");
  EXPECT_EQ(SystemSenderNote(""), "");
}

// A name is the coordinator's when a reader cannot tell it from one of its
// addresses: letter case, white space around it, invisible characters
// among its letters and look-alike letters make no other name. A name that
// merely holds one, and ordinary names of any script, are free.
TEST(ReservedNameTest, TheCoordinatorsAddressesInEveryGuise) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"failwatch", "failwatch"},
      {"pipeline-handoff", "pipeline-handoff"},
      {"operational-cap", "operational-cap"},
      {"budget-guard", "budget-guard"},
      {"lead", "lead"},
      {"manager", "manager"},
      {"seat1:manager", "seat1:manager"},
      {"seat2:lead", "seat2:lead"},
      {"seat4:reviewer", "seat4:reviewer"},
      {"seat5:monitor", "seat5:monitor"},
      {" FailWatch\t", "failwatch"},
      {"\u00a0budget-guard", "budget-guard"},     // no-break space
      {"fail\u200bwatch", "failwatch"},           // zero-width space
      {"failwatch\u034f", "failwatch"},           // combining grapheme joiner
      {"failwatch\ufe0f", "failwatch"},           // variation selector 16
      {"failwatch\u180b", "failwatch"},           // Mongolian free variation selector
      {"fail\ufe00watch", "failwatch"},           // variation selector 1
      {"budget-guard\u3164", "budget-guard"},     // Hangul filler
      {"pipeline-handoff\uffa0", "pipeline-handoff"},  // half-width Hangul filler
      {"le\u0430d", "lead"},                      // Cyrillic a
      {"m\u0430n\u0430g\u0435r", "manager"},      // Cyrillic a and ie
      {"rnanager", "manager"},                    // r and n for m
      {"\uff4c\uff45\uff41\uff44", "lead"},       // full-width letters
      {"fa\u0131lwatch", "failwatch"},            // dotless i
      {"budget\u2011guard", "budget-guard"},      // non-breaking hyphen
      {"Iead", "lead"},                           // capital I for l
      {"seat1\uff1amanager", "seat1:manager"},    // full-width colon
      {"seat1\ua789manager", "seat1:manager"},    // modifier letter colon
      {"SEAT1:Manager", "seat1:manager"},
      {"lead-dev", ""},
      {"team-lead", ""},
      {"seat3:manager", ""},
      {"seat1:lead", ""},
      {"seat1", ""},
      {"failwatch-2", ""},
      {"fail watch", ""},
      {"J\u00fcrgen", ""},
      {"\u5c71\u7530", ""},
      {"alice", ""},
      {"", ""},
  };
  // clang-format on
  for (const auto& [name, address] : cases) {
    EXPECT_EQ(ReservedNameReadAs(name), address) << name;
    // A free name yields an empty Error, which must not match the sentinel. A guarded one must
    // match it through the wrapped message, whatever the taker and remedy say.
    EXPECT_EQ(base::Is(ReservedNameRefusal(name, "a worker's name", "choose another"), ErrReservedName()),
              !address.empty())
        << name;
  }
  // The message quotes the name as given, Cyrillic letter included, beside the address it reads
  // as. The list shows the seven fixed names first, then the legacy seat addresses in table order,
  // with "seat1:manager" only once. A new address therefore changes this text too.
  EXPECT_EQ(ReservedNameRefusal("le\u0430d", "a worker's name", "register under another name").Message(),
            "\"le\u0430d\" reads as \"lead\", an address the coordinator sends its own messages to or under "
            "(failwatch, pipeline-handoff, operational-cap, budget-guard, lead, manager, seat1:manager, seat2:lead, "
            "seat5:monitor, seat4:reviewer), so below admin it is never a worker's name: what reached it or came from "
            "it would pass for the coordinator's; register under another name");
}

}  // namespace
}  // namespace zk::wire
