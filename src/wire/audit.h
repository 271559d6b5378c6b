// The hash-chained audit log: its rows, their filter and the verdict of a
// chain check.
#pragma once

#include <cstdint>
#include <string>

#include "wire/common.h"

namespace zk::wire {

struct AuditEntry {
  int64_t ID = 0;
  int64_t TS = 0;
  std::string Actor;
  std::string Action;
  std::string Target;
  int64_t Status = 0;
  std::string Project;
  std::string PrevHash;
  std::string Hash;
};

template <class Io>
void JSONFields(Io& io, AuditEntry& a) {
  io.Field("id", a.ID);
  io.Field("ts", a.TS);
  io.Field("actor", a.Actor);
  io.Field("action", a.Action);
  io.Field("target", a.Target);
  io.Field("status", a.Status);
  io.Field("project", a.Project);
  io.Field("prevHash", a.PrevHash, json::OmitEmpty);
  io.Field("hash", a.Hash, json::OmitEmpty);
}

struct AuditFilter {
  std::string Actor;
  std::string Action;
  int64_t Since = 0;
  int64_t Limit = 0;
};

struct AuditVerification {
  bool OK = false;
  int64_t Entries = 0;
  int64_t Legacy = 0;
  int64_t BrokenAt = 0;
  // Why the chain cannot be checked at all (the key that made it is lost,
  // or the tip kept beside it is gone); OK is false while it is set.
  std::string Unverifiable = {};
};

template <class Io>
void JSONFields(Io& io, AuditVerification& v) {
  io.Field("ok", v.OK);
  io.Field("entries", v.Entries);
  io.Field("legacy", v.Legacy, json::OmitEmpty);
  io.Field("brokenAt", v.BrokenAt, json::OmitEmpty);
  io.Field("unverifiable", v.Unverifiable, json::OmitEmpty);
}

}  // namespace zk::wire
