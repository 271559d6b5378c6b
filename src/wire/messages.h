// Directed messages between role addresses.
#pragma once

#include <cstdint>
#include <string>

#include "wire/common.h"

namespace zk::wire {

// A directed message between role addresses.
struct Message {
  std::string ID;
  std::string Project;
  std::string Sender;
  std::string Recipient;
  std::string Body;
  std::string Kind;
  bool Acked = false;
  int64_t TS = 0;
  int64_t DeliveredAt = 0;
  int64_t ReadAt = 0;
};

template <class Io>
void JSONFields(Io& io, Message& m) {
  io.Field("id", m.ID);
  io.Field("project", m.Project);
  io.Field("sender", m.Sender);
  io.Field("recipient", m.Recipient);
  io.Field("body", m.Body);
  io.Field("kind", m.Kind);
  io.Field("acked", m.Acked);
  io.Field("ts", m.TS);
  io.Field("deliveredAt", m.DeliveredAt);
  io.Field("readAt", m.ReadAt);
}

}  // namespace zk::wire
