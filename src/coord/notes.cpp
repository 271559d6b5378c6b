// The closing note of messages the coordinator writes under a system sender.
#include <map>

#include "base/format.h"
#include "coord/reactor.h"

namespace zk::coord {

namespace {

// The transparent std::less<> lets SystemSenderNote look up a string_view without building a
// string first.
const std::map<std::string, std::string, std::less<>>& systemSenderNotes() {
  static const std::map<std::string, std::string, std::less<>> notes = {
      {"failwatch", "Response should go to the task and the operator, not to this sender."},
      {"pipeline-handoff", "Response should go to the handed-off task and the operator, not to this sender."},
      {"operational-cap", "Response should go to the pipeline's parent task and the operator, not to this sender."},
  };
  return notes;
}

}  // namespace

// An unlisted sender gets an empty string, so callers can append the result as it is. For
// "failwatch" the note starts "[failwatch] is not a repliable address; Response should go to".
std::string SystemSenderNote(std::string_view sender) {
  auto it = systemSenderNotes().find(sender);
  if (it == systemSenderNotes().end()) return "";
  return base::Sprintf("[%s] is not a repliable address; %s", sender, it->second);
}

}  // namespace zk::coord
